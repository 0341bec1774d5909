// Most-significant-bit-first bit writer shared by the block encoder and the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace qel::bz2_encode::bitwriter {

class BitWriter {
 public:
  BitWriter() = default;
  explicit BitWriter(size_t capacity) { bytes.reserve(capacity); }

  // Up to 32 bits; the pending count stays below 8 between calls.
  void write_bits(uint32_t width, uint32_t value) {
    acc = (acc << width) | value;
    nbits += width;
    while (nbits >= 8) {
      nbits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> nbits));
    }
    acc &= (uint64_t{1} << nbits) - 1;
  }
  void write_u8(uint8_t value) { write_bits(8, value); }
  void write_u32(uint32_t value) { write_bits(32, value); }
  // A 48-bit magic as two 24-bit halves, high half first.
  void write_magic(uint64_t value) {
    write_bits(24, static_cast<uint32_t>(value >> 24) & 0xFFFFFF);
    write_bits(24, static_cast<uint32_t>(value) & 0xFFFFFF);
  }
  // bit_len bits of `src`, most significant bit of each byte first.
  void write_buffer(std::span<const uint8_t> src, uint64_t bit_len);
  // Pads the pending bits with zeros to a whole byte and hands out every byte.
  std::vector<uint8_t> finish();

  uint64_t bit_count() const { return bytes.size() * 8 + nbits; }

  std::vector<uint8_t> bytes;  // completed bytes not yet handed out
  uint64_t acc = 0;            // pending bits in the low end
  uint32_t nbits = 0;          // number of pending bits, below 8 between calls
};

}  // namespace qel::bz2_encode::bitwriter
