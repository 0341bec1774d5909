// Block-level decoding: CRC routine, bit cursor, Huffman tables, every failure of
// the block decoder with its exact kind and bit offset, and the run-length edges.
#include <gtest/gtest.h>

#include <optional>

#include "bzip2/crc.hpp"
#include "bzip2/decoder.hpp"
#include "core/platform.hpp"
#include "forge.hpp"
#include "helpers.hpp"

namespace qel::bzip2_test {
namespace {

using error::DecodeError;

TEST(Crc, CheckValueAndFold) {
  const Bytes check = bytes_of("123456789");
  EXPECT_EQ(crc::bzip2(check), 0xFC891918u);
  EXPECT_EQ(crc::bzip2(Bytes{}), 0u);
  // Table-driven bulk path agrees with the byte-at-a-time path at every length.
  Bytes data = sample_data(1000, 3);
  for (size_t n = 0; n < 40; ++n) {
    uint32_t s = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) s = crc::bzip2_byte(s, data[i]);
    EXPECT_EQ(~s, crc::bzip2(std::span<const uint8_t>(data.data(), n))) << n;
  }
  // Long spans take the carry-less folding path where the processor has one
  // (and the tables with it masked): every lane count, a tail of each length,
  // unaligned starts, and a register already holding the bytes before.
  Bytes big = sample_data(5000, 7);
  for (bool masked : {false, true}) {
    std::optional<fault_injection::MaskCpuFeatures> mask;
    if (masked) mask.emplace(std::initializer_list<platform::CpuFeature>{platform::CpuFeature::Clmul});
    for (size_t n : {255u, 256u, 257u, 271u, 319u, 320u, 383u, 1000u, 1024u, 4097u, 4990u}) {
      for (size_t off : {0u, 1u, 7u}) {
        uint32_t s = 0x5A5A0F0Fu;
        for (size_t i = off; i < off + n; ++i) s = crc::bzip2_byte(s, big[i]);
        EXPECT_EQ(s, crc::bzip2_update(0x5A5A0F0Fu, big.data() + off, n)) << n << " at " << off << " masked " << masked;
      }
    }
  }
  EXPECT_EQ(crc::fold_stream(0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc::fold_stream(0x80000001u, 0), 0x00000003u);
}

TEST(Bits, ReadsMostSignificantBitFirstAndReportsShortReads) {
  const Bytes in = {0xA5, 0x0F, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x00};
  decoder::Bits b(in, 0);
  EXPECT_EQ(*b.bit(), 1u);
  EXPECT_EQ(*b.peek(3), 0b010u);
  EXPECT_EQ(b.pos, 1u);
  b.pos = 16;
  EXPECT_EQ(*b.magic(), 0x314159265359ull);
  EXPECT_EQ(b.pos, 64u);
  EXPECT_EQ(describe(b.peek(9)), decode_desc(DecodeError::Truncated, 64));
  // A magic cut after its first half: the cursor has moved 24 bits.
  decoder::Bits cut(std::span<const uint8_t>(in.data(), 6), 16);
  EXPECT_EQ(describe(cut.magic()), decode_desc(DecodeError::Truncated, 40));
  decoder::Bits short_first(std::span<const uint8_t>(in.data(), 4), 16);
  EXPECT_EQ(describe(short_first.magic()), decode_desc(DecodeError::Truncated, 16));
  EXPECT_EQ(short_first.pos, 16u);
  decoder::Bits past(in, 1000);
  EXPECT_EQ(describe(past.bit()), decode_desc(DecodeError::Truncated, 1000));
}

TEST(Huffman, BuildAcceptsCompleteAndIncompleteCodesOnly) {
  struct Case {
    std::vector<uint8_t> lengths;
    bool ok;
  };
  const Case cases[] = {
      {{1, 1}, true},       {{1, 1, 1}, false}, {{}, false},          {{0, 1}, false},       {{21, 1}, false},
      {{2, 2, 2, 3}, true}, {{20, 20}, true},   {{1, 2, 3, 3}, true}, {{1, 2, 2, 2}, false},
  };
  for (const auto& c : cases) {
    auto h = decoder::Huffman::build(c.lengths, 77);
    EXPECT_EQ(h.has_value(), c.ok) << ::testing::PrintToString(c.lengths);
    if (!h) {
      EXPECT_EQ(describe(h), decode_desc(DecodeError::InvalidHuffman, 77));
    }
  }
}

TEST(Huffman, DecodesShortAndLongCodesAndRejectsUnusedOnes) {
  // Lengths 1, 2, ..., 19, 20, 20: a complete code with codes up to 20 bits.
  std::vector<uint8_t> lengths;
  for (uint8_t l = 1; l <= 20; ++l) lengths.push_back(l);
  lengths.push_back(20);
  auto h = decoder::Huffman::build(lengths, 0);
  ASSERT_TRUE(h);
  auto codes = canonical_codes(lengths);
  for (size_t sym : {size_t{0}, size_t{5}, size_t{11}, size_t{12}, size_t{17}, size_t{19}, size_t{20}}) {
    BitWriter w;
    w.put(codes[sym], lengths[sym]);
    for (int pad : {0, 80}) {  // at the end of the input (walk) and with room to spare
      BitWriter p = w;
      p.put(0, pad);
      Bytes in = p.finish();
      decoder::Bits b(in, 0);
      auto s = h->decode(b);
      ASSERT_TRUE(s) << sym << " " << describe(s);
      EXPECT_EQ(*s, sym);
      EXPECT_EQ(b.pos, lengths[sym]);
    }
  }
  // Incomplete code 00, 01, 10, 110: the word 111 is met and fails after 3 bits.
  auto inc = decoder::Huffman::build(std::vector<uint8_t>{2, 2, 2, 3}, 0);
  ASSERT_TRUE(inc);
  for (Bytes in : {Bytes{0xE0}, Bytes{0xE0, 0, 0, 0}}) {
    decoder::Bits b(in, 0);
    EXPECT_EQ(describe(inc->decode(b)), decode_desc(DecodeError::InvalidHuffman, 3));
  }
  // A 20-bit code cut short.
  BitWriter w;
  w.put(codes[19] >> 4, 16);
  Bytes in = w.finish();
  decoder::Bits b(in, 0);
  EXPECT_EQ(describe(h->decode(b)), decode_desc(DecodeError::Truncated, 16));
}

// A small valid block over "raw" (the stage before the initial run-length stage).
BlockSpec hello_block() { return block_for_raw(bytes_of("hello, hello world; hello qel")); }

struct Forged {
  Bytes input;
  Layout layout;
};

// "BZh9", the block, the end of stream: the block magic is at bit 32.
Forged forge_stream(const BlockSpec& s, char level = '9') {
  StreamWriter sw(level);
  Forged f;
  sw.add(s, &f.layout);
  f.input = sw.finish();
  return f;
}

Result<decoder::BlockOutput> decode_block_at(const Bytes& in, uint64_t magic_bit, uint8_t level, bool check = false,
                                             uint32_t expected = 0) {
  decoder::Decoder d;
  decoder::Bits b(in, magic_bit + 48);
  return d.block(b, level, check, expected);
}

TEST(Block, DecodesForgedBlocksLikeTheReference) {
  for (const std::string text : {"a", "ab", "banana", "hello, hello world; hello qel", "zzzzzzzzzzzzzzzzzzzzzz"}) {
    BlockSpec s = block_for_raw(bytes_of(text));
    Forged f = forge_stream(s);
    auto out = decode_block_at(f.input, 32, 9);
    ASSERT_TRUE(out) << text << ": " << describe(out);
    EXPECT_EQ(out->bytes, *reference_decode(s)) << text;
    EXPECT_EQ(out->bytes, undo_initial_runs(bytes_of(text))) << text;
    EXPECT_EQ(out->block_crc, crc::bzip2(out->bytes));
    auto cand = decoder::decode_candidate(f.input, 32, out->block_crc);
    ASSERT_TRUE(cand);
    EXPECT_EQ(cand->end_bit, f.layout.end);
    EXPECT_EQ(cand->bwt_len, text.size());
    EXPECT_EQ(cand->decoded_len, cand->bytes.size());
    // The forged stream is valid bzip2 for the reference decoder as well.
    TempDir dir;
    write_file(dir.file("f.bz2"), f.input);
    auto peer = run_capture("bzip2 -dc '" + dir.file("f.bz2") + "'");
    ASSERT_TRUE(peer) << text;
    EXPECT_EQ(Bytes(peer->begin(), peer->end()), out->bytes);
  }
}

TEST(Block, LargeBlocksTakeTheSegmentedInverseAndDamagedCyclesTheForwardWalk) {
  // Big enough for the multi-lane walk of the inverse transform; the larger
  // one fills several of each lane's output pieces, so lanes stop both at
  // segment starts and at full pieces.
  for (const size_t size : {size_t{20000}, size_t{400000}}) {
    Bytes raw = sample_data(size, 9);
    BlockSpec s = block_for_raw(raw);
    Forged f = forge_stream(s);
    auto out = decode_block_at(f.input, 32, 9);
    ASSERT_TRUE(out) << describe(out);
    EXPECT_EQ(out->bytes, *reference_decode(s)) << size;
  }

  // A symbol sequence whose links split into several cycles: the output is the
  // forward walk from the origin, exactly as the reference computes it.
  std::mt19937 rng(5);
  BlockSpec broken;
  for (unsigned b = 0; b < 40; ++b) broken.in_use.push_back(static_cast<uint8_t>(b * 3));
  for (int i = 0; i < 20000; ++i) broken.symbols.push_back(static_cast<uint16_t>(2 + rng() % 39));
  broken.symbols.push_back(41);
  broken.orig_ptr = 12345;
  Forged g = forge_stream(broken);
  auto ref = reference_decode(broken);
  ASSERT_TRUE(ref);
  auto got = decode_block_at(g.input, 32, 9);
  ASSERT_TRUE(got) << describe(got);
  EXPECT_EQ(got->bytes, *ref);
}

TEST(Block, FailuresCarryTheirKindAndBitOffset) {
  const BlockSpec base = hello_block();
  const uint64_t M = 32, P = 80;
  struct Case {
    std::string name;
    std::function<void(BlockSpec&)> edit;
    std::function<uint64_t(const Layout&)> bit;
    DecodeError kind;
    uint8_t level = 9;
  };
  std::vector<Case> cases = {
      {"randomized", [](BlockSpec& s) { s.randomized = true; }, [&](const Layout&) { return M; },
       DecodeError::RandomizedBlock},
      {"wrong stored crc", [](BlockSpec& s) { s.crc = 0x01020304u; }, [&](const Layout&) { return M; },
       DecodeError::CrcMismatch},
      {"no byte in use", [](BlockSpec& s) { s.in_use.clear(); }, [&](const Layout&) { return M; },
       DecodeError::InvalidBlock},
      {"one table", [](BlockSpec& s) { s.n_groups = 1; }, [](const Layout& l) { return l.after_n_groups; },
       DecodeError::InvalidHuffman},
      {"seven tables", [](BlockSpec& s) { s.n_groups = 7; }, [](const Layout& l) { return l.after_n_groups; },
       DecodeError::InvalidHuffman},
      {"no selectors", [](BlockSpec& s) { s.n_selectors = 0; }, [](const Layout& l) { return l.after_n_selectors; },
       DecodeError::InvalidBlock},
      {"selector reaches table count",
       [](BlockSpec& s) {
         s.n_selectors = 3;
         s.raw_selectors = std::vector<unsigned>{1, 0, 2};
       },
       [](const Layout& l) { return l.after_n_selectors + 2 + 1 + 2; }, DecodeError::InvalidBlock},
      {"start length 0", [](BlockSpec& s) { s.start_length_override = 0; },
       [](const Layout& l) { return l.after_selectors + 5; }, DecodeError::InvalidHuffman},
      {"start length 21", [](BlockSpec& s) { s.start_length_override = 21; },
       [](const Layout& l) { return l.after_selectors + 5; }, DecodeError::InvalidHuffman},
      {"over-subscribed",
       [](BlockSpec& s) {
         s.lengths = {std::vector<uint8_t>(alpha_size(s), 1), std::vector<uint8_t>(alpha_size(s), 5)};
       },
       [](const Layout& l) { return l.after_table[0]; }, DecodeError::InvalidHuffman},
      {"end of block first", [](BlockSpec& s) { s.symbols = {static_cast<uint16_t>(alpha_size(s) - 1)}; },
       [&](const Layout&) { return M; }, DecodeError::InvalidBlock},
      {"origin beyond the symbols", [](BlockSpec& s) { s.orig_ptr = 29; }, [&](const Layout&) { return M; },
       DecodeError::InvalidBlock},
      {"selectors used up",
       [](BlockSpec& s) {
         s.n_selectors = 1;
         std::vector<uint16_t> syms(60, 2);
         syms.push_back(static_cast<uint16_t>(alpha_size(s) - 1));
         s.symbols = syms;
       },
       [](const Layout& l) { return l.symbol_end[49]; }, DecodeError::InvalidBlock},
      {"run above the symbol limit",
       [](BlockSpec& s) {
         s.symbols = std::vector<uint16_t>(25, 0);
         s.symbols.push_back(static_cast<uint16_t>(alpha_size(s) - 1));
       },
       // 20 RUNA symbols make 2^20 - 1 > 900000.
       [](const Layout& l) { return l.symbol_end[19]; }, DecodeError::BlockOverflow},
      {"level 0 refused", [](BlockSpec&) {}, [&](const Layout&) { return M; }, DecodeError::InvalidLevel, 0},
      {"level 10 refused", [](BlockSpec&) {}, [&](const Layout&) { return M; }, DecodeError::InvalidLevel, 10},
  };
  for (const auto& c : cases) {
    BlockSpec s = base;
    c.edit(s);
    Forged f = forge_stream(s);
    auto out = decode_block_at(f.input, 32, c.level);
    EXPECT_EQ(describe(out), decode_desc(c.kind, c.bit(f.layout))) << c.name;
  }
  // An unused code word of an incomplete code: in the middle of the input (one
  // table lookup) and at its very end (bit by bit) the offset is the same.
  for (bool at_end : {false, true}) {
    BlockSpec s = base;
    const unsigned alpha = alpha_size(s);
    std::vector<uint8_t> lens(alpha, 5);  // alpha <= 16 here: room is left in the code
    s.lengths = {lens, lens};
    s.symbols.pop_back();
    s.extra_bits = {{0x1F, 5}};
    if (!at_end) s.extra_bits.push_back({0, 64});
    StreamWriter sw;
    Layout lay;
    sw.add(s, &lay);
    Bytes in = sw.w.finish();
    auto out = decode_block_at(in, 32, 9);
    const uint64_t expect = (lay.symbol_end.empty() ? lay.after_table.back() : lay.symbol_end.back()) + 5;
    EXPECT_EQ(describe(out), decode_desc(DecodeError::InvalidHuffman, expect)) << at_end;
  }
  // Check flag: a stored CRC other than the expected one fails before anything else.
  Forged f = forge_stream(base);
  auto good = decode_block_at(f.input, 32, 9);
  ASSERT_TRUE(good);
  EXPECT_EQ(describe(decode_block_at(f.input, 32, 9, true, good->block_crc ^ 1)),
            decode_desc(DecodeError::InvalidBlock, M));
  EXPECT_TRUE(decode_block_at(f.input, 32, 9, true, good->block_crc));
  // Truncation at the fixed fields: P, P + 32 (magic at bit 32), P + 33 and P + 57
  // (magic at bit 7 of the first byte, so that these are byte boundaries).
  EXPECT_EQ(describe(decode_block_at(Bytes(f.input.begin(), f.input.begin() + P / 8), 32, 9)),
            decode_desc(DecodeError::Truncated, P));
  EXPECT_EQ(describe(decode_block_at(Bytes(f.input.begin(), f.input.begin() + (P + 32) / 8), 32, 9)),
            decode_desc(DecodeError::Truncated, P + 32));
  BitWriter shifted;
  shifted.put(0, 7);
  write_block(shifted, base);
  Bytes sh = shifted.finish();
  for (uint64_t at : {uint64_t{7 + 48 + 33}, uint64_t{7 + 48 + 57}}) {
    Bytes cut(sh.begin(), sh.begin() + at / 8);
    EXPECT_EQ(describe(decoder::decode_candidate(cut, 7, good->block_crc)), decode_desc(DecodeError::Truncated, at));
  }
  // Truncated inside the symbol data.
  for (size_t keep = (f.layout.after_table.back() + 7) / 8; keep < (f.layout.end + 7) / 8; ++keep) {
    Bytes cut(f.input.begin(), f.input.begin() + keep);
    auto r = decode_block_at(cut, 32, 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().decode_error(), DecodeError::Truncated) << keep;
    EXPECT_LE(r.error().bit_offset(), keep * 8);
  }
}

TEST(Block, SymbolLimitsOfTheLevel) {
  // 100,001 symbols in a level-1 block: through a run (BlockOverflow) and through a
  // literal (InvalidBlock); the same blocks are fine at level 2.
  BlockSpec run;
  run.in_use = {'A', 'B'};
  run.symbols = symbols_for(Bytes(100001, 'A'), run.in_use);
  BlockSpec lit = run;
  lit.symbols = symbols_for(concat({Bytes(100000, 'A'), Bytes{'B'}}), lit.in_use);
  Forged fr = forge_stream(run, '1'), fl = forge_stream(lit, '1');
  auto r1 = decode_block_at(fr.input, 32, 1);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().decode_error(), DecodeError::BlockOverflow);
  // The run's symbols are the only ones before the end: the overflow is met at one
  // of them.
  EXPECT_LE(r1.error().bit_offset(), fr.layout.symbol_end[fr.layout.symbol_end.size() - 2]);
  auto l1 = decode_block_at(fl.input, 32, 1);
  EXPECT_EQ(describe(l1),
            decode_desc(DecodeError::InvalidBlock, fl.layout.symbol_end[fl.layout.symbol_end.size() - 2]));
  EXPECT_TRUE(decode_block_at(fr.input, 32, 2));
  EXPECT_TRUE(decode_block_at(fl.input, 32, 2));
}

TEST(Block, InitialRunLengthEdges) {
  struct Case {
    Bytes raw;
    Bytes out;
  };
  const Bytes A4 = Bytes(4, 'A');
  const Case cases[] = {
      {concat({bytes_of("x"), A4, Bytes{0}}), concat({bytes_of("x"), A4})},
      {concat({bytes_of("x"), A4, Bytes{255}}), concat({bytes_of("x"), Bytes(259, 'A')})},
      {concat({A4, Bytes{2}, bytes_of("A")}), Bytes(7, 'A')},
      {concat({bytes_of("xy"), A4}), concat({bytes_of("xy"), A4})},  // four-run at the end
      {concat({A4, Bytes{1}, A4, Bytes{0}, bytes_of("AAA")}), Bytes(12, 'A')},
      // Four-runs found eight positions at a time: one across a word boundary,
      // one after a long stretch without runs, one whose count byte equals the
      // run's byte (the next three equal bytes start a fresh count).
      {concat({bytes_of("abcdef"), A4, Bytes{1}, bytes_of("ghijklmnopqrstuv")}),
       concat({bytes_of("abcdef"), Bytes(5, 'A'), bytes_of("ghijklmnopqrstuv")})},
      {concat({bytes_of("abcdefghijklmnopq"), A4, Bytes{3}, bytes_of("rstuvwxyzabc")}),
       concat({bytes_of("abcdefghijklmnopq"), Bytes(7, 'A'), bytes_of("rstuvwxyzabc")})},
      {concat({A4, Bytes{'A'}, bytes_of("AAAbcdefghijklmnop")}),
       concat({Bytes(4 + 'A' + 3, 'A'), bytes_of("bcdefghijklmnop")})},
  };
  for (const auto& c : cases) {
    BlockSpec s = block_for_raw(c.raw);
    Forged f = forge_stream(s);
    auto out = decode_block_at(f.input, 32, 9);
    ASSERT_TRUE(out) << describe(out);
    EXPECT_EQ(out->bytes, c.out);
    // A reused output buffer with stale bytes: empty with room, shorter, longer
    // or far larger than the block; the output is the block's bytes alone.
    decoder::Decoder d;
    for (size_t stale : {size_t{0}, c.out.size() / 2, c.out.size() + 100, size_t{3} << 20}) {
      Bytes spare(stale, 0xEE);
      spare.reserve(stale + 4096);
      decoder::Bits b(f.input, 32 + 48);
      auto again = d.block(b, 9, false, 0, std::move(spare));
      ASSERT_TRUE(again) << describe(again);
      EXPECT_EQ(again->bytes, c.out) << stale;
    }
  }
}

TEST(Block, StructuralLimitsAccepted) {
  // 32767 selectors, most of them surplus; origPtr = N - 1.
  BlockSpec s = hello_block();
  s.n_selectors = 32767;
  s.selectors.assign(32767, 1);
  Forged f = forge_stream(s);
  auto out = decode_block_at(f.input, 32, 9);
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(out->bytes, *reference_decode(s));
  for (uint32_t origin : {0u, 28u}) {
    BlockSpec o = hello_block();
    o.orig_ptr = origin;
    auto got = decode_block_at(forge_stream(o).input, 32, 9);
    ASSERT_TRUE(got) << origin;
    EXPECT_EQ(got->bytes, *reference_decode(o));
  }
}

TEST(Candidate, PositionChecks) {
  Forged f = forge_stream(hello_block());
  auto good = decoder::decode_candidate(f.input, 32, 0);
  EXPECT_EQ(describe(good), decode_desc(DecodeError::InvalidBlock, 32));  // expected CRC differs
  EXPECT_EQ(describe(decoder::decode_candidate(f.input, f.input.size() * 8 + 1, 0)),
            decode_desc(DecodeError::Truncated, f.input.size() * 8 + 1));
  EXPECT_EQ(describe(decoder::decode_candidate(f.input, 8, 0)), decode_desc(DecodeError::InvalidMagic, 8));
  Bytes cut(f.input.begin(), f.input.begin() + 4 + 3);
  EXPECT_EQ(describe(decoder::decode_candidate(cut, 32, 0)), decode_desc(DecodeError::Truncated, 56));
  auto first = decoder::decode_first_candidate(f.input);
  ASSERT_TRUE(first) << describe(first);
  EXPECT_EQ(first->first, crc::bzip2(first->second.bytes));
  EXPECT_EQ(first->second.end_bit, f.layout.end);
  Bytes no_block = concat({bytes_of("BZh9"), Bytes(20, 0)});
  EXPECT_EQ(describe(decoder::decode_first_candidate(no_block)), decode_desc(DecodeError::InvalidMagic, 32));
}

}  // namespace
}  // namespace qel::bzip2_test
