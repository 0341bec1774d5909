/*
 * Hashes byte ranges with BLAKE3 and builds an Index from given records, binding it to its input
 * by length and digest without checking the records.
 */
#include "bzip2/index.hpp"

#include "core/digest.hpp"

namespace qel::index {

Hash blake3(std::span<const uint8_t> bytes) {
  Hash out{};
  digest::blake3(bytes, out);
  return out;
}

Index Index::make(std::span<const uint8_t> input, uint64_t decoded_len, std::vector<StreamIndex> streams,
                  std::vector<BlockIndex> blocks) {
  Index idx;
  idx.streams = std::move(streams);
  idx.blocks = std::move(blocks);
  idx.source_bytes = input.size();
  idx.source_hash = blake3(input);
  // Stored as given; validate() later requires it to equal the sum of the block records' decoded
  // lengths.
  idx.decoded_bytes = decoded_len;
  return idx;
}

}  // namespace qel::index
