#include "bzip2/indexed.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "bzip2/bitreader.hpp"
#include "bzip2/build_index.hpp"
#include "bzip2/format.hpp"

namespace qel::indexed {

using error::DecodeError;
using error::Error;
using error::IoError;
using error::IoKind;

const std::vector<uint8_t>* BlockCache::get(size_t block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second.place);
  return &it->second.bytes;
}

bool BlockCache::insert(size_t block, std::vector<uint8_t> bytes) {
  const size_t len = bytes.size();
  if (len > limit_) return false;
  if (auto old = blocks_.find(block); old != blocks_.end()) {
    bytes_ -= old->second.bytes.size();
    order_.erase(old->second.place);
    blocks_.erase(old);
  }
  while (bytes_ + len > limit_ && !order_.empty()) {
    auto victim = blocks_.find(order_.front());
    bytes_ -= victim->second.bytes.size();
    blocks_.erase(victim);
    order_.pop_front();
  }
  order_.push_back(block);
  bytes_ += len;
  blocks_.emplace(block, Entry{std::move(bytes), std::prev(order_.end())});
  return true;
}

namespace {

// Building an index decodes every block and checks it; for a small input the
// bytes it decoded are kept and go into the cache, so that the first reads do
// not decode the same blocks again (which took as long as the build itself).
// An input up to this size, whose decoded bytes fit the cache and this cap,
// is built that way.
constexpr uint64_t kKeepBuiltInput = uint64_t{1} << 20;
constexpr uint64_t kKeepBuiltOutput = uint64_t{8} << 20;

}  // namespace

Result<IndexedReader> IndexedReader::from_source(source::Source source, std::optional<index::Index> index,
                                                 size_t threads, uint64_t memory_limit, size_t cache_limit) {
  if (index) return IndexedReader(std::move(*index), std::move(source), cache_limit);
  const bool keep = source.bytes().size() <= kKeepBuiltInput && cache_limit > 0;
  output::CappedSink sink(keep ? std::min<uint64_t>(cache_limit, kKeepBuiltOutput) : 0,
                          output::CappedSink::PastCap::Drop);
  auto built = decode::build_index_to_sink(source.bytes(), threads, memory_limit, sink, {});
  if (auto same = source.unchanged(); !same) return fail(Error::io(std::move(same.error())));
  if (!built) return fail(std::move(built.error()));
  IndexedReader reader(std::move(*built), std::move(source), cache_limit);
  if (keep && !sink.over()) reader.cache_decoded(sink.take());
  return reader;
}

// The records came from the decode that made these bytes, which checked each
// block's CRC and each stream's: a block cut out of them is what decode_block
// would give for it.
void IndexedReader::cache_decoded(std::span<const uint8_t> decoded) {
  if (decoded.size() != index_.decoded_bytes || decoded.size() > cache_.limit()) return;
  for (size_t k = 0; k < index_.blocks.size(); ++k) {
    const index::BlockIndex& b = index_.blocks[k];
    if (b.decoded_start > decoded.size() || b.decoded_bytes > decoded.size() - b.decoded_start) return;
    const auto part = decoded.subspan(static_cast<size_t>(b.decoded_start), static_cast<size_t>(b.decoded_bytes));
    cache_.insert(k, std::vector<uint8_t>(part.begin(), part.end()));
  }
}

// The block is decoded at its own stream's level and must reproduce, bit for bit,
// what its record claims: the CRC stored in the block equals the record's, the
// coded data end exactly at the record's end bit, and the length matches.
Result<std::vector<uint8_t>> IndexedReader::decode_block(size_t block) {
  const index::BlockIndex& b = index_.blocks[block];
  const uint8_t level = index_.streams[b.stream].block_size_100k;
  const uint64_t start = b.compressed_start_bit;
  if (level < format::MIN_LEVEL || level > format::MAX_LEVEL || b.compressed_end_bit <= start) {
    return fail(Error::decode(start, DecodeError::InvalidBlock));
  }
  decoder::Bits bits(source_.bytes(), start);
  // len_bits() saturates only for sources too long to overflow-check; every bit
  // offset lies inside those.
  if (start > bits.len_bits()) return fail(Error::decode(start, DecodeError::Truncated));
  auto magic = bits.magic();
  if (!magic) return fail(std::move(magic.error()));
  if (*magic != format::BLOCK_MAGIC) return fail(Error::decode(start, DecodeError::InvalidMagic));
  auto out = decoder_.block(bits, level, true, b.expected_crc);
  if (!out) return fail(std::move(out.error()));
  if (bits.pos != b.compressed_end_bit) return fail(Error::decode(bits.pos, DecodeError::InvalidBlock));
  if (out->bytes.size() != b.decoded_bytes) {
    return fail(Error::invalid_index("decoded block length does not match index"));
  }
  ++blocks_decoded_;
  return std::move(out->bytes);
}

IoResult<size_t> IndexedReader::read(std::span<uint8_t> buffer) {
  const auto& blocks = index_.blocks;
  size_t copied = 0;
  while (copied < buffer.size() && position_ < size()) {
    // The first block ending after the position holds it.
    const auto found = std::partition_point(blocks.begin(), blocks.end(), [&](const index::BlockIndex& b) {
      return b.decoded_start + b.decoded_bytes <= position_;
    });
    if (found == blocks.end() || found->decoded_start > position_) {
      return fail_io(IoError::make(IoKind::InvalidData, "index has a decoded gap"));
    }
    const size_t block = static_cast<size_t>(found - blocks.begin());
    const uint64_t offset = position_ - found->decoded_start;

    std::vector<uint8_t> decoded;
    const std::vector<uint8_t>* bytes = cache_.get(block);
    if (bytes == nullptr) {
      auto r = decode_block(block);
      // A file that shrank under the map reads as zeros: nothing made of them
      // is kept, and the change is what the caller hears of.
      if (auto same = source_.unchanged(); !same) return fail_io(std::move(same.error()));
      if (!r) return fail_io(IoError::wrap(r.error()));
      decoded = std::move(*r);
      bytes = &decoded;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes->size() - offset, buffer.size() - copied));
    std::memcpy(buffer.data() + copied, bytes->data() + offset, n);
    if (bytes == &decoded) cache_.insert(block, std::move(decoded));
    if (n == 0) return fail_io(IoError::make(IoKind::InvalidData, "decoder made no progress"));
    position_ += n;
    copied += n;
  }
  return copied;
}

IoResult<uint64_t> IndexedReader::seek(SeekFrom target) {
  __int128 base = 0;
  switch (target.origin_) {
    case SeekFrom::Origin::Start: base = 0; break;
    case SeekFrom::Origin::Current: base = position_; break;
    case SeekFrom::Origin::End: base = size(); break;
  }
  const __int128 next = base + target.offset_;
  if (next < 0 || next > static_cast<__int128>(size())) {
    return fail_io(IoError::make(IoKind::InvalidInput, "seek outside decompressed data"));
  }
  position_ = static_cast<uint64_t>(next);
  return position_;
}

}  // namespace qel::indexed
