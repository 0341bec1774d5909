// The candidate scanner against a brute-force search, chunked against whole, and
// with a stop check.
#include "bzip2/scanner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>

#include "core/platform.hpp"
#include "core/thread_pool.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

// Compares 48 bits at every bit offset; fields read bit by bit.
format::ScanResult brute_force(const Bytes& in, size_t start, size_t end) {
  format::ScanResult r;
  const uint64_t n = in.size() * 8;
  auto bit = [&](uint64_t p) -> uint64_t { return (in[p / 8] >> (7 - p % 8)) & 1; };
  auto bits = [&](uint64_t p, unsigned w) {
    uint64_t v = 0;
    for (unsigned i = 0; i < w; ++i) v = (v << 1) | bit(p + i);
    return v;
  };
  for (size_t i = start; i < end && i + 3 < in.size(); ++i)
    if (in[i] == 'B' && in[i + 1] == 'Z' && in[i + 2] == 'h' && in[i + 3] >= '1' && in[i + 3] <= '9')
      r.headers.emplace_back(i, static_cast<uint8_t>(in[i + 3] - '0'));
  if (in.size() < 7) return r;
  for (uint64_t p = uint64_t{start} * 8; p < uint64_t{end} * 8 && p + 48 <= n; ++p) {
    const uint64_t v = bits(p, 48);
    if (v == kEndMagic && p + 80 <= n) r.ends.push_back({p, static_cast<uint32_t>(bits(p + 48, 32))});
    if (v == kBlockMagic && p + 105 <= n)
      r.blocks.push_back(
          {p, static_cast<uint32_t>(bits(p + 48, 32)), static_cast<uint32_t>(bits(p + 81, 24)), bit(p + 80) != 0});
  }
  return r;
}

void plant(Bytes& in, uint64_t bit, uint64_t magic, uint64_t tail_bits = 0) {
  for (unsigned i = 0; i < 48 + tail_bits && bit + i < in.size() * 8; ++i) {
    const uint64_t p = bit + i;
    const unsigned b = i < 48 ? (magic >> (47 - i)) & 1 : (i % 3 == 0);
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
    in[p / 8] = b ? (in[p / 8] | mask) : (in[p / 8] & ~mask);
  }
}

void expect_same(const format::ScanResult& a, const format::ScanResult& b, const std::string& what) {
  EXPECT_EQ(a.headers, b.headers) << what;
  EXPECT_EQ(a.blocks, b.blocks) << what;
  EXPECT_EQ(a.ends, b.ends) << what;
}

// Both ways: 32 positions at a time where the processor can, and the portable
// loop.
TEST(Scanner, MatchesBruteForceAtEveryPhaseAndEdge) {
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "portable");
    std::optional<fault_injection::MaskCpuFeatures> mask;
    if (!wide) mask.emplace(std::initializer_list<platform::CpuFeature>{platform::CpuFeature::Avx2});
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
      Bytes in(300 + rng() % 700);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      const uint64_t n = in.size() * 8;
      for (int k = 0; k < 10; ++k) plant(in, rng() % (n - 48), (k % 2) ? kBlockMagic : kEndMagic, 60);
      // At every phase, and in the last bits where the fields no longer fit.
      for (unsigned s = 0; s < 8; ++s) plant(in, 80 + 64 * s + s, kBlockMagic, 57);
      plant(in, n - 48 - 56, kBlockMagic);  // 56 bits after: one short of a block candidate
      plant(in, n - 48 - 31, kEndMagic);    // 31 bits after: one short of an end candidate
      plant(in, n - 48 - 32 - 200, kEndMagic, 32);
      const std::string hdr = "BZh5";
      std::copy(hdr.begin(), hdr.end(), in.begin() + 17);
      // Headers anywhere, so that range splits fall on and around them.
      for (int k = 0; k < 4; ++k) std::copy(hdr.begin(), hdr.end(), in.begin() + 100 + rng() % (in.size() - 120));
      in[in.size() - 3] = 'B';  // "BZh" with its digit past the end
      in[in.size() - 2] = 'Z';
      in[in.size() - 1] = 'h';
      const auto want = brute_force(in, 0, in.size());
      EXPECT_GE(want.blocks.size(), 8u);
      expect_same(format::scan_range(in, 0, in.size()), want, "whole");
      // Any split into ranges gives the same lists once concatenated.
      format::ScanResult joined;
      for (size_t a = 0; a < in.size();) {
        size_t b = std::min(in.size(), a + 1 + rng() % 97);
        auto part = format::scan_range(in, a, b);
        expect_same(part, brute_force(in, a, b), "part");
        joined.headers.insert(joined.headers.end(), part.headers.begin(), part.headers.end());
        joined.blocks.insert(joined.blocks.end(), part.blocks.begin(), part.blocks.end());
        joined.ends.insert(joined.ends.end(), part.ends.begin(), part.ends.end());
        a = b;
      }
      expect_same(joined, want, "joined");
    }
  }
}

TEST(Scanner, SmallInputs) {
  EXPECT_EQ(format::scan_range(bytes_of("BZh9"), 0, 4).headers.size(), 1u);
  EXPECT_TRUE(format::scan_range(bytes_of("BZh"), 0, 3).headers.empty());
  EXPECT_TRUE(format::scan_range(bytes_of("BZh0xxxx"), 0, 8).headers.empty());
  // Six bytes: even a complete magic is not searched.
  Bytes six = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  auto r = format::scan_range(six, 0, 6);
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_TRUE(r.ends.empty());
  EXPECT_TRUE(format::scan_range(six, 3, 3).blocks.empty());
}

TEST(ScannerThreads, PooledScanEqualsOneScanAndChecksAsItGoes) {
  std::mt19937 rng(12);
  Bytes in(5 * format::SCAN_CHUNK + 1);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  // A block magic whose first bit is the last bit of a chunk, and others around.
  plant(in, format::SCAN_CHUNK * 8 - 1, kBlockMagic, 60);
  plant(in, 2 * format::SCAN_CHUNK * 8 - 20, kEndMagic, 40);
  plant(in, 3 * format::SCAN_CHUNK * 8 + 3, kBlockMagic, 60);
  auto pool = pipeline::ThreadPool::create(2, "qel-test");
  ASSERT_TRUE(pool);
  int checks = 0;
  auto pooled = format::scan_with_pool(in, *pool, [&]() -> IoResult<void> {
    ++checks;
    return {};
  });
  ASSERT_TRUE(pooled);
  // Before the scan, before every chunk the calling thread takes (how many
  // depends on the workers' pace) and at the end.
  EXPECT_GE(checks, 3);
  EXPECT_LE(checks, 9);
  auto whole = format::scan_range(in, 0, in.size());
  expect_same(*pooled, whole, "pooled");
  EXPECT_TRUE(std::any_of(whole.blocks.begin(), whole.blocks.end(),
                          [](auto& b) { return b.bit_offset == format::SCAN_CHUNK * 8 - 1; }));
  // A failing check ends the scan with its error.
  int calls = 0;
  auto stopped = format::scan_with_pool(in, *pool, [&]() -> IoResult<void> {
    if (++calls == 2) return fail_io(error::IoError::make(error::IoKind::BrokenPipe, "output reader stopped reading"));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stopped.error().message(), "output reader stopped reading");
}

// The decoder drops a background scan unfinished when the first block fails:
// the workers must stop and be waited for, leaving the pool free for the next run.
TEST(ScannerThreads, BackgroundScanDroppedUnfinishedLeavesThePoolUsable) {
  std::mt19937 rng(7);
  Bytes in(9 * format::SCAN_CHUNK + 5);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  plant(in, 4 * format::SCAN_CHUNK * 8 + 5, kBlockMagic, 60);
  auto pool = pipeline::ThreadPool::create(3, "qel-test");
  ASSERT_TRUE(pool);
  for (int k = 0; k < 4; ++k) {
    format::PoolScan dropped(in, *pool);
  }
  format::PoolScan scan(in, *pool);
  auto done = scan.finish({});
  ASSERT_TRUE(done);
  expect_same(*done, format::scan_range(in, 0, in.size()), "background");
}

TEST(Scanner, FindsTheBlocksOfPeerFiles) {
  for (const char* name : {"bzip2 -1", "bzip2 -9", "pbzip2 -b1"}) {
    const auto& f = PeerFixtures::get().by_name(name);
    TempDir dir;
    write_file(dir.file("x.bz2"), f.compressed);
    auto out = run_capture("cd '" + dir.path().string() + "' && bzip2recover x.bz2 2>&1");
    ASSERT_TRUE(out);
    // Its last line, marked incomplete, is the stretch after the end of stream.
    size_t blocks = 0;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
      if (line.find("runs from") != std::string::npos && line.find("incomplete") == std::string::npos) ++blocks;
    auto scan = format::scan_range(f.compressed, 0, f.compressed.size());
    EXPECT_EQ(scan.blocks.size(), blocks) << name;
  }
}

}  // namespace
}  // namespace qel::bzip2_test
