#pragma once
// The hash-chain match finder of the deflate and LZ4 encoders, and the
// word-wise length of a match.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace qel::matchfinder {

// Number of leading bytes that a[0..] and b[0..] share, at most `max`; both
// ranges hold at least `max` readable bytes. Compared 8 bytes at a time.
inline uint64_t common_length(const uint8_t* a, const uint8_t* b, uint64_t max) {
  uint64_t n = 0;
  while (n + 8 <= max) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + n, 8);
    std::memcpy(&wb, b + n, 8);
    if (uint64_t x = wa ^ wb) return n + static_cast<uint64_t>(std::countr_zero(x) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Number of leading bytes that input[a..] and input[b..] share, at most `max`.
// The caller guarantees a + max and b + max are within the input.
inline uint64_t match_length(std::span<const uint8_t> input, uint64_t a, uint64_t b, uint64_t max) {
  return common_length(input.data() + a, input.data() + b, max);
}

struct Match {
  uint64_t length = 0;
  uint64_t distance = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// Hash-chain match finder over one in-memory input. Every position is keyed by
// a hash of its next three bytes; the chain links each position to the
// previous one with the same hash.
//
// The links live in a ring indexed by position modulo its size, which is at
// least 65,536 and larger than the window. A slot is overwritten only by a
// position one ring length later, and such a position is never inserted
// before every search that could still reach the old one within the window
// is over (positions are always inserted behind the search front). The ring
// therefore answers exactly like one link per input byte, for a fixed
// 512 KiB instead of 4 bytes per input byte.
class HashChain {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr size_t kHeadSize = 65536;

  // input_len must be below 4,294,967,295 (the empty marker).
  HashChain(uint64_t input_len, uint64_t window);

  static uint32_t hash(const uint8_t* p) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
    return (v * 0x1E35A7BDu) >> 16;
  }

  void insert(std::span<const uint8_t> input, uint64_t position) {
    if (position + 2 >= input.size()) return;
    uint32_t h = hash(input.data() + position);
    prev_[position & mask_] = head_[h];
    head_[h] = static_cast<uint32_t>(position);
  }

  // Longest match for `position` among inserted earlier positions within the
  // window, nearest first; {0, 0} when none reaches min_length.
  Match best_match(std::span<const uint8_t> input, uint64_t position, uint64_t max_length, uint64_t min_length,
                   uint64_t depth) const;

  uint64_t window() const { return window_; }

 private:
  std::vector<uint32_t> head_;
  std::vector<uint32_t> prev_;
  uint64_t mask_;
  uint64_t window_;
};

}  // namespace qel::matchfinder
