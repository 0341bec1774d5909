#pragma once
// The hash-chain match finder of the deflate and LZ4 encoders, and the
// word-wise length of a match.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/default_init.hpp"

namespace qel::matchfinder {

// Number of leading bytes that a[0..] and b[0..] share, at most `max`; both
// ranges hold at least `max` readable bytes. Compared 8 bytes at a time.
inline uint64_t common_length(const uint8_t* a, const uint8_t* b, uint64_t max) {
  uint64_t n = 0;
  while (n + 8 <= max) {
    if (uint64_t x = bytes::load_le64(a + n) ^ bytes::load_le64(b + n))
      return n + static_cast<uint64_t>(std::countr_zero(x) >> 3);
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
// a hash of its next KeyBytes bytes (3 for deflate, whose shortest match is 3
// bytes; 4 for LZ4, whose shortest is 4, so that no chain link is spent on a
// candidate that cannot match); the chain links each position to the
// previous one with the same hash.
//
// The links live in a ring of kRingSize slots indexed by position modulo its
// size, each the low 16 bits of the previous position of its chain: the step
// back to it is the difference of the two slots modulo the ring size (kNoLink,
// or with NarrowHeads any step beyond the window, when that position lies
// beyond the window or there is none: a step that far back always leaves the
// window of any later search, so the window test alone ends the chain). A
// walk finds the next slot in the one it reads, so its chain of dependent
// loads has no arithmetic between them. A slot is
// overwritten only by a position one ring length later, and positions are
// always inserted behind the search front: while a search can still reach a
// position within the window, its slot is intact. The ring therefore answers
// exactly like one link per input byte; a search touches only the slots of its
// window (64 KiB for deflate, 128 KiB for LZ4), small enough to stay in the
// processor's nearer caches while a chain is walked, and the fixed size makes
// the slot of a position its low 16 bits.
//
// With NarrowHeads (a window of at most 32 KiB), a chain head is 16 bits: the
// position less a base that moves up as positions are inserted, zero for
// "none in reach". The table is half the size, so more of it stays in the
// nearer caches. When an inserted position would lie 64 Ki or more above the
// base, the base moves to window + 1 below it and every head drops by the
// same amount, those below the new base to zero: their positions lie more
// than a window behind every later search, exactly as far as any head a
// search would have dropped by the window test. The answers are those of the
// 32-bit heads.
template <unsigned KeyBytes, bool NarrowHeads = false>
class BasicHashChain {
  static_assert(KeyBytes == 3 || KeyBytes == 4);
  using Head = std::conditional_t<NarrowHeads, uint16_t, uint32_t>;

 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr size_t kHeadSize = 65536;
  // Steps between linked positions are 16-bit.
  static constexpr uint64_t kMaxWindow = 65535;
  // The step of a position with no earlier one in reach. From candidate c of
  // a search at p > c it lands below p - kMaxWindow, outside every window.
  static constexpr uint16_t kNoLink = 0xFFFF;
  // One slot for every 16-bit position: no window is larger.
  static constexpr size_t kRingSize = 65536;
  // The largest window of 16-bit heads: the base then moves at most every
  // 32,767 positions.
  static constexpr uint64_t kMaxNarrowWindow = 32768;

  // input_len must be below 4,294,967,295 (the empty marker); window at most
  // kMaxWindow (kMaxNarrowWindow with NarrowHeads).
  BasicHashChain(uint64_t input_len, uint64_t window);

  // Empties the chain for a new input, keeping its tables: a caller that
  // searches input after input writes into pages it has already touched.
  // The first reset after construction finds the chain empty already; a
  // caller that resets does so before its first insert.
  void reset(uint64_t input_len);

  // hash(p) of a position with at least four bytes left: one load.
  static uint32_t hash_wide(const uint8_t* p) {
    if constexpr (KeyBytes == 3) {
      // b0 b1 b2 as a big-endian number; the fourth byte is shifted out.
      return ((bytes::load_be32(p) >> 8) * 0x1E35A7BDu) >> 16;
    } else {
      return hash(p);
    }
  }

  static uint32_t hash(const uint8_t* p) {
    if constexpr (KeyBytes == 3) {
      uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
      return (v * 0x1E35A7BDu) >> 16;
    } else {
      return (bytes::load_le32(p) * 0x9E3779B1u) >> 16;
    }
  }

  // The hash of a position, for the calls below that take it: a caller that
  // visits a position several times (prefetch, search, insert) computes it
  // once. Zero, never read, for a position too near the end to have a key.
  static uint32_t hash_at(std::span<const uint8_t> input, uint64_t position) {
    const uint8_t* d = input.data() + position;
    if (position + 4 <= input.size()) return hash_wide(d);
    return position + KeyBytes <= input.size() ? hash(d) : 0;
  }

  void insert(std::span<const uint8_t> input, uint64_t position) { insert(input, position, hash_at(input, position)); }
  // insert with the position's hash_at.
  void insert(std::span<const uint8_t> input, uint64_t position, uint32_t hash) {
    if (position + KeyBytes > input.size()) return;
    link(hash, position);
  }

  // Inserts every position of [from, to), in order.
  void insert_range(std::span<const uint8_t> input, uint64_t from, uint64_t to) {
    to = std::min<uint64_t>(to, input.size() < KeyBytes ? 0 : input.size() - KeyBytes + 1);
    const uint8_t* d = input.data();
    // Every position but the input's last key has a fourth byte to load.
    const uint64_t wide = std::min<uint64_t>(to, input.size() < 4 ? 0 : input.size() - 3);
    uint64_t p = from;
    while (p < wide) {
      // Up to where the base must move next, every head is read and written
      // relative to the same base, held in a register.
      uint64_t end = wide;
      uint64_t base = 0;
      if constexpr (NarrowHeads) {
        if (p - base_ > 0xFFFF) slide(p);
        base = base_;
        end = std::min<uint64_t>(wide, base + 0x10000);
      }
      Head* const head = head_.data();
      uint16_t* const prev = prev_.data();
      const uint64_t window = window_;
      for (; p < end; ++p) {
        const uint32_t h = hash_wide(d + p);
        const uint64_t at = p - base;
        prev[static_cast<uint16_t>(p)] = to_link(p, at - head[h], window);
        head[h] = static_cast<Head>(at);
      }
    }
    for (; p < to; ++p) link(hash(d + p), p);
  }

  // Starts loading the chain head that a search or insert of the position
  // with this hash_at will read, so that it is near when the caller gets
  // there.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&head_[hash]); }

  // Longest match for `position` among inserted earlier positions within the
  // window, nearest first; {0, 0} when none reaches min_length.
  Match best_match(std::span<const uint8_t> input, uint64_t position, uint64_t max_length, uint64_t min_length,
                   uint64_t depth) const;

  // A best_match answer and where its walk stopped.
  struct Search {
    Match match;
    // The candidate the walk would have visited next had its depth not run
    // out; kNone when the chain or the window ended it, or it stopped at the
    // longest useful length.
    uint64_t next = kNone;
  };
  Search search(std::span<const uint8_t> input, uint64_t position, uint64_t max_length, uint64_t min_length,
                uint64_t depth) const {
    return search(input, position, hash_at(input, position), max_length, min_length, depth);
  }
  // search with the position's hash_at.
  Search search(std::span<const uint8_t> input, uint64_t position, uint32_t hash, uint64_t max_length,
                uint64_t min_length, uint64_t depth) const;

  // Goes on with a search of the same position, max_length and chain that
  // found a match, as if it had been given `more` candidates of depth more:
  // the answer of one search with the summed depth and any min_length up to
  // the found match's length. (The first candidates decided the found match
  // whatever the min_length was, since it reached it.)
  Match resume(std::span<const uint8_t> input, uint64_t position, uint64_t max_length, const Search& from,
               uint64_t more) const;

  uint64_t window() const { return window_; }

 private:
  struct Walk {
    uint64_t best;
    uint64_t distance;
    uint64_t next;
  };
  Walk walk(std::span<const uint8_t> input, uint64_t p, uint64_t m, uint64_t c, Walk w, uint64_t depth) const;

  // The position a head names; for an empty one, a value that the window
  // test of every search rejects (kNone, or a base more than a window behind
  // the search).
  uint64_t head_position(uint32_t h) const {
    if constexpr (NarrowHeads)
      return base_ + head_[h];
    else
      return head_[h];
  }

  void link(uint32_t h, uint64_t position) {
    uint64_t at = position;
    if constexpr (NarrowHeads) {
      if (position - base_ > 0xFFFF) [[unlikely]]
        slide(position);
      at = position - base_;
    }
    // An empty head (kNone, or zero above a base more than a window back) is
    // farther than any window.
    prev_[static_cast<uint16_t>(position)] = to_link(position, at - head_[h], window_);
    head_[h] = static_cast<Head>(at);
  }
  // The ring slot of `position` for a step `back` to the previous position of
  // its chain.
  static uint16_t to_link(uint64_t position, uint64_t back, uint64_t window) {
    // A 16-bit head is at most 65,535 behind: the step fits as it is, and one
    // beyond the window leaves every later search's window like kNoLink.
    if constexpr (NarrowHeads) return static_cast<uint16_t>(position - back);
    // Without a branch: whether a link is in reach depends on the data, and a
    // mispredicted branch per position costs more than the arithmetic.
    return static_cast<uint16_t>(position - (back <= window ? back : kNoLink));
  }
  // Moves the base to window + 1 below `position`.
  void slide(uint64_t position);

  std::vector<Head> head_;
  // The ring of links: never read before it is written, so made without clearing.
  std::vector<uint16_t, memory::DefaultInitAllocator<uint16_t>> prev_;
  uint64_t window_;
  // Nothing inserted since the constructor emptied the heads: the first reset
  // has nothing to clear (for a short input, clearing them again cost more
  // than encoding it).
  bool fresh_ = false;
  // NarrowHeads: what a head of zero stands for; starts window + 1 below
  // position 0 (wrapped), so that the first positions read every head as
  // empty.
  uint64_t base_ = 0;
};

// The chain walk from candidate c for position p with `best` bytes matched so
// far (at best_distance): visits up to `depth` candidates, nearest first, and
// keeps the first of the longest. `next` is the candidate it would visit next
// when the depth runs out, kNone when the chain or the window ends it or the
// longest useful length m is reached.
template <unsigned KeyBytes, bool NarrowHeads>
inline typename BasicHashChain<KeyBytes, NarrowHeads>::Walk BasicHashChain<KeyBytes, NarrowHeads>::walk(
    std::span<const uint8_t> input, uint64_t p, uint64_t m, uint64_t c, Walk w, uint64_t depth) const {
  const uint8_t* d = input.data();
  const uint64_t lower = p < window_ ? 0 : p - window_;
  // Inserted positions lie below p, so one unsigned test covers both "in the
  // window" and "not the empty marker" (which is above every position).
  w.next = kNone;
  if (c - lower >= p - lower) return w;
  if (depth == 0) {
    w.next = c;
    return w;
  }
  // A candidate can only beat `best` if it agrees with p at every offset up
  // to best. Testing its first three bytes and the four that end at offset
  // best (while best < 3, the first three alone) skips nearly every candidate
  // that would lose, without the mispredicted branches of measuring it, and
  // never one that would win. best < m keeps p + best, and so c + best, inside
  // the input; c + 3 <= p + 2 is too.
  //
  // From here on every link goes back by at least one, so a candidate is in
  // the window exactly while it is not below `lower`: signed, a step back
  // past the input's start needs no test of its own. Each loop keeps only
  // what its test reads, so that nothing of the walk waits in memory.
  const uint8_t* pp = d + p;
  const uint16_t* prev = prev_.data();
  const int64_t low = static_cast<int64_t>(lower);
  int64_t at = static_cast<int64_t>(c);
  // The slot of `at`: the next one is what it holds, and the step back is
  // taken beside the loads rather than between them.
  uint64_t slot = static_cast<uint16_t>(c);
  uint64_t best = w.best;
  uint64_t best_distance = w.distance;
  const uint32_t key = uint32_t{pp[0]} | (uint32_t{pp[1]} << 8) | (uint32_t{pp[2]} << 16);
  uint64_t tail_at = best >= 3 ? best - 3 : 0;
  uint32_t tail = best >= 3 ? bytes::load_le32(pp + tail_at) : 0;
  for (;;) {
    if (best < 3) {
      for (;;) {
        const uint64_t older = prev[slot];
        if (((bytes::load_le32(d + at) ^ key) & 0xFFFFFFu) == 0) [[unlikely]]
          break;
        at -= static_cast<int64_t>((slot - older) & 0xFFFF);
        slot = older;
        if (at < low) goto out_of_chain;
        if (--depth == 0) goto out_of_depth;
      }
    } else {
      for (;;) {
        const uint8_t* cp = d + at;
        const uint64_t older = prev[slot];
        if (((bytes::load_le32(cp + tail_at) ^ tail) | ((bytes::load_le32(cp) ^ key) & 0xFFFFFFu)) == 0) [[unlikely]]
          break;
        at -= static_cast<int64_t>((slot - older) & 0xFFFF);
        slot = older;
        if (at < low) goto out_of_chain;
        if (--depth == 0) goto out_of_depth;
      }
    }
    {
      const uint64_t l = common_length(d + at, pp, m);
      if (l > best) {
        best_distance = p - static_cast<uint64_t>(at);
        best = l;
        if (l == m) goto out_of_chain;
        tail_at = best - 3;
        tail = bytes::load_le32(pp + tail_at);
      }
    }
    {
      const uint64_t older = prev[slot];
      at -= static_cast<int64_t>((slot - older) & 0xFFFF);
      slot = older;
    }
    if (at < low) goto out_of_chain;
    if (--depth == 0) goto out_of_depth;
  }
out_of_depth:
  w.next = static_cast<uint64_t>(at);
out_of_chain:
  w.best = best;
  w.distance = best_distance;
  return w;
}

template <unsigned KeyBytes, bool NarrowHeads>
inline typename BasicHashChain<KeyBytes, NarrowHeads>::Search BasicHashChain<KeyBytes, NarrowHeads>::search(
    std::span<const uint8_t> input, uint64_t p, uint32_t hash, uint64_t max_length, uint64_t min_length,
    uint64_t depth) const {
  const uint64_t len = input.size();
  // The key of p must lie within the input, as must the shortest match.
  if (p + std::max<uint64_t>(min_length, KeyBytes) > len) return {};
  const uint64_t m = std::min(max_length, len - p);
  Walk w = walk(input, p, m, head_position(hash), {min_length - 1, 0, kNone}, depth);
  if (w.best >= min_length) return {{w.best, w.distance}, w.next};
  return {{}, w.next};
}

extern template class BasicHashChain<3>;
extern template class BasicHashChain<3, true>;
extern template class BasicHashChain<4>;
using HashChain = BasicHashChain<3>;
// The deflate encoder's: a 32 KiB window, 16-bit heads.
using NarrowHashChain = BasicHashChain<3, true>;
using HashChain4 = BasicHashChain<4>;

}  // namespace qel::matchfinder
