// Most-significant-bit-first cursor over a borrowed byte slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace qel::decoder {

using bytes::load_be64;

// Bits at offset p: bit (7 - p % 8) of byte p / 8. The cursor is nothing but the
// input and a position; callers move the position directly after a peek.
struct Bits {
  const uint8_t* data = nullptr;
  size_t len = 0;  // bytes
  uint64_t pos = 0;

  Bits() = default;
  Bits(std::span<const uint8_t> input, uint64_t position) : data(input.data()), len(input.size()), pos(position) {}

  uint64_t len_bits() const {
    // Saturates for inputs of 2^61 bytes or more.
    return len >= (uint64_t{1} << 61) ? UINT64_MAX : uint64_t{len} * 8;
  }
  uint64_t remaining() const {
    uint64_t total = len_bits();
    return pos >= total ? 0 : total - pos;
  }

  // The next bits left-aligned, cursor unchanged: at least 57 of them, and
  // zeros in place of bits past the end of the input.
  uint64_t window() const {
    uint64_t byte = pos >> 3;
    unsigned shift = pos & 7;
    if (byte + 8 <= len) return load_be64(data + byte) << shift;
    uint64_t w = 0;
    for (unsigned i = 0; i < 8; ++i) w = (w << 8) | (byte + i < len ? data[byte + i] : 0);
    return w << shift;
  }

  // The next n bits (n <= 32), cursor unchanged; caller has checked remaining() >= n.
  uint32_t peek_unchecked(unsigned n) const { return static_cast<uint32_t>(window() >> (64 - n)); }

  Result<uint32_t> peek(unsigned n) const {
    if (remaining() < n) return fail(error::Error::decode(pos, error::DecodeError::Truncated));
    return peek_unchecked(n);
  }

  Result<uint32_t> bit() {
    if (remaining() < 1) return fail(error::Error::decode(pos, error::DecodeError::Truncated));
    uint32_t b = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
    ++pos;
    return b;
  }

  // n-bit read (n <= 32), advancing the cursor.
  Result<uint32_t> read(unsigned n) {
    if (remaining() < n) return fail(error::Error::decode(pos, error::DecodeError::Truncated));
    uint32_t v = peek_unchecked(n);
    pos += n;
    return v;
  }

  // Two 24-bit reads: a cut after the first half leaves the cursor 24 bits on.
  Result<uint64_t> magic() {
    auto hi = read(24);
    if (!hi) return fail(hi.error());
    auto lo = read(24);
    if (!lo) return fail(lo.error());
    return (uint64_t{*hi} << 24) | *lo;
  }
};

}  // namespace qel::decoder
