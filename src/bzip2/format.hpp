// bzip2 wire constants and the candidate lists the scanner produces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qel::format {

inline constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
inline constexpr uint64_t END_MAGIC = 0x177245385090ull;
// Largest decoded size of one block: 9 x 5,180,000 + 4.
inline constexpr uint64_t MAX_BLOCK_OUTPUT = 46620004;

struct BlockCandidate {
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
  uint32_t orig_ptr = 0;
  bool randomized = false;
  friend bool operator==(const BlockCandidate&, const BlockCandidate&) = default;
};

struct EndCandidate {
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
  friend bool operator==(const EndCandidate&, const EndCandidate&) = default;
};

struct ScanResult {
  std::vector<std::pair<uint64_t, uint8_t>> headers;  // (byte offset, level)
  std::vector<BlockCandidate> blocks;
  std::vector<EndCandidate> ends;
};

}  // namespace qel::format
