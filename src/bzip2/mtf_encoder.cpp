#include "bzip2/mtf_encoder.hpp"

#include <immintrin.h>

#include <cstring>
#include <stdexcept>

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

void encode_into(std::span<const uint8_t> last, Symbols& s) {
  if (last.empty()) throw std::logic_error("move-to-front of an empty block");
  s.used.fill(false);
  s.freq.fill(0);
  for (uint8_t b : last) s.used[b] = true;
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
    alignas(32) uint8_t pos_a[256];
    alignas(32) uint8_t pos_b[256];
    fill_positions(order, u, pos_a);
    // The second stretch starts at `mid` with the list as it stands there:
    // the bytes seen before it, latest first, then the unseen ones in their
    // first order. Its leading zero run (bytes equal to the one before `mid`)
    // joins the first stretch's last run, so it is only counted here.
    const uint8_t* const mid = p + (end - p) / 2;
    {
      std::array<bool, 256> seen{};
      uint8_t list[256];
      uint32_t k = 0;
      for (size_t i = static_cast<size_t>(mid - last.data()); i-- > 0 && k < u;) {
        const uint8_t c = last[i];
        if (!seen[c]) {
          seen[c] = true;
          list[k++] = c;
        }
      }
      for (uint32_t i = 0; i < u; ++i)
        if (!seen[order[i]]) list[k++] = order[i];
      fill_positions(list, u, pos_b);
    }
    const uint8_t* b_start = mid;
    while (b_start < end && *b_start == mid[-1]) ++b_start;
    s.spare.resize(static_cast<size_t>(end - b_start));
    Chain a{p, mid, pos_a, zeros, out};
    Chain b{b_start, end, pos_b, 0, s.spare.data()};
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide)
      encode_deep_avx2(a, b, s.freq);
    else
      encode_deep_sse2(a, b, s.freq);
    out = a.out;
    zeros = a.zeros + static_cast<uint32_t>(b_start - mid);
    if (b.out != s.spare.data()) {
      if (zeros) emit_run(zeros, out, s.freq);
      const size_t written = static_cast<size_t>(b.out - s.spare.data());
      std::memcpy(out, s.spare.data(), written * sizeof(uint16_t));
      out += written;
      zeros = 0;
    }
    zeros += b.zeros;
  }
  if (zeros) emit_run(zeros, out, s.freq);
  *out++ = static_cast<uint16_t>(u + 1);
  ++s.freq[u + 1];
  s.symbols.resize(static_cast<size_t>(out - s.symbols.data()));
}

}  // namespace qel::bz2_encode::mtf
