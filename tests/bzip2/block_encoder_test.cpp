#include "bzip2/block_encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>
#include <string>

#include "bzip2/bitwriter.hpp"
#include "bzip2/bwt.hpp"
#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "bzip2/huffman_encoder.hpp"
#include "bzip2/mtf_encoder.hpp"
#include "core/platform.hpp"
#include "peers.hpp"

namespace qel::bz2_encode {
namespace {

using testing::Bytes;

class BitReader {
 public:
  explicit BitReader(const Bytes& b) : b_(b) {}
  uint64_t get(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k, ++pos_) v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }

 private:
  const Bytes& b_;
  uint64_t pos_ = 0;
};

TEST(BitWriter, FieldsAndBuffersAtEveryBitPhase) {
  bitwriter::BitWriter src;
  src.write_bits(13, 0x1ABC);
  src.write_magic(format::BLOCK_MAGIC);
  src.write_u32(0xDEADBEEF);
  const uint64_t src_bits = src.bit_count();
  const Bytes src_bytes = src.finish();
  for (uint32_t phase = 0; phase < 8; ++phase) {
    bitwriter::BitWriter w;
    w.write_bits(phase, (1u << phase) - 1);
    w.write_buffer(src_bytes, src_bits);
    w.write_u8(0xA5);
    EXPECT_EQ(w.bit_count(), phase + src_bits + 8);
    const Bytes out = w.finish();
    BitReader r(out);
    EXPECT_EQ(r.get(static_cast<int>(phase)), (1u << phase) - 1);
    EXPECT_EQ(r.get(13), 0x1ABCu);
    EXPECT_EQ(r.get(48), format::BLOCK_MAGIC);
    EXPECT_EQ(r.get(32), 0xDEADBEEFu);
    EXPECT_EQ(r.get(8), 0xA5u);
    const uint32_t used = (phase + src_bits + 8) % 8;
    if (used) {
      EXPECT_EQ(out.back() & ((1u << (8 - used)) - 1), 0u) << "padding must be zero";
    }
  }
  bitwriter::BitWriter w;
  EXPECT_THROW(w.write_buffer(Bytes{1}, 9), std::logic_error);
}

// Buffers long enough for the word-at-a-time path, at every bit phase and with
// every tail length, appended one after another: each bit must come out where
// a bit-by-bit copy puts it.
TEST(BitWriter, LongBuffersMatchBitByBitCopy) {
  std::mt19937 rng(1234);
  Bytes src(300);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want_bits;
  bitwriter::BitWriter w;
  for (uint32_t phase = 1; phase < 8; ++phase) {
    w.write_bits(phase, 0x55 & ((1u << phase) - 1));
    for (uint32_t k = 0; k < phase; ++k) want_bits.push_back(static_cast<uint8_t>((0x55 >> (phase - 1 - k)) & 1));
    for (const uint64_t len : {uint64_t{64}, uint64_t{71}, uint64_t{8 * 17 + phase}, uint64_t{8 * 300 - phase}}) {
      w.write_buffer(src, len);
      BitReader r(src);
      for (uint64_t k = 0; k < len; ++k) want_bits.push_back(static_cast<uint8_t>(r.get(1)));
    }
  }
  const uint64_t total = w.bit_count();
  ASSERT_EQ(total, want_bits.size());
  const Bytes out = w.finish();
  BitReader got(out);
  for (uint64_t k = 0; k < total; ++k) ASSERT_EQ(got.get(1), want_bits[k]) << "bit " << k;
}

TEST(MoveToFront, SymbolsOfSmallBlocks) {
  auto one = mtf::encode(Bytes{'x'});
  EXPECT_EQ(std::vector<uint16_t>(one.symbols.begin(), one.symbols.end()), (std::vector<uint16_t>{0, 2}));  // RUNA, EOB
  EXPECT_EQ(one.used_count, 1u);
  // n equal bytes: the bijective base-2 digits of n, then EOB.
  auto eq = mtf::encode(Bytes(6, 'q'));
  EXPECT_EQ(std::vector<uint16_t>(eq.symbols.begin(), eq.symbols.end()),
            (std::vector<uint16_t>{1, 1, 2}));  // 6 = 2*1 + 2*2: RUNB RUNB
  auto seven = mtf::encode(Bytes(7, 'q'));
  EXPECT_EQ(std::vector<uint16_t>(seven.symbols.begin(), seven.symbols.end()), (std::vector<uint16_t>{0, 0, 0, 2}));
  // b a a c: b at 1 -> 2, a now at 1 -> 2, zero run 1, c at 2 -> 3, EOB 4.
  auto mixed = mtf::encode(Bytes{'b', 'a', 'a', 'c'});
  EXPECT_EQ(std::vector<uint16_t>(mixed.symbols.begin(), mixed.symbols.end()), (std::vector<uint16_t>{2, 2, 0, 3, 4}));
  EXPECT_EQ(mixed.freq[2], 2u);
  EXPECT_EQ(mixed.alpha_size(), 5u);
  EXPECT_THROW(mtf::encode(Bytes{}), std::logic_error);
}

// The move-to-front symbols and counts of `block` against a plain list.
void expect_plain_list(const Bytes& block, const std::string& what) {
  auto got = mtf::encode(block);
  std::vector<uint8_t> list;
  for (int v = 0; v < 256; ++v)
    if (got.used[v]) list.push_back(static_cast<uint8_t>(v));
  std::vector<uint16_t> want;
  std::array<uint32_t, 258> freq{};
  uint32_t zeros = 0;
  auto flush = [&] {
    while (zeros) {
      want.push_back(zeros & 1 ? 0 : 1);
      zeros = (zeros - (zeros & 1 ? 1 : 2)) / 2;
    }
  };
  for (uint8_t b : block) {
    const size_t j = std::find(list.begin(), list.end(), b) - list.begin();
    if (j == 0) {
      ++zeros;
      continue;
    }
    flush();
    list.erase(list.begin() + j);
    list.insert(list.begin(), b);
    want.push_back(static_cast<uint16_t>(j + 1));
  }
  flush();
  want.push_back(static_cast<uint16_t>(list.size() + 1));
  for (uint16_t x : want) ++freq[x];
  EXPECT_EQ(std::vector<uint16_t>(got.symbols.begin(), got.symbols.end()), want) << what;
  EXPECT_EQ(got.freq, freq) << what;
}

// Against a plain list, on blocks whose bytes sit near the front (the list is
// kept throughout), deep in the list (the position table takes over after the
// first stretch, and its two halves are coded apart), and blocks that change
// character midway: a zero run across the halves' border, byte values first
// seen in the second half, a second half of one repeated byte.
void plain_list_on_all_positions() {
  std::mt19937 rng(3);
  for (int shape = 0; shape < 8; ++shape) {
    Bytes block(40000);
    for (size_t i = 0; i < block.size(); ++i) {
      switch (shape) {
        case 0: block[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 20); break;
        case 1: block[i] = static_cast<uint8_t>(rng()); break;  // all 256 values, deep
        case 2: block[i] = static_cast<uint8_t>(rng() % 200 + (i % 7 == 0)); break;
        case 3: block[i] = static_cast<uint8_t>(i < 20000 ? rng() : rng() % 3); break;
        case 5: block[i] = static_cast<uint8_t>(i >= 22000 && i < 26000 ? 'q' : rng()); break;
        case 6: block[i] = static_cast<uint8_t>(i < 30000 ? rng() % 200 : rng()); break;
        case 7: block[i] = static_cast<uint8_t>(i < 20000 ? rng() : 'q'); break;
        default: block[i] = static_cast<uint8_t>(i % 1000 < 3 ? 'z' : "ab"[rng() % 2]); break;
      }
    }
    expect_plain_list(block, "shape " + std::to_string(shape));
  }
}

// Blocks whose bytes sit deep in the list and end a few bytes after the first
// stretch, or in one long run: no bytes left for the position table, stretches
// of no bytes at all or of one byte, and stretches that are one zero run from
// start to end. No byte repeats the one before it (the first is not the
// smallest), so the first stretch ends after exactly 8192 bytes.
void plain_list_at_stretch_borders() {
  std::mt19937 rng(11);
  Bytes head(8192);
  head[0] = 1;
  for (size_t i = 1; i < head.size(); ++i) {
    do head[i] = static_cast<uint8_t>(rng());
    while (head[i] == head[i - 1]);
  }
  for (size_t extra = 0; extra < 12; ++extra) {
    Bytes block = head;
    for (size_t i = 0; i < extra; ++i) {
      do block.push_back(static_cast<uint8_t>(rng()));
      while (block.back() == block[block.size() - 2]);
    }
    expect_plain_list(block, "extra " + std::to_string(extra));
    block.resize(block.size() + 1 + 40 * extra, block.back() == 'r' ? 's' : 'r');
    expect_plain_list(block, "run after " + std::to_string(extra));
  }
}

TEST(MoveToFront, AgreesWithPlainListOnAllPositions) { plain_list_on_all_positions(); }
TEST(MoveToFront, AgreesWithPlainListAtStretchBorders) { plain_list_at_stretch_borders(); }

// The stretches deep in the list are coded by a vector form chosen by what
// the processor has (64-byte permutes, else 32-byte or 16-byte compares);
// the narrower ones run only on older processors, so they are checked here
// with the wider features masked, on the same cases.
TEST(MoveToFront, NarrowerVectorFormsAgreeWithPlainList) {
  using platform::CpuFeature;
  {
    SCOPED_TRACE("32-byte form");
    fault_injection::MaskCpuFeatures mask({CpuFeature::Avx512Vbmi});
    plain_list_on_all_positions();
    plain_list_at_stretch_borders();
  }
  {
    SCOPED_TRACE("16-byte form");
    fault_injection::MaskCpuFeatures mask({CpuFeature::Avx512Vbmi, CpuFeature::Avx2});
    plain_list_on_all_positions();
    plain_list_at_stretch_borders();
  }
}

// Reads the block fields up to the selector count.
struct Header {
  uint64_t magic;
  uint32_t crc, randomized, orig_ptr, groups, tables, selectors;
  std::vector<int> used;
};

Header read_header(const Bytes& b) {
  BitReader r(b);
  Header h{};
  h.magic = r.get(48);
  h.crc = static_cast<uint32_t>(r.get(32));
  h.randomized = static_cast<uint32_t>(r.get(1));
  h.orig_ptr = static_cast<uint32_t>(r.get(24));
  h.groups = static_cast<uint32_t>(r.get(16));
  for (int i = 0; i < 16; ++i) {
    if (!(h.groups & (1u << (15 - i)))) continue;
    const uint32_t bits = static_cast<uint32_t>(r.get(16));
    for (int j = 0; j < 16; ++j)
      if (bits & (1u << (15 - j))) h.used.push_back(16 * i + j);
  }
  h.tables = static_cast<uint32_t>(r.get(3));
  h.selectors = static_cast<uint32_t>(r.get(15));
  return h;
}

// The transform counts the block's bytes, and the move-to-front stage takes the
// bytes present from those counts: the same symbols as from a pass of its own,
// for plain, periodic (sorted through one period) and one-byte blocks.
TEST(MoveToFront, BytesPresentFromTheTransformCounts) {
  std::mt19937 rng(7);
  Bytes text(70000), binary(70000), periodic, sparse(5000, 'a');
  for (auto& b : text) b = static_cast<uint8_t>("etaoin shrdlu\n"[rng() % 14]);
  for (auto& b : binary) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 0);
  for (int k = 0; k < 900; ++k) periodic.insert(periodic.end(), {'x', 'y', 'x', 'z'});
  sparse[1234] = 0xFF;
  const std::pair<Bytes, const char*> cases[] = {
      {text, "text"}, {binary, "binary"}, {periodic, "periodic"}, {sparse, "sparse"}, {Bytes{'q'}, "one byte"}};
  bwt::Workspace ws;
  for (const auto& [block, what] : cases) {
    const uint32_t orig = bwt::transform_into(block, ws);
    std::array<uint32_t, 256> want{};
    for (uint8_t b : block) ++want[b];
    EXPECT_EQ(ws.counts, want) << what;
    const std::span<const uint8_t> last(ws.last.data(), block.size());
    EXPECT_EQ(orig, bwt::transform(block).orig_ptr) << what;
    const mtf::Symbols plain = mtf::encode(last);
    mtf::Symbols counted;
    mtf::encode_into(last, counted, &ws.counts);
    EXPECT_EQ(counted.used, plain.used) << what;
    EXPECT_EQ(counted.freq, plain.freq) << what;
    EXPECT_EQ(std::vector<uint16_t>(counted.symbols.begin(), counted.symbols.end()),
              std::vector<uint16_t>(plain.symbols.begin(), plain.symbols.end()))
        << what;
  }
}

TEST(EncodeBlock, HeaderFieldsOfSmallBlocks) {
  auto one = encode_block(Bytes{0x41}, 1, 0x11223344);
  auto h = read_header(one.bytes);
  EXPECT_EQ(h.magic, format::BLOCK_MAGIC);
  EXPECT_EQ(h.crc, 0x11223344u);
  EXPECT_EQ(h.randomized, 0u);
  EXPECT_EQ(h.orig_ptr, 0u);
  EXPECT_EQ(h.used, std::vector<int>{0x41});
  EXPECT_EQ(h.tables, 2u);
  EXPECT_EQ(h.selectors, 1u);
  EXPECT_EQ(one.raw_len, 1u);
  EXPECT_EQ(one.crc, 0x11223344u);
  EXPECT_EQ(one.bytes.size(), (one.bit_len + 7) / 8);

  auto ab = read_header(encode_block(Bytes{0x61, 0x62}, 2, 0).bytes);
  EXPECT_EQ(ab.orig_ptr, 0u);
  EXPECT_EQ(ab.groups, 1u << (15 - 6));
  EXPECT_EQ(ab.used, (std::vector<int>{0x61, 0x62}));
  EXPECT_EQ(read_header(encode_block(Bytes{0x62, 0x61}, 2, 0).bytes).orig_ptr, 1u);

  // The table count follows the symbol count (EOB included): 199 gives two
  // tables, 200 gives three.
  std::mt19937 rng(5);
  bool saw199 = false, saw200 = false;
  for (int iter = 0; iter < 400; ++iter) {
    Bytes blk(150 + rng() % 100);
    for (auto& b : blk) b = static_cast<uint8_t>(rng() % 240);
    const size_t count = mtf::encode(bwt::transform(blk).last).symbols.size();
    saw199 |= count == 199;
    saw200 |= count == 200;
    EXPECT_EQ(read_header(encode_block(blk, blk.size(), 0).bytes).tables, huffman::table_count(count));
  }
  EXPECT_TRUE(saw199 && saw200);
}

TEST(EncodeBlock, RejectsEmptyBlock) { EXPECT_THROW(encode_block(Bytes{}, 0, 0), std::logic_error); }

// Blocks of many shapes wrapped as one-block streams and handed to the peers.
TEST(EncodeBlock, RandomBlocksDecodeWithPeers) {
  std::mt19937 rng(11);
  testing::TempDir dir;
  std::vector<testing::PeerCase> cases;
  for (int iter = 0; iter < 120; ++iter) {
    const size_t n = 1 + rng() % 2000;
    const uint32_t alpha = 1 + rng() % 256;
    Bytes raw(n);
    for (auto& b : raw) b = static_cast<uint8_t>(rng() % alpha);
    if (iter % 4 == 0)
      for (size_t i = 0; i < n; ++i) raw[i] = raw[i % (1 + iter % 7)];
    // No runs of four or more, so the raw bytes are their own run-length form.
    for (size_t i = 3; i < n; ++i)
      if (raw[i] == raw[i - 1] && raw[i] == raw[i - 2] && raw[i] == raw[i - 3])
        raw[i] = static_cast<uint8_t>(raw[i] ^ 1);
    const uint32_t crc = crc::bzip2(raw);
    auto blk = encode_block(raw, raw.size(), crc);
    bitwriter::BitWriter s;
    for (uint8_t b : {'B', 'Z', 'h', '9'}) s.write_u8(b);
    s.write_buffer(blk.bytes, blk.bit_len);
    s.write_magic(format::END_MAGIC);
    s.write_u32(crc::fold_stream(0, crc));
    cases.push_back({"block " + std::to_string(iter), s.finish(), raw});
  }
  EXPECT_EQ(testing::peer_problems(cases, dir), "");
}

TEST(Huffman, TableCount) {
  EXPECT_EQ(huffman::table_count(1), 2u);
  EXPECT_EQ(huffman::table_count(199), 2u);
  EXPECT_EQ(huffman::table_count(200), 3u);
  EXPECT_EQ(huffman::table_count(599), 3u);
  EXPECT_EQ(huffman::table_count(600), 4u);
  EXPECT_EQ(huffman::table_count(1199), 4u);
  EXPECT_EQ(huffman::table_count(1200), 5u);
  EXPECT_EQ(huffman::table_count(2399), 5u);
  EXPECT_EQ(huffman::table_count(2400), 6u);
}

// Optimal unrestricted code cost, for comparison.
uint64_t huffman_cost(std::vector<uint64_t> w) {
  std::sort(w.begin(), w.end());
  std::vector<uint64_t> q(w.begin(), w.end());
  uint64_t cost = 0;
  while (q.size() > 1) {
    std::sort(q.begin(), q.end());
    const uint64_t s = q[0] + q[1];
    cost += s;
    q.erase(q.begin(), q.begin() + 2);
    q.push_back(s);
  }
  return cost;
}

TEST(Huffman, PackageMergeLengthsAreCompleteLimitedAndOptimal) {
  std::mt19937 rng(17);
  for (int iter = 0; iter < 300; ++iter) {
    const size_t m = 2 + rng() % 257;
    std::vector<uint64_t> w(m);
    for (auto& x : w) x = 1 + (iter % 3 == 0 ? rng() % 1000000 : rng() % 20);
    const auto len = huffman::package_merge(w, 17);
    ASSERT_EQ(len.size(), m);
    uint64_t kraft = 0, cost = 0;
    uint32_t longest = 0;
    for (size_t i = 0; i < m; ++i) {
      ASSERT_GE(len[i], 1);
      ASSERT_LE(len[i], 17);
      kraft += uint64_t{1} << (17 - len[i]);
      cost += w[i] * len[i];
      longest = std::max<uint32_t>(longest, len[i]);
    }
    EXPECT_EQ(kraft, uint64_t{1} << 17) << "lengths must be Kraft-complete";
    if (longest < 17) {
      EXPECT_EQ(cost, huffman_cost(w));
    }
  }
  // Fibonacci weights make an unlimited code deeper than 17.
  std::vector<uint64_t> fib{1, 1};
  while (fib.size() < 30) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  const auto len = huffman::package_merge(fib, 17);
  EXPECT_EQ(*std::max_element(len.begin(), len.end()), 17);
  uint64_t kraft = 0;
  for (uint8_t l : len) kraft += uint64_t{1} << (17 - l);
  EXPECT_EQ(kraft, uint64_t{1} << 17);
  // Two symbols: one bit each. Equal weights never reorder symbols.
  EXPECT_EQ(huffman::package_merge(std::vector<uint64_t>{5, 9}, 17), (std::vector<uint8_t>{1, 1}));
  EXPECT_THROW(huffman::package_merge(std::vector<uint64_t>{5}, 17), std::logic_error);
  EXPECT_THROW(huffman::package_merge(std::vector<uint64_t>(9, 1), 3), std::logic_error);
}

TEST(Huffman, CanonicalCodesFollowLengthThenSymbol) {
  const std::vector<uint8_t> len{3, 2, 3, 2, 2};
  EXPECT_EQ(huffman::canonical_codes(len), (std::vector<uint32_t>{6, 0, 7, 1, 2}));
}

TEST(Huffman, SelectorTiesGoToTheLowerTable) {
  std::vector<std::vector<uint8_t>> lengths = {{2, 2, 2}, {2, 2, 2}, {1, 3, 3}};
  std::vector<uint16_t> symbols(120, 1);
  for (int i = 100; i < 120; ++i) symbols[i] = 0;
  const auto sel = huffman::assign_selectors(symbols, symbols.size(), lengths, 3);
  EXPECT_EQ(sel, (std::vector<uint8_t>{0, 0, 2}));
}

TEST(Huffman, BuildGivesValidTablesForEveryBlockShape) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < 40; ++iter) {
    Bytes blk(1 + rng() % 30000);
    const uint32_t alpha = 1 + rng() % 256;
    for (auto& b : blk) b = static_cast<uint8_t>(rng() % alpha);
    auto ms = mtf::encode(blk);
    auto coding = huffman::build(ms.symbols, ms.freq, ms.alpha_size());
    ASSERT_EQ(coding.lengths.size(), huffman::table_count(ms.symbols.size()));
    ASSERT_EQ(coding.selectors.size(), (ms.symbols.size() + 49) / 50);
    for (const auto& l : coding.lengths) {
      uint64_t kraft = 0;
      for (uint8_t x : l) {
        ASSERT_GE(x, 1);
        ASSERT_LE(x, 17);
        kraft += uint64_t{1} << (17 - x);
      }
      EXPECT_EQ(kraft, uint64_t{1} << 17);
    }
  }
}

}  // namespace
}  // namespace qel::bz2_encode
