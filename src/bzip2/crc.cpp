#include "bzip2/crc.hpp"

#include <emmintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

#include <array>

#include "core/bytes.hpp"
#include "core/platform.hpp"

namespace qel::crc {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  t[0] = detail::make_bzip2_table();
  // t[k][i]: the register contribution of byte i followed by k zero bytes.
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kTables = make_tables();

uint32_t update_tables(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t a = c ^ bytes::load_be32(p);
    uint32_t b = bytes::load_be32(p + 4);
    c = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
        t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c << 8) ^ t[0][(c >> 24) ^ *p++];
  return c;
}

// x^d modulo the polynomial, as a register value.
constexpr uint64_t x_pow_mod(unsigned d) {
  uint32_t r = 1;
  for (unsigned k = 0; k < d; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
  return r;
}

[[gnu::target("pclmul,ssse3"), gnu::always_inline]] inline __m128i load_reversed(const uint8_t* q) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), reverse);
}

[[gnu::target("pclmul,ssse3"), gnu::always_inline]] inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Carry-less multiplication folds the bytes sixteen at a time, in four
// independent lanes, at a fraction of a step per byte where the tables take
// four: the calling thread computes the CRC of every raw byte before any
// worker sees the block. A lane holds sixteen bytes as one 128-bit polynomial,
// first byte highest; moving it d bits further on multiplies its two halves by
// x^(d + 64) and x^d modulo the polynomial, products that fit in 96 bits. What
// is left is congruent to the bytes read, so the tables finish the CRC over it.
[[gnu::target("pclmul,ssse3")]] uint32_t update_clmul(uint32_t c, const uint8_t* p, size_t n) {
  constexpr auto k576 = static_cast<int64_t>(x_pow_mod(576)), k512_ = static_cast<int64_t>(x_pow_mod(512));
  constexpr auto k192 = static_cast<int64_t>(x_pow_mod(192)), k128_ = static_cast<int64_t>(x_pow_mod(128));
  const __m128i k512 = _mm_set_epi64x(k576, k512_);
  const __m128i k128 = _mm_set_epi64x(k192, k128_);

  // The register's state is XORed into the first four bytes.
  __m128i x0 = _mm_xor_si128(load_reversed(p), _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
  __m128i x1 = load_reversed(p + 16), x2 = load_reversed(p + 32), x3 = load_reversed(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load_reversed(p));
    x1 = _mm_xor_si128(fold(x1, k512), load_reversed(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load_reversed(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load_reversed(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = _mm_xor_si128(x1, fold(x0, k128));
  x2 = _mm_xor_si128(x2, fold(x1, k128));
  __m128i x = _mm_xor_si128(x3, fold(x2, k128));
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load_reversed(p));
    p += 16;
    n -= 16;
  }
  alignas(16) uint8_t rest[16];
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, reverse));
  return update_tables(update_tables(0, rest, 16), p, n);
}

}  // namespace

uint32_t bzip2_update(uint32_t c, const uint8_t* p, size_t n) {
  if (n >= 256 && platform::cpu_has(platform::CpuFeature::Clmul)) return update_clmul(c, p, n);
  return update_tables(c, p, n);
}

}  // namespace qel::crc
