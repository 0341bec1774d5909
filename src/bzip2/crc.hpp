// CRC-32/BZIP2: polynomial 0x04C11DB7, most significant bit first, initial value
// and final complement all ones. Used for block CRCs and folded into stream CRCs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::crc {

// Raw register update: start from 0xFFFFFFFF, complement at the end.
uint32_t bzip2_update(uint32_t state, const uint8_t* data, size_t len);

// Complete CRC of one buffer.
inline uint32_t bzip2(std::span<const uint8_t> bytes) { return ~bzip2_update(0xFFFFFFFFu, bytes.data(), bytes.size()); }

// One step of the stream CRC: block CRC XOR (running value rotated left by one).
inline uint32_t fold_stream(uint32_t combined, uint32_t block_crc) {
  return block_crc ^ ((combined << 1) | (combined >> 31));
}

namespace detail {
constexpr std::array<uint32_t, 256> make_bzip2_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[i] = c;
  }
  return t;
}
}  // namespace detail

// The 256-entry byte table, for callers that fold bytes one at a time.
inline constexpr std::array<uint32_t, 256> bzip2_table = detail::make_bzip2_table();

inline uint32_t bzip2_byte(uint32_t state, uint8_t byte) { return (state << 8) ^ bzip2_table[(state >> 24) ^ byte]; }

}  // namespace qel::crc
