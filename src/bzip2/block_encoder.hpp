// One bzip2 block: run-length-encoded bytes in, the block's complete bits out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qel::bz2_encode {

struct EncodedBlock {
  std::vector<uint8_t> bytes;  // the block's bits, last byte padded with zero bits
  uint64_t bit_len = 0;        // exact bit count, padding excluded
  uint64_t raw_len = 0;        // raw bytes the block stands for
  uint32_t crc = 0;            // block CRC over those raw bytes
};

// Transform, move-to-front, table choice and bit layout of one block. Never fails
// on inputs the stream encoder builds; a broken internal invariant throws
// std::logic_error, which the pipeline reports as a panicked worker.
EncodedBlock encode_block(std::span<const uint8_t> rle1, uint64_t raw_len, uint32_t crc);

}  // namespace qel::bz2_encode
