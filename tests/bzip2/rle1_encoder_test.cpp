/*
 * Checks the first run-length stage of the bzip2 encoder: how one run group is written as bytes,
 * and how Packer cuts input into blocks. reference builds the expected blocks directly, and pack
 * feeds the same input to Packer, either whole or in cycled piece sizes, keeping each filled block
 * so expect_same can compare bytes, raw length and CRC block by block. The tests cover run lengths
 * around 4 and 259, exact and overflowing block boundaries, random inputs and splits, and a
 * failing block handler.
 */
#include "bzip2/rle1_encoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "bzip2/crc.hpp"

namespace qel::bz2_encode::rle1 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rle1Group, WriteInto) {
  struct Case {
    uint64_t len;
    Bytes expect;
  };
  // Runs of four or more are written as four copies plus a count of the extra bytes: a run of 259
  // gives 7,7,7,7 and 259-4=255, the largest count a byte holds.
  const std::vector<Case> cases = {
      {1, {7}},
      {3, {7, 7, 7}},
      {4, {7, 7, 7, 7, 0}},
      {5, {7, 7, 7, 7, 1}},
      {258, {7, 7, 7, 7, 254}},
      {259, {7, 7, 7, 7, 255}},
  };
  for (const auto& c : cases) {
    // The output starts with one byte already in it, so the check also shows that write_into
    // appends.
    Bytes out{1};
    Group{c.len, 7}.write_into(out);
    Bytes expect{1};
    expect.insert(expect.end(), c.expect.begin(), c.expect.end());
    EXPECT_EQ(out, expect) << c.len;
  }
}

// The run-length stage written out directly: runs of at most 259, each group
// kept whole in one block of at most `capacity` bytes.
struct RefBlock {
  Bytes bytes;
  uint64_t raw = 0;
  uint32_t crc = 0;
};

// close records the raw span and its CRC and then always opens a fresh empty block, so the final
// pop drops that empty block; empty input yields no blocks.
std::vector<RefBlock> reference(const Bytes& in, uint64_t capacity) {
  std::vector<RefBlock> blocks(1);
  size_t raw_start = 0, pos = 0;
  auto close = [&] {
    blocks.back().raw = pos - raw_start;
    blocks.back().crc = crc::bzip2(std::span<const uint8_t>(in.data() + raw_start, pos - raw_start));
    raw_start = pos;
    blocks.emplace_back();
  };
  while (pos < in.size()) {
    size_t len = 1;
    while (pos + len < in.size() && len < 259 && in[pos + len] == in[pos]) ++len;
    Bytes g;
    Group{len, in[pos]}.write_into(g);
    // A group that would overflow the current block moves whole into the next one.
    if (blocks.back().bytes.size() + g.size() > capacity) close();
    blocks.back().bytes.insert(blocks.back().bytes.end(), g.begin(), g.end());
    pos += len;
  }
  if (!blocks.back().bytes.empty()) close();
  blocks.pop_back();
  return blocks;
}

std::vector<RefBlock> pack(const Bytes& in, uint64_t capacity, const std::vector<size_t>& pieces) {
  std::vector<RefBlock> out;
  Packer p(capacity, [&](FilledBlock fb) -> Result<void> {
    EXPECT_LE(fb.bytes.size(), capacity);
    out.push_back({Bytes(fb.bytes.begin(), fb.bytes.end()), fb.raw_len, fb.crc});
    return {};
  });
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    // Piece sizes cycle, and the last piece is clipped to what remains; an empty list writes
    // everything at once.
    const size_t len = pieces.empty() ? in.size() : std::min(pieces[k++ % pieces.size()], in.size() - pos);
    EXPECT_TRUE(p.write(std::span<const uint8_t>(in.data() + pos, len)));
    pos += len;
  }
  EXPECT_TRUE(p.finish());
  return out;
}

void expect_same(const std::vector<RefBlock>& got, const std::vector<RefBlock>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, want[i].bytes) << what << " block " << i;
    EXPECT_EQ(got[i].raw, want[i].raw) << what << " block " << i;
    EXPECT_EQ(got[i].crc, want[i].crc) << what << " block " << i;
  }
}

TEST(Rle1Packer, RunLengthsAroundTheLimits) {
  for (size_t run : {1, 2, 3, 4, 5, 258, 259, 260, 518, 519, 600}) {
    Bytes in{'a'};
    in.insert(in.end(), run, 'b');
    in.push_back('c');
    const auto want = reference(in, 1000);
    expect_same(pack(in, 1000, {}), want, "run " + std::to_string(run));
    expect_same(pack(in, 1000, {1}), want, "run by bytes " + std::to_string(run));
  }
  // 260 equal bytes: the 259 group, then a group of one.
  const auto b = pack(Bytes(260, 'x'), 1000, {});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].bytes, (Bytes{'x', 'x', 'x', 'x', 255, 'x'}));
  EXPECT_EQ(b[0].raw, 260u);
}

TEST(Rle1Packer, BlockBoundaries) {
  // Exactly `capacity` run-length bytes fill one block; one more group starts a
  // second block.
  Bytes exact;
  for (int i = 0; i < 100; ++i) exact.push_back(static_cast<uint8_t>(i % 2));
  auto one = pack(exact, 100, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].bytes.size(), 100u);
  exact.push_back(7);
  auto two = pack(exact, 100, {});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].bytes.size(), 100u);
  EXPECT_EQ(two[1].bytes, Bytes{7});

  // A five-byte group arriving with four bytes free goes to the next block.
  Bytes tail(96);
  for (int i = 0; i < 96; ++i) tail[i] = static_cast<uint8_t>(i % 2);
  // The nine fives form one group, 5,5,5,5 followed by the count 9-4=5; with 96 bytes used, 96+5
  // exceeds 100, so the group starts the second block with a raw length of 9.
  tail.insert(tail.end(), 9, 5);
  auto split = pack(tail, 100, {});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].bytes.size(), 96u);
  EXPECT_EQ(split[1].bytes, (Bytes{5, 5, 5, 5, 5}));
  EXPECT_EQ(split[1].raw, 9u);
}

TEST(Rle1Packer, AgreesWithReferenceForAnySplit) {
  std::mt19937 rng(42);
  for (int iter = 0; iter < 300; ++iter) {
    Bytes in;
    const size_t n = rng() % 5000;
    while (in.size() < n) {
      // Most runs are short, and one in four reaches up to 599 so that it crosses 259 and 518.
      const size_t len = (rng() % 4 == 0) ? rng() % 600 : 1 + rng() % 3;
      in.insert(in.end(), len, static_cast<uint8_t>(rng() % 4));
    }
    // The capacity is at least 5, so the largest group fits in an empty block.
    const uint64_t capacity = 5 + rng() % 700;
    const auto want = reference(in, capacity);
    expect_same(pack(in, capacity, {}), want, "whole");
    expect_same(pack(in, capacity, {1 + rng() % 300, 1 + rng() % 7}), want, "pieces");
  }
}

TEST(Rle1Packer, HandlerErrorStopsTheWrite) {
  int calls = 0;
  Packer p(10, [&](FilledBlock) -> Result<void> {
    ++calls;
    return fail(error::Error::invalid_configuration("stop"));
  });
  Bytes in(100);
  // All hundred bytes differ, so each is a one-byte group; the first block fills after ten bytes
  // and the handler fails on its first call.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  auto r = p.write(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qel::bz2_encode::rle1
