// Output buffers in pooled mapped blocks: a buffer about to write past the
// pages its block has faulted in moves, contents and all, to a spare block
// whose pages reach further, and the block it leaves goes back to the pool.
#include "deflate/mapped_buffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::gzip {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A buffer of `bytes`, every byte written (its pages faulted in).
PodBuffer<uint8_t> written(BufferPool& pool, size_t bytes, uint8_t seed) {
  PodBuffer<uint8_t> b(&pool);
  b.set_size(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

bool holds(const PodBuffer<uint8_t>& b, size_t bytes, uint8_t seed) {
  for (size_t i = 0; i < bytes; ++i)
    if (b[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  return true;
}

TEST(MappedBuffer, GrowingPastItsPagesMovesToTheSpareThatCoversItWithTheFewestPages) {
  BufferPool pool(size_t{256} << 20);
  PodBuffer<uint8_t> grower = written(pool, kMiB, 3);
  const uint8_t* own = grower.data();
  std::vector<const uint8_t*> spares;
  {
    // Spares with 2, 4 and 8 MiB faulted in, given back in that order.
    PodBuffer<uint8_t> two = written(pool, 2 * kMiB, 0), four = written(pool, 4 * kMiB, 0),
                       eight = written(pool, 8 * kMiB, 0);
    spares = {two.data(), four.data(), eight.data()};
  }
  grower.set_size(3 * kMiB);
  EXPECT_EQ(grower.data(), spares[1]);  // the 4 MiB one: 2 MiB falls short, 8 MiB is more than needed
  EXPECT_TRUE(holds(grower, kMiB, 3));
  EXPECT_EQ(grower.footprint(), 4 * kMiB);

  // The block it left went back: the next buffer gets a spare (the fullest
  // one, 8 MiB), and the one after that the left block or the 2 MiB one.
  PodBuffer<uint8_t> next = written(pool, kMiB, 5);
  EXPECT_EQ(next.data(), spares[2]);
  PodBuffer<uint8_t> after = written(pool, kMiB, 6);
  EXPECT_TRUE(after.data() == spares[0] || after.data() == own);
  PodBuffer<uint8_t> last = written(pool, kMiB, 7);
  EXPECT_TRUE(last.data() == spares[0] || last.data() == own);
  EXPECT_NE(after.data(), last.data());
}

TEST(MappedBuffer, WithNoSpareCoveringItGrowingMovesToTheFullestAndStaysPutWithNoneFuller) {
  BufferPool pool(size_t{256} << 20);
  PodBuffer<uint8_t> grower = written(pool, kMiB, 9);
  const uint8_t* two_at = nullptr;
  const uint8_t* four_at = nullptr;
  {
    PodBuffer<uint8_t> two = written(pool, 2 * kMiB, 0), four = written(pool, 4 * kMiB, 0);
    two_at = two.data();
    four_at = four.data();
  }
  grower.set_size(6 * kMiB);
  EXPECT_EQ(grower.data(), four_at);  // nothing covers 6 MiB: the fullest saves the most pages
  EXPECT_TRUE(holds(grower, kMiB, 9));
  for (size_t i = kMiB; i < 6 * kMiB; ++i) grower[i] = static_cast<uint8_t>(9 + i * 7);

  // Now the spares hold 1 and 2 MiB: none reaches past 6 MiB, so it stays.
  grower.set_size(10 * kMiB);
  EXPECT_EQ(grower.data(), four_at);
  EXPECT_TRUE(holds(grower, 6 * kMiB, 9));
  EXPECT_EQ(grower.footprint(), 10 * kMiB);
  PodBuffer<uint8_t> other = written(pool, kMiB, 1);
  EXPECT_EQ(other.data(), two_at);
}

TEST(MappedBuffer, GrowingWithinAHugePageItsBlockHasFaultedInStaysPut) {
  BufferPool pool(size_t{256} << 20);
  PodBuffer<uint8_t> grower = written(pool, 3 * kMiB, 4);  // its block holds two whole huge pages
  const uint8_t* own = grower.data();
  const uint8_t* spare = nullptr;
  {
    PodBuffer<uint8_t> eight = written(pool, 8 * kMiB, 0);
    spare = eight.data();
  }
  grower.set_size(4 * kMiB);  // no page to fault in: nothing to copy for
  EXPECT_EQ(grower.data(), own);
  grower.set_size(4 * kMiB + 1);
  EXPECT_EQ(grower.data(), spare);
  EXPECT_TRUE(holds(grower, 3 * kMiB, 4));
}

TEST(MappedBuffer, BlocksComeFromTheReservedSpaceWhileItLastsAndAReleasedOneServesAgain) {
  BufferPool pool(0);  // keeps no spare: every block handed back is released
  pool.reserve_blocks(2);
  PodBuffer<uint8_t> a = written(pool, kMiB, 1), b = written(pool, kMiB, 2);
  const uint8_t* a_at = a.data();
  const size_t apart = a.data() < b.data() ? size_t(b.data() - a.data()) : size_t(a.data() - b.data());
  EXPECT_EQ(apart, big_block::kSpan);                 // neighbours in the one reserved mapping
  PodBuffer<uint8_t> c = written(pool, 3 * kMiB, 3);  // the space is used up: a mapping of its own
  EXPECT_TRUE(holds(c, 3 * kMiB, 3));

  a = PodBuffer<uint8_t>();  // its memory goes back, its place in the space stays
  PodBuffer<uint8_t> d = written(pool, 2 * kMiB, 4);
  EXPECT_EQ(d.data(), a_at);
  EXPECT_TRUE(holds(d, 2 * kMiB, 4));
  EXPECT_TRUE(holds(b, kMiB, 2));

  // Past its share of the space, a buffer moves out with its contents.
  d.set_size(big_block::kSpan + kMiB);
  EXPECT_NE(d.data(), a_at);
  EXPECT_TRUE(holds(d, 2 * kMiB, 4));
  for (size_t i = big_block::kSpan; i < big_block::kSpan + kMiB; ++i) d[i] = 1;
  PodBuffer<uint8_t> e = written(pool, kMiB, 5);
  EXPECT_EQ(e.data(), a_at);
  EXPECT_TRUE(holds(e, kMiB, 5));
}

TEST(MappedBuffer, WithoutAPoolGrowingStaysInItsBlock) {
  PodBuffer<uint8_t> alone;
  alone.set_size(kMiB);
  for (size_t i = 0; i < kMiB; ++i) alone[i] = static_cast<uint8_t>(i);
  const uint8_t* at = alone.data();
  alone.set_size(5 * kMiB);
  EXPECT_EQ(alone.data(), at);
  for (size_t i = 0; i < kMiB; ++i) ASSERT_EQ(alone[i], static_cast<uint8_t>(i));
}

}  // namespace
}  // namespace qel::gzip
