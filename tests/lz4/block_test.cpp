// Block decoding, the history window and xxHash32.

#include "lz4/block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lz4/frame.hpp"
#include "lz4_support.hpp"

namespace qel::lz4 {
namespace {

using testing::Bytes;

// Decodes `data` as one compressed block placed at offset 0 of its own input.
Result<Bytes> decode(const Bytes& data, const Bytes& history = {}, uint64_t block_max = 65536) {
  // The layout carries no checksum, starts at byte 0, ends at data.size() and is not raw, so
  // decode_layout_block runs the sequence decoder over the whole vector; `history` holds the bytes
  // before the block that matches may reach back into.
  BlockLayout layout{std::nullopt, 0, data.size(), false};
  auto block = decode_layout_block(data, layout, history, block_max);
  if (!block) return fail(block.error());
  // bytes() is given the input because a stored block's result points into it rather than owning a
  // copy (see StoredBlocksAndChecksums), so the span is copied into a Bytes before the caller's
  // `data` could go away.
  auto bytes = block->bytes(data);
  return Bytes(bytes.begin(), bytes.end());
}

// Joins byte vectors in order, for blocks built from a fixed token prefix followed by generated
// literals.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) testing::append(out, p);
  return out;
}

// Each block is built by hand from tokens: the high nibble is the literal count and the low nibble
// the match length minus 4; a nibble of 15 means extension bytes follow, each adding its value,
// until one below 255 ends the run.
TEST(Lz4Block, HandBuiltBlocks) {
  const Bytes lit525 = testing::random_bytes(525, 3);
  const Bytes hist = testing::text_bytes(100, 5);
  struct Case {
    const char* name;
    Bytes block;
    Bytes history;
    Bytes expected;
  };
  // Worked example, "run then literals": 0x1F gives the literal 'a' and a match nibble of 15;
  // offset 0x0001 and extension 0x0A make a 4 + 15 + 10 = 29-byte match copying 'a'; token 0x20
  // then adds the literals "bc" with no match. In "match into the history", 0x36 gives 3 literals
  // and a 10-byte match at offset 10, which starts 7 bytes back in the history.
  const Case cases[] = {
      {"empty token", {0x00}, {}, {}},
      {"one literal", {0x10, 'x'}, {}, {'x'}},
      {"extended literals", cat({{0xF0, 0xFF, 0xFF, 0x00}, lit525}), {}, lit525},
      {"run of one byte", {0x10, 'a', 0x01, 0x00}, {}, Bytes(5, 'a')},
      {"run then literals",
       {0x1F, 'a', 0x01, 0x00, 0x0A, 0x20, 'b', 'c'},
       {},
       cat({Bytes(1 + 4 + 15 + 10, 'a'), {'b', 'c'}})},
      {"period three", {0x36, 'a', 'b', 'c', 0x03, 0x00}, {}, testing::to_bytes("abcabcabcabca")},
      {"long match ends the block",
       {0x2F, 'a', 'b', 0x02, 0x00, 0xFF, 0x01},
       {},
       [] {
         Bytes b;
         for (int i = 0; i < 2 + 4 + 15 + 256; ++i) b.push_back(i % 2 ? 'b' : 'a');
         return b;
       }()},
      {"match into the history",
       {0x36, 'x', 'y', 'z', 0x0A, 0x00},
       hist,
       cat({{'x', 'y', 'z'}, Bytes(hist.end() - 7, hist.end()), {'x', 'y', 'z'}})},
      {"match entirely in the history", {0x00, 0x64, 0x00}, hist, Bytes(hist.begin(), hist.begin() + 4)},
  };
  // Each block decodes with its own history and the default 65536-byte maximum; the case name
  // labels both checks so a failure points at its row.
  for (const auto& c : cases) {
    auto r = decode(c.block, c.history);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// Worked example: {0x10, 'a', 0x20, 0x00} with 30 bytes of history asks for offset 32, while the
// history plus the 1 literal already decoded gives only 31; and {0x30, 'a', 'b', 'c'} yields 3
// literals against a 2-byte maximum.
TEST(Lz4Block, MalformedBlocks) {
  const Bytes hist(30, 'h');
  struct Case {
    Bytes block;
    Bytes history;
    uint64_t block_max;
    std::string message;
  };
  const Case cases[] = {
      {{0xF0}, {}, 65536, "truncated extended sequence length"},
      {{0xF0, 0xFF, 0xFF}, {}, 65536, "truncated extended sequence length"},
      {{0x1F, 'a', 0x01, 0x00}, {}, 65536, "truncated extended sequence length"},
      {{0x1F, 'a', 0x01, 0x00, 0xFF}, {}, 65536, "truncated extended sequence length"},
      {{0x20, 'a'}, {}, 65536, "literal run exceeds the block"},
      {{0xF0, 0x05, 'a'}, {}, 65536, "literal run exceeds the block"},
      {{0x10, 'a', 0x01}, {}, 65536, "truncated match offset"},
      {{0x10, 'a', 0x00, 0x00}, {}, 65536, "match offset 0 exceeds the available 1-byte history"},
      {{0x00, 0x00, 0x00}, hist, 65536, "match offset 0 exceeds the available 30-byte history"},
      {{0x10, 'a', 0x02, 0x00}, {}, 65536, "match offset 2 exceeds the available 1-byte history"},
      {{0x10, 'a', 0x20, 0x00}, hist, 65536, "match offset 32 exceeds the available 31-byte history"},
      {{0x00, 0x01, 0x00}, {}, 65536, "match offset 1 exceeds the available 0-byte history"},
      // 1 literal + 4 + 15 + 255*2 + 200 = 730 bytes against a 729-byte maximum
      {{0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0xC8}, {}, 729, "decoded block exceeds its 729-byte maximum"},
      {{0x30, 'a', 'b', 'c'}, {}, 2, "decoded block exceeds its 2-byte maximum"},
  };
  // Every failure must be of kind InvalidLz4 and carry the "invalid LZ4 frame: " prefix before the
  // specific text.
  for (const auto& c : cases) {
    auto r = decode(c.block, c.history, c.block_max);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidLz4);
    EXPECT_EQ(r.error().message(), "invalid LZ4 frame: " + c.message);
  }
}

TEST(Lz4Block, ExactMaximumAndOneMore) {
  // 1 literal then a run: 1 + 4 + 15 + 255 + 255 + k bytes.
  for (uint64_t max : {600, 4096, 65536}) {
    // The match extension is sized so 1 literal plus a match of 4 + 15 + rest fills the maximum
    // exactly; for max 600, rest is 580 = 255 + 255 + 70, encoded FF FF 46.
    const uint64_t rest = max - 1 - 4 - 15;
    Bytes block = {0x1F, 'q', 0x01, 0x00};
    uint64_t left = rest;
    while (left >= 255) {
      block.push_back(0xFF);
      left -= 255;
    }
    // The closing byte is below 255 and may be 0, which the format needs when rest is a multiple
    // of 255.
    block.push_back(uint8_t(left));
    auto ok = decode(block, {}, max);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, Bytes(max, 'q'));
    // The same block with a maximum one byte smaller must fail with the exact message.
    auto over = decode(block, {}, max - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              fmt::format("invalid LZ4 frame: decoded block exceeds its {}-byte maximum", max - 1));
  }
}

TEST(Lz4Block, LongRunsAcrossTheOutputGrowth) {
  // Literal runs and matches far longer than the output's growth steps, ending
  // exactly at and just below the block maximum.
  const Bytes lit = testing::random_bytes(100000, 40);
  // Appends the extension bytes for a length counted beyond the nibble's 15.
  auto ext = [](Bytes& b, size_t n) {
    while (n >= 255) {
      b.push_back(0xFF);
      n -= 255;
    }
    b.push_back(uint8_t(n));
  };
  // With 100000 literals and the 5-byte tail, the largest match, 162139 bytes, makes the output
  // exactly 262144 bytes, the first maximum tried below.
  for (size_t match : {size_t(4), size_t(70000), size_t(162144 - 5)}) {
    for (size_t offset : {size_t(1), size_t(7), size_t(100), size_t(65535)}) {
      // Token 0xFF: both nibbles at 15, so the literal extension carries 100000 - 15 and the match
      // extension follows the offset.
      Bytes block = {0xFF};
      ext(block, lit.size() - 15);
      testing::append(block, lit);
      block.push_back(uint8_t(offset));
      block.push_back(uint8_t(offset >> 8));
      // For a 4-byte match the unsigned wrap-around of 4 - 4 - 15 is cancelled by the added 15, so
      // ext pushes a single 0, which is popped while the token's match nibble becomes 0.
      ext(block, match - 4 - 15 + (match < 19 ? 15 : 0));
      if (match < 19) {
        block[0] = uint8_t(0xF0 | (match - 4));
        block.pop_back();
      }
      // 0x50 is a last sequence of 5 literals, "tail!", with no match, so the block ends with
      // literals after the long match.
      block.push_back(0x50);
      testing::append(block, Bytes{'t', 'a', 'i', 'l', '!'});
      Bytes expected = lit;
      // Copying one byte at a time reproduces overlapping matches as repeating periods, the
      // meaning the decoder must keep for offsets shorter than the match.
      for (size_t i = 0; i < match; ++i) expected.push_back(expected[expected.size() - offset]);
      testing::append(expected, Bytes{'t', 'a', 'i', 'l', '!'});
      // Decoded once against a loose 256 KiB maximum and once against the exact output size; one
      // byte less must fail.
      for (uint64_t max : {uint64_t(262144), uint64_t(expected.size())}) {
        auto r = decode(block, {}, max);
        ASSERT_TRUE(r) << match << "/" << offset << ": " << r.error().message();
        EXPECT_TRUE(*r == expected) << match << "/" << offset << " max " << max;
      }
      auto over = decode(block, {}, expected.size() - 1);
      EXPECT_FALSE(over) << match << "/" << offset;
    }
  }
}

TEST(Lz4Block, ShortPeriodsMatchByteCopy) {
  // Every offset from 1 to 40 and lengths around the wide-copy sizes, both far
  // from and right at the end of the output buffer.
  const Bytes seed = testing::random_bytes(40, 11);
  for (size_t offset = 1; offset <= 40; ++offset) {
    for (size_t length : {4, 5, 7, 8, 9, 15, 16, 17, 18, 19, 31, 32, 33, 64, 100}) {
      // The token's literal nibble 15 with extension 25 gives the 40 seed literals; the match
      // nibble is capped at 15 with one extension byte ml - 15 when needed, e.g. length 100 gives
      // ml 96, nibble 15, extension 81.
      const size_t ml = length - 4;
      Bytes block = {uint8_t(0xF0 | std::min<size_t>(ml, 15)), uint8_t(40 - 15)};
      testing::append(block, seed);
      block.push_back(uint8_t(offset));
      block.push_back(0);
      if (ml >= 15) block.push_back(uint8_t(ml - 15));
      Bytes expected = seed;
      for (size_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - offset]);
      // A maximum equal to the expected size makes each match end exactly at the end of the output
      // buffer.
      for (uint64_t max : {uint64_t(65536), uint64_t(expected.size())}) {
        auto r = decode(block, {}, max);
        ASSERT_TRUE(r) << offset << "/" << length << ": " << r.error().message();
        EXPECT_EQ(*r, expected) << offset << "/" << length << " max " << max;
      }
    }
  }
}

TEST(Lz4Block, StoredBlocksAndChecksums) {
  Bytes input = testing::to_bytes("....stored data....");
  // Raw layout over input bytes 4 to 15, so the third field is an end offset and the block is the
  // 11 bytes "stored data".
  BlockLayout stored{std::nullopt, 4, 15, true};
  auto r = decode_layout_block(input, stored, {}, 65536);
  ASSERT_TRUE(r);
  // The stored block owns no buffer and retains nothing; its bytes are a view into the input.
  EXPECT_FALSE(r->is_owned());
  EXPECT_EQ(r->retained(), 0u);
  auto bytes = r->bytes(input);
  EXPECT_EQ(bytes.data(), input.data() + 4);  // no copy
  EXPECT_EQ(bytes.size(), 11u);

  // XXH32 with seed 0 over the same 11 bytes matches; flipping bit 0 makes the check fail,
  // reporting both values as 8 hex digits.
  stored.checksum = XXH32(input.data() + 4, 11, 0);
  EXPECT_TRUE(decode_layout_block(input, stored, {}, 65536));
  stored.checksum = *stored.checksum ^ 1;
  auto bad = decode_layout_block(input, stored, {}, 65536);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("invalid LZ4 frame: block checksum mismatch at byte 4: expected {:08x}, decoded {:08x}",
                        *stored.checksum, *stored.checksum ^ 1));

  // A compressed block with a wrong checksum fails before any decoding.
  Bytes junk = {0x00, 0x00, 0xF0};
  // The checksum differs from the data's in bit 8, so the error names the checksum at byte 0, not
  // anything in the bytes themselves.
  BlockLayout compressed{XXH32(junk.data(), 3, 0) ^ 0x100, 0, 3, false};
  auto c = decode_layout_block(junk, compressed, {}, 65536);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("block checksum mismatch at byte 0"), std::string::npos);

  // A block decoded into a fresh buffer owns exactly the block maximum.
  Bytes one = {0x10, 'z'};
  // Decoding a compressed block into a new buffer yields an owned result whose buffer retains
  // 262144 bytes while holding 1.
  auto owned = decode_layout_block(one, BlockLayout{std::nullopt, 0, 2, false}, {}, 262144);
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->is_owned());
  EXPECT_EQ(owned->retained(), 262144u);
  EXPECT_EQ(owned->size(), 1u);
}

// A buffer handed back from an earlier block holds stale bytes and any size;
// none of them may show through, and one too small for the block maximum is
// replaced.
TEST(Lz4Block, ReusedBuffersDecodeLikeFreshOnes) {
  // Skipped where the lz4 command-line tool is absent.
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes plain = testing::text_bytes(200000, 12);
  // 200000 bytes fit one 256 KiB block, so the first layout decodes to all of `plain`.
  const Bytes frame = testing::lz4_tool(plain, "-B5 -BI");  // blocks of 256 KiB
  const FrameHeader header = *parse_frame_header(frame, 0);
  uint64_t position = header.data_start;
  // The double dereference takes next_block's result as both successful and present.
  const BlockLayout layout = **next_block(frame, position, header);
  ASSERT_FALSE(layout.raw);
  auto fresh = decode_layout_block(frame, layout, {}, header.block_max);
  ASSERT_TRUE(fresh);
  const auto expected = fresh->bytes(frame);
  ASSERT_EQ(expected.size(), plain.size());

  struct Case {
    const char* name;
    size_t size;
    size_t capacity;
  };
  // Stale buffers of assorted size and capacity, each filled with 0xEE where it has bytes.
  const Case cases[] = {{"full size", 262144, 262144},
                        {"short size", 3, 262144},
                        {"larger than the maximum", 300000, 300000},
                        {"too small", 1000, 1000}};
  for (const auto& c : cases) {
    Bytes stale;
    stale.reserve(c.capacity);
    stale.assign(c.size, 0xEE);
    const uint8_t* given = stale.data();
    auto r = decode_layout_block(frame, layout, {}, header.block_max, std::move(stale));
    ASSERT_TRUE(r) << c.name;
    const auto bytes = r->bytes(frame);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) << c.name;
    // The given buffer is reused, same data pointer, exactly when its capacity reaches the
    // 262144-byte block maximum; otherwise it is replaced, and either way the result retains at
    // least that maximum.
    EXPECT_EQ(bytes.data() == given, c.capacity >= header.block_max) << c.name;
    EXPECT_GE(r->retained(), header.block_max) << c.name;
  }
}

TEST(Lz4Block, HistoryKeepsTheLast64KiB) {
  std::vector<uint8_t> history;
  history.reserve(65536);
  Bytes all;
  for (int i = 0; i < 7; ++i) {
    Bytes piece = testing::random_bytes(10000, 20 + i);
    // After 7 pieces of 10000 bytes, 70000 in all, only the newest 65536 remain, and capacity
    // never grows past the reserved 65536.
    update_history(history, piece);
    testing::append(all, piece);
    const size_t keep = std::min<size_t>(all.size(), 65536);
    ASSERT_EQ(history, Bytes(all.end() - keep, all.end()));
  }
  EXPECT_EQ(history.capacity(), 65536u);
  // A piece larger than the window replaces the history with the piece's last 64 KiB.
  Bytes big = testing::random_bytes(200000, 30);
  update_history(history, big);
  EXPECT_EQ(history, Bytes(big.end() - 65536, big.end()));
  EXPECT_EQ(history.capacity(), 65536u);
}

TEST(Lz4Xxhash32, MatchesLibrary) {
  EXPECT_EQ(xxhash32({}), 0x02CC5D05u);
  const Bytes data = testing::random_bytes(1 << 20, 4);
  // Lengths 0 to 64 step through inputs below, at and past the 16-byte stripes and 4- and 1-byte
  // tails of xxHash32, then one 1 MiB input.
  for (size_t n = 0; n <= 64; ++n) EXPECT_EQ(xxhash32(std::span(data).first(n)), XXH32(data.data(), n, 0)) << n;
  EXPECT_EQ(xxhash32(data), XXH32(data.data(), data.size(), 0));
}

}  // namespace
}  // namespace qel::lz4
