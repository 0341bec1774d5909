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
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
  // The ring must hold more links than the window spans; it never needs more
  // than one link per input byte.
  uint64_t ring = std::max<uint64_t>(kHeadSize, std::bit_ceil(window + 1));
  ring = std::min<uint64_t>(ring, std::bit_ceil(std::max<uint64_t>(input_len, 1)));
  mask_ = ring - 1;
  head_.assign(kHeadSize, kNone);
  prev_.assign(ring, kNone);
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
  const uint32_t* prev = prev_.data();
  const uint64_t mask = mask_;
  // Inserted positions lie below p, so one unsigned test covers both "in the
  // window" and "not the empty marker" (which is above every position).
  const uint64_t span = p - lower;
  while (c - lower < span) {
    const uint8_t* cp = d + c;
    if (load16(cp + best - 1) == tail && cp[0] == first) {
      uint64_t l = match_length(input, c, p, m);
      if (l > best) {
        best_distance = p - c;
        if (l == m) return {m, best_distance};
        best = l;
        tail = load16(pp + best - 1);
      }
    }
    if (--depth == 0) break;
    c = prev[c & mask];
  }
  if (best >= min_length) return {best, best_distance};
  return {};
}

template class BasicHashChain<3>;
template class BasicHashChain<4>;

Chain4::Chain4(uint64_t input_len)
    : head_(size_t{1} << kHashBits, kNone), head3_(size_t{1} << kHash3Bits, kNone), prev_(kWindow, kNone) {
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
}

// Links are only ever read for inserted positions, so only the heads need
// clearing.
void Chain4::reset(uint64_t input_len) {
  QEL_ENCODE_CHECK(input_len < 0xFFFFFFFFull);
  std::fill(head_.begin(), head_.end(), kNone);
  std::fill(head3_.begin(), head3_.end(), kNone);
}

Match Chain4::find(const uint8_t* d, uint64_t len, uint64_t p, uint64_t shorter_than, uint64_t max_length,
                   uint64_t nice, uint32_t depth, uint64_t short_window) const {
  if (p + 4 > len) return {};
  const uint64_t m = std::min(max_length, len - p);
  if (shorter_than >= m) return {};
  const uint8_t* pp = d + p;
  const uint32_t first = load32(pp);
  const uint64_t lower = p < kWindow ? 0 : p - kWindow;
  const uint64_t span = p - lower;
  uint64_t best = std::max<uint64_t>(shorter_than, 3);
  uint64_t best_distance = 0;
  if (best < m) {
    // A candidate can only win if it agrees with p on the first four bytes
    // (the hash does not guarantee it) and on the four ending at offset
    // `best`; both tests run before any byte-wise measuring. best < m keeps
    // p + best, and so c + best, inside the input.
    uint32_t tail = load32(pp + best - 3);
    uint64_t c = head_[hash4(first)];
    // Inserted positions lie below p, so one unsigned test covers both "in
    // the window" and "not the empty marker" (which is above every position).
    while (c - lower < span) {
      const uint8_t* cp = d + c;
      if (load32(cp + best - 3) == tail && load32(cp) == first) {
        uint64_t l = 4 + common_length(cp + 4, pp + 4, m - 4);
        if (l > best) {
          best = l;
          best_distance = p - c;
          if (l >= nice || l == m) break;
          tail = load32(pp + best - 3);
        }
      }
      if (--depth == 0) break;
      c = prev_[c & (kWindow - 1)];
    }
  }
  if (best_distance != 0) return {best, best_distance};
  if (shorter_than >= 3) return {};
  // No four-byte match: the latest position with the same three bytes, if it
  // is near enough.
  const uint64_t c = head3_[hash3(first)];
  if (c < p && p - c <= short_window && (load32(d + c) & 0xFFFFFFu) == (first & 0xFFFFFFu))
    return {3 + common_length(d + c + 3, pp + 3, m - 3), p - c};
  return {};
}

}  // namespace qel::matchfinder
