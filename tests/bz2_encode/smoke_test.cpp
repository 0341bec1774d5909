/*
 * Compresses 300000 bytes of repeating text, with one byte in every thousand raised, at levels 1
 * and 9 on two threads, and checks that every peer decodes each result. Empty input must give a
 * 14-byte stream.
 */
#include <gtest/gtest.h>

#include "peers.hpp"
namespace qel::bz2_encode::testing {
TEST(Smoke, Text) {
  Bytes d;
  for (int i = 0; i < 300000; ++i) d.push_back("hello world, this is a test\n"[i % 28] + (i % 1000 == 0));
  TempDir dir;
  for (int lvl : {1, 9}) {
    auto c = compress(d, lvl, 2);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(peer_problem(*c, d, dir), "");
  }
  auto e = compress({}, std::nullopt, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 14u);
}
}  // namespace qel::bz2_encode::testing
