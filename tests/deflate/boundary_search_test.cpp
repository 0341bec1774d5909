// The boundary search of a parallel gzip job: which block start it settles on.
#include "deflate/boundary_search.hpp"

#include <gtest/gtest.h>

#include "deflate/gzip.hpp"
#include "deflate/helpers.hpp"

namespace qel::gzip::test {
namespace {

// Raw deflate of `parts` in turn, each at its own level: level 0 writes
// stored blocks.
Bytes search_test_stream(const std::vector<std::pair<int, Bytes>>& parts) {
  z_stream s{};
  deflateInit2(&s, parts.front().first, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  size_t total = 0;
  for (const auto& p : parts) total += p.second.size();
  Bytes out(2 * total + 4096);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(deflateParams(&s, parts[i].first, Z_DEFAULT_STRATEGY), Z_OK);
    }
    s.next_in = const_cast<uint8_t*>(parts[i].second.data());
    s.avail_in = static_cast<uInt>(parts[i].second.size());
    const int mode = i + 1 == parts.size() ? Z_FINISH : Z_NO_FLUSH;
    EXPECT_EQ(::deflate(&s, mode), mode == Z_FINISH ? Z_STREAM_END : Z_OK);
    EXPECT_EQ(s.avail_in, 0u);
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::vector<GzipBlock> search_test_blocks(const Bytes& raw) {
  CollectSink sink;
  auto serial = decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {});
  EXPECT_TRUE(serial);
  return serial ? serial->blocks : std::vector<GzipBlock>{};
}

constexpr uint8_t kSearchStored = 0, kSearchDynamic = 2;

// A compressed file stored inside the stream (a tar of .gz files that did not
// compress) holds real-looking dynamic blocks that decode far, until its
// stored bytes stop. A search that starts in such a run takes the first
// dynamic block after it, never one of the stored file's.
TEST(BoundarySearch, StepsOverCompressedDataInStoredBlocks) {
  // Small blocks: many of them start, and end, between two stored headers.
  const Bytes inner = zlib_compress(words(400000, 5), 6, Z_DEFAULT_STRATEGY, -15, 1);
  const Bytes raw = search_test_stream({{6, words(200000, 6)}, {0, inner}, {6, words(200000, 7)}});
  const auto blocks = search_test_blocks(raw);
  size_t first_stored = 0;
  while (first_stored < blocks.size() && blocks[first_stored].kind != kSearchStored) ++first_stored;
  size_t after = first_stored;
  while (after < blocks.size() && blocks[after].kind != kSearchDynamic) ++after;
  ASSERT_LT(after, blocks.size());
  ASSERT_GE(after - first_stored, 3u);  // the run spans several stored blocks
  for (size_t i = first_stored; i + 1 < after; ++i) {
    // From inside the stored bytes, with the chunk's end still inside the
    // run: a block of the stored file decodes past it.
    const uint64_t start = blocks[i].compressed_start_bit + 8 * 1000 + 3;
    GzipJob job{start, blocks[after].compressed_start_bit + 80000, start + 40000, 1 << 22};
    auto found = run_gzip_job(raw, job);
    ASSERT_TRUE(found) << "stored block " << i << ": " << found.error().text();
    EXPECT_EQ(found->start_bit, blocks[after].compressed_start_bit) << "stored block " << i;
  }
}

// Empty stored blocks (sync flushes) come right before dynamic blocks: the
// search goes on at the block after them.
TEST(BoundarySearch, FindsTheBlockAfterAnEmptyStoredBlock) {
  const Bytes raw = zlib_compress(words(600000, 8), 6, Z_DEFAULT_STRATEGY, -15, 9, 70000, Z_SYNC_FLUSH);
  const auto blocks = search_test_blocks(raw);
  size_t checked = 0;
  for (size_t i = 1; i + 1 < blocks.size(); ++i) {
    // (The search takes no final block.)
    if (blocks[i].kind != kSearchStored || blocks[i + 1].kind != kSearchDynamic || blocks[i + 1].final) continue;
    ASSERT_EQ(blocks[i].decoded_bytes, 0u);
    for (const uint64_t before : {1u, 70u, 900u}) {
      const uint64_t start = blocks[i].compressed_start_bit - before;
      GzipJob job{start, start + 200000, blocks[i + 1].compressed_end_bit, 1 << 22};
      auto found = run_gzip_job(raw, job);
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(found->start_bit, blocks[i + 1].compressed_start_bit) << "block " << i << ", " << before << " before";
    }
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

// Bytes that happen to read as a stored block's LEN and NLEN, after three zero
// bits, claim a block whose end is checked: where nothing plausible starts
// there, the search does not step over the true block they span.
TEST(BoundarySearch, UnconfirmedStoredLengthsHideNoBlock) {
  const Bytes raw = zlib_compress(words(500000, 9), 6, Z_DEFAULT_STRATEGY, -15, 4);
  const auto blocks = search_test_blocks(raw);
  size_t checked = 0;
  for (size_t i = 2; i + 1 < blocks.size(); ++i) {
    const uint64_t s = blocks[i].compressed_start_bit;
    const uint64_t k = s / 8 - 300;  // in the block before, which the search does not decode
    if (blocks[i].kind != kSearchDynamic || blocks[i].final || blocks[i - 1].compressed_start_bit + 8 * 400 > s)
      continue;
    Bytes planted = raw;
    const uint16_t len = 2000;  // claims a block that ends well past s
    planted[k - 1] = 0;
    planted[k] = len & 0xff, planted[k + 1] = len >> 8;
    planted[k + 2] = static_cast<uint8_t>(~len & 0xff), planted[k + 3] = static_cast<uint8_t>(~len >> 8);
    GzipJob job{8 * (k - 20), s + 200000, blocks[i].compressed_end_bit, 1 << 22};
    auto found = run_gzip_job(planted, job);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->start_bit, s) << "block " << i;
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

}  // namespace
}  // namespace qel::gzip::test
