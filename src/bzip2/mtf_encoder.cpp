#include "bzip2/mtf_encoder.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/platform.hpp"

namespace qel::bz2_encode::mtf {
namespace {

const __m128i kIndex = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

// Least significant digit first: RUNA is digit 1, RUNB digit 2.
inline void emit_run(uint32_t z, uint16_t*& out, std::array<uint32_t, format::MAX_ALPHA>& freq) {
  while (z > 0) {
    if (z & 1) {
      *out++ = format::RUNA;
      ++freq[format::RUNA];
      z = (z - 1) >> 1;
    } else {
      *out++ = format::RUNB;
      ++freq[format::RUNB];
      z = (z - 2) >> 1;
    }
  }
}

// The position-table form of the list for blocks whose bytes sit deep in it:
// finding a byte is one load, and moving it to the front is one branch-free
// pass that shifts every position below it. `pos` holds positions as signed
// bytes offset by 128 so one signed compare orders them.
struct Chain {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t* pos;
  uint32_t zeros;
  uint16_t* out;
};

// Most stretches coded at once, by the widest form.
constexpr size_t kMaxChains = 4;

template <class Shift>
[[gnu::always_inline]] inline void step(Chain& c, std::array<uint32_t, format::MAX_ALPHA>& freq) {
  const uint8_t b = *c.p++;
  const uint32_t j = c.pos[b] ^ 0x80u;
  if (j == 0) {
    ++c.zeros;
    return;
  }
  if (c.zeros) {
    emit_run(c.zeros, c.out, freq);
    c.zeros = 0;
  }
  Shift::below(c.pos, c.pos[b]);
  c.pos[b] = 0x80;
  *c.out++ = static_cast<uint16_t>(j + 1);
  ++freq[j + 1];
}

// Each step waits for the table update of the one before, so two stretches of
// the block, each with its own table, are coded in alternation: the processor
// overlaps the two chains of steps.
template <class Shift>
[[gnu::always_inline]] inline void encode_deep(Chain& a, Chain& b, std::array<uint32_t, format::MAX_ALPHA>& freq) {
  while (a.p < a.end && b.p < b.end) {
    step<Shift>(a, freq);
    step<Shift>(b, freq);
  }
  while (a.p < a.end) step<Shift>(a, freq);
  while (b.p < b.end) step<Shift>(b, freq);
}

// Adds one to every position below `limit`, 16 or 32 at a time.
struct ShiftSse2 {
  [[gnu::always_inline]] static void below(uint8_t* pos, uint8_t limit_pos) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(limit_pos));
    for (uint32_t k = 0; k < 256; k += 16) {
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(pos + k));
      v = _mm_sub_epi8(v, _mm_cmpgt_epi8(limit, v));  // cmpgt is -1 where true
      _mm_store_si128(reinterpret_cast<__m128i*>(pos + k), v);
    }
  }
};

struct ShiftAvx2 {
  [[gnu::target("avx2")]] static void below(uint8_t* pos, uint8_t limit_pos) {
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(limit_pos));
    for (uint32_t k = 0; k < 256; k += 32) {
      __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(pos + k));
      v = _mm256_sub_epi8(v, _mm256_cmpgt_epi8(limit, v));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pos + k), v);
    }
  }
};

void encode_deep_sse2(Chain& a, Chain& b, std::array<uint32_t, format::MAX_ALPHA>& freq) {
  encode_deep<ShiftSse2>(a, b, freq);
}

// Where the processor has the wider vectors: half the work per byte. Flattened
// so that the shift is inlined here, where the wider instructions are allowed.
[[gnu::target("avx2"), gnu::flatten]] void encode_deep_avx2(Chain& a, Chain& b,
                                                            std::array<uint32_t, format::MAX_ALPHA>& freq) {
  encode_deep<ShiftAvx2>(a, b, freq);
}

// The whole table in four 512-bit registers, where the processor has byte
// permutes: a byte's position is read by two permutes, which also spread it
// over every lane for the compare, and the update never goes through memory,
// so a step does not wait for its predecessor's stores to be forwarded.
struct Table512 {
  __m512i q0, q1, q2, q3;
};

#define QEL_MTF_AVX512 gnu::target("avx512f,avx512bw,avx512vbmi")

[[QEL_MTF_AVX512, gnu::always_inline]] inline void step512(Chain& c, Table512& t,
                                                           std::array<uint32_t, format::MAX_ALPHA>& freq) {
  // The front of the list is the byte before, so a repeat is seen without
  // waiting for the table.
  const uint8_t b = *c.p;
  if (b == c.p[-1]) {
    ++c.p;
    ++c.zeros;
    return;
  }
  ++c.p;
  const __m512i want = _mm512_set1_epi8(static_cast<char>(b));
  // Bit 6 of the byte picks the register of a pair, bit 7 the pair.
  const __m512i lo = _mm512_permutex2var_epi8(t.q0, want, t.q1);
  const __m512i hi = _mm512_permutex2var_epi8(t.q2, want, t.q3);
  const __m512i limit = _mm512_mask_blend_epi8(_mm512_movepi8_mask(want), lo, hi);
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i front = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i lane0 =
      _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                      39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                      15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i step = _mm512_set1_epi8(64);
  const __m512i lane1 = _mm512_add_epi8(lane0, step);
  const __m512i lane2 = _mm512_add_epi8(lane1, step);
  const __m512i lane3 = _mm512_add_epi8(lane2, step);
  t.q0 = _mm512_mask_add_epi8(t.q0, _mm512_cmplt_epi8_mask(t.q0, limit), t.q0, one);
  t.q1 = _mm512_mask_add_epi8(t.q1, _mm512_cmplt_epi8_mask(t.q1, limit), t.q1, one);
  t.q2 = _mm512_mask_add_epi8(t.q2, _mm512_cmplt_epi8_mask(t.q2, limit), t.q2, one);
  t.q3 = _mm512_mask_add_epi8(t.q3, _mm512_cmplt_epi8_mask(t.q3, limit), t.q3, one);
  t.q0 = _mm512_mask_mov_epi8(t.q0, _mm512_cmpeq_epi8_mask(lane0, want), front);
  t.q1 = _mm512_mask_mov_epi8(t.q1, _mm512_cmpeq_epi8_mask(lane1, want), front);
  t.q2 = _mm512_mask_mov_epi8(t.q2, _mm512_cmpeq_epi8_mask(lane2, want), front);
  t.q3 = _mm512_mask_mov_epi8(t.q3, _mm512_cmpeq_epi8_mask(lane3, want), front);
  const uint32_t j = (static_cast<uint32_t>(_mm512_cvtsi512_si32(limit)) & 0xFFu) ^ 0x80u;
  if (c.zeros) {
    emit_run(c.zeros, c.out, freq);
    c.zeros = 0;
  }
  *c.out++ = static_cast<uint16_t>(j + 1);
  ++freq[j + 1];
}

[[QEL_MTF_AVX512]] Table512 load512(const uint8_t* pos) {
  return {_mm512_loadu_si512(pos), _mm512_loadu_si512(pos + 64), _mm512_loadu_si512(pos + 128),
          _mm512_loadu_si512(pos + 192)};
}

// Four stretches in alternation: a step's table update waits on its lookup,
// which waits on the update before. On blocks of mostly deep bytes four chains
// of them run about a tenth faster than two; where zero runs dominate they gain
// nothing. The chains are copied to locals so that the counts' stores do not
// make the compiler reload them.
[[QEL_MTF_AVX512]] void encode_deep_avx512(Chain* chains, std::array<uint32_t, format::MAX_ALPHA>& freq) {
  Chain c0 = chains[0], c1 = chains[1], c2 = chains[2], c3 = chains[3];
  Table512 t0 = load512(c0.pos), t1 = load512(c1.pos), t2 = load512(c2.pos), t3 = load512(c3.pos);
  while (c0.p < c0.end && c1.p < c1.end && c2.p < c2.end && c3.p < c3.end) {
    step512(c0, t0, freq);
    step512(c1, t1, freq);
    step512(c2, t2, freq);
    step512(c3, t3, freq);
  }
  // Leading zero runs make the stretches differ a little in length.
  while (c0.p < c0.end || c1.p < c1.end || c2.p < c2.end || c3.p < c3.end) {
    if (c0.p < c0.end) step512(c0, t0, freq);
    if (c1.p < c1.end) step512(c1, t1, freq);
    if (c2.p < c2.end) step512(c2, t2, freq);
    if (c3.p < c3.end) step512(c3, t3, freq);
  }
  chains[0] = c0;
  chains[1] = c1;
  chains[2] = c2;
  chains[3] = c3;
}

#undef QEL_MTF_AVX512

// Positions as signed bytes offset by 128; unused byte values get the largest
// position and never move.
void fill_positions(const uint8_t* order, uint32_t used, uint8_t* pos) {
  std::memset(pos, 0xFF ^ 0x80, 256);
  for (uint32_t i = 0; i < used; ++i) pos[order[i]] = static_cast<uint8_t>(i ^ 0x80);
}

}  // namespace

Symbols encode(std::span<const uint8_t> last) {
  Symbols s;
  encode_into(last, s);
  return s;
}

void encode_into(std::span<const uint8_t> last, Symbols& s, const std::array<uint32_t, 256>* counts) {
  if (last.empty()) throw std::logic_error("move-to-front of an empty block");
  s.used.fill(false);
  s.freq.fill(0);
  if (counts) {
    for (uint32_t v = 0; v < 256; ++v) s.used[v] = (*counts)[v] != 0;
  } else {
    // Blocks of binary data show every byte value early on, where marking the
    // rest would only repeat stores.
    constexpr size_t kUsedStretch = size_t{1} << 16;
    for (size_t at = 0; at < last.size(); at += kUsedStretch) {
      const size_t stop = std::min(last.size(), at + kUsedStretch);
      for (size_t i = at; i < stop; ++i) s.used[last[i]] = true;
      if (std::find(s.used.begin(), s.used.end(), false) == s.used.end()) break;
    }
  }
  alignas(16) uint8_t order[256] = {};
  uint32_t u = 0;
  for (uint32_t v = 0; v < 256; ++v)
    if (s.used[v]) order[u++] = static_cast<uint8_t>(v);
  s.used_count = u;

  // At most one symbol per byte plus the end symbol.
  s.symbols.resize(last.size() + 1);
  uint16_t* out = s.symbols.data();
  uint32_t zeros = 0;
  // Compressible blocks keep most bytes near the front of the list, where the
  // list itself is cheapest. Blocks whose bytes sit deep in the list (binary or
  // incompressible data) switch, once the first stretch shows it, to a table of
  // each byte's position: finding a byte is one load, and moving it to the front
  // is one branch-free pass that shifts every position below it.
  constexpr size_t kProbe = 8192;
  constexpr uint64_t kDeepAverage = 24;
  const uint8_t* p = last.data();
  const uint8_t* const end = p + last.size();
  uint64_t depth_sum = 0, moves = 0;
  for (; p < end; ++p) {
    const uint8_t b = *p;
    if (order[0] == b) {
      ++zeros;
      continue;
    }
    if (zeros) {
      emit_run(zeros, out, s.freq);
      zeros = 0;
    }
    // Find the byte 16 list entries at a time. Entries past the used ones never
    // match first, since the byte itself is always in the list.
    const __m128i want = _mm_set1_epi8(static_cast<char>(b));
    uint32_t j = 0;
    for (uint32_t base = 0;; base += 16) {
      if (base >= u) throw std::logic_error("byte missing from the move-to-front list");
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order + base));
      const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(v, want));
      if (hit) {
        j = base + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(hit)));
        break;
      }
    }
    if (j < 16) {
      // Shift entries 0..j-1 up by one within the first 16 bytes, keep the rest.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order));
      const __m128i up = _mm_slli_si128(v, 1);
      const __m128i keep_new = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(j + 1)), kIndex);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(order),
                       _mm_or_si128(_mm_and_si128(keep_new, up), _mm_andnot_si128(keep_new, v)));
    } else {
      std::memmove(order + 1, order, j);
    }
    order[0] = b;
    *out++ = static_cast<uint16_t>(j + 1);
    ++s.freq[j + 1];
    depth_sum += j;
    if (++moves == kProbe) {
      if (depth_sum >= kDeepAverage * kProbe) {
        ++p;
        break;
      }
    }
  }

  if (p < end) {
    // The rest is cut into stretches, each coded from the list as it stands at
    // its start: the bytes of the stretches before it, latest first, then the
    // others in their order before those. A stretch's leading zero run (bytes
    // equal to the one before it) joins the run before it, so it is only
    // counted here.
    const bool permutes = platform::cpu_has(platform::CpuFeature::Avx512Vbmi);
    const bool wide = platform::cpu_has(platform::CpuFeature::Avx2);
    const size_t stretches = permutes ? kMaxChains : 2;
    const uint8_t* bounds[kMaxChains + 1];
    for (size_t k = 0; k < stretches; ++k) bounds[k] = p + (end - p) * k / stretches;
    bounds[stretches] = end;
    alignas(64) uint8_t pos[kMaxChains][256];
    Chain chains[kMaxChains];
    size_t lead[kMaxChains] = {};
    s.spare.resize(static_cast<size_t>(end - bounds[1]));
    uint16_t* const spare = s.spare.data();
    fill_positions(order, u, pos[0]);
    chains[0] = Chain{p, bounds[1], pos[0], zeros, out};
    alignas(16) uint8_t list[256];
    std::memcpy(list, order, u);
    for (size_t k = 1; k < stretches; ++k) {
      std::array<bool, 256> seen{};
      uint8_t next[256];
      uint32_t got = 0;
      for (const uint8_t* q = bounds[k]; q-- > bounds[k - 1] && got < u;) {
        if (!seen[*q]) {
          seen[*q] = true;
          next[got++] = *q;
        }
      }
      for (uint32_t i = 0; i < u; ++i)
        if (!seen[list[i]]) next[got++] = list[i];
      std::memcpy(list, next, u);
      fill_positions(list, u, pos[k]);
      const uint8_t* from = bounds[k];
      while (from < bounds[k + 1] && *from == bounds[k][-1]) ++from;
      lead[k] = static_cast<size_t>(from - bounds[k]);
      chains[k] = Chain{from, bounds[k + 1], pos[k], 0, spare + (bounds[k] - bounds[1])};
    }
    if (permutes)
      encode_deep_avx512(chains, s.freq);
    else if (wide)
      encode_deep_avx2(chains[0], chains[1], s.freq);
    else
      encode_deep_sse2(chains[0], chains[1], s.freq);
    out = chains[0].out;
    zeros = chains[0].zeros;
    for (size_t k = 1; k < stretches; ++k) {
      zeros += static_cast<uint32_t>(lead[k]);
      const uint16_t* const from = spare + (bounds[k] - bounds[1]);
      if (chains[k].out != from) {
        if (zeros) emit_run(zeros, out, s.freq);
        const size_t written = static_cast<size_t>(chains[k].out - from);
        std::memcpy(out, from, written * sizeof(uint16_t));
        out += written;
        zeros = 0;
      }
      zeros += chains[k].zeros;
    }
  }
  if (zeros) emit_run(zeros, out, s.freq);
  *out++ = static_cast<uint16_t>(u + 1);
  ++s.freq[u + 1];
  s.symbols.resize(static_cast<size_t>(out - s.symbols.data()));
}

}  // namespace qel::bz2_encode::mtf
