// The check the seek index fuzz target runs on every input; the fuzz replay test
// runs it again over the inputs kept in tests/bzip2/index-fixtures.
//
// The input is a seek index file of one fixed bzip2 source (a few small blocks in
// three streams, one of them empty). The source's length and digest are public,
// so a forger can always bind an index to it: the check writes them into the
// input, and the trailer after them, so that every mutation reaches the records.
// It also tries the input with its decoded offsets and counts recomputed from the
// block records, so that leaving out, repeating and moving records get tried.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bzip2/build_index.hpp"
#include "bzip2/forge.hpp"
#include "bzip2/index_file.hpp"
#include "bzip2/indexed.hpp"
#include "core/bytes.hpp"
#include "core/source.hpp"
#include "support/fuzz_support.hpp"

namespace qel::fuzz {

struct IndexedSource {
  source::Source source;
  std::vector<uint8_t> plain;  // what the whole source decodes to
  std::vector<uint8_t> index;  // its index file as the project writes it
  index::Index truth;          // the same, in memory
  index::Hash hash{};          // its BLAKE3 digest

  // The block whose bits a record names, if any.
  const index::BlockIndex* block_of(const index::BlockIndex& record) const {
    for (const auto& b : truth.blocks)
      if (b.compressed_start_bit == record.compressed_start_bit && b.compressed_end_bit == record.compressed_end_bit)
        return &b;
    return nullptr;
  }
};

// Blocks of a few dozen bytes keep every decode cheap; none holds a run of four
// equal bytes, so each decodes to its text as written.
inline const IndexedSource& indexed_source() {
  static const IndexedSource made = [] {
    using bzip2_test::block_for_raw;
    using bzip2_test::bytes_of;
    const std::vector<std::vector<std::string>> streams = {
        {"the first block of the first stream", "a second block, a little longer than the first one", "and a third"},
        {},
        {"the last stream starts here", "and ends with this block"}};
    const char levels[] = {'1', '9', '4'};
    IndexedSource out;
    std::vector<uint8_t> compressed;
    for (size_t s = 0; s < streams.size(); ++s) {
      bzip2_test::StreamWriter w(levels[s]);
      for (const std::string& text : streams[s]) {
        w.add(block_for_raw(bytes_of(text)));
        out.plain.insert(out.plain.end(), text.begin(), text.end());
      }
      const auto bytes = w.finish();
      compressed.insert(compressed.end(), bytes.begin(), bytes.end());
    }
    auto idx = decode::build_index(compressed, 1, decode::MIN_MEMORY_LIMIT);
    check(bool(idx), "the fuzz source does not decode");
    check(idx->decoded_bytes == out.plain.size(), "the fuzz source decodes to another length");
    out.index = idx->to_bytes();
    out.hash = idx->source_hash;
    out.truth = std::move(*idx);
    out.source = source::Source::from_bytes(std::move(compressed));
    return out;
  }();
  return made;
}

// The first record that names no block of the source or claims a decoded length
// other than its block's (the records' count when none does). Such a length is
// the one lie no check can see before that block is decoded: the records after
// it then place their blocks' bytes at other offsets, and reading the lying
// block fails.
inline size_t first_length_lie(const IndexedSource& src, const index::Index& idx) {
  for (size_t k = 0; k < idx.blocks.size(); ++k) {
    const index::BlockIndex* b = src.block_of(idx.blocks[k]);
    if (b == nullptr || b->decoded_bytes != idx.blocks[k].decoded_bytes) return k;
  }
  return idx.blocks.size();
}

// Bytes a read returned at `at` (as many as the position moved). Each is the
// byte of the block whose bits its record names, at the same place in the
// block; up to the first length lie, the record also puts it at the offset
// where the plain decode has it.
inline void check_read(const IndexedSource& src, const index::Index& idx, size_t lie, uint64_t at,
                       std::span<const uint8_t> got) {
  for (size_t i = 0; i < got.size(); ++i) {
    const uint64_t p = at + i;
    const auto found = std::partition_point(idx.blocks.begin(), idx.blocks.end(), [&](const index::BlockIndex& b) {
      return b.decoded_start + b.decoded_bytes <= p;
    });
    check(found != idx.blocks.end() && found->decoded_start <= p, "a read returned bytes that no record holds");
    const index::BlockIndex* b = src.block_of(*found);
    check(b != nullptr, "a read returned bytes of a record that names no block");
    const uint64_t within = p - found->decoded_start;
    check(within < b->decoded_bytes && got[i] == src.plain[b->decoded_start + within],
          "an indexed read returned other bytes than the plain decode's block");
    if (static_cast<size_t>(found - idx.blocks.begin()) <= lie)
      check(found->decoded_start == b->decoded_start, "an indexed read returned a block's bytes at another offset");
  }
}

// The source's length and digest written into an index file, and its trailer
// after them, as anyone can.
inline void bind(std::vector<uint8_t>& file, const IndexedSource& src) {
  if (file.size() < index::HEADER_BYTES + index::TRAILER_BYTES) return;
  bytes::store_le64(file.data() + 12, src.source.size());
  std::copy(src.hash.begin(), src.hash.end(), file.begin() + 20);
  const auto payload = std::span<const uint8_t>(file).first(file.size() - index::TRAILER_BYTES);
  const index::Hash trailer = index::blake3(payload);
  std::copy(trailer.begin(), trailer.end(), file.end() - index::TRAILER_BYTES);
}

// The block count, the decoded offsets and every stream's block range and size
// recomputed from the block records (their lengths and stream numbers), as a
// forger who leaves out, repeats or moves records would: byte mutations alone
// rarely keep those consistent. False when the file's length fits no block count.
inline bool recount(std::vector<uint8_t>& file) {
  const uint64_t fixed = index::HEADER_BYTES + index::TRAILER_BYTES;
  if (file.size() < fixed) return false;
  const uint64_t streams = bytes::load_le64(file.data() + 60);
  const uint64_t room = file.size() - fixed;
  if (streams > room / index::STREAM_RECORD_BYTES) return false;
  const uint64_t rest = room - streams * index::STREAM_RECORD_BYTES;
  if (rest % index::BLOCK_RECORD_BYTES != 0) return false;
  const uint64_t blocks = rest / index::BLOCK_RECORD_BYTES;
  uint8_t* const stream_records = file.data() + index::HEADER_BYTES;
  uint8_t* const block_records = stream_records + streams * index::STREAM_RECORD_BYTES;
  auto block = [&](uint64_t k) { return block_records + k * index::BLOCK_RECORD_BYTES; };
  uint64_t total = 0;  // unsigned sums wrap, as a forger's may
  for (uint64_t k = 0; k < blocks; ++k) {
    bytes::store_le64(block(k) + 16, total);
    total += bytes::load_le64(block(k) + 24);
  }
  uint64_t first = 0, decoded = 0;
  for (uint64_t s = 0; s < streams; ++s) {
    uint64_t count = 0, size = 0;
    for (uint64_t k = 0; k < blocks; ++k) {
      if (bytes::load_le64(block(k) + 36) != s) continue;
      ++count;
      size += bytes::load_le64(block(k) + 24);
    }
    uint8_t* const record = stream_records + s * index::STREAM_RECORD_BYTES;
    bytes::store_le64(record + 9, first);
    bytes::store_le64(record + 17, count);
    bytes::store_le64(record + 25, decoded);
    bytes::store_le64(record + 33, size);
    first += count;
    decoded += size;
  }
  bytes::store_le64(file.data() + 52, total);
  bytes::store_le64(file.data() + 68, blocks);
  return true;
}

// Reads at every position a block record names and from the start on; every
// byte a read returns, whole or cut short by an error, passes `check_read`.
// Reads are capped: a record may claim any length.
inline void read_through(const IndexedSource& src, std::span<const uint8_t> file) {
  auto idx = index::Index::from_bytes(file, src.source.bytes());
  if (!idx) {
    check(idx.error().kind() == error::Error::Kind::InvalidIndex, "an index was refused with another kind of error");
    return;
  }
  std::vector<uint64_t> starts{0};
  for (const auto& b : idx->blocks) starts.push_back(b.decoded_start);
  const size_t lie = first_length_lie(src, *idx);
  // A cache of two small blocks: hits, misses and evictions all happen.
  auto reader = indexed::IndexedReader::from_source(src.source, std::move(*idx), 1, decode::MIN_MEMORY_LIMIT, 120);
  check(bool(reader), "a reader over an accepted index could not be made");
  const index::Index& accepted = reader->index();
  std::vector<uint8_t> buffer(4096);
  for (const uint64_t start : starts) {
    if (start > reader->size()) continue;
    check(reader->seek(indexed::SeekFrom::start(start)).has_value(), "a seek inside the data failed");
    for (size_t n : {size_t{1}, size_t{37}, buffer.size()}) {
      const uint64_t at = reader->position();
      const auto got = reader->read(std::span<uint8_t>(buffer).first(n));
      check(reader->position() >= at && reader->position() - at <= n, "a read moved the position wrongly");
      const size_t moved = static_cast<size_t>(reader->position() - at);
      check(!got || *got == moved, "a read's count is not how far it moved");
      check_read(src, accepted, lie, at, std::span<const uint8_t>(buffer).first(moved));
      if (!got) break;
    }
  }
}

// The input as it is and with its offsets recounted, each bound to the source.
inline void bzip2_index(std::span<const uint8_t> input) {
  const IndexedSource& src = indexed_source();
  std::vector<uint8_t> file(input.begin(), input.end());
  bind(file, src);
  read_through(src, file);
  if (recount(file)) {
    bind(file, src);
    read_through(src, file);
  }
}

}  // namespace qel::fuzz
