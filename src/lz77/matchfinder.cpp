#include "lz77/matchfinder.hpp"

#include <algorithm>

#include "lz77/check.hpp"

namespace qel::matchfinder {

template <unsigned KeyBytes>
BasicHashChain<KeyBytes>::BasicHashChain(uint64_t input_len, uint64_t window) : window_(window) {
  QEL_ENCODE_CHECK(window <= kMaxWindow);
  reset(input_len);
}

template <unsigned KeyBytes>
void BasicHashChain<KeyBytes>::reset(uint64_t input_len) {
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
  // The ring's old links need no clearing: a search only follows links of
  // positions inserted since the reset, and inserting a position writes its
  // link.
  if (prev_.size() != kRingSize) prev_.assign(kRingSize, 0);
  head_.assign(kHeadSize, kNone);
}

template <unsigned KeyBytes>
Match BasicHashChain<KeyBytes>::best_match(std::span<const uint8_t> input, uint64_t position, uint64_t max_length,
                                           uint64_t min_length, uint64_t depth) const {
  return search(input, position, max_length, min_length, depth).match;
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
