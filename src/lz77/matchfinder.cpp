#include "lz77/matchfinder.hpp"

#include <algorithm>

#include "lz77/check.hpp"

namespace qel::matchfinder {

namespace {
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
}  // namespace

template <unsigned KeyBytes>
BasicHashChain<KeyBytes>::BasicHashChain(uint64_t input_len, uint64_t window) : window_(window) {
  QEL_ENCODE_CHECK(window <= kMaxWindow);
  reset(input_len);
}

template <unsigned KeyBytes>
void BasicHashChain<KeyBytes>::reset(uint64_t input_len) {
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
  // The ring needs as many links as the window spans, and never more than
  // one per input byte; a larger ring left from an earlier input answers the
  // same. Its old links need no clearing: a search only follows links of
  // positions inserted since the reset, and inserting a position writes its
  // link.
  const uint64_t ring =
      std::min(std::bit_ceil(std::max<uint64_t>(window_, 1)), std::bit_ceil(std::max<uint64_t>(input_len, 1)));
  if (ring > prev_.size()) prev_.assign(ring, 0);
  mask_ = prev_.size() - 1;
  head_.assign(kHeadSize, kNone);
}

// The chain walk from candidate c for position p with `best` bytes matched so
// far (at best_distance): visits up to `depth` candidates, nearest first, and
// keeps the first of the longest. `next` is the candidate it would visit next
// when the depth runs out, kNone when the chain or the window ends it or the
// longest useful length m is reached.
template <unsigned KeyBytes>
typename BasicHashChain<KeyBytes>::Walk BasicHashChain<KeyBytes>::walk(std::span<const uint8_t> input, uint64_t p,
                                                                       uint64_t m, uint64_t c, Walk w,
                                                                       uint64_t depth) const {
  const uint8_t* d = input.data();
  const uint64_t lower = p < window_ ? 0 : p - window_;
  // Inserted positions lie below p, so one unsigned test covers both "in the
  // window" and "not the empty marker" (which is above every position).
  const uint64_t span = p - lower;
  w.next = kNone;
  if (c - lower >= span) return w;
  if (depth == 0) {
    w.next = c;
    return w;
  }
  // A candidate can only beat `best` if it agrees with p at offsets best - 1
  // and best (and, to be measured at all, at offset 0); testing those first
  // skips most candidates without changing which one wins. best < m keeps
  // p + best, and so c + best, inside the input.
  const uint8_t* pp = d + p;
  uint64_t best = w.best;
  uint64_t best_distance = w.distance;
  uint16_t tail = load16(pp + best - 1);
  const uint8_t first = pp[0];
  const uint16_t* prev = prev_.data();
  const uint64_t mask = mask_;
  for (;;) {
    const uint8_t* cp = d + c;
    const uint64_t back = prev[c & mask];
    if (load16(cp + best - 1) == tail && cp[0] == first) [[unlikely]] {
      uint64_t l = match_length(input, c, p, m);
      if (l > best) {
        best_distance = p - c;
        best = l;
        if (l == m) break;
        tail = load16(pp + best - 1);
      }
    }
    // A link of 0 (none within the window) would leave c in place, inside the
    // window: it ends the chain on its own.
    if (back == 0) break;
    c -= back;
    if (c - lower >= span) break;
    if (--depth == 0) {
      w.next = c;
      break;
    }
  }
  w.best = best;
  w.distance = best_distance;
  return w;
}

template <unsigned KeyBytes>
typename BasicHashChain<KeyBytes>::Search BasicHashChain<KeyBytes>::search(std::span<const uint8_t> input, uint64_t p,
                                                                           uint64_t max_length, uint64_t min_length,
                                                                           uint64_t depth) const {
  const uint64_t len = input.size();
  // The key of p must lie within the input, as must the shortest match.
  if (p + std::max<uint64_t>(min_length, KeyBytes) > len) return {};
  const uint64_t m = std::min(max_length, len - p);
  Walk w = walk(input, p, m, head_[hash(input.data() + p)], {min_length - 1, 0, kNone}, depth);
  if (w.best >= min_length) return {{w.best, w.distance}, w.next};
  return {{}, w.next};
}

template <unsigned KeyBytes>
Match BasicHashChain<KeyBytes>::resume(std::span<const uint8_t> input, uint64_t p, uint64_t max_length,
                                       const Search& from, uint64_t more) const {
  if (from.next == kNone || from.match.length == 0) return from.match;
  const uint64_t m = std::min(max_length, input.size() - p);
  Walk w = walk(input, p, m, from.next, {from.match.length, from.match.distance, kNone}, more);
  return {w.best, w.distance};
}

template class BasicHashChain<3>;
template class BasicHashChain<4>;

}  // namespace qel::matchfinder
