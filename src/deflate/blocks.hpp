// Records shared by the serial and parallel inflaters and the gzip report.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::gzip {

// One deflate block of the input, in input order.
struct GzipBlock {
  uint64_t compressed_start_bit = 0;  // the BFINAL bit, from the start of the input
  uint64_t compressed_end_bit = 0;    // after the block (after a stored block's data), not rounded
  uint64_t decoded_start = 0;         // in the whole decoded output
  uint64_t decoded_bytes = 0;
  uint32_t member = 0;
  uint8_t kind = 0;  // 0 stored, 1 fixed Huffman, 2 dynamic Huffman
  bool final = false;

  friend bool operator==(const GzipBlock&, const GzipBlock&) = default;
};

// The outcome of decoding one deflate stream.
struct StreamResult {
  std::vector<GzipBlock> blocks;
  uint64_t end_bit = 0;  // serial: exact; parallel: rounded up to a byte
  uint64_t decoded_bytes = 0;
  uint32_t crc = 0;
  uint64_t speculative_chunks = 0;
  uint64_t fallback_chunks = 0;
};

}  // namespace qel::gzip
