/*
 * Checks extend_match against a plain byte-at-a-time copy over random buffers, distances and
 * lengths, then on two pinned cases.
 */
#include "lz77/history.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/test_support.hpp"

namespace qel::history {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(History, ExtendMatchEqualsByteCopy) {
  std::mt19937 r(7);
  for (int it = 0; it < 20000; ++it) {
    size_t prior = 1 + r() % 80;
    Bytes v = test_support::random_bytes(prior, it);
    v.shrink_to_fit();
    size_t d = 1 + r() % prior, len = 1 + r() % 300;
    Bytes want = v;
    // Reading want.size() - d after each push means a distance shorter than len repeats bytes just
    // appended; for example, d = 1 copies one byte len times.
    for (size_t i = 0; i < len; ++i) want.push_back(want[want.size() - d]);
    extend_match(v, d, len);
    ASSERT_EQ(v, want) << d << " " << len;
  }
  Bytes abc = {'a', 'b', 'c'};
  extend_match(abc, 3, 10);
  EXPECT_EQ(std::string(abc.begin(), abc.end()), "abcabcabcabca");
  Bytes one = {'z'};
  extend_match(one, 1, 258);
  EXPECT_EQ(one, Bytes(259, 'z'));
}

}  // namespace
}  // namespace qel::history
