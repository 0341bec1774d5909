/*
 * Checks the serial deflate decoder against zlib: data compressed by zlib must decode back byte
 * for byte, and the reported decoded size and CRC-32 must match what the sink collected. One test
 * sweeps several inputs over many levels, strategies, window sizes and flush modes; the other
 * repeats one random 32 KiB block so that all long-range redundancy lies 32 KiB back.
 */
#include "deflate/inflate.hpp"

#include <gtest/gtest.h>

#include "deflate/gzip.hpp"
#include "deflate/helpers.hpp"
#include "deflate/inflate_stream.hpp"

namespace qel::gzip::test {
namespace {

Result<Bytes> inflate_raw(const Bytes& raw) {
  CollectSink sink;
  auto r = decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {});
  if (!r) return fail(r.error());
  // The size and CRC reported by the decoder are checked here, so every test that calls this
  // helper also checks them.
  EXPECT_EQ(r->decoded_bytes, sink.data.size());
  EXPECT_EQ(r->crc, static_cast<uint32_t>(crc32_z(0, sink.data.data(), sink.data.size())));
  return sink.data;
}

TEST(Inflate, MatchesZlibAcrossLevelsStrategiesAndWindows) {
  // Inputs cover an empty stream, a single byte, compressible text, incompressible noise and one
  // long run.
  std::vector<Bytes> inputs = {Bytes{}, words(1, 1), words(70000, 2), random_bytes(50000, 3), Bytes(100000, 'a')};
  Bytes mixed = words(40000, 4);
  Bytes rnd = random_bytes(20000, 5);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  for (int i = 0; i < 3000; ++i) mixed.push_back("ab"[i & 1]);
  inputs.push_back(mixed);
  struct Case {
    int level, strategy, wbits, mem;
    size_t flush_every;
    int flush_mode;
  };
  std::vector<Case> cases;
  for (int level = 0; level <= 9; ++level) cases.push_back({level, Z_DEFAULT_STRATEGY, -15, 9, 0, 0});
  for (int s : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) cases.push_back({6, s, -15, 9, 0, 0});
  // Window bits -9, -10 and -12 give raw deflate with smaller windows, paired with the lowest
  // memory level.
  for (int w : {-9, -10, -12}) cases.push_back({9, Z_DEFAULT_STRATEGY, w, 1, 0, 0});
  cases.push_back({6, Z_DEFAULT_STRATEGY, -15, 9, 4096, Z_SYNC_FLUSH});
  cases.push_back({6, Z_DEFAULT_STRATEGY, -15, 9, 7000, Z_FULL_FLUSH});
  cases.push_back({1, Z_DEFAULT_STRATEGY, -15, 9, 333, Z_BLOCK});
  for (const auto& in : inputs)
    for (const auto& c : cases) {
      Bytes raw = zlib_compress(in, c.level, c.strategy, c.wbits, c.mem, c.flush_every, c.flush_mode);
      auto out = inflate_raw(raw);
      ASSERT_TRUE(out) << out.error().message() << " level " << c.level << " strategy " << c.strategy;
      ASSERT_EQ(*out, in) << "level " << c.level << " strategy " << c.strategy << " size " << in.size();
    }
}

TEST(Inflate, DistanceOf32KiBAcrossCompactions) {
  Bytes block = random_bytes(32768, 9);
  Bytes in;
  // 40 copies give 1,310,720 bytes of output.
  for (int i = 0; i < 40; ++i) in.insert(in.end(), block.begin(), block.end());
  auto out = inflate_raw(zlib_compress(in, 9));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, in);
}

}  // namespace
}  // namespace qel::gzip::test
