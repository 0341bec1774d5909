#include "deflate/inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "deflate/format.hpp"

namespace qel::gzip {

namespace {

using deflate::DIST_BASE;
using deflate::DIST_EXTRA;
using deflate::LENGTH_BASE;
using deflate::LENGTH_EXTRA;
using deflate::MAX_CODE_BITS;

constexpr uint32_t symbol_entry(Huffman::Alphabet alphabet, unsigned len, unsigned sym) {
  using namespace entry;
  switch (alphabet) {
    case Huffman::Alphabet::Plain: return make(len, kLiteral, 0, sym);
    case Huffman::Alphabet::LiteralLength:
      if (sym < deflate::END_OF_BLOCK) return make(len, kLiteral, 0, sym);
      if (sym == deflate::END_OF_BLOCK) return make(len, kEnd, 0, 0);
      if (sym < deflate::LITLEN_SYMBOLS) {
        const unsigned i = sym - deflate::FIRST_LENGTH_SYMBOL;
        return make(len, kLength, LENGTH_EXTRA[i], LENGTH_BASE[i]);
      }
      return make(len, kBadSymbol, 0, sym);
    case Huffman::Alphabet::Distance:
      if (sym < deflate::DIST_SYMBOLS) return make(len, kLength, DIST_EXTRA[sym], DIST_BASE[sym]);
      return make(len, kBadSymbol, 0, sym);
  }
  return make(len, kBadSymbol, 0, sym);
}

// The entries of the symbols a block can code, less their code length (the
// low bits, which a table build ORs in): one load per symbol instead of the
// alphabet's branches.
template <Huffman::Alphabet A, size_t N>
constexpr std::array<uint32_t, N> entries_without_length() {
  std::array<uint32_t, N> t{};
  for (unsigned s = 0; s < N; ++s) t[s] = symbol_entry(A, 0, s);
  return t;
}
constexpr auto kLiteralLengthEntries =
    entries_without_length<Huffman::Alphabet::LiteralLength, deflate::FIXED_LITLEN_SYMBOLS>();
constexpr auto kDistanceEntries = entries_without_length<Huffman::Alphabet::Distance, deflate::FIXED_DIST_SYMBOLS>();

}  // namespace

Result<Huffman> Huffman::make(std::span<const uint8_t> lengths, Alphabet alphabet) {
  Huffman h;
  const uint32_t bad = entry::make(0, entry::kBadCode, 0, 0);
  auto no_codes = [&]() -> Result<Huffman> {
    h.table_.assign(1, bad);
    return h;
  };
  if (lengths.empty()) return no_codes();
  std::array<unsigned, 16> count{};
  unsigned max_len = 0;
  for (uint8_t l : lengths) {
    if (l > MAX_CODE_BITS)
      return fail(
          error::Error::invalid_gzip(fmt::format("Huffman code length {} exceeds {}", unsigned{l}, MAX_CODE_BITS)));
    if (l) {
      ++count[l];
      if (l > max_len) max_len = l;
    }
  }
  if (max_len == 0) return no_codes();
  long left = 1;
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
    left = 2 * left - static_cast<long>(count[len]);
    if (left < 0) return fail(error::Error::invalid_gzip("oversubscribed Huffman table"));
  }
  h.complete_ = left == 0;
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) h.codes_ = static_cast<uint16_t>(h.codes_ + count[len]);
  unsigned root_cap = alphabet == Alphabet::LiteralLength ? 10 : alphabet == Alphabet::Distance ? 8 : 7;
  const unsigned root = max_len < root_cap ? max_len : root_cap;
  h.max_len_ = static_cast<uint8_t>(max_len);
  h.root_bits_ = static_cast<uint8_t>(root);

  // Canonical codes, symbols of one length in symbol order.
  std::array<unsigned, 17> next{};
  unsigned code = 0;
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  next[0] = 0;
  // Symbols sorted by (length, symbol). Every deflate alphabet fits the
  // buffer on the stack: a table is built for each dynamic block, and for
  // most candidates of a boundary search.
  std::array<unsigned, 17> offset{};
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) offset[len + 1] = offset[len] + count[len];
  const size_t coded = offset[16];
  std::array<uint16_t, deflate::FIXED_LITLEN_SYMBOLS> stack_sorted;
  std::vector<uint16_t> heap_sorted;
  uint16_t* sorted = stack_sorted.data();
  if (coded > stack_sorted.size()) sorted = (heap_sorted.resize(coded), heap_sorted.data());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) sorted[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  // offset[len] is now where the codes longer than len begin.

  // The longest code under each root prefix of long codes sizes its
  // second-level table; with every size known, the table is made once.
  size_t size = size_t{1} << root;
  std::array<uint8_t, 1024> sub_len{};
  if (max_len > root) {
    std::array<uint16_t, 1024> prefixes;
    size_t nprefixes = 0;
    std::array<unsigned, 17> c = next;
    for (size_t i = offset[root]; i < coded; ++i) {
      const unsigned len = lengths[sorted[i]];
      const unsigned prefix = reverse_bits(c[len]++, len) & ((1u << root) - 1);
      if (sub_len[prefix] == 0) prefixes[nprefixes++] = static_cast<uint16_t>(prefix);
      sub_len[prefix] = static_cast<uint8_t>(len);  // lengths ascend
    }
    for (size_t i = 0; i < nprefixes; ++i) size += size_t{1} << (sub_len[prefixes[i]] - root);
  }
  h.table_.assign(size, bad);
  std::span<const uint32_t> known;
  if (alphabet == Alphabet::LiteralLength) known = kLiteralLengthEntries;
  if (alphabet == Alphabet::Distance) known = kDistanceEntries;
  auto entry_of = [&](unsigned len, uint16_t s) {
    return s < known.size() ? known[s] | len : symbol_entry(alphabet, len, s);
  };
  // The root table grows by doubling: once it holds every code up to `len`
  // bits in its first 2^len entries, a copy of them makes it right for
  // 2^(len + 1) entries, and the codes of len + 1 bits go in after. Each
  // entry is thus written by a copy, not by a stride loop per symbol.
  uint32_t* table = h.table_.data();
  size_t i = 0;
  for (unsigned len = 1; len <= root; ++len) {
    const size_t half = size_t{1} << (len - 1);
    std::memcpy(table + half, table, half * sizeof(uint32_t));
    for (; i < offset[len]; ++i) table[reverse_bits(next[len]++, len)] = entry_of(len, sorted[i]);
  }
  uint32_t next_sub = uint32_t{1} << root;
  for (; i < coded; ++i) {
    const uint16_t s = sorted[i];
    const unsigned len = lengths[s];
    const unsigned rev = reverse_bits(next[len]++, len);
    uint32_t& r = table[rev & ((1u << root) - 1)];
    if (entry::kind(r) != entry::kSub) {
      const unsigned sub_bits = sub_len[rev & ((1u << root) - 1)] - root;
      r = entry::make(root, entry::kSub, sub_bits, next_sub);
      next_sub += uint32_t{1} << sub_bits;
    }
    const unsigned sub_bits = entry::extra(r);
    const uint32_t off = entry::value(r), e = entry_of(len, s);
    for (unsigned j = rev >> root; j < (1u << sub_bits); j += 1u << (len - root)) table[off + j] = e;
  }
  return h;
}

Result<uint32_t> Huffman::decode_entry(BitCursor& cursor) const {
  const uint64_t p = cursor.position();
  if (max_len_ == 0) return fail(invalid_bit(p, "attempted to decode an empty Huffman table"));
  const uint64_t a = cursor.bits_left();
  const unsigned want = a < max_len_ ? static_cast<unsigned>(a) : max_len_;
  const uint64_t v = cursor.peek_at(p) & ((uint64_t{1} << want) - 1);
  uint32_t e = table_[v & ((uint64_t{1} << root_bits_) - 1)];
  if (entry::kind(e) == entry::kSub) e = table_[entry::value(e) + ((v >> root_bits_) & ((1u << entry::extra(e)) - 1))];
  if (entry::kind(e) == entry::kBadCode) return fail(invalid_bit(p, "invalid Huffman code"));
  if (entry::bits(e) > a) return fail(invalid_bit(p, "truncated Huffman code"));
  cursor.skip(entry::bits(e));
  return e;
}

const TablePair& fixed_tables() {
  static const TablePair tables = [] {
    std::array<uint8_t, deflate::FIXED_LITLEN_SYMBOLS> lit{};
    for (unsigned i = 0; i < lit.size(); ++i) lit[i] = deflate::fixed_litlen_length(i);
    std::array<uint8_t, deflate::FIXED_DIST_SYMBOLS> dist{};
    dist.fill(deflate::FIXED_DIST_LENGTH);
    return TablePair{*Huffman::make(lit, Huffman::Alphabet::LiteralLength),
                     *Huffman::make(dist, Huffman::Alphabet::Distance)};
  }();
  return tables;
}

Result<TablePair> dynamic_tables(BitCursor& cursor, bool complete_only) {
  auto hlit = cursor.read(deflate::HLIT_BITS);
  if (!hlit) return fail(std::move(hlit.error()));
  auto hdist = cursor.read(deflate::HDIST_BITS);
  if (!hdist) return fail(std::move(hdist.error()));
  auto hclen = cursor.read(deflate::HCLEN_BITS);
  if (!hclen) return fail(std::move(hclen.error()));
  const unsigned nlit = *hlit + deflate::FIRST_LENGTH_SYMBOL, ndist = *hdist + 1,
                 ncl = *hclen + deflate::MIN_CODE_LENGTH_CODES;
  std::array<uint8_t, deflate::CODE_LENGTH_SYMBOLS> cl{};
  for (unsigned i = 0; i < ncl; ++i) {
    auto v = cursor.read(deflate::CODE_LENGTH_BITS);
    if (!v) return fail(std::move(v.error()));
    cl[deflate::CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(*v);
  }
  auto clt = Huffman::make(cl, Huffman::Alphabet::Plain);
  if (!clt) return fail(std::move(clt.error()));
  const unsigned total = nlit + ndist;
  auto incomplete = [&] { return fail(invalid_bit(cursor.position(), "incomplete Huffman code")); };
  // With `complete_only`, most candidates of a boundary search are refused
  // after a few lengths instead of all of them.
  HeaderKraftSums kraft(nlit);
  // As many lengths as the 5-bit counts can announce.
  std::array<uint8_t, deflate::FIXED_LITLEN_SYMBOLS + deflate::FIXED_DIST_SYMBOLS> lengths{};
  // The code-length code has no code over seven bits, so its table is one
  // level. Where a whole symbol and its extra bits are sure to be in the
  // input, a symbol is taken straight from that table: a segment reads a few
  // hundred lengths per block, and the checked path costs several times as
  // much for each. A code the table does not know, or the input's last bits,
  // go through the checked path, which reports them.
  constexpr unsigned kLongestCode = (1u << deflate::CODE_LENGTH_BITS) - 1;
  static_assert(kLongestCode <= 7, "the code-length table has a single level");
  const uint32_t* const cl_table = clt->data();
  const uint64_t cl_mask = (uint64_t{1} << clt->root_bits()) - 1;
  constexpr unsigned kWidestSymbol = kLongestCode + 7;  // code 18 and its 7 extra bits
  unsigned n = 0;
  while (n < total) {
    unsigned sym;
    uint64_t bits = 0;  // the bits after the symbol's code, when it was taken from the table
    bool table_taken = false;
    if (!clt->empty() && cursor.bits_left() >= kWidestSymbol) {
      const uint64_t v = cursor.peek_at(cursor.position());
      const uint32_t e = cl_table[v & cl_mask];
      if (entry::kind(e) == entry::kLiteral) {
        cursor.skip(entry::bits(e));
        bits = v >> entry::bits(e);
        sym = entry::value(e);
        table_taken = true;
      }
    }
    if (!table_taken) {
      auto s = clt->decode(cursor);
      if (!s) return fail(std::move(s.error()));
      sym = *s;
    }
    if (sym < 16) {
      if (complete_only && sym != 0 && !kraft.add(n, sym)) return incomplete();
      lengths[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    // The extra bits of a repeat: from the bits already in hand, or read.
    auto extra = [&](unsigned width) -> Result<uint32_t> {
      if (!table_taken) return cursor.read(width);
      cursor.skip(width);
      return static_cast<uint32_t>(bits & ((uint64_t{1} << width) - 1));
    };
    uint8_t fill = 0;
    unsigned repeat;
    if (sym == 16) {
      if (n == 0) return fail(invalid_bit(cursor.position(), "repeat code 16 has no previous length"));
      auto x = extra(2);
      if (!x) return fail(std::move(x.error()));
      repeat = 3 + *x;
      fill = lengths[n - 1];
    } else if (sym == 17) {
      auto x = extra(3);
      if (!x) return fail(std::move(x.error()));
      repeat = 3 + *x;
    } else {
      auto x = extra(7);
      if (!x) return fail(std::move(x.error()));
      repeat = 11 + *x;
    }
    if (n + repeat > total) return fail(invalid_bit(cursor.position(), "code-length repeat exceeds table"));
    if (complete_only && fill != 0)
      for (unsigned i = 0; i < repeat; ++i)
        if (!kraft.add(n + i, fill)) return incomplete();
    for (unsigned i = 0; i < repeat; ++i) lengths[n++] = fill;
  }
  if (lengths[deflate::END_OF_BLOCK] == 0)
    return fail(invalid_bit(cursor.position(), "literal/length table has no end-of-block symbol"));
  if (complete_only && !kraft.complete()) return incomplete();
  auto lit = Huffman::make(std::span<const uint8_t>(lengths.data(), nlit), Huffman::Alphabet::LiteralLength);
  if (!lit) return fail(std::move(lit.error()));
  auto dist = Huffman::make(std::span<const uint8_t>(lengths.data() + nlit, ndist), Huffman::Alphabet::Distance);
  if (!dist) return fail(std::move(dist.error()));
  return TablePair{std::move(*lit), std::move(*dist)};
}

}  // namespace qel::gzip
