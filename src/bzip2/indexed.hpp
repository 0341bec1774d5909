// Random access into the decoded bytes of a bzip2 input through its seek index:
// every block is an independent unit, so the bytes at any decoded offset come
// from decoding only the block that holds them, straight from its start bit.
// Decoded blocks stay in a least-recently-used cache bounded by their total
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "bzip2/decoder.hpp"
#include "bzip2/index.hpp"
#include "core/error.hpp"
#include "core/source.hpp"

namespace qel::indexed {

// Decoded blocks by block number (the record's position in the index), bounded by
// the sum of their lengths; the least recently inserted or hit block leaves first.
class BlockCache {
 public:
  explicit BlockCache(size_t limit) : limit_(limit) {}

  // The cached bytes of `block`, which becomes the most recently used; null when
  // it is not cached. Valid until the next insert.
  const std::vector<uint8_t>* get(size_t block);
  // Offers a decoded block. One longer than the limit is refused (and released);
  // otherwise the least recently used blocks leave until it fits. True when kept.
  bool insert(size_t block, std::vector<uint8_t> bytes);

  size_t bytes() const { return bytes_; }
  size_t limit() const { return limit_; }
  size_t count() const { return blocks_.size(); }
  // Block numbers from least to most recently used.
  std::vector<size_t> order() const { return {order_.begin(), order_.end()}; }

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    std::list<size_t>::iterator place;
  };
  // A list rather than a scanned queue: a hit moves its block to the back in
  // constant time however many small blocks the limit admits.
  std::list<size_t> order_;
  std::unordered_map<size_t, Entry> blocks_;
  size_t bytes_ = 0;  // lengths, never capacities
  size_t limit_;
};

// Where a seek counts from: the start (an unsigned offset), the current position
// or the end (signed offsets).
class SeekFrom {
 public:
  static SeekFrom start(uint64_t offset) { return SeekFrom(Origin::Start, offset); }
  static SeekFrom current(int64_t offset) { return SeekFrom(Origin::Current, offset); }
  static SeekFrom end(int64_t offset) { return SeekFrom(Origin::End, offset); }

 private:
  friend class IndexedReader;
  enum class Origin : uint8_t { Start, Current, End };
  SeekFrom(Origin origin, __int128 offset) : origin_(origin), offset_(offset) {}
  Origin origin_;
  __int128 offset_;  // wide enough for every origin plus every offset
};

// A byte stream with a position over the decoded data. Used by one thread at a
// time; the source may be shared with other readers.
class IndexedReader {
 public:
  // Without `index`, builds one from the whole source with `threads` and
  // `memory_limit` (the builder's memory floor applies only then); a source of
  // 1 MiB at most whose decoded bytes fit the cache (and 8 MiB) starts with
  // every block cached as the build decoded it. A given index is taken as it
  // is: the caller has parsed it and checked it against this same source.
  // Position 0, and otherwise an empty cache.
  static Result<IndexedReader> from_source(source::Source source, std::optional<index::Index> index, size_t threads,
                                           uint64_t memory_limit, size_t cache_limit);

  // Fills `buffer` from the position on, across blocks, until it is full or the
  // data end; returns the count copied (0 at the end or for an empty buffer) and
  // advances the position by it. On failure the bytes copied before it stay in
  // the buffer and the position stays past them; the failed block is not cached
  // and the next read tries it again.
  IoResult<size_t> read(std::span<uint8_t> buffer);
  // The new position, or "seek outside decompressed data" (invalid input) with
  // the position unchanged. The end itself is a valid position.
  IoResult<uint64_t> seek(SeekFrom target);

  uint64_t position() const { return position_; }
  uint64_t size() const { return index_.decoded_bytes; }
  const index::Index& index() const { return index_; }
  const BlockCache& cache() const { return cache_; }
  // How many blocks reads have decoded since creation (cache misses; the
  // decoding of an index build is not counted).
  uint64_t blocks_decoded() const { return blocks_decoded_; }

 private:
  IndexedReader(index::Index index, source::Source source, size_t cache_limit)
      : index_(std::move(index)), cache_(cache_limit), source_(std::move(source)) {}
  Result<std::vector<uint8_t>> decode_block(size_t block);
  // Caches every block out of the whole decoded data, when it all fits.
  void cache_decoded(std::span<const uint8_t> decoded);

  index::Index index_;
  BlockCache cache_;
  source::Source source_;
  uint64_t position_ = 0;
  // Its work buffers survive from one block to the next.
  decoder::Decoder decoder_;
  uint64_t blocks_decoded_ = 0;
};

}  // namespace qel::indexed
