// Deflate decoding pieces shared by every inflater: bit cursor, Huffman tables,
// dynamic block headers and the Huffman-coded block loop.
#pragma once

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "deflate/format.hpp"
#include "deflate/gzip_header.hpp"
#include "lz77/history.hpp"

namespace qel::gzip {

static_assert(std::endian::native == std::endian::little, "bit fetches assume a little-endian host");

using bytes::load_le64;

// Reading position in one deflate stream, least significant bit first.
class BitCursor {
 public:
  BitCursor(std::span<const uint8_t> input, uint64_t position) : input_(input), position_(position) {}

  uint64_t position() const { return position_; }
  void set_position(uint64_t p) { position_ = p; }
  std::span<const uint8_t> input() const { return input_; }
  uint64_t bit_length() const { return uint64_t{input_.size()} * 8; }
  uint64_t bits_left() const { return position_ >= bit_length() ? 0 : bit_length() - position_; }

  // Up to 57 bits from `p`, bits past the input read as zero.
  uint64_t peek_at(uint64_t p) const {
    uint64_t byte = p >> 3;
    uint64_t v;
    if (byte + 8 <= input_.size()) {
      v = load_le64(input_.data() + byte);
    } else {
      v = 0;
      for (uint64_t i = byte; i < input_.size(); ++i) v |= uint64_t{input_[i]} << (8 * (i - byte));
    }
    return v >> (p & 7);
  }
  uint64_t peek(unsigned n) const { return peek_at(position_) & ((uint64_t{1} << n) - 1); }

  // Reads 1 to 16 bits.
  Result<uint32_t> read(unsigned n) {
    if (position_ + n > bit_length()) return fail(invalid_bit(position_, "unexpected end of DEFLATE data"));
    uint32_t v = static_cast<uint32_t>(peek(n));
    position_ += n;
    return v;
  }
  void skip(uint64_t n) { position_ += n; }

 private:
  std::span<const uint8_t> input_;
  uint64_t position_;
};

// The low `len` bits of `code` (1 to 15) in reverse order: deflate sends
// Huffman codes most significant bit first into a least-significant-first
// stream.
inline constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> r{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) v |= ((i >> b) & 1u) << (7 - b);
    r[i] = static_cast<uint8_t>(v);
  }
  return r;
}();
inline unsigned reverse_bits(unsigned code, unsigned len) {
  const unsigned r16 = unsigned{kReversedBytes[code & 255]} << 8 | kReversedBytes[(code >> 8) & 255];
  return r16 >> (16 - len);
}

// Kraft sums of a dynamic block header's literal/length and distance code
// lengths, scaled to 2^15 (a complete code sums to exactly 2^15) and taken as
// the lengths are read: a sum past 2^15 only grows, so a header whose codes
// must be complete is refused at the first length that overfills one.
class HeaderKraftSums {
 public:
  explicit HeaderKraftSums(unsigned literal_lengths) : nlit_(literal_lengths) {}
  // Counts the nonzero length `len` of symbol `at` of the header's lengths
  // (distance symbols follow the literal/length ones); false once that
  // symbol's code is overfilled.
  bool add(unsigned at, unsigned len) {
    const bool is_dist = at >= nlit_;
    sums_[is_dist] += kComplete >> len;
    dist_codes_ += is_dist;
    return sums_[is_dist] <= kComplete;
  }
  // Both codes complete; a lone distance code may be incomplete.
  bool complete() const { return sums_[0] == kComplete && (sums_[1] == kComplete || dist_codes_ <= 1); }

 private:
  static constexpr uint32_t kComplete = uint32_t{1} << deflate::MAX_CODE_BITS;
  unsigned nlit_;
  std::array<uint32_t, 2> sums_{};
  unsigned dist_codes_ = 0;
};

// Decoding table entry (32 bits):
//   bits 0-3   code length in bits (total, including a sub-table's root bits)
//   bits 4-7   entry kind
//   bits 8-15  extra bits (lengths, distances) or sub-table index bits
//   bits 16-31 value: literal or plain symbol, length or distance base, sub-table offset
namespace entry {
inline constexpr uint32_t kLiteral = 0;    // also a plain symbol of a code-length table
inline constexpr uint32_t kLength = 1;     // length or distance base with extra bits
inline constexpr uint32_t kEnd = 2;        // end of block
inline constexpr uint32_t kSub = 3;        // pointer to a second-level table
inline constexpr uint32_t kBadCode = 4;    // no code reaches this index
inline constexpr uint32_t kBadSymbol = 5;  // a symbol deflate does not allow (value: the symbol)

inline constexpr uint32_t make(uint32_t bits, uint32_t kind, uint32_t extra, uint32_t value) {
  return bits | kind << 4 | extra << 8 | value << 16;
}
inline constexpr uint32_t bits(uint32_t e) { return e & 15; }
inline constexpr uint32_t kind(uint32_t e) { return (e >> 4) & 15; }
inline constexpr uint32_t extra(uint32_t e) { return (e >> 8) & 255; }
inline constexpr uint32_t value(uint32_t e) { return e >> 16; }
// The code length of a literal entry, the kind whose bits 4-5 are clear: as a
// 64-bit shift count it needs no mask of its own, since the shift keeps only
// the count's low six bits anyway, and the decoding of a literal run waits on
// every instruction between one entry's load and the next.
inline constexpr uint32_t literal_bits(uint32_t e) { return e & 63; }
static_assert(literal_bits(make(15, kLiteral, 255, 65535)) == 15);
}  // namespace entry

// One decoding table: a first level indexed by `root_bits` input bits, with
// second-level tables for longer codes.
class Huffman {
 public:
  enum class Alphabet : uint8_t { Plain, LiteralLength, Distance };

  // Builds a table from code lengths (0 = unused symbol). Incomplete codes are
  // accepted; lengths above 15 and oversubscribed codes are refused.
  static Result<Huffman> make(std::span<const uint8_t> lengths, Alphabet alphabet = Alphabet::Plain);

  bool empty() const { return max_len_ == 0; }
  // Every bit pattern leads to a code (no unused code space).
  bool complete() const { return complete_; }
  unsigned code_count() const { return codes_; }
  uint8_t max_len() const { return max_len_; }
  unsigned root_bits() const { return root_bits_; }
  const uint32_t* data() const { return table_.data(); }

  // Decodes one entry at the cursor and advances past its code. Errors:
  // empty table, invalid code, code running past the input.
  Result<uint32_t> decode_entry(BitCursor& cursor) const;
  // The symbol of a plain-alphabet table.
  Result<uint16_t> decode(BitCursor& cursor) const {
    auto e = decode_entry(cursor);
    if (!e) return fail(std::move(e.error()));
    return static_cast<uint16_t>(entry::value(*e));
  }

 private:
  std::vector<uint32_t> table_;
  uint8_t max_len_ = 0;
  uint8_t root_bits_ = 0;
  bool complete_ = false;
  uint16_t codes_ = 0;
};

struct TablePair {
  Huffman literal;
  Huffman distance;
};

// The fixed tables of block type 1, built once per process.
const TablePair& fixed_tables();
// Reads a dynamic block header from its HLIT field and builds both tables.
// With `complete_only`, fails before building them unless the literal/length
// code is complete and the distance code complete or of at most one code.
Result<TablePair> dynamic_tables(BitCursor& cursor, bool complete_only = false);

// Result of the fast block loop.
enum class FastExit : uint8_t { EndOfBlock, Limit, Slow };

// The fast loop: decodes symbols while at least 8 input bytes remain past the
// reader and output stays below `limit` (the caller keeps MAX_MATCH + slack
// writable bytes after `limit`). Stops before any symbol that needs the exact
// slow path: an unusable code, a distance that reaches below `reach`, the end
// of the input.
template <class T>
FastExit fast_block(std::span<const uint8_t> input, uint64_t& position, T*& out_ref, T* limit, const T* reach,
                    const Huffman& lit, const Huffman& dist);

// Copy of a back-reference into 16-bit symbols (overlap-safe, may write up to 15
// symbols past the match; the marker output keeps 64 writable beyond MAX_MATCH).
inline void copy_symbols(uint16_t* out, size_t distance, size_t length) {
  const uint16_t* src = out - distance;
  uint16_t* end = out + length;
  if (distance >= 16) {
    // Two 16-byte words per step: neither overlaps what the step writes.
    do {
      std::memcpy(out, src, 32);
      out += 16;
      src += 16;
    } while (out < end);
    return;
  }
  if (distance >= 8) {
    do {
      std::memcpy(out, src, 16);
      out += 8;
      src += 8;
    } while (out < end);
    return;
  }
  history::copy_short_period(out, distance, length);
}
inline void copy_any(uint8_t* out, size_t distance, size_t length) { history::copy_match_fast(out, distance, length); }
inline void copy_any(uint16_t* out, size_t distance, size_t length) { copy_symbols(out, distance, length); }

template <class T>
FastExit fast_block(std::span<const uint8_t> input, uint64_t& position, T*& out_ref, T* limit, const T* reach,
                    const Huffman& lit, const Huffman& dist) {
  const uint8_t* base = input.data();
  if (input.size() < 8 || (position >> 3) > input.size() - 8) return FastExit::Slow;
  const uint8_t* in_last = base + input.size() - 8;  // last byte a full word can be loaded from
  const uint8_t* in = base + (position >> 3);
  // `buf` holds `count` valid bits starting at the current position; `in` is
  // the next byte not yet counted. Bits above `count` are either zero or the
  // true next input bits, so OR-ing a fresh load over them is harmless. The
  // first load counts only seven of its bytes, so `count` stays below 64 and
  // every refill can shift by it. Only the low six bits of `count` mean
  // anything: a literal's whole entry is subtracted from it, which takes the
  // code length off those bits (see literal_bits) and saves masking it out.
  uint64_t buf = load_le64(in) >> (position & 7);
  unsigned count = 56 - static_cast<unsigned>(position & 7);
  in += 7;
  const uint32_t* lt = lit.data();
  const uint32_t* dt = dist.data();
  const unsigned lroot = lit.root_bits();
  const unsigned droot = dist.root_bits();
  const uint64_t lmask = (uint64_t{1} << lroot) - 1;
  const uint64_t dmask = (uint64_t{1} << droot) - 1;
  T* out = out_ref;
  FastExit result = FastExit::Limit;
  for (;;) {
    if (out >= limit) break;
    if (in > in_last) {
      result = FastExit::Slow;
      break;
    }
    // Refill without a branch: afterwards 56 to 63 bits are valid, enough
    // for a whole length/distance pair (at most 48 bits) or three literals
    // (at most 15 bits each).
    buf |= load_le64(in) << (count & 63);
    in += (~count & 63) >> 3;  // 63 - count
    count |= 56;
    // Literals come first: most symbols are, and a root-table literal needs
    // one test of its kind.
    uint32_t e = lt[buf & lmask];
    if (entry::kind(e) != entry::kLiteral) {
      if (entry::kind(e) == entry::kSub) e = lt[entry::value(e) + ((buf >> lroot) & ((1u << entry::extra(e)) - 1))];
      const uint32_t k = entry::kind(e);
      if (k == entry::kLength) {
        const unsigned b = entry::bits(e);
        const unsigned x = entry::extra(e);
        uint64_t rest = buf >> b;
        const uint32_t length = entry::value(e) + static_cast<uint32_t>(rest & ((1u << x) - 1));
        rest >>= x;
        uint32_t d = dt[rest & dmask];
        if (entry::kind(d) == entry::kSub) d = dt[entry::value(d) + ((rest >> droot) & ((1u << entry::extra(d)) - 1))];
        if (entry::kind(d) != entry::kLength) {
          result = FastExit::Slow;
          break;
        }
        const unsigned db = entry::bits(d);
        const unsigned dx = entry::extra(d);
        const uint32_t distance = entry::value(d) + static_cast<uint32_t>((rest >> db) & ((1u << dx) - 1));
        if (distance > static_cast<size_t>(out - reach)) {
          result = FastExit::Slow;
          break;
        }
        buf = rest >> (db + dx);
        count -= b + x + db + dx;
        copy_any(out, distance, length);
        out += length;
        continue;
      }
      if (k == entry::kEnd) {
        buf >>= entry::bits(e);
        count -= entry::bits(e);
        result = FastExit::EndOfBlock;
        break;
      }
      if (k != entry::kLiteral) {
        result = FastExit::Slow;
        break;
      }
    }
    // Literals run in streaks: up to three per refill. The limit leaves room
    // for more than the two written past it. A literal after the first is
    // taken only from the root table, and anything else (a long literal's
    // sub-table among it) is looked up again after the refill.
    buf >>= entry::literal_bits(e);
    count -= e;
    *out++ = static_cast<T>(entry::value(e));
    e = lt[buf & lmask];
    if (entry::kind(e) != entry::kLiteral) continue;
    buf >>= entry::literal_bits(e);
    count -= e;
    *out++ = static_cast<T>(entry::value(e));
    e = lt[buf & lmask];
    if (entry::kind(e) != entry::kLiteral) continue;
    buf >>= entry::literal_bits(e);
    count -= e;
    *out++ = static_cast<T>(entry::value(e));
  }
  // A symbol that sends us to the slow path is not consumed.
  position = uint64_t(in - base) * 8 - (count & 63);
  out_ref = out;
  return result;
}

// True when a non-final dynamic block header (BFINAL 0, BTYPE 2) begins at bit `p`.
inline bool starts_dynamic_block(std::span<const uint8_t> input, uint64_t p) {
  if (p + deflate::BLOCK_HEADER_BITS > uint64_t{input.size()} * 8) return false;
  return (BitCursor(input, p).peek(deflate::BLOCK_HEADER_BITS)) == deflate::BTYPE_DYNAMIC << 1;
}

// Decodes one symbol on the exact path (every error with its position).
// Returns true at the end-of-block symbol.
template <class Output>
Result<bool> slow_symbol(BitCursor& cursor, Output& out, const Huffman& lit, const Huffman& dist) {
  auto e = lit.decode_entry(cursor);
  if (!e) return fail(std::move(e.error()));
  switch (entry::kind(*e)) {
    case entry::kLiteral: {
      auto r = out.push_literal(static_cast<uint8_t>(entry::value(*e)));
      if (!r) return fail(std::move(r.error()));
      return false;
    }
    case entry::kEnd: return true;
    case entry::kLength: break;
    default:
      return fail(invalid_bit(cursor.position(), fmt::format("invalid literal/length symbol {}", entry::value(*e))));
  }
  auto lx = cursor.read(entry::extra(*e));
  if (!lx) return fail(std::move(lx.error()));
  const uint32_t length = entry::value(*e) + *lx;
  auto d = dist.decode_entry(cursor);
  if (!d) return fail(std::move(d.error()));
  if (entry::kind(*d) != entry::kLength)
    return fail(invalid_bit(cursor.position(), fmt::format("invalid distance symbol {}", entry::value(*d))));
  auto dx = cursor.read(entry::extra(*d));
  if (!dx) return fail(std::move(dx.error()));
  auto r = out.push_match(entry::value(*d) + *dx, length);
  if (!r) return fail(std::move(r.error()));
  return false;
}

// What an output may offer for the fast loop: a raw window of symbols.
template <class T>
struct FastWindow {
  T* out = nullptr;          // next symbol to write
  T* limit = nullptr;        // the fast loop stops here; MAX_MATCH + slack writable symbols follow it
  const T* reach = nullptr;  // back-references may reach down to here without checks
};

template <class Output>
concept HasFastWindow = requires(Output& o) {
  o.fast_window();
};

// Decodes symbols up to and including the end-of-block symbol into `out`,
// which accepts push_literal(byte) and push_match(distance, length); outputs
// with a raw window also get the word-wise fast loop.
template <class Output>
Result<void> decode_huffman_block(BitCursor& cursor, Output& out, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    if constexpr (HasFastWindow<Output>) {
      auto w = out.fast_window();
      if (w.out < w.limit) {
        uint64_t pos = cursor.position();
        auto* p = w.out;
        FastExit r = fast_block(cursor.input(), pos, p, w.limit, w.reach, lit, dist);
        cursor.set_position(pos);
        auto c = out.fast_commit(p);
        if (!c) return fail(std::move(c.error()));
        if (r == FastExit::EndOfBlock) return {};
        if (r == FastExit::Limit) continue;
      }
    }
    auto s = slow_symbol(cursor, out, lit, dist);
    if (!s) return fail(std::move(s.error()));
    if (*s) return {};
  }
}

}  // namespace qel::gzip
