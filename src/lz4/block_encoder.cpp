#include "lz4/block_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.hpp"
#include "core/platform.hpp"
#include "lz4/format.hpp"
#include "lz77/check.hpp"
#include "lz77/matchfinder.hpp"

namespace qel::lz4_encode {

namespace {

using lz4::LAST_LITERALS;
using lz4::MATCH_START_END;
using lz4::MAX_OFFSET;
using lz4::MIN_MATCH;
using lz4::TOKEN_NIBBLE_MAX;

using bytes::load_le32;

// A hash of `32 - shift` bits.
inline uint32_t hash_word(uint32_t word, unsigned shift) { return (word * 0x9E3779B1u) >> shift; }
inline uint32_t hash4(const uint8_t* p, unsigned shift) { return hash_word(load_le32(p), shift); }

// Bytes that p and q share, at most max. Most matches end within their
// first 32 bytes: those are compared at once, so that whether a match goes on
// is asked once rather than for every 8 bytes, a question that is close to a
// coin toss for the first words of a match.
inline uint64_t match_length(const uint8_t* p, const uint8_t* q, uint64_t max) {
#if defined(__SSE2__)
  if (max >= 32) {
    auto equal16 = [](const uint8_t* x, const uint8_t* y) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    };
    const uint32_t equal = equal16(p, q) | equal16(p + 16, q + 16) << 16;
    if (equal != 0xFFFFFFFFu) return static_cast<uint64_t>(std::countr_one(equal));
    return 32 + matchfinder::common_length(p + 32, q + 32, max - 32);
  }
#endif
  return matchfinder::common_length(p, q, max);
}

inline uint64_t extension_bytes(uint64_t value) {
  return value >= TOKEN_NIBBLE_MAX ? (value - TOKEN_NIBBLE_MAX) / 255 + 1 : 0;
}

inline uint8_t* put_extension(uint8_t* o, uint64_t rest) {
  const uint64_t full = rest / 255;
  std::memset(o, 255, full);
  o += full;
  *o++ = static_cast<uint8_t>(rest - full * 255);
  return o;
}

// Sequence output bounded by the input length: as soon as the compressed form
// would reach the input's size the block is going to be stored anyway, so the
// writer gives up instead of growing. Identical to compressing fully and
// comparing at the end, with a buffer of exactly n bytes.
//
// The buffer is sized once without being cleared, so a fresh buffer's pages
// are touched only as far as the output reaches (page faults are far from
// free). Short literal runs are copied as whole words where the buffer has
// room: the bytes beyond the run are overwritten by what follows it or lie
// past the end of the output.
class BoundedOut {
 public:
  BoundedOut(uint64_t n, BlockBuffer scratch) : buf_(std::move(scratch)) {
    if (buf_.capacity() < n) {
      buf_ = BlockBuffer();
      buf_.reserve(n);
    }
    buf_.resize(n);
    begin_ = buf_.data();
    pos_ = begin_;
    end_ = begin_ + n;
  }

  // The literals are followed by a match that starts at least 12 bytes
  // before the end of the input, so 8 bytes can be read from `lit` when k is
  // at most 8, and 16 when k is at most 16.
  bool sequence(const uint8_t* lit, uint64_t k, uint64_t offset, uint64_t length) {
    uint64_t c = length - MIN_MATCH;
    // Most sequences need no extension byte: the token, at most 14 literals
    // (copied as 8 or 16 bytes) and the offset, well within the room left.
    // Marked as such, this case is laid out in line rather than as a jump
    // away and back for nine sequences in ten.
    if (k < TOKEN_NIBBLE_MAX && c < TOKEN_NIBBLE_MAX && end_ - pos_ >= kShortRoom) [[likely]] {
      uint8_t* o = pos_;
      *o++ = static_cast<uint8_t>((k << 4) | c);
      if (k <= 8) {
        std::memcpy(o, lit, 8);
      } else {
        std::memcpy(o, lit, 16);
      }
      o += k;
      bytes::store_le16(o, static_cast<uint16_t>(offset));
      o += 2;
      pos_ = o;
      return true;
    }
    uint64_t size = 1 + extension_bytes(k) + k + 2 + extension_bytes(c);
    if (size >= static_cast<uint64_t>(end_ - pos_)) return false;
    uint8_t* o = pos_;
    *o++ =
        static_cast<uint8_t>((std::min<uint64_t>(k, TOKEN_NIBBLE_MAX) << 4) | std::min<uint64_t>(c, TOKEN_NIBBLE_MAX));
    if (k >= TOKEN_NIBBLE_MAX) o = put_extension(o, k - TOKEN_NIBBLE_MAX);
    if (k <= 8 && end_ - o >= 8) {
      std::memcpy(o, lit, 8);
    } else if (k <= 16 && end_ - o >= 16) {
      std::memcpy(o, lit, 16);
    } else {
      std::memcpy(o, lit, k);
    }
    o += k;
    bytes::store_le16(o, static_cast<uint16_t>(offset));
    o += 2;
    if (c >= TOKEN_NIBBLE_MAX) o = put_extension(o, c - TOKEN_NIBBLE_MAX);
    pos_ = o;
    return true;
  }

  bool last(const uint8_t* lit, uint64_t k) {
    uint64_t size = 1 + extension_bytes(k) + k;
    if (size >= static_cast<uint64_t>(end_ - pos_)) return false;
    uint8_t* o = pos_;
    *o++ = static_cast<uint8_t>(std::min<uint64_t>(k, TOKEN_NIBBLE_MAX) << 4);
    if (k >= TOKEN_NIBBLE_MAX) o = put_extension(o, k - TOKEN_NIBBLE_MAX);
    std::memcpy(o, lit, k);
    pos_ = o + k;
    return true;
  }

  // Room that keeps a short sequence (at most 1 + 14 + 2 bytes, with the
  // literal copy reaching 16 bytes past the token) below the end, so its
  // size needs no test of its own.
  static constexpr ptrdiff_t kShortRoom = 1 + 16 + 2 + 1;

  BlockBuffer take() {
    buf_.resize(static_cast<size_t>(pos_ - begin_));
    return std::move(buf_);
  }

 private:
  BlockBuffer buf_;
  uint8_t* begin_;
  uint8_t* pos_;
  uint8_t* end_;
};

// The greedy search's table, kept by each thread from block to block so that
// it is not cleared for every block (a quarter of a megabyte, which for a
// small input costs more than compressing it). An entry holds `base` plus a
// position; each block's base lies more than the window beyond every position
// of the blocks before it, so a stale entry fails the distance test exactly as
// an empty one does, and the output is that of a cleared table. The table is
// cleared again only when the bases would run out of the entry's range.
class GreedyTable {
 public:
  static constexpr size_t kSlots = 65536;
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  // Makes room for a block of `n` bytes and returns the table; base() is the
  // block's base.
  uint32_t* begin_block(uint64_t n) {
    if (!slots_ || next_base_ + n + MAX_OFFSET + 1 >= kEmpty) {
      if (!slots_) {
        // Its pages are made present in one call: faulted in one by one by
        // the clearing below, they took longer than compressing a small
        // input, and they delay every worker's first block.
        slots_.reset(new uint32_t[kSlots]);
        platform::prefault_writable(slots_.get(), kSlots * sizeof(uint32_t));
      }
      std::memset(slots_.get(), 0xFF, kSlots * sizeof(uint32_t));
      next_base_ = 0;
    }
    base_ = next_base_;
    next_base_ = base_ + n + MAX_OFFSET + 1;
    return slots_.get();
  }
  uint64_t base() const { return base_; }

  // How far a block of `n` bytes shifts its hashes: it uses the first
  // slots, as many as the power of two from n / 4 up (4096 at least). A
  // small block's probes then stay within the nearest caches, where over the
  // whole table nearly every one missed them: blocks of 5 to 64 KiB were
  // compressed 10 to 40 percent slower, and lost only a fraction of a
  // percent of their size to the collisions they now meet. Blocks over
  // 128 KiB use every slot. Stale entries from blocks hashed another way
  // fail the distance test as any stale entry does.
  static unsigned shift_for(uint64_t n) {
    static_assert(kSlots == uint64_t{1} << 16);
    const auto bits = std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(n - 1)), 14, 18) - 2;
    return 32 - bits;
  }

 private:
  std::unique_ptr<uint32_t[]> slots_;
  uint64_t base_ = 0;
  uint64_t next_base_ = 0;
};

bool greedy(const uint8_t* d, uint64_t n, BoundedOut& out) {
  // Too short for a match: the table is not needed (nor made, for a thread
  // that has none yet).
  if (n < MATCH_START_END) return out.last(d, n);
  thread_local GreedyTable tables;
  uint32_t* const table = tables.begin_block(n);
  // Positions are counted as the table holds them, from the block's base, so
  // that an entry is compared and stored as it stands; `b` addresses the
  // block's bytes by such positions. An empty or stale entry lies beyond the
  // block or more than the window behind every position of it (the unsigned
  // difference wraps), which the distance test turns away before its bytes
  // are read.
  const uint64_t base = tables.base();
  const uint8_t* const b = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(d) - base);
  const uint64_t block_end = base + n;
  const unsigned shift = GreedyTable::shift_for(n);
  uint64_t a = base;
  if (n >= MATCH_START_END) {
    const uint64_t match_end = block_end - LAST_LITERALS;
    const uint64_t last_probe = block_end - MATCH_START_END;
    // The probes after a miss follow from the anchor alone, so the search
    // runs two probes ahead of its decision: the entry of the next probe is
    // read (its bytes fetched) and the table slot of the one after it is
    // fetched, each while the probe before is decided. The table is too big
    // for the nearest cache, and this hides most of its latency. An entry is
    // still read only after every probe before it has been put.
    auto step = [&a](uint64_t at) { return at + 1 + ((at - a) >> 6); };
    auto hash_at = [b, last_probe, shift](uint64_t at, uint32_t& word) {
      word = load_le32(b + std::min(at, last_probe));
      return hash_word(word, shift);
    };
    struct Probe {
      uint64_t at = 0;
      uint32_t word = 0;
      uint32_t h = 0;
      uint64_t e = 0;  // its entry, once read
    };
    // Decides x, puts it, reads the entry of y, the next probe, and starts z,
    // the one after y: 1 for a match at x, -1 when y lies beyond the last
    // probe, 0 to go on with y.
    auto probe = [&](Probe& x, Probe& y, Probe& z) -> int {
      table[x.h] = static_cast<uint32_t>(x.at);
      z.at = step(y.at);
      z.h = hash_at(z.at, z.word);
      __builtin_prefetch(table + z.h);
      y.e = table[y.h];
      // Unclamped: an empty entry sends this prefetch past the block, which
      // a prefetch may do, and every other entry lies behind the probe.
      __builtin_prefetch(b + y.e);
      // One branch for both tests, taken on their joint outcome: whether a
      // probe matches is close to random, and a branch on each test paid a
      // misprediction of its own. The tests are folded into one value, zero
      // only for a match, whose window part is hidden from the compiler: it
      // split them into a branch each again otherwise. For an entry beyond
      // the window the probe's own bytes are read instead (they always lie
      // inside the block, unlike a stale entry's), and the window part alone
      // turns it away.
      static_assert(MAX_OFFSET == 0xFFFF);
      const uint64_t behind = x.at - x.e;
      uint64_t far = behind >> 16;
      asm("" : "+r"(far));
      const uint64_t from = behind <= MAX_OFFSET ? x.e : x.at;
      if ((far | (load_le32(b + from) ^ x.word)) == 0) return 1;
      return y.at > last_probe ? -1 : 0;
    };
    Probe p0, p1, p2;
    p0.at = base;
    p0.h = hash_at(p0.at, p0.word);
    p0.e = table[p0.h];
    for (;;) {
      p1.at = step(p0.at);
      p1.h = hash_at(p1.at, p1.word);
      uint64_t c, e;
      // The probes take turns in three roles, so that none of them is moved
      // from register to register on every step.
      for (;;) {
        int r = probe(p0, p1, p2);
        if (r != 0) {
          if (r < 0) return out.last(b + a, block_end - a);
          c = p0.at;
          e = p0.e;
          break;
        }
        r = probe(p1, p2, p0);
        if (r != 0) {
          if (r < 0) return out.last(b + a, block_end - a);
          c = p1.at;
          e = p1.e;
          break;
        }
        r = probe(p2, p0, p1);
        if (r != 0) {
          if (r < 0) return out.last(b + a, block_end - a);
          c = p2.at;
          e = p2.e;
          break;
        }
      }
      uint64_t length = MIN_MATCH + match_length(b + c + MIN_MATCH, b + e + MIN_MATCH, match_end - c - MIN_MATCH);
      // Where the match ends does not depend on how far it reaches back: the
      // position 2 before that end is put at once (nothing reads the table
      // in between, and it then need not be kept in a register across the
      // sequence), and the slot of the end is fetched before the sequence is
      // written. A match ends at least 4 bytes into the block and at least 5
      // before its end, so that position is always put.
      const uint64_t end = c + length;
      table[hash4(b + end - 2, shift)] = static_cast<uint32_t>(end - 2);
      // Unclamped, unlike a probe's: a match ends at least 5 bytes before
      // the block's end, so these 4 bytes lie inside it.
      p0.at = end;
      p0.word = load_le32(b + end);
      p0.h = hash_word(p0.word, shift);
      __builtin_prefetch(table + p0.h);
      while (c > a && e > base && b[c - 1] == b[e - 1]) {
        --c;
        --e;
        ++length;
      }
      if (!out.sequence(b + a, c - a, c - e, length)) return false;
      a = end;
      if (a > last_probe) break;
      p0.e = table[p0.h];
    }
  }
  return out.last(b + a, block_end - a);
}

// Every position a match covers goes into the chain, not only those where a
// search started: a later repeat of the matched text then finds its nearest
// and longest copy, which is what lets a deeper search compress better.
bool chained(const uint8_t* d, uint64_t n, uint32_t depth, BoundedOut& out) {
  std::span<const uint8_t> all(d, n);
  if (n < MATCH_START_END) return out.last(d, n);
  matchfinder::HashChain4 chain(n, MAX_OFFSET);
  const uint64_t match_end = n - LAST_LITERALS;
  const uint64_t last_start = n - MATCH_START_END;
  uint64_t a = 0;         // first byte not yet written
  uint64_t i = 0;         // search front
  uint64_t inserted = 0;  // positions below this are in the chain
  while (i <= last_start) {
    chain.insert_range(all, inserted, i);
    inserted = i;
    matchfinder::Match m = chain.best_match(all, i, match_end - i, MIN_MATCH, depth);
    if (m.length == 0) {
      ++i;
      continue;
    }
    uint64_t dist = m.distance;
    uint64_t length = m.length;
    while (i > a && i > dist && d[i - 1] == d[i - 1 - dist]) {
      --i;
      ++length;
    }
    if (!out.sequence(d + a, i - a, dist, length)) return false;
    a = i + length;
    i = a;
  }
  return out.last(d + a, n - a);
}

}  // namespace

Block encode_block(BlockBuffer input, uint8_t level) { return encode_block(std::move(input), level, {}); }

bool compress_into(std::span<const uint8_t> input, uint8_t level, BlockBuffer& out) {
  QEL_ENCODE_CHECK(level >= 1 && level <= 9);
  const uint64_t n = input.size();
  BoundedOut bounded(n, std::move(out));
  bool fits;
  if (level <= 6) {
    fits = greedy(input.data(), n, bounded);
  } else {
    // Candidates walked per position at levels 7, 8 and 9.
    static constexpr uint32_t kChainDepth[3] = {4, 16, 64};
    fits = chained(input.data(), n, kChainDepth[level - 7], bounded);
  }
  out = bounded.take();
  return fits;
}

Block encode_block(BlockBuffer input, uint8_t level, BlockBuffer scratch) {
  Block block;
  block.input_len = input.size();
  if (compress_into(input, level, scratch)) {
    block.bytes = std::move(scratch);
    input.clear();
    block.spare = std::move(input);
  } else {
    block.bytes = std::move(input);
    block.raw = true;
    block.spare = std::move(scratch);
  }
  return block;
}

void write_sequence(std::vector<uint8_t>& out, std::span<const uint8_t> literals, uint16_t offset,
                    uint64_t match_length) {
  QEL_ENCODE_CHECK(match_length >= MIN_MATCH);
  uint64_t k = literals.size();
  uint64_t c = match_length - MIN_MATCH;
  out.push_back(
      static_cast<uint8_t>((std::min<uint64_t>(k, TOKEN_NIBBLE_MAX) << 4) | std::min<uint64_t>(c, TOKEN_NIBBLE_MAX)));
  auto ext = [&](uint64_t rest) {
    for (; rest >= 255; rest -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(rest));
  };
  if (k >= TOKEN_NIBBLE_MAX) ext(k - TOKEN_NIBBLE_MAX);
  out.insert(out.end(), literals.begin(), literals.end());
  out.push_back(static_cast<uint8_t>(offset));
  out.push_back(static_cast<uint8_t>(offset >> 8));
  if (c >= TOKEN_NIBBLE_MAX) ext(c - TOKEN_NIBBLE_MAX);
}

void write_last_literals(std::vector<uint8_t>& out, std::span<const uint8_t> literals) {
  uint64_t k = literals.size();
  out.push_back(static_cast<uint8_t>(std::min<uint64_t>(k, TOKEN_NIBBLE_MAX) << 4));
  if (k >= TOKEN_NIBBLE_MAX) {
    uint64_t rest = k - TOKEN_NIBBLE_MAX;
    for (; rest >= 255; rest -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(rest));
  }
  out.insert(out.end(), literals.begin(), literals.end());
}

}  // namespace qel::lz4_encode
