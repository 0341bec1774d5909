#include "bz2_encode/mtf.hpp"

#include <cstring>
#include <stdexcept>

namespace qel::bz2_encode::mtf {
namespace {

// Least significant digit first: RUNA is digit 1, RUNB digit 2.
inline void emit_run(uint32_t z, uint16_t*& out, std::array<uint32_t, 258>& freq) {
  while (z > 0) {
    if (z & 1) {
      *out++ = kRunA;
      ++freq[kRunA];
      z = (z - 1) >> 1;
    } else {
      *out++ = kRunB;
      ++freq[kRunB];
      z = (z - 2) >> 1;
    }
  }
}

}  // namespace

Symbols encode(std::span<const uint8_t> last) {
  if (last.empty()) throw std::logic_error("move-to-front of an empty block");
  Symbols s;
  for (uint8_t b : last) s.used[b] = true;
  uint8_t order[256] = {};
  uint32_t u = 0;
  for (uint32_t v = 0; v < 256; ++v)
    if (s.used[v]) order[u++] = static_cast<uint8_t>(v);
  s.used_count = u;

  // At most one symbol per byte plus the end symbol.
  s.symbols.resize(last.size() + 1);
  uint16_t* out = s.symbols.data();
  uint32_t zeros = 0;
  for (uint8_t b : last) {
    if (order[0] == b) {
      ++zeros;
      continue;
    }
    if (zeros) {
      emit_run(zeros, out, s.freq);
      zeros = 0;
    }
    // Near the front (the common case on compressible data) a short scan; further
    // back, a vectorised search and one block move.
    uint32_t j;
    if (order[1] == b) {
      j = 1;
      order[1] = order[0];
    } else if (order[2] == b) {
      j = 2;
      order[2] = order[1];
      order[1] = order[0];
    } else {
      // Shift while searching the next few entries; beyond them, a vectorised
      // search and one block move.
      uint8_t prev = order[2];
      order[2] = order[1];
      order[1] = order[0];
      j = 3;
      for (; j < 16 && j < u; ++j) {
        const uint8_t cur = order[j];
        order[j] = prev;
        if (cur == b) break;
        prev = cur;
      }
      if (j >= u) throw std::logic_error("byte missing from the move-to-front list");
      if (j == 16) {
        const void* at = std::memchr(order + 16, b, u > 16 ? u - 16 : 0);
        if (!at) throw std::logic_error("byte missing from the move-to-front list");
        j = static_cast<uint32_t>(static_cast<const uint8_t*>(at) - order);
        std::memmove(order + 17, order + 16, j - 16);
        order[16] = prev;
      }
    }
    order[0] = b;
    *out++ = static_cast<uint16_t>(j + 1);
    ++s.freq[j + 1];
  }
  if (zeros) emit_run(zeros, out, s.freq);
  *out++ = static_cast<uint16_t>(u + 1);
  ++s.freq[u + 1];
  s.symbols.resize(static_cast<size_t>(out - s.symbols.data()));
  return s;
}

}  // namespace qel::bz2_encode::mtf
