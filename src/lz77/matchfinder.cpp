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

template <unsigned KeyBytes>
Match BasicHashChain<KeyBytes>::best_match(std::span<const uint8_t> input, uint64_t p, uint64_t max_length,
                                           uint64_t min_length, uint64_t depth) const {
  const uint64_t len = input.size();
  // The key of p must lie within the input, as must the shortest match.
  if (p + std::max<uint64_t>(min_length, KeyBytes) > len) return {};
  const uint8_t* d = input.data();
  uint64_t c = head_[hash(d + p)];
  const uint64_t lower = p < window_ ? 0 : p - window_;
  const uint64_t m = std::min(max_length, len - p);
  uint64_t best = min_length - 1;
  uint64_t best_distance = 0;
  // A candidate can only beat `best` if it agrees with p at offsets best - 1
  // and best (and, to be measured at all, at offset 0); testing those first
  // skips most candidates without changing which one wins. best < m keeps
  // p + best, and so c + best, inside the input.
  const uint8_t* pp = d + p;
  uint16_t tail = load16(pp + best - 1);
  const uint8_t first = pp[0];
  const uint16_t* prev = prev_.data();
  const uint64_t mask = mask_;
  // Inserted positions lie below p, so one unsigned test covers both "in the
  // window" and "not the empty marker" (which is above every position).
  const uint64_t span = p - lower;
  if (c - lower >= span) return {};
  for (;;) {
    const uint8_t* cp = d + c;
    const uint64_t back = prev[c & mask];
    if (load16(cp + best - 1) == tail && cp[0] == first) {
      uint64_t l = match_length(input, c, p, m);
      if (l > best) {
        best_distance = p - c;
        if (l == m) return {m, best_distance};
        best = l;
        tail = load16(pp + best - 1);
      }
    }
    // A link of 0 (none within the window) makes c - back == c, which the
    // window test would pass: it is tested on its own.
    if (--depth == 0 || back == 0) break;
    c -= back;
    if (c - lower >= span) break;
  }
  if (best >= min_length) return {best, best_distance};
  return {};
}

template class BasicHashChain<3>;
template class BasicHashChain<4>;

}  // namespace qel::matchfinder
