/*
 * Tests for the DEFLATE segment encoder. encode_segment compresses a byte range that may be
 * preceded by up to 32 KiB of history, and reports the compressed bytes, the CRC and the length of
 * the new bytes only. Segments written one after another and closed with final_block must inflate
 * through zlib as a single raw stream. The tests check several things: that candidate_sizes
 * predicts the lengths of the fixed, dynamic and stored writers, and which of them is chosen; that
 * tokenize makes the same choices as a plain reference search; that a reused Workspace gives the
 * same bytes as a fresh one; Huffman length and code building; and the validation of segment sizes
 * and options.
 */
#include "deflate/segment_encoder.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "lz77/matchfinder.hpp"
#include "support/encode_support.hpp"

namespace qel::deflate_encode {
namespace {

using test::Bytes;

// Encodes `input` as consecutive segments of `seg` bytes, each with up to
// 32 KiB of history, and closes the stream.
Bytes encode_stream(const Bytes& input, size_t seg, uint8_t level) {
  Bytes out;
  size_t pos = 0;
  // A do-while runs even for empty input, so one empty segment is encoded before the closing
  // block.
  do {
    size_t end = std::min(input.size(), pos + seg);
    // History is capped at the 32 KiB window. For example, with seg 1000 and pos 40000, hist is
    // 32768 and buf covers input[7232, 41000).
    size_t hist = std::min<size_t>(pos, 32768);
    Bytes buf(input.begin() + (pos - hist), input.begin() + end);
    Segment s = encode_segment(std::move(buf), hist, level);
    EXPECT_EQ(s.input_len, end - pos);
    // The CRC covers only the segment's own bytes and not the history prepended to buf.
    EXPECT_EQ(s.crc, Crc32::of(std::span(input).subspan(pos, end - pos)));
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    pos = end;
  } while (pos < input.size());
  // final_block is an empty final stored block (01, LEN 0000, NLEN FFFF), and it is what ends the
  // raw stream.
  auto fin = final_block();
  out.insert(out.end(), fin.begin(), fin.end());
  return out;
}

TEST(SegmentEncoder, RoundTripsThroughZlibAcrossInputsLevelsAndSegmentations) {
  // The sizes sit on either side of the longest match (258) and the largest stored block (65535).
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one", {0x41}},
      {"two", {1, 2}},
      {"three", {7, 7, 7}},
      {"run258", Bytes(258, 'a')},
      {"run259", Bytes(259, 'a')},
      {"run1000", Bytes(1000, 0)},
      {"random65535", test::random_bytes(65535, 1)},
      {"random65536", test::random_bytes(65536, 2)},
      {"text", test::text_bytes(150000, 3)},
      {"binary", test::binary_bytes(120000, 4)},
  };
  // Small alphabet with exact repeats 32,768 bytes apart.
  Bytes far = test::random_bytes(32768, 5);
  // Keeping two bits of each byte gives four symbols, and far2 repeats at exactly distance 32768,
  // the farthest a copy can reach.
  for (auto& b : far) b &= 3;
  Bytes far2 = far;
  far2.insert(far2.end(), far.begin(), far.end());
  inputs.push_back({"distance32768", far2});
  for (const auto& [name, input] : inputs) {
    for (uint8_t level : {1, 3, 4, 6, 9}) {
      for (size_t seg : {size_t{1} << 20, size_t{65536}, size_t{1000}}) {
        if (seg == 1000 && input.size() > 70000 && level != 6) continue;  // keep it quick
        Bytes stream = encode_stream(input, seg, level);
        // An empty optional here means zlib could not decode the stream.
        auto decoded = test::zlib_inflate_raw(stream);
        ASSERT_TRUE(decoded.has_value()) << name << " level " << int(level) << " seg " << seg;
        ASSERT_EQ(*decoded, input) << name << " level " << int(level) << " seg " << seg;
      }
    }
  }
}

TEST(SegmentEncoder, ComputedSizesEqualWrittenCandidates) {
  for (const std::string kind : {"text", "binary", "random"}) {
    for (size_t n : {0, 1, 100, 5000, 70000}) {
      Bytes input = test::make_input(kind, n, 9);
      auto tokens = tokenize(input, 0, 6);
      CandidateSizes sizes = candidate_sizes(tokens, n);
      Bytes fixed = write_fixed(tokens);
      Bytes dynamic = write_dynamic(tokens);
      Bytes stored = write_stored(input);
      EXPECT_EQ(sizes.fixed, fixed.size()) << kind << n;
      EXPECT_EQ(sizes.dynamic, dynamic.size()) << kind << n;
      EXPECT_EQ(sizes.stored, stored.size()) << kind << n;
      // Each candidate on its own, closed by the final block, decodes back.
      for (Bytes candidate : {fixed, dynamic, stored}) {
        auto fin = final_block();
        // Each candidate is closed by appending whole bytes, so each writer must end on a byte
        // boundary.
        candidate.insert(candidate.end(), fin.begin(), fin.end());
        auto decoded = test::zlib_inflate_raw(candidate);
        ASSERT_TRUE(decoded) << kind << n;
        EXPECT_EQ(*decoded, input);
      }
      // The chosen encoding is the shortest with ties going to fixed, then stored.
      Segment seg = encode_segment(input, 0, 6);
      // Stored wins whenever it is no longer than the better Huffman size. Dynamic must be
      // strictly shorter than fixed, so if the two are equal the choice is fixed.
      uint64_t huff = std::min(sizes.fixed, sizes.dynamic);
      EXPECT_EQ(seg.bytes.size(), std::min(huff, sizes.stored));
      if (sizes.stored <= huff)
        EXPECT_EQ(seg.bytes, stored);
      else if (sizes.dynamic < sizes.fixed)
        EXPECT_EQ(seg.bytes, dynamic);
      else
        EXPECT_EQ(seg.bytes, fixed);
    }
  }
}

TEST(SegmentEncoder, StoredLayouts) {
  Segment empty = encode_segment({}, 0, 6);
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(empty.input_len, 0u);
  // Empty input gives no bytes and a CRC over zero bytes.
  EXPECT_EQ(empty.crc, (Crc32{0, 0}));

  Bytes r1 = test::random_bytes(65535, 21);
  Segment one = encode_segment(r1, 0, 6);
  // Random data stays stored. One block is a 5-byte header (BTYPE 00, LEN FFFF, NLEN 0000) plus
  // 65535 bytes, which makes 65540.
  ASSERT_EQ(one.bytes.size(), 65540u);
  EXPECT_EQ(Bytes(one.bytes.begin(), one.bytes.begin() + 5), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_TRUE(std::equal(r1.begin(), r1.end(), one.bytes.begin() + 5));

  Bytes r2 = test::random_bytes(65536, 22);
  Segment two = encode_segment(r2, 0, 6);
  // One more byte needs a second stored block: 65540 + 5 + 1 = 65546. Its header at offset 65540
  // has LEN 0001 and NLEN FFFE.
  ASSERT_EQ(two.bytes.size(), 65546u);
  EXPECT_EQ(Bytes(two.bytes.begin() + 65540, two.bytes.begin() + 65545), (Bytes{0x00, 0x01, 0x00, 0xFE, 0xFF}));
}

TEST(SegmentEncoder, MatchesReachIntoHistory) {
  Bytes history = test::random_bytes(5000, 31);
  Bytes input = history;
  input.insert(input.end(), history.end() - 100, history.end());
  // The last 100 new bytes copy history bytes 4900..4999 at distance 100, so a single match covers
  // them.
  Segment s = encode_segment(input, history.size(), 6);
  EXPECT_LE(s.bytes.size(), 12u);
  Bytes stream = s.bytes;
  auto fin = final_block();
  stream.insert(stream.end(), fin.begin(), fin.end());
  auto with_dict = test::zlib_inflate_raw(stream, &history);
  ASSERT_TRUE(with_dict);
  EXPECT_EQ(*with_dict, Bytes(history.end() - 100, history.end()));
  EXPECT_FALSE(test::zlib_inflate_raw(stream).has_value());
}

TEST(SegmentEncoder, OnlyTheLast32KiBOfHistoryIsSearched) {
  Bytes head = test::random_bytes(1000, 41);
  Bytes input = head;
  Bytes filler = test::random_bytes(40000, 42);
  input.insert(input.end(), filler.begin(), filler.end());
  size_t h = input.size();
  // The repeat lies 41,000 bytes back, past the 32 KiB of history the tokenizer seeds.
  input.insert(input.end(), head.begin(), head.end());  // only findable 41,000 back
  auto tokens = tokenize(input, h, 9);
  for (Token t : tokens) EXPECT_EQ(t.kind(), 0);
}

TEST(SegmentEncoder, LookAheadFromLevelFour) {
  // At m = 8 ("abcX...") the best match is "abc" (3 bytes); at m + 1 "bcdef"
  // matches 5 bytes. Level 4 emits a literal first, level 3 takes the match.
  Bytes five = {'a', 'b', 'c', 'Q', 'b', 'c', 'd', 'e', 'f', 'R', 'a', 'b', 'c', 'd', 'e', 'f', 'S'};
  auto kinds = [](const std::vector<Token>& ts) {
    std::string s;
    for (Token t : ts) s += t.kind() ? 'M' : 'L';
    return s;
  };
  // Encoding starts at 10 ("abcdefS"). Here "abc" matches at 0 with length 3, and at 11 "bcdef"
  // matches at 4 with length 5. Since 5 > 3 + 1, level 4 drops the match and writes 'a' as a
  // literal. Level 3 has no look-ahead.
  auto l4 = tokenize(five, 10, 4);
  auto l3 = tokenize(five, 10, 3);
  ASSERT_FALSE(l4.empty());
  EXPECT_EQ(kinds(l4), "LML");
  EXPECT_EQ(l4[1].length(), 5);
  EXPECT_EQ(kinds(l3), "MML");  // "abc", then "def" seven bytes back
  EXPECT_EQ(l3[0].length(), 3);
  // With only 4 bytes matching at m + 1 the level-4 match stays.
  Bytes four = {'a', 'b', 'c', 'Q', 'b', 'c', 'd', 'e', 'R', 'R', 'a', 'b', 'c', 'd', 'e', 'Z', 'S'};
  // At 11, "bcdeZ" against "bcdeR" gives only 4, which is not more than 3 + 1, so the match of 3
  // stays.
  auto f4 = tokenize(four, 10, 4);
  EXPECT_EQ(f4[0].kind(), 1);
  EXPECT_EQ(f4[0].length(), 3);
}

// The tokenizer's decisions written the plain way: a full search per position
// with the level's depth, inserting after searching, and from level 4 a fresh
// look-ahead at half the depth whose result is never reused. The tokenizer
// resumes walks and narrows searches to save time; its choices must stay
// exactly these.
std::vector<Token> plain_tokens(const Bytes& in, uint64_t h, uint8_t level) {
  const uint64_t depth = chain_depth(level);
  matchfinder::HashChain chain(in.size(), 32768);
  // Only the last 32768 history positions go into the chain, matching the window.
  for (uint64_t p = h > 32768 ? h - 32768 : 0; p < h; ++p) chain.insert(in, p);
  std::vector<Token> out;
  uint64_t m = h;
  while (m < in.size()) {
    // The search happens before m is inserted, so a position never matches itself.
    matchfinder::Match found = chain.best_match(in, m, 258, 3, depth);
    // m is inserted before the look-ahead, so the search at m + 1 can find a match at distance 1.
    chain.insert(in, m);
    // The look-ahead drops the match only when m + 1 beats it by at least two bytes. Then m
    // becomes a literal and the next pass searches m + 1 again.
    if (found.length != 0 && level > 3 && m + 1 < in.size() &&
        chain.best_match(in, m + 1, 258, 3, depth / 2).length > found.length + 1)
      found = {};
    if (found.length == 0) {
      out.push_back(Token::literal_byte(in[m]));
      ++m;
      continue;
    }
    out.push_back(Token::match(static_cast<uint32_t>(found.length), static_cast<uint32_t>(found.distance)));
    // Every covered position goes into the chain so that later searches can reach it. m is already
    // in.
    for (uint64_t p = m + 1; p < m + found.length; ++p) chain.insert(in, p);
    m += found.length;
  }
  return out;
}

TEST(SegmentEncoder, TokensAreThoseOfThePlainSearch) {
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"text", test::text_bytes(60000, 61)},
      {"binary", test::binary_bytes(60000, 62)},
      {"run", Bytes(3000, 'z')},
  };
  // Few symbols: long chains, ties between equally long candidates, and
  // look-aheads that win.
  Bytes small = test::random_bytes(50000, 63);
  // Three symbols make many equal-length candidates, which tests the tokenizer's tie-breaking.
  for (auto& b : small) b = static_cast<uint8_t>('a' + b % 3);
  inputs.push_back({"alphabet3", small});
  for (const auto& [name, input] : inputs) {
    // A history of 34000 is longer than the window, so seeding starts at h - 32768.
    for (uint64_t h : {uint64_t{0}, uint64_t{34000}}) {
      for (uint8_t level = 1; level <= 9; ++level) {
        // This skips the history larger than the 3000-byte run input.
        if (h > input.size()) continue;
        std::vector<Token> got = tokenize(input, h, level);
        std::vector<Token> want = plain_tokens(input, h, level);
        ASSERT_EQ(got.size(), want.size()) << name << " history " << h << " level " << int(level);
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(got[i].raw(), want[i].raw())
              << name << " history " << h << " level " << int(level) << " token " << i;
      }
    }
  }
}

// A workspace keeps its token list, tables and buffers from segment to
// segment: whatever an earlier, longer or differently shaped segment left in
// them must not reach a later one's bytes.
TEST(SegmentEncoder, OneWorkspaceGivesTheBytesOfFreshOnes) {
  // Sizes and histories rise and fall and include an empty segment, so state left by a larger one
  // meets a smaller one.
  const std::vector<std::pair<Bytes, uint64_t>> segments = {
      {test::text_bytes(200000, 71), 0},      {test::binary_bytes(90000, 72), 40000}, {Bytes(5000, 'q'), 0},
      {test::random_bytes(70000, 73), 32768}, {test::text_bytes(300000, 74), 32768},  {Bytes{}, 0},
      {test::text_bytes(1000, 75), 0},
  };
  for (uint8_t level : {1, 6, 9}) {
    Workspace ws;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& [input, history] = segments[i];
      // The fresh encode gets its own copy. The reused one reads through a span with the shared
      // ws.
      const Segment fresh = encode_segment(Bytes(input), history, level);
      const Segment reused = encode_segment(std::span<const uint8_t>(input), history, level, ws);
      ASSERT_EQ(reused.bytes, fresh.bytes) << "level " << int(level) << " segment " << i;
      ASSERT_EQ(reused.crc, fresh.crc);
      ASSERT_EQ(reused.input_len, fresh.input_len);
    }
  }
}

TEST(SegmentEncoder, DynamicHeaderNeverUsesRepeatCodesAndKeepsTwoCodes) {
  Bytes run(1000, 'q');
  auto tokens = tokenize(run, 0, 6);
  Bytes dyn = write_dynamic(tokens);
  // Bits: 3 header, then HLIT (5), HDIST (5), HCLEN (4), then the code-length
  // code lengths of symbols 16, 17, 18 first (3 bits each).
  auto bits = [&](size_t from, size_t count) {
    uint32_t v = 0;
    // Bits are read least significant first within each byte, the order DEFLATE packs them.
    for (size_t i = 0; i < count; ++i) v |= ((dyn[(from + i) / 8] >> ((from + i) % 8)) & 1u) << i;
    return v;
  };
  // 4 is BFINAL 0 in bit 0 plus BTYPE 2 shifted left by one.
  EXPECT_EQ(bits(0, 3), 4u);      // BFINAL 0, BTYPE 10
  // HDIST stores the count minus one.
  EXPECT_GE(bits(8, 5) + 1, 2u);  // at least two distance codes
  // A code length of zero for symbols 16, 17 and 18 means no repeat code appears in the header.
  EXPECT_EQ(bits(17, 3), 0u);
  EXPECT_EQ(bits(20, 3), 0u);
  EXPECT_EQ(bits(23, 3), 0u);
  auto fin = final_block();
  dyn.insert(dyn.end(), fin.begin(), fin.end());
  EXPECT_EQ(test::zlib_inflate_raw(dyn), run);
}

TEST(Huffman, CanonicalCodesOfTheClassicExample) {
  std::vector<uint8_t> lengths = {3, 3, 3, 3, 3, 2, 4, 4};
  auto codes = huffman_codes(lengths, 15);
  // The codes are written most significant bit first. The loop below reverses each one, for
  // example 0b1110 becomes 0b0111, to match the bit-reversed form huffman_codes returns.
  std::vector<uint16_t> want = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
  for (size_t i = 0; i < want.size(); ++i) {
    uint16_t rev = 0;
    for (unsigned b = 0; b < lengths[i]; ++b) rev |= ((want[i] >> b) & 1) << (lengths[i] - 1 - b);
    EXPECT_EQ(codes[i], rev) << i;
  }
}

TEST(Huffman, LengthsAreLimitedAndComplete) {
  struct Case {
    size_t symbols;
    unsigned limit;
  };
  for (Case c : {Case{30, 15}, Case{19, 7}, Case{286, 15}}) {
    // Fibonacci frequencies build the deepest possible tree: 30 symbols would need depth 29, which
    // is past 15, so the limiter must act. Values saturate at 0xFFFFFFFF for 286 symbols.
    std::vector<uint32_t> fib(c.symbols);
    uint64_t a = 1, b = 1;
    for (auto& f : fib) {
      f = static_cast<uint32_t>(std::min<uint64_t>(a, 0xFFFFFFFFu));
      uint64_t t = a + b;
      a = b;
      b = t;
    }
    auto lengths = huffman_lengths(fib, c.limit);
    unsigned longest = 0;
    double kraft = 0;
    for (uint8_t l : lengths) {
      ASSERT_GT(l, 0);
      longest = std::max<unsigned>(longest, l);
      kraft += std::ldexp(1.0, -l);
    }
    EXPECT_LE(longest, c.limit);
    // A Kraft sum of exactly 1 means the code is complete, with no unused bit patterns.
    EXPECT_DOUBLE_EQ(kraft, 1.0);
  }
  std::vector<uint32_t> lone(10, 0);
  lone[4] = 9;
  auto l = huffman_lengths(lone, 15);
  // A single used symbol still gets a length of 1, and every other symbol gets 0.
  EXPECT_EQ(l[4], 1);
  EXPECT_EQ(std::accumulate(l.begin(), l.end(), 0), 1);
}

TEST(Huffman, EnsureTwo) {
  struct Case {
    std::vector<uint32_t> in, out;
  };
  // The earliest zero entries are raised to 1 until two entries are nonzero. Entries that already
  // have two nonzero values are left as they are.
  for (const Case& c : {Case{{0, 0, 0}, {1, 1, 0}}, Case{{0, 0, 5}, {1, 0, 5}}, Case{{5, 0, 0}, {5, 1, 0}},
                        Case{{0, 2, 3}, {0, 2, 3}}}) {
    auto f = c.in;
    ensure_two(f);
    EXPECT_EQ(f, c.out);
  }
}

TEST(SegmentEncoder, BlocksAndBoundaries) {
  EXPECT_EQ(final_block(), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  LsbWriter w;
  // BFINAL 1 followed by sync_boundary writes the same empty stored block as final_block.
  w.put(1, 1);
  sync_boundary(w);
  EXPECT_EQ(w.take(), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(SegmentOptions, SizesAndMessages) {
  struct Case {
    uint64_t limit;
    uint64_t size;
  };
  for (Case c :
       {Case{1114112, 65536}, Case{1507327, 65536}, Case{1507328, 131072}, Case{2293760, 262144}, Case{3866624, 524288},
        Case{7012351, 524288}, Case{7012352, 1048576}, Case{uint64_t{1} << 40, 1048576}}) {
    auto s = segment_size(c.limit);
    ASSERT_TRUE(s) << c.limit;
    EXPECT_EQ(*s, c.size) << c.limit;
  }
  auto low = segment_size(1114111);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "invalid configuration: compression memory limit must be at least 1114112 bytes");
  EXPECT_EQ(segment_reservation(1 << 20), 7012352u);
  EXPECT_EQ(segment_reservation(65536), 1114112u);

  struct OptCase {
    std::optional<uint8_t> level;
    size_t limit;
    std::string message;  // empty: accepted
  };
  for (const OptCase& c :
       {OptCase{0, 0, "invalid configuration: compression level must be between 1 and 9"},
        OptCase{10, 1 << 30, "invalid configuration: compression level must be between 1 and 9"},
        OptCase{std::nullopt, 0, "invalid configuration: compression memory limit must be greater than zero"},
        OptCase{1, 1114111, "invalid configuration: compression memory limit must be at least 1114112 bytes"},
        OptCase{9, 1114112, ""}, OptCase{std::nullopt, 1 << 30, ""}}) {
    encode::EncodeOptions o;
    o.level = c.level;
    o.memory_limit = c.limit;
    auto r = validate_options(o);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(SegmentEncoder, BadLevelIsAProgrammingError) {
  // An out-of-range level passed straight to encode_segment throws, while validate_options returns
  // an error value.
  EXPECT_THROW(encode_segment({1, 2, 3}, 0, 0), std::logic_error);
  EXPECT_THROW(encode_segment({1, 2, 3}, 0, 10), std::logic_error);
}

}  // namespace
}  // namespace qel::deflate_encode
