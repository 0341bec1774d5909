#include "deflate/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace qel::gzip {
namespace {

uint32_t zlib_crc(const uint8_t* p, size_t n, uint32_t start = 0) {
  return static_cast<uint32_t>(crc32_z(start, p, n));
}

// Every length around the sizes where the folding lanes start, end and leave
// a tail, from every alignment, each continuing a CRC already under way.
TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data(4096 + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n = 0; n <= 1200; ++n) {
      const uint8_t* p = data.data() + offset;
      Crc32 c = Crc32::of(data.data(), 7);
      c.update(p, n);
      ASSERT_EQ(c.value, zlib_crc(p, n, zlib_crc(data.data(), 7))) << offset << " " << n;
      ASSERT_EQ(c.length, 7 + n);
    }
  }
}

// Long inputs of very different kinds, whole and in uneven pieces: the
// pieces' CRC equals the whole one's, and both equal zlib's.
TEST(Crc32, LongInputsWholeAndInPieces) {
  std::mt19937 rng(12);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.emplace_back(1 << 20, 0);
  inputs.emplace_back(1 << 20, 0xff);
  std::vector<uint8_t> noise((3 << 20) + 77);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  inputs.push_back(noise);
  std::vector<uint8_t> text;
  while (text.size() < (1 << 20) + 5) text.push_back(static_cast<uint8_t>('a' + rng() % 26));
  inputs.push_back(text);
  for (const auto& in : inputs) {
    const uint32_t want = zlib_crc(in.data(), in.size());
    EXPECT_EQ(Crc32::of(in).value, want);
    Crc32 pieces;
    for (size_t at = 0; at < in.size();) {
      const size_t n = std::min<size_t>(in.size() - at, rng() % 70000);
      pieces.update(in.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.value, want);
    EXPECT_EQ(pieces.length, in.size());
  }
}

}  // namespace
}  // namespace qel::gzip
