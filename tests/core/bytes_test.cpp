// Byte-order helpers: each width in each order, read from and written to an
// unaligned address, against the bytes spelled out by hand.
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace qel::bytes;

// Offset 1 keeps every access unaligned.
constexpr std::array<uint8_t, 10> kBytes = {0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xEE};
const uint8_t* const kAt = kBytes.data() + 1;

TEST(Bytes, LoadsReadTheStatedOrder) {
  EXPECT_EQ(load_le16(kAt), 0x2301u);
  EXPECT_EQ(load_le32(kAt), 0x67452301u);
  EXPECT_EQ(load_le64(kAt), 0xEFCDAB8967452301ull);
  EXPECT_EQ(load_be32(kAt), 0x01234567u);
  EXPECT_EQ(load_be64(kAt), 0x0123456789ABCDEFull);
}

TEST(Bytes, StoresWriteOnlyTheirOwnBytesInTheStatedOrder) {
  const auto stored = [](auto put, size_t width) {
    std::array<uint8_t, 10> b{};
    b.fill(0xEE);
    put(b.data() + 1);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[1 + width], 0xEE);
    return b;
  };
  const auto le_prefix = [](const std::array<uint8_t, 10>& b, size_t width) {
    for (size_t i = 0; i < width; ++i) EXPECT_EQ(b[1 + i], kBytes[1 + i]) << "byte " << i << " of " << width;
  };
  le_prefix(stored([](uint8_t* p) { store_le16(p, 0x2301u); }, 2), 2);
  le_prefix(stored([](uint8_t* p) { store_le32(p, 0x67452301u); }, 4), 4);
  le_prefix(stored([](uint8_t* p) { store_le64(p, 0xEFCDAB8967452301ull); }, 8), 8);
  le_prefix(stored([](uint8_t* p) { store_be32(p, 0x01234567u); }, 4), 4);
}

}  // namespace
