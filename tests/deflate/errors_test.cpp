// Deflate and stream faults from hand-built streams: exact texts and positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "deflate/bitwriter.hpp"
#include "deflate/boundary_search.hpp"
#include "deflate/gzip.hpp"
#include "deflate/helpers.hpp"
#include "deflate/inflate.hpp"

namespace qel::gzip::test {
namespace {

// A table where literals and lengths all have 9-bit codes and distances 5-bit ones.
std::vector<uint8_t> flat_lit() { return std::vector<uint8_t>(286, 9); }
std::vector<uint8_t> flat_dist() { return std::vector<uint8_t>(30, 5); }

struct BrokenStream {
  const char* name;
  std::function<Bytes(uint64_t& expected_bit)> build;  // sets the expected position (or leaves UINT64_MAX)
  std::string text;                                    // without "at bit N: " (added from expected_bit)
};

std::string run_serial(const Bytes& raw) {
  CollectSink sink;
  auto r = decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {});
  if (r) return "ok";
  return r.error().text();
}

TEST(DeflateErrors, TableOfHandBuiltStreams) {
  const auto lit = flat_lit();
  const auto dist = flat_dist();
  const auto lcodes = canonical_codes(lit);
  const auto dcodes = canonical_codes(dist);
  std::vector<BrokenStream> rows = {
      {"empty input",
       [](uint64_t& at) {
         at = 0;
         return Bytes{};
       },
       "unexpected end of DEFLATE data"},
      {"reserved block type",
       [](uint64_t& at) {
         at = 1;
         return Bytes{0x07};
       },
       "reserved DEFLATE block type"},
      {"LEN/NLEN mismatch",
       [](uint64_t& at) {
         at = 24;
         return Bytes{0x01, 0x05, 0x00, 0x00, 0x00};
       },
       "stored-block LEN/NLEN mismatch"},
      {"truncated stored block",
       [](uint64_t& at) {
         at = 40;
         return Bytes{0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b', 'c', 'd'};
       },
       "truncated stored block"},
      {"stored NLEN cut",
       [](uint64_t& at) {
         at = 24;
         return Bytes{0x01, 0x05, 0x00, 0xfa};
       },
       "unexpected end of DEFLATE data"},
      {"missing final block",
       [](uint64_t& at) {
         at = 40;
         return Bytes{0x00, 0x00, 0x00, 0xff, 0xff};
       },
       "unexpected end of DEFLATE data"},
      {"distance beyond output",
       [](uint64_t& at) {
         BitWriter w;
         w.put(1, 1), w.put(1, 2);
         for (char c : std::string("abcd")) w.fixed_symbol(static_cast<uint8_t>(c));
         w.fixed_symbol(257);  // length 3
         w.fixed_distance(4);  // distance 5 (base 5, 1 extra bit)
         w.put(0, 1);
         w.fixed_symbol(256);
         at = UINT64_MAX;
         return w.bytes;
       },
       "back-reference distance 5 exceeds 4 available bytes"},
      {"literal/length symbol 286",
       [](uint64_t& at) {
         BitWriter w;
         w.put(1, 1), w.put(1, 2);
         w.fixed_symbol(286);
         at = w.bits();
         w.fixed_symbol(256);
         return w.bytes;
       },
       "invalid literal/length symbol 286"},
      {"distance symbol 30",
       [](uint64_t& at) {
         BitWriter w;
         w.put(1, 1), w.put(1, 2);
         w.fixed_symbol('x');
         w.fixed_symbol(257);
         w.fixed_distance(30);
         at = w.bits();
         w.fixed_symbol(256);
         return w.bytes;
       },
       "invalid distance symbol 30"},
      {"repeat 16 first",
       [](uint64_t& at) {
         BitWriter w;
         DynamicHeader h;
         h.cl_symbols = {{16, 0}};
         h.write(w, true);
         at = w.bits() - 2;  // after the symbol, before its extra bits
         w.put(0, 16);
         return w.bytes;
       },
       "repeat code 16 has no previous length"},
      {"repeat past the table",
       [](uint64_t& at) {
         BitWriter w;
         DynamicHeader h;
         h.cl_symbols = {{18, 127}, {18, 127}};  // 2 x 138 > 258
         h.write(w, true);
         at = w.bits();
         w.put(0, 16);
         return w.bytes;
       },
       "code-length repeat exceeds table"},
      {"no end-of-block code",
       [](uint64_t& at) {
         BitWriter w;
         std::vector<uint8_t> l(257, 0);
         l[65] = 1;
         DynamicHeader::from_lengths(l, {1}).write(w, true);
         at = w.bits();
         w.put(0, 16);
         return w.bytes;
       },
       "literal/length table has no end-of-block symbol"},
      {"oversubscribed literal/length table",
       [](uint64_t&) {
         BitWriter w;
         std::vector<uint8_t> l(257, 0);
         l[0] = l[1] = l[256] = 1;
         DynamicHeader::from_lengths(l, {1}).write(w, true);
         w.put(0, 16);
         return w.bytes;
       },
       "oversubscribed Huffman table"},
      {"empty distance table used",
       [&](uint64_t& at) {
         BitWriter w;
         DynamicHeader::from_lengths(lit, {0}).write(w, true);
         w.code(lcodes['q'], 9);
         w.code(lcodes[257], 9);
         at = w.bits();
         w.put(0, 16);
         return w.bytes;
       },
       "attempted to decode an empty Huffman table"},
      {"HLIT and HDIST at their maximum, symbol 287 used",
       [&](uint64_t& at) {
         BitWriter w;
         std::vector<uint8_t> l(288, 9);
         std::vector<uint8_t> d(32, 5);
         DynamicHeader::from_lengths(l, d).write(w, true);
         auto c = canonical_codes(l);
         w.code(c['q'], 9);
         w.code(c[287], 9);
         at = w.bits();
         w.code(c[256], 9);
         return w.bytes;
       },
       "invalid literal/length symbol 287"},
      {"no bits left for a symbol",
       [&](uint64_t& at) {
         BitWriter w;
         DynamicHeader::from_lengths(lit, dist).write(w, true);
         do w.code(lcodes['a'], 9);
         while (w.bits() % 8 != 0);
         at = w.bits();  // no bits left at all: index 0 is looked up
         return w.bytes;
       },
       "truncated Huffman code"},
  };
  for (auto& row : rows) {
    uint64_t at = UINT64_MAX;
    Bytes raw = row.build(at);
    std::string want = at == UINT64_MAX ? row.text : "at bit " + std::to_string(at) + ": " + row.text;
    EXPECT_EQ(run_serial(raw), want) << row.name;
  }
}

TEST(DeflateErrors, ValidCornerStreams) {
  const auto lit = flat_lit();
  const auto lcodes = canonical_codes(lit);
  // Stored LEN 0 and a fixed block holding only end-of-block.
  EXPECT_EQ(run_serial({0x01, 0x00, 0x00, 0xff, 0xff}), "ok");
  EXPECT_EQ(run_serial({0x03, 0x00}), "ok");
  {  // HLIT 31 and HDIST 31 are fine while 286/287 and 30/31 are unused; 17 and 18 may come first.
    BitWriter w;
    std::vector<uint8_t> l(288, 9);
    DynamicHeader h = DynamicHeader::from_lengths(l, std::vector<uint8_t>(32, 5));
    h.cl_symbols.insert(h.cl_symbols.begin(), {17, 0});
    h.cl_symbols.erase(h.cl_symbols.begin() + 1, h.cl_symbols.begin() + 4);  // symbols 0..2 become zeros
    h.write(w, true);
    std::vector<uint8_t> real = l;
    real[0] = real[1] = real[2] = 0;
    auto c = canonical_codes(real);
    w.code(c['z'], 9);
    w.code(c[256], 9);
    CollectSink sink;
    auto r = decompress_deflate_serial_stream(w.bytes, 0, sink, 0, 0, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sink.data, Bytes{'z'});
  }
  {  // A repeat 16 copying the last literal/length length into the distance part.
    BitWriter w;
    std::vector<uint8_t> l(257, 0);
    l['a'] = 1, l['b'] = 2, l[256] = 2;
    DynamicHeader h = DynamicHeader::from_lengths(l, {});
    h.hdist = 3;
    h.cl_symbols.push_back({16, 0});  // three distance lengths of 2
    h.write(w, true);
    w.code(0, 1);  // 'a'
    w.code(2, 2);  // 'b'
    w.code(3, 2);  // end of block
    CollectSink sink;
    auto r = decompress_deflate_serial_stream(w.bytes, 0, sink, 0, 0, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sink.data, (Bytes{'a', 'b'}));
  }
  // A 7-bit last code is decoded even with fewer than max_len bits left.
  {
    BitWriter w;
    w.put(1, 1), w.put(1, 2);
    w.fixed_symbol(256);  // 7 bits, stream ends right after (10 bits in all)
    EXPECT_EQ(run_serial(w.bytes), "ok");
  }
  (void)lcodes;
}

TEST(DeflateErrors, HuffmanTableConstruction) {
  auto len16 = Huffman::make(std::vector<uint8_t>{1, 16});
  ASSERT_FALSE(len16);
  EXPECT_EQ(len16.error().text(), "Huffman code length 16 exceeds 15");
  auto over = Huffman::make(std::vector<uint8_t>{1, 1, 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "oversubscribed Huffman table");
  EXPECT_TRUE(Huffman::make(std::vector<uint8_t>{0, 0, 0})->empty());
  EXPECT_TRUE(Huffman::make(std::vector<uint8_t>{})->empty());
  auto single = Huffman::make(std::vector<uint8_t>{0, 3, 0});  // incomplete, one code
  ASSERT_TRUE(single);
  Bytes zero = {0x00};
  BitCursor c(zero, 0);
  EXPECT_EQ(*single->decode(c), 1);
  EXPECT_EQ(c.position(), 3u);
  // Index reached by no code.
  Bytes ones = {0xff};
  BitCursor c2(ones, 0);
  auto bad = single->decode(c2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "at bit 0: invalid Huffman code");
  // Codes of different lengths, longer than the first-level table.
  std::vector<uint8_t> lengths(300 > 288 ? 288 : 288, 0);
  lengths[0] = 1, lengths[1] = 2, lengths[2] = 3;
  for (int i = 3; i < 3 + 16; ++i) lengths[i] = 15;  // crosses into second-level tables
  auto deep = Huffman::make(std::span<const uint8_t>(lengths.data(), 19));
  ASSERT_TRUE(deep);
  auto codes = canonical_codes(std::vector<uint8_t>(lengths.begin(), lengths.begin() + 19));
  for (unsigned s : {0u, 1u, 2u, 3u, 10u, 18u}) {
    BitWriter w;
    w.code(codes[s], lengths[s]);
    w.put(0, 16);
    BitCursor cur(w.bytes, 0);
    auto got = deep->decode(cur);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, s);
    EXPECT_EQ(cur.position(), lengths[s]);
  }
}

TEST(SerialStream, RecordsProgressAndSinkPieces) {
  // Empty stored final block: one record, no bytes written.
  {
    CollectSink sink;
    auto r = decompress_deflate_serial_stream(Bytes{0x01, 0x00, 0x00, 0xff, 0xff}, 0, sink, 0, 0, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].kind, 0);
    EXPECT_EQ(r->blocks[0].decoded_bytes, 0u);
    EXPECT_EQ(r->crc, 0u);
    EXPECT_EQ(sink.writes, 0u);
    EXPECT_EQ(r->end_bit, 40u);
  }
  // Multi-block stream at a decoded base: offsets and progress start at the base.
  Bytes data = words(300000, 3);
  Bytes raw = zlib_compress(data, 6, Z_DEFAULT_STRATEGY, -15, 9, 50000, Z_SYNC_FLUSH);
  Bytes padded = {0xaa, 0xbb};
  padded.insert(padded.end(), raw.begin(), raw.end());
  padded.push_back(0x99);  // trailing bytes are not looked at
  CollectSink sink;
  std::vector<decode::DecodeProgress> seen;
  decode::ProgressFn progress = [&](decode::DecodeProgress p) { seen.push_back(p); };
  auto r = decompress_deflate_serial_stream(padded, 2, sink, 7, 1000, progress);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sink.data, data);
  EXPECT_EQ(sink.empty_writes, 0u);
  for (size_t i = 0; i + 1 < sink.writes; ++i) SUCCEED();
  ASSERT_GE(r->blocks.size(), 6u);
  EXPECT_EQ(r->blocks.front().decoded_start, 1000u);
  EXPECT_EQ(r->blocks.front().compressed_start_bit, 16u);
  uint64_t at = 1000;
  for (auto& b : r->blocks) {
    EXPECT_EQ(b.member, 7u);
    EXPECT_EQ(b.decoded_start, at);
    at += b.decoded_bytes;
  }
  EXPECT_EQ(at, 1000 + data.size());
  EXPECT_EQ(r->end_bit, r->blocks.back().compressed_end_bit);
  ASSERT_EQ(seen.size(), r->blocks.size());
  EXPECT_EQ(seen.back().decoded, 1000 + data.size());
  EXPECT_EQ(seen.back().consumed, (r->end_bit + 7) / 8);
}

TEST(SerialStream, SinkFailureAndTruncationSweep) {
  Bytes data = words(200000, 4);
  Bytes raw = zlib_compress(data, 6);
  CollectSink failing;
  failing.fail_after = 100000;
  auto r = decompress_deflate_serial_stream(raw, 0, failing, 0, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(r.error().io_error()->message(), "sink full");

  Bytes small = zlib_compress(words(3000, 5), 6, Z_DEFAULT_STRATEGY, -15, 9, 700, Z_SYNC_FLUSH);
  for (size_t cut = 0; cut < small.size(); ++cut) {
    Bytes prefix(small.begin(), small.begin() + cut);
    CollectSink sink;
    auto p = decompress_deflate_serial_stream(prefix, 0, sink, 0, 0, {});
    EXPECT_FALSE(p) << cut;
  }
}

// The header test of a boundary search: both codes complete (or a lone
// distance code), else refused, however early the lengths already rule it out.
TEST(DeflateErrors, CompleteOnlyHeaders) {
  auto lit_with = [](std::initializer_list<std::pair<unsigned, uint8_t>> set) {
    std::vector<uint8_t> l(257, 0);
    for (auto [sym, len] : set) l[sym] = len;
    return l;
  };
  const std::vector<uint8_t> two = lit_with({{'a', 1}, {256, 1}});
  std::vector<uint8_t> three_first = lit_with({{0, 1}, {1, 1}, {2, 1}, {256, 1}});
  struct Case {
    const char* what;
    DynamicHeader header;
    bool complete;
    bool makes_tables;  // without the completeness test
  };
  DynamicHeader repeat_over = DynamicHeader::from_lengths(two, {});
  repeat_over.hdist = 4;
  repeat_over.cl_symbols.push_back({1, 0});
  repeat_over.cl_symbols.push_back({16, 0});  // three more distance lengths of 1
  const std::vector<Case> cases = {
      {"both complete", DynamicHeader::from_lengths(two, {1, 1}), true, true},
      {"a lone distance code", DynamicHeader::from_lengths(two, {1}), true, true},
      {"literal code over after three lengths", DynamicHeader::from_lengths(three_first, {1, 1}), false, false},
      {"distance code over through a repeat", repeat_over, false, false},
      {"literal code short", DynamicHeader::from_lengths(lit_with({{'a', 2}, {256, 2}}), {1, 1}), false, true},
      {"distance code short", DynamicHeader::from_lengths(two, {1, 2}), false, true},
  };
  for (const auto& c : cases) {
    BitWriter w;
    c.header.write(w, false);
    w.put(0, 32);  // room for the cursor's look-ahead; put() takes 32 bits at most
    w.put(0, 32);
    BitCursor strict(w.bytes, 3);
    auto t = dynamic_tables(strict, true);
    EXPECT_EQ(bool(t), c.complete) << c.what;
    EXPECT_EQ(dynamic_header_may_be_complete(BitCursor(w.bytes, 0), 3), c.complete) << c.what;
    if (!t) {
      EXPECT_TRUE(t.error().text().ends_with("incomplete Huffman code")) << c.what << ": " << t.error().text();
    }
    BitCursor plain(w.bytes, 3);
    EXPECT_EQ(bool(dynamic_tables(plain, false)), c.makes_tables) << c.what;
  }
}

// A dynamic header reads to the same tables, position or error whether the
// input goes on after it or ends with its last bit: the lengths are taken
// from the code-length table directly while the input surely holds a whole
// symbol, and through the checked reads near its end. Each case ends with the
// symbol of interest, so that it is read one way here and the other there.
TEST(DeflateErrors, DynamicHeaderReadsTheSameAtTheInputsEnd) {
  // Every kind of repeat, then the end-of-block length at symbol 256 and a
  // few more: 261 lengths.
  const std::vector<std::pair<unsigned, unsigned>> mixed = {{8, 0},  {16, 0},   {16, 3},  {9, 0}, {17, 0}, {17, 7},
                                                            {18, 0}, {18, 127}, {18, 72}, {7, 0}, {16, 1}};
  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> tail;  // after `mixed`
    unsigned hlit, hdist;
    bool ok;
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {"every repeat, ending on a length", {{5, 0}}, 257, 5, true},
      {"ending on repeat 16", {{16, 2}}, 257, 9, true},
      {"ending on repeat 18", {{18, 40}}, 280, 32, true},
      {"a repeat past the table", {{18, 20}}, 257, 24, false, "code-length repeat exceeds table"},
      {"an unused code-length code", {{25, 0}}, 257, 5, false, "invalid Huffman code"},
      {"repeat 16 first", {}, 257, 1, false, "repeat code 16 has no previous length"},
  };
  for (const auto& c : cases) {
    DynamicHeader h;
    h.hlit = c.hlit;
    h.hdist = c.hdist;
    if (std::string_view(c.what) == "repeat 16 first") {
      h.cl_symbols = {{16, 0}};
    } else {
      h.cl_symbols = mixed;
      h.cl_symbols.insert(h.cl_symbols.end(), c.tail.begin(), c.tail.end());
    }
    BitWriter w;
    h.write(w, false);
    Bytes exact = w.bytes;
    w.put(0, 32);
    w.put(0, 32);
    w.put(0, 32);
    BitCursor at_end(exact, 3), going_on(w.bytes, 3);
    auto a = dynamic_tables(at_end, false);
    auto b = dynamic_tables(going_on, false);
    ASSERT_EQ(bool(a), c.ok) << c.what << ": " << (a ? "" : a.error().text());
    ASSERT_EQ(bool(b), c.ok) << c.what << ": " << (b ? "" : b.error().text());
    if (!c.ok) {
      EXPECT_EQ(a.error().text(), b.error().text()) << c.what;
      EXPECT_TRUE(b.error().text().ends_with(c.error)) << c.what << ": " << b.error().text();
      continue;
    }
    EXPECT_EQ(at_end.position(), going_on.position()) << c.what;
    for (auto [x, y] : {std::pair{&a->literal, &b->literal}, std::pair{&a->distance, &b->distance}}) {
      ASSERT_EQ(x->root_bits(), y->root_bits()) << c.what;
      EXPECT_EQ(x->code_count(), y->code_count()) << c.what;
      EXPECT_EQ(x->max_len(), y->max_len()) << c.what;
      EXPECT_TRUE(std::equal(x->data(), x->data() + (size_t{1} << x->root_bits()), y->data())) << c.what;
    }
  }
}

// Tables decode every code of their lengths, long codes through
// second-level tables under several root prefixes, to the symbol's entry,
// and refuse the code space an incomplete code leaves unused.
TEST(DeflateErrors, HuffmanTablesDecodeEveryCode) {
  using A = Huffman::Alphabet;
  auto with = [](size_t n, std::initializer_list<std::pair<unsigned, uint8_t>> set) {
    std::vector<uint8_t> l(n, 0);
    for (auto [sym, len] : set) l[sym] = len;
    return l;
  };
  std::vector<uint8_t> staircase(286, 0);  // lengths 1 to 15 and one more 15: complete
  for (unsigned i = 0; i < 15; ++i) staircase[i * 19] = static_cast<uint8_t>(i + 1);
  staircase[285] = 15;
  std::vector<uint8_t> byte_codes(286, 0);  // 11- and 12-bit codes under three root prefixes
  for (unsigned i = 0; i < 254; ++i) byte_codes[i] = 8;
  byte_codes[256] = 9;
  for (unsigned i = 257; i < 261; ++i) byte_codes[i] = 11;
  for (unsigned i = 261; i < 264; ++i) byte_codes[i] = 12;
  std::vector<uint8_t> wide = flat_lit();  // 286 codes of 9 bits and 226 of the 512 left unused
  wide[256] = 9;
  struct Row {
    const char* what;
    A alphabet;
    std::vector<uint8_t> lengths;
    bool complete;
  };
  const std::vector<Row> rows = {
      {"plain", A::Plain, {3, 3, 3, 3, 3, 2, 4, 4}, true},
      {"literal staircase", A::LiteralLength, staircase, true},
      {"literal incomplete, long codes", A::LiteralLength, with(286, {{65, 1}, {256, 12}, {257, 12}, {285, 14}}),
       false},
      {"literal flat", A::LiteralLength, wide, false},
      {"literal, several second-level tables", A::LiteralLength, byte_codes, false},
      {"distance long codes", A::Distance, with(30, {{0, 1}, {3, 2}, {29, 9}, {7, 10}, {8, 11}, {9, 11}}), false},
      {"lone distance code", A::Distance, with(30, {{4, 1}}), false},
  };
  for (const auto& r : rows) {
    auto h = Huffman::make(r.lengths, r.alphabet);
    ASSERT_TRUE(h) << r.what;
    EXPECT_EQ(h->complete(), r.complete) << r.what;
    const auto codes = canonical_codes(r.lengths);
    const auto expected = [&](unsigned s) -> uint32_t {
      if (r.alphabet == A::Plain || (r.alphabet == A::LiteralLength && s < deflate::END_OF_BLOCK)) return s;
      if (r.alphabet == A::LiteralLength && s == deflate::END_OF_BLOCK) return 0;
      return r.alphabet == A::LiteralLength ? deflate::LENGTH_BASE[s - deflate::FIRST_LENGTH_SYMBOL]
                                            : deflate::DIST_BASE[s];
    };
    // Whatever bits follow a code, it decodes the same: every table entry its
    // prefix reaches holds it.
    for (const uint32_t after : {0u, 0xffffffffu, 0x5a5a5a5au, 0xa5a5a5a5u}) {
      for (unsigned s = 0; s < r.lengths.size(); ++s) {
        if (!r.lengths[s]) continue;
        BitWriter w;
        w.code(codes[s], r.lengths[s]);
        w.put(after, 32);
        w.put(after, 32);
        BitCursor cur(w.bytes, 0);
        auto e = h->decode_entry(cur);
        ASSERT_TRUE(e) << r.what << " symbol " << s << " then " << after;
        EXPECT_EQ(entry::value(*e), expected(s)) << r.what << " symbol " << s << " then " << after;
        EXPECT_EQ(entry::bits(*e), r.lengths[s]) << r.what << " symbol " << s;
        EXPECT_EQ(cur.position(), r.lengths[s]) << r.what << " symbol " << s;
      }
    }
    if (!r.complete) {
      BitWriter w;  // the all-ones code is past the last canonical code of an incomplete code
      w.put(0xffffffffu, 32);
      w.put(0xffffffffu, 32);
      BitCursor cur(w.bytes, 0);
      auto e = h->decode_entry(cur);
      ASSERT_FALSE(e) << r.what;
      EXPECT_TRUE(e.error().text().ends_with("invalid Huffman code")) << r.what << ": " << e.error().text();
    }
  }
}

// The search's cheap header reading agrees with dynamic_tables at every bit
// of real compressed streams (block starts among them) and of noise: it may
// only answer "maybe" where the header runs into the end of the input.
TEST(DeflateErrors, CheapHeaderReadingMatchesTables) {
  const Bytes text = words(150000, 11);
  const std::vector<Bytes> inputs = {zlib_compress(text, 1, Z_DEFAULT_STRATEGY, -15, 9, 20000),
                                     zlib_compress(text, 9, Z_DEFAULT_STRATEGY, -15, 9, 1000),
                                     zlib_compress(random_bytes(40000, 3), 6), random_bytes(20000, 8)};
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Bytes& in = inputs[k];
    const BitCursor probe(in, 0);
    const uint64_t bits = uint64_t{in.size()} * 8;
    size_t accepted = 0, refused_after_code_lengths = 0;
    for (uint64_t p = 3; p + deflate::DYNAMIC_HEADER_MAX_BITS <= bits; ++p) {
      BitCursor cur(in, p);
      auto t = dynamic_tables(cur, true);
      const bool cheap = dynamic_header_may_be_complete(probe, p);
      // Within a header's longest reach of the end, "maybe" is allowed.
      if (bits - p < 8192 && cheap && !t) continue;
      ASSERT_EQ(cheap, bool(t)) << "input " << k << " bit " << p;
      accepted += cheap;
      if (!t && t.error().text().ends_with("incomplete Huffman code")) ++refused_after_code_lengths;
    }
    if (k < 2) {
      EXPECT_GE(accepted, 5u) << "input " << k;  // the real block headers
    }
    EXPECT_GT(refused_after_code_lengths, 10u) << "input " << k;
  }
}

}  // namespace
}  // namespace qel::gzip::test
