// The index builder: the memory floor and the header before any work, one thread
// that still scans and assembles without a pool, index bytes that do not depend on
// the thread count or the memory limit, and the crafted-input protections of the
// decoder holding for the builder at the smallest memory limit.
#include "bzip2/build_index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bzip2/index_file.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

std::string build_desc(const Bytes& in, size_t threads, size_t limit) {
  return describe(decode::build_index(in, threads, limit));
}

// The threads of this process, from the kernel's own count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(BuildIndex, FloorAndHeaderComeFirst) {
  for (size_t threads : {1, 8}) {
    for (const Bytes& in : {Bytes{}, empty_stream()})
      EXPECT_EQ(build_desc(in, threads, kMinLimit - 1),
                "invalid configuration: memory limit must be at least 46620004 bytes");
    EXPECT_EQ(build_desc(empty_stream(), threads, kMinLimit), "ok");
    // An input that does not start with a stream header is refused with every
    // thread count, the empty input included.
    for (const Bytes& in : {Bytes{}, bytes_of("BZ"), bytes_of("BZh"), bytes_of("BZh0"), bytes_of("xZh9")})
      EXPECT_EQ(build_desc(in, threads, kMinLimit), "input does not start with a bzip2 BZh1-BZh9 header");
    EXPECT_EQ(build_desc(bytes_of("BZh9"), threads, kMinLimit), decode_desc(error::DecodeError::Truncated, 32));
    EXPECT_EQ(build_desc(concat({empty_stream(), Bytes{0}}), threads, kMinLimit),
              decode_desc(error::DecodeError::Truncated, 112));
    EXPECT_EQ(build_desc(concat({empty_stream(), bytes_of("BZh0")}), threads, kMinLimit),
              decode_desc(error::DecodeError::InvalidLevel, 136));
  }
}

// Every peer file (several blocks, many streams, empty streams) and two inputs on
// either side of the size that switches the scan to the pool.
TEST(BuildIndex, SameBytesForEveryThreadCountAndLimit) {
  std::vector<Fixture> inputs = PeerFixtures::get().all();
  {
    // A large stream of incompressible bytes, then empty streams and one small
    // forged stream chosen so that the whole is exactly 2^20 (and 2^20 + 1) bytes.
    TempDir dir;
    const Bytes raw = test_support::random_bytes(1020000, 17);
    const Bytes big = compress_with(dir, "bzip2 -9 -c", raw, "big");
    ASSERT_LT(big.size() + 200, size_t{1} << 20);
    for (size_t target : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
      const size_t room = target - big.size();
      bool made = false;
      for (size_t n = 1; n < 80 && !made; ++n) {
        StreamWriter sw('1');
        const Bytes small_raw = test_support::random_bytes(n, n);
        sw.add(block_for_raw(small_raw));
        const Bytes small = sw.finish();
        if (small.size() > room || (room - small.size()) % 14 != 0) continue;
        // Appended in place: copying the megabyte once per empty stream made
        // this loop the slowest part of the suite under the address sanitizer.
        Bytes in = big;
        const Bytes empty = empty_stream();
        for (size_t k = 0; k < (room - small.size()) / 14; ++k) in.insert(in.end(), empty.begin(), empty.end());
        in.insert(in.end(), small.begin(), small.end());
        ASSERT_EQ(in.size(), target);
        inputs.push_back({"exactly " + std::to_string(target) + " bytes", in, concat({raw, small_raw})});
        made = true;
      }
      ASSERT_TRUE(made) << target;
    }
  }
  const std::pair<size_t, size_t> configs[] = {{2, kMinLimit}, {2, kDefaultLimit}, {8, kMinLimit}, {8, kDefaultLimit}};
  for (const auto& f : inputs) {
    auto serial = decode::build_index(f.compressed, 1, kDefaultLimit);
    ASSERT_TRUE(serial) << f.name << ": " << describe(serial);
    EXPECT_EQ(serial->decoded_bytes, f.original.size()) << f.name;
    const Bytes want = serial->to_bytes();
    for (auto [threads, limit] : configs) {
      Watchdog dog(f.name);
      auto par = decode::build_index(f.compressed, threads, limit);
      ASSERT_TRUE(par) << f.name << " threads " << threads << ": " << describe(par);
      EXPECT_TRUE(par->to_bytes() == want) << f.name << " threads " << threads << " limit " << limit;
    }
  }
}

// One thread: no pool and no worker threads, yet every block's range is found by
// the scan and the decoded bytes and progress reach the caller's sink.
TEST(BuildIndex, OneThreadScansAndAssemblesOnTheCallingThread) {
  const auto& f = PeerFixtures::get().by_name("pbzip2 -b1");
  const int before = thread_count();
  const auto caller = std::this_thread::get_id();
  bool other_thread = false;
  int most = 0;
  size_t reports = 0;
  RecordingSink sink;
  auto idx = decode::build_index_to_sink(f.compressed, 1, kDefaultLimit, sink, [&](decode::DecodeProgress) {
    ++reports;
    other_thread |= std::this_thread::get_id() != caller;
    most = std::max(most, thread_count());
  });
  ASSERT_TRUE(idx) << describe(idx);
  EXPECT_FALSE(other_thread);
  EXPECT_EQ(most, before);
  EXPECT_EQ(sink.data, f.original);
  EXPECT_EQ(reports, idx->blocks.size() + 1);
  auto pooled = decode::build_index(f.compressed, 4, kDefaultLimit);
  ASSERT_TRUE(pooled);
  EXPECT_TRUE(*pooled == *idx);
}

// A false block candidate inside a true block decodes successfully and can finish
// after the walk has passed it: at the smallest limit only one job fits, so its
// charge must be returned at once or the next true block waits for ever.
TEST(BuildIndex, CraftedFalseMarkersAtTheSmallestLimit) {
  const CraftedFile f = crafted_false_markers();
  auto serial = decode::build_index(f.input, 1, kMinLimit);
  ASSERT_TRUE(serial) << describe(serial);
  ASSERT_EQ(serial->blocks.size(), 2u);
  EXPECT_EQ(serial->blocks[1].compressed_start_bit, f.second_block_bit);
  EXPECT_EQ(serial->decoded_bytes, f.decoded.size());
  for (size_t threads : {2, 4, 8}) {
    for (int round = 0; round < 5; ++round) {
      Watchdog dog("crafted input, threads " + std::to_string(threads), std::chrono::seconds(60));
      auto idx = decode::build_index(f.input, threads, kMinLimit);
      ASSERT_TRUE(idx) << threads << ": " << describe(idx);
      EXPECT_TRUE(idx->to_bytes() == serial->to_bytes()) << threads;
    }
  }
}

// Only block markers cost decode work and count against the cap.
TEST(BuildIndex, MarkerCapCountsBlockMarkersOnly) {
  const auto& empties = PeerFixtures::get().by_name("600 empty streams");
  ASSERT_EQ(empties.compressed.size(), 600u * 14);
  for (size_t threads : {1, 4}) {
    auto idx = decode::build_index(empties.compressed, threads, kMinLimit);
    ASSERT_TRUE(idx) << describe(idx);
    EXPECT_EQ(idx->streams.size(), 600u);
    EXPECT_TRUE(idx->blocks.empty());
  }
  Bytes magics = bytes_of("BZh9");
  for (int i = 0; i < 1000; ++i) magics = concat({magics, Bytes{0x31, 0x41, 0x59, 0x26, 0x53, 0x59}});
  for (size_t threads : {1, 4})
    EXPECT_EQ(build_desc(magics, threads, kDefaultLimit),
              "invalid configuration: input contains too many speculative markers");
}

}  // namespace
}  // namespace qel::bzip2_test
