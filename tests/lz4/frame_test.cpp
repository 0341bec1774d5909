// Frame descriptor, skippable frames and block location.

#include "lz4/frame.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "lz4_support.hpp"

namespace qel::lz4 {
namespace {

using testing::Bytes;

// Checks the error kind only as a non-fatal expectation and still returns the message, so a wrong
// kind is reported and the text comparison still runs.
std::string lz4_message(const error::Error& e) {
  EXPECT_EQ(e.kind(), error::Error::Kind::InvalidLz4);
  return e.message();
}

// The same descriptor placed after a 13-byte skippable frame, so that
// positions in messages are absolute.
struct Placed {
  // The whole input: the descriptor alone, or the descriptor after a skippable frame.
  Bytes bytes;
  // Offset of the descriptor's magic in bytes, to be passed to parse_frame_header as its start.
  uint64_t at;
};
// When shifted, the skippable frame is a 4-byte magic, a 4-byte length and the 5 bytes of "hello",
// so the descriptor starts at 13.
Placed place(const Bytes& frame, bool shifted) {
  if (!shifted) return {frame, 0};
  Bytes b = testing::skippable(0x184D2A50, testing::to_bytes("hello"));
  const uint64_t at = b.size();
  testing::append(b, frame);
  return {b, at};
}

// None of these descriptors carries a content size, so data starts after magic (4), FLG, BD and
// HC: 4 + 1 + 1 + 1 = 7.
TEST(Lz4FrameHeader, KnownHeaderChecksums) {
  // HC values as the lz4 tool writes them.
  const std::pair<std::array<uint8_t, 2>, uint8_t> cases[] = {{{0x60, 0x40}, 0x82}, {{0x64, 0x40}, 0xA7},
                                                              {{0x64, 0x50}, 0x08}, {{0x64, 0x60}, 0x85},
                                                              {{0x64, 0x70}, 0xB9}, {{0x44, 0x40}, 0x5E}};
  for (const auto& [desc, hc] : cases) {
    // The magic word 0x184D2204 written little-endian, then FLG, BD and the header checksum byte.
    Bytes b = {0x04, 0x22, 0x4D, 0x18, desc[0], desc[1], hc};
    auto h = parse_frame_header(b, 0);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->data_start, 7u);
  }
}

TEST(Lz4FrameHeader, AcceptedFields) {
  for (bool shifted : {false, true}) {
    auto [b, at] = place(testing::frame_header(0x60, 0x40), shifted);
    auto h = parse_frame_header(b, at);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->start, at);
    // Data start is counted from the descriptor's own start, so a shifted descriptor gives 13 + 7
    // = 20.
    EXPECT_EQ(h->data_start, at + 7);
    EXPECT_EQ(h->block_max, 65536u);
    EXPECT_FALSE(h->linked);
    EXPECT_FALSE(h->block_checksums);
    EXPECT_FALSE(h->content_checksum);
    EXPECT_FALSE(h->content_size);
  }
  // Each BD value and the block maximum the parser must derive from it.
  const std::pair<uint8_t, uint64_t> sizes[] = {{0x40, 65536}, {0x50, 262144}, {0x60, 1048576}, {0x70, 4194304}};
  for (auto [bd, max] : sizes) {
    Bytes b = testing::frame_header(0x5C, bd, 123456789012ull);  // linked, checksums, content size
    auto h = parse_frame_header(b, 0);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->block_max, max);
    EXPECT_TRUE(h->linked);
    EXPECT_TRUE(h->block_checksums);
    EXPECT_TRUE(h->content_checksum);
    EXPECT_EQ(h->content_size, 123456789012ull);
    // An 8-byte content size sits before HC: 4 + 1 + 1 + 8 + 1 = 15.
    EXPECT_EQ(h->data_start, 15u);
  }
}

TEST(Lz4FrameHeader, RefusedDescriptors) {
  auto with_bytes = [](std::initializer_list<uint8_t> tail) {
    Bytes b = {0x04, 0x22, 0x4D, 0x18};
    std::copy(tail.begin(), tail.end(), std::back_inserter(b));
    return b;
  };
  // Flipping bits of the checksum byte makes it disagree with the XXH32-derived value that
  // frame_header stored.
  Bytes wrong_hc = testing::frame_header(0x64, 0x40);
  wrong_hc.back() ^= 0x11;
  const uint8_t good_hc = testing::frame_header(0x64, 0x40).back();
  // The dictionary ID follows BD as a little-endian word, so the bytes 01 02 03 04 appear in the
  // message as 04030201.
  Bytes dict = testing::frame_header(0x61, 0x40);
  dict.pop_back();
  for (uint8_t v : {0x01, 0x02, 0x03, 0x04}) dict.push_back(v);
  dict.push_back(0x00);  // wrong HC: the dictionary test comes first
  // After BD come 8 content-size bytes and only 2 of the 4 dictionary-ID bytes; the ID would start
  // at 4 + 1 + 1 + 8 = 14.
  Bytes dict_with_size = with_bytes({0x69, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2});

  // Every "at byte N" position here is counted for an unshifted input.
  const std::pair<Bytes, std::string> cases[] = {
      {with_bytes({}), "truncated frame descriptor"},
      {with_bytes({0x64}), "truncated frame descriptor"},
      {with_bytes({0x20, 0x40, 0x00}), "unsupported frame version bits 00"},
      {with_bytes({0xE0, 0x40, 0x00}), "unsupported frame version bits c0"},
      {with_bytes({0x80, 0x40, 0x00}), "unsupported frame version bits 80"},
      {with_bytes({0x60, 0x30, 0x00}), "unsupported block maximum-size code 3"},
      {with_bytes({0x60, 0x00, 0x00}), "unsupported block maximum-size code 0"},
      {with_bytes({0x60, 0x41, 0x00}), "reserved frame descriptor bits are set"},
      {with_bytes({0x60, 0x80, 0x00}), "reserved frame descriptor bits are set"},
      {with_bytes({0x60, 0x31, 0x00}), "reserved frame descriptor bits are set"},
      {with_bytes({0x62, 0x40, 0x00}), "reserved frame descriptor bits are set"},
      {with_bytes({0x64, 0x40}), "truncated frame header checksum"},
      {with_bytes({0x6C, 0x40}), "truncated frame content size"},
      {with_bytes({0x6C, 0x40, 1, 2, 3, 4, 5, 6, 7}), "truncated frame content size"},
      {with_bytes({0x6C, 0x40, 1, 2, 3, 4, 5, 6, 7, 8}), "truncated frame header checksum"},
      {with_bytes({0x61, 0x40, 1, 2}), "truncated dictionary ID at byte 6"},
      {dict_with_size, "truncated dictionary ID at byte 14"},
      {dict, "external dictionary 04030201 is not supported"},
      {wrong_hc, fmt::format("header checksum mismatch: expected {:02x}, decoded {:02x}", good_hc ^ 0x11, good_hc)},
  };
  for (const auto& [bytes, message] : cases) {
    for (bool shifted : {false, true}) {
      auto [b, at] = place(bytes, shifted);
      auto h = parse_frame_header(b, at);
      ASSERT_FALSE(h) << message;
      std::string expected = message;
      // Only messages ending in "at byte N" carry a position; for these the last word is replaced
      // by N plus the shift. For example, "at byte 6" becomes "at byte 19" when at is 13.
      if (shifted && message.find("at byte ") != std::string::npos) {
        const auto pos = message.rfind(' ');
        expected = message.substr(0, pos + 1) + std::to_string(std::stoull(message.substr(pos + 1)) + at);
      }
      EXPECT_EQ(lz4_message(h.error()), "invalid LZ4 frame: " + expected);
    }
  }
}

// FLG 0x6C adds a content size, so HC must be computed over the 8 size bytes as well as FLG and
// BD.
TEST(Lz4FrameHeader, ChecksumCoversContentSize) {
  Bytes b = testing::frame_header(0x6C, 0x40, 1000);
  ASSERT_TRUE(parse_frame_header(b, 0));
  // Bytes 0 to 3 are the magic, 4 is FLG and 5 is BD, so byte 6 is the low byte of the content
  // size.
  b[6] ^= 1;  // content size changed, HC kept
  EXPECT_FALSE(parse_frame_header(b, 0));
}

TEST(Lz4ReadU32, LittleEndianAndTruncation) {
  Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05};
  // Words are little-endian and may start at any offset.
  EXPECT_EQ(*read_u32(b, 0, "frame magic"), 0x04030201u);
  EXPECT_EQ(*read_u32(b, 1, "frame magic"), 0x05040302u);
  // Offset 2 needs bytes 2 to 5, but the input holds only 5 bytes, so the read fails and the
  // message names the start offset.
  EXPECT_EQ(read_u32(b, 2, "frame magic").error().message(), "invalid LZ4 frame: truncated frame magic at byte 2");
  EXPECT_EQ(read_u32(b, 9, "content checksum").error().message(),
            "invalid LZ4 frame: truncated content checksum at byte 9");
  // An offset near the top of the 64-bit range must still be refused; adding 4 to it would wrap
  // past zero.
  EXPECT_FALSE(read_u32(b, UINT64_MAX - 1, "frame magic"));
}

TEST(Lz4SkipFrame, Table) {
  Bytes empty = testing::skippable(0x184D2A5F, {});
  // The result is the offset after the frame: an 8-byte header plus the payload, so 8 for an empty
  // payload and 13 for "hello".
  EXPECT_EQ(*skip_frame(empty, 0), 8u);
  Bytes hello = testing::skippable(0x184D2A50, testing::to_bytes("hello"));
  EXPECT_EQ(*skip_frame(hello, 0), 13u);
  Bytes two = hello;
  testing::append(two, empty);
  EXPECT_EQ(*skip_frame(two, 13), 21u);

  Bytes too_long = hello;
  // The length word claims 6 payload bytes where only 5 follow.
  too_long[4] = 6;
  EXPECT_EQ(skip_frame(too_long, 0).error().message(), "invalid LZ4 frame: skippable frame exceeds the input");
  Bytes huge = hello;
  // A length of 0xFFFFFFFF takes the same refusal as any other length past the input's end.
  huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
  EXPECT_EQ(skip_frame(huge, 0).error().message(), "invalid LZ4 frame: skippable frame exceeds the input");
  // A second skippable magic at 13, followed by only 3 of the 4 length bytes, makes the length
  // truncated at 13 + 4 = 17.
  Bytes cut = hello;
  cut.resize(13 + 7);
  cut[13] = 0x50;
  cut[14] = 0x2A;
  cut[15] = 0x4D;
  cut[16] = 0x18;
  EXPECT_EQ(skip_frame(cut, 13).error().message(), "invalid LZ4 frame: truncated skippable-frame length at byte 17");
}

TEST(Lz4NextBlock, LocatesBlocksAndEndMark) {
  // The two headers differ only in the sixth field, which makes next_block read a 4-byte checksum
  // after each block's data.
  const FrameHeader plain{std::nullopt, 0, 7, 65536, false, false, false};
  const FrameHeader checked{std::nullopt, 0, 7, 65536, false, true, false};
  // Blocks begin at offset 7, where data_start points.
  Bytes b(7, 0);
  testing::put_block(b, Bytes(65536, 'a'), true, false);
  testing::put_block(b, Bytes(10, 'b'), false, false);
  testing::put_u32(b, 0);
  uint64_t pos = 7;
  auto first = next_block(b, pos, plain);
  ASSERT_TRUE(first && *first);
  // The first size word occupies bytes 7 to 10, so data runs from 11 to 65547; bit 31 of the word
  // marks the block as stored.
  EXPECT_EQ(**first, (BlockLayout{std::nullopt, 11, 11 + 65536, true}));
  auto second = next_block(b, pos, plain);
  ASSERT_TRUE(second && *second);
  // The second size word occupies bytes 65547 to 65550, so its 10 bytes of data run from 65551 to
  // 65561.
  EXPECT_EQ(**second, (BlockLayout{std::nullopt, 65551, 65561, false}));
  auto end = next_block(b, pos, plain);
  ASSERT_TRUE(end);
  // The zero word is the end mark: the call succeeds with no layout and moves pos past the word.
  EXPECT_FALSE(*end);
  EXPECT_EQ(pos, b.size());

  Bytes c(7, 0);
  testing::put_block(c, Bytes(65536, 'a'), false, true);
  pos = 7;
  auto with_sum = next_block(c, pos, checked);
  ASSERT_TRUE(with_sum && *with_sum);
  // The checksum is the stored word following the data, which put_block computed as XXH32 with
  // seed 0.
  EXPECT_EQ((*with_sum)->checksum, XXH32(c.data() + 11, 65536, 0));
  EXPECT_EQ(pos, c.size());
}

// Size words and block checksums read from the file the input maps give the
// layouts read from the input; where the file holds fewer bytes (it shrank
// after it was mapped) they come from the input, and a file that holds other
// bytes is what is read.
TEST(Lz4NextBlock, WordsReadFromTheInputFile) {
  const FrameHeader checked{std::nullopt, 0, 7, 65536, false, true, false};
  Bytes b(7, 0);
  testing::put_block(b, Bytes(65536, 'a'), true, true);
  testing::put_block(b, Bytes(10, 'b'), false, true);
  testing::put_u32(b, 0);
  // Walks every block through next_block with the given descriptor, then reads the magic at offset
  // 0 the same way.
  const auto walk = [&](const Bytes& input, int fd) {
    std::vector<BlockLayout> layouts;
    uint64_t pos = 7;
    for (;;) {
      auto r = next_block(input, pos, checked, fd);
      EXPECT_TRUE(r);
      if (!r || !*r) break;
      layouts.push_back(**r);
    }
    EXPECT_EQ(pos, input.size());
    auto magic = read_u32(input, 0, "frame magic", fd);
    EXPECT_TRUE(magic && *magic == 0);
    return layouts;
  };
  // A descriptor of -1 reads everything from the input, which gives the reference layouts.
  const std::vector<BlockLayout> expected = walk(b, -1);
  ASSERT_EQ(expected.size(), 2u);
  Bytes other = b;
  other[0] = 1;                      // the magic word read from the file
  // A block's checksum starts at its data_end, so flipping the low bit of that byte changes the
  // little-endian checksum by 1.
  other[expected[0].data_end] ^= 1;  // the first block's checksum
  testing::TempDir dir("qel-lz4-words");
  const struct {
    Bytes file;
    bool same;
  } cases[] = {{b, true}, {Bytes(b.begin(), b.begin() + 20), true}, {other, false}};
  for (const auto& c : cases) {
    testing::write_file(dir / "input.lz4", c.file);
    const int fd = ::open(dir.file("input.lz4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.same) {
      EXPECT_EQ(walk(b, fd), expected) << c.file.size();
    } else {
      uint64_t pos = 7;
      auto r = next_block(b, pos, checked, fd);
      ASSERT_TRUE(r && *r);
      // The checksum comes from the differing file, not from b.
      EXPECT_EQ((*r)->checksum, *expected[0].checksum ^ 1);
      EXPECT_EQ(*read_u32(b, 0, "frame magic", fd), 1u);
    }
    ::close(fd);
  }
}

TEST(Lz4NextBlock, Refusals) {
  const FrameHeader plain{std::nullopt, 0, 7, 65536, false, false, false};
  const FrameHeader checked{std::nullopt, 0, 7, 65536, false, true, false};
  // Builds a size word at offset 7, followed by the given number of 'x' data bytes.
  auto word = [](uint32_t w, size_t data) {
    Bytes b(7, 0);
    testing::put_u32(b, w);
    b.resize(b.size() + data, 'x');
    return b;
  };
  struct Case {
    Bytes bytes;
    const FrameHeader* header;
    std::string message;
  };
  // Five data bytes put the checksum at 7 + 4 + 5 = 16; only one of its four bytes is present.
  Bytes cut_sum = word(5, 5);
  cut_sum.push_back(0);
  // The reported size ignores bit 31: 0x80010001 gives 65537, and 0xFFFFFFFF gives 2147483647. Ten
  // data bytes would end at 21, past an input of 20.
  const Case cases[] = {
      {Bytes(9, 0), &plain, "truncated block header at byte 7"},
      {word(0x80000000u, 0), &plain, "block at byte 7 has invalid size 0 for 65536-byte frames"},
      {word(65537, 65537), &plain, "block at byte 7 has invalid size 65537 for 65536-byte frames"},
      {word(0x80010001u, 65537), &plain, "block at byte 7 has invalid size 65537 for 65536-byte frames"},
      {word(0xFFFFFFFFu, 0), &plain, "block at byte 7 has invalid size 2147483647 for 65536-byte frames"},
      {word(10, 9), &plain, "block data exceeds the frame"},
      {word(5, 5), &checked, "truncated block checksum at byte 16"},
      {cut_sum, &checked, "truncated block checksum at byte 16"},
  };
  for (const auto& c : cases) {
    uint64_t pos = 7;
    auto r = next_block(c.bytes, pos, *c.header);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), "invalid LZ4 frame: " + c.message);
  }
  // Exactly the maximum, with and without the stored bit; data ending at the input end.
  for (uint32_t w : {65536u, 0x80010000u}) {
    Bytes b = word(w, 65536);
    uint64_t pos = 7;
    auto r = next_block(b, pos, plain);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(pos, b.size());
    // After the last block, next_block requires an end mark, so the input ending at 7 + 4 + 65536
    // = 65547 is a truncated header.
    auto after = next_block(b, pos, plain);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), fmt::format("invalid LZ4 frame: truncated block header at byte {}", b.size()));
  }
}

}  // namespace
}  // namespace qel::lz4
