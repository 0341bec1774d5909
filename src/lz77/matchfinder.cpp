/*
 * Keeps hash-chain heads as offsets from a moving base, so slide can age out positions by
 * subtracting a shift. Narrow heads are 16-bit values that saturate to 0, and the ring of links is
 * never cleared between inputs. best_match and resume both run walk over the chain, resume
 * starting from a saved link and the best match found so far.
 */
#include "lz77/matchfinder.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "lz77/check.hpp"

namespace qel::matchfinder {

template <unsigned KeyBytes, bool NarrowHeads>
BasicHashChain<KeyBytes, NarrowHeads>::BasicHashChain(uint64_t input_len, uint64_t window) : window_(window) {
  QEL_ENCODE_CHECK(window <= (NarrowHeads ? kMaxNarrowWindow : kMaxWindow));
  reset(input_len);
  fresh_ = true;
}

template <unsigned KeyBytes, bool NarrowHeads>
void BasicHashChain<KeyBytes, NarrowHeads>::reset(uint64_t input_len) {
  // Positions must stay below 0xFFFFFFFF, so every input position fits in 32 bits.
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
  // The ring's old links need no clearing: a search only follows links of
  // positions inserted since the reset, and inserting a position writes its
  // link.
  if (prev_.size() != kRingSize) prev_.resize(kRingSize);
  // A narrow head clears to 0, the same value slide saturates out-of-window heads to; a wide head
  // clears to kNone.
  if (!fresh_) head_.assign(kHeadSize, NarrowHeads ? 0 : kNone);
  fresh_ = false;
  // This is the base slide would compute at position 0, taken modulo 2^64, so a first
  // slide(position) shifts by exactly position.
  base_ = uint64_t{0} - (window_ + 1);
}

template <unsigned KeyBytes, bool NarrowHeads>
void BasicHashChain<KeyBytes, NarrowHeads>::slide(uint64_t position) {
  const uint64_t base = position - (window_ + 1);
  const uint64_t shift = base - base_;
  // Clamping keeps the shift within 16 bits: a shift of 0xFFFF already drives every 16-bit head to
  // 0. For example, with window 65535, a first slide at 100000 gives shift 100000, clamped to
  // 0xFFFF.
  const Head s = static_cast<Head>(std::min<uint64_t>(shift, 0xFFFF));
  Head* const h = head_.data();
  const size_t n = head_.size();
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (NarrowHeads) {
    // Saturating 16-bit subtractions, eight heads at a time.
    const __m128i by = _mm_set1_epi16(static_cast<short>(s));
    // _mm_subs_epu16 saturates at 0 just as the scalar loop below does, which finishes the tail
    // and handles every wide head.
    for (; i + 8 <= n; i += 8) {
      __m128i* at = reinterpret_cast<__m128i*>(h + i);
      _mm_storeu_si128(at, _mm_subs_epu16(_mm_loadu_si128(at), by));
    }
  }
#endif
  for (; i < n; ++i) h[i] = static_cast<Head>(h[i] > s ? h[i] - s : 0);
  base_ = base;
}

template <unsigned KeyBytes, bool NarrowHeads>
Match BasicHashChain<KeyBytes, NarrowHeads>::best_match(std::span<const uint8_t> input, uint64_t position,
                                                        uint64_t max_length, uint64_t min_length,
                                                        uint64_t depth) const {
  return search(input, position, max_length, min_length, depth).match;
}

template <unsigned KeyBytes, bool NarrowHeads>
Match BasicHashChain<KeyBytes, NarrowHeads>::resume(std::span<const uint8_t> input, uint64_t p, uint64_t max_length,
                                                    const Search& from, uint64_t more) const {
  // With no link left or no match to extend, the earlier result stands unchanged.
  if (from.next == kNone || from.match.length == 0) return from.match;
  // The length is capped at the bytes left in the input from p.
  const uint64_t m = std::min(max_length, input.size() - p);
  Walk w = walk(input, p, m, from.next, {from.match.length, from.match.distance, kNone}, more);
  return {w.best, w.distance};
}

template class BasicHashChain<3>;
template class BasicHashChain<3, true>;
template class BasicHashChain<4>;

}  // namespace qel::matchfinder
