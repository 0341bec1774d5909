// The per-entry loop with an injected work function: which entries run alone on
// the calling thread with every thread, which run on the pool, which error is
// reported, that a failure stops new entries, and the progress totals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/zip_extract.hpp"
#include "core/platform.hpp"
#include "core/thread_pool.hpp"
#include "pipeline/support.hpp"

namespace qel::zip_extract {
namespace {

// Builds an Entry from the four fields these tests vary, leaving every other field at its default.
// The method (8 or 0) and the compressed size are what decide the large-entry cases. The decoded
// size matters only to the progress test's totals.
Entry entry(std::string path, uint16_t method, uint64_t compressed, uint64_t decoded = 0) {
  Entry e;
  e.path = std::move(path);
  e.compression_method = method;
  e.compressed_bytes = compressed;
  e.decoded_bytes = decoded;
  return e;
}

// Decode options that differ from the defaults only in the thread count. The tests pass them to
// run_entries and then read the count back from the options that each work call receives.
decode::DecodeOptions threads(size_t n) {
  decode::DecodeOptions o;
  o.threads = n;
  return o;
}

using Latch = pipeline::test::Gate;

// Where each entry ran and with how many threads.
struct Seen {
  // One lock guards both vectors because pool workers call operator() at the same time. Both
  // vectors are appended under that lock, so index k in runs and index k in thread_counts describe
  // the same call.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> runs;  // (path, thread name)
  std::vector<size_t> thread_counts;
  // Takes the thread name from inside the work call, which lets a test tell the calling thread
  // from a pool worker, and always succeeds.
  Result<void> operator()(const Entry& e, const decode::DecodeOptions& o) {
    std::lock_guard lock(m);
    runs.emplace_back(e.path, platform::current_thread_name());
    thread_counts.push_back(o.threads);
    return {};
  }
};

constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(ZipRunEntries, LargeDeflateEntriesRunAloneOnTheCallingThread) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // The expected is_large result for each entry, given the number of entries in its case.
    std::vector<bool> large;  // per entry
  };
  // The rows pin the boundaries. A lone deflate entry counts as large from exactly 16 MiB, and a
  // stored one never does, even at 100 MiB. Two 20 MiB entries both stay small. Among three
  // entries the line sits at 64 MiB.
  const std::vector<Case> cases = {
      {"only entry at exactly 16 MiB", {entry("a", 8, 16 * MiB)}, {true}},
      {"only entry one byte short", {entry("a", 8, 16 * MiB - 1)}, {false}},
      {"only entry stored", {entry("a", 0, 100 * MiB)}, {false}},
      {"two of 20 MiB", {entry("a", 8, 20 * MiB), entry("b", 8, 20 * MiB)}, {false, false}},
      {"64 MiB among others",
       {entry("a", 0, 1), entry("b", 8, 64 * MiB), entry("c", 8, 64 * MiB - 1)},
       {false, true, false}},
  };
  for (const auto& c : cases) {
    Seen seen;
    // The 1000 passed as the archive length is read only for progress, and no progress callback is
    // given here.
    const auto r = run_entries(
        c.entries, threads(4), 1000, {},
        [&](const Entry& e, const decode::DecodeOptions& o, const decode::ProgressFn&) { return seen(e, o); });
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(seen.runs.size(), c.entries.size()) << c.what;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // Checks the predicate on its own, apart from the run order observed below.
      EXPECT_EQ(is_large(c.entries[i], c.entries.size()), c.large[i]) << c.what << " " << i;
    }
    // Large entries come first, in order, on the calling thread with all
    // threads; the others one thread each.
    size_t large_seen = 0;
    for (size_t k = 0; k < seen.runs.size(); ++k) {
      const auto& [path, thread] = seen.runs[k];
      // Paths are single letters from 'a', so subtracting 'a' gives back the list index; for
      // example "c" gives 2.
      const size_t i = static_cast<size_t>(path[0] - 'a');
      if (c.large[i]) {
        // k must equal the number of large entries seen so far. This holds only if every large
        // entry runs before any small one and the large entries keep their list order.
        EXPECT_EQ(k, large_seen++) << c.what;
        EXPECT_EQ(thread, platform::current_thread_name()) << c.what;
        EXPECT_EQ(seen.thread_counts[k], 4u) << c.what;
      } else {
        // A small entry gets one thread wherever it runs, so its thread name is not checked.
        EXPECT_EQ(seen.thread_counts[k], 1u) << c.what;
      }
    }
  }
}

// Sixty-four small deflate entries on three threads must each run on a worker named qel-zip-0 to
// qel-zip-2 and never on the calling thread.
TEST(ZipRunEntries, SmallEntriesRunOnTheNamedPool) {
  std::vector<Entry> entries;
  for (int i = 0; i < 64; ++i) entries.push_back(entry(fmt::format("e{}", i), 8, 100));
  Seen seen;
  ASSERT_TRUE(run_entries(
      entries, threads(3), 10000, {},
      [&](const Entry& e, const decode::DecodeOptions& o, const decode::ProgressFn&) { return seen(e, o); }));
  std::set<std::string> paths;
  for (const auto& [path, thread] : seen.runs) {
    paths.insert(path);
    EXPECT_TRUE(thread == "qel-zip-0" || thread == "qel-zip-1" || thread == "qel-zip-2") << thread;
  }
  // A set size equal to the entry count shows that every entry ran at least once.
  EXPECT_EQ(paths.size(), entries.size());
}

// With one thread there is no pool: stored and deflate entries alike run on the calling thread in
// list order.
TEST(ZipRunEntries, OneThreadRunsEverythingInOrderHere) {
  std::vector<Entry> entries = {entry("a", 8, 10), entry("b", 0, 10), entry("c", 8, 10)};
  Seen seen;
  ASSERT_TRUE(run_entries(
      entries, threads(1), 100, {},
      [&](const Entry& e, const decode::DecodeOptions& o, const decode::ProgressFn&) { return seen(e, o); }));
  ASSERT_EQ(seen.runs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.runs[i].first, entries[i].path);
    EXPECT_EQ(seen.runs[i].second, platform::current_thread_name());
  }
}

TEST(ZipRunEntries, TheEarliestFailureInListOrderIsReported) {
  // Entry 20 fails first in time; entry 10, already running, fails after it.
  std::vector<Entry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(entry(std::to_string(i), 0, 1));
  // Entry 10 waits until entry 20 has started to fail, so 20's error exists first in time. Entry
  // 20 must therefore be taken by another worker while 10 blocks; on a single thread the wait
  // would never end.
  Latch later_failed;
  const auto r =
      run_entries(entries, threads(4), 100, {},
                  [&](const Entry& e, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                    if (e.path == "10") {
                      later_failed.wait();
                      return fail(error::Error::invalid_zip("entry 10 failed"));
                    }
                    if (e.path == "20") {
                      later_failed.open();
                      return fail(error::Error::invalid_zip("entry 20 failed"));
                    }
                    return {};
                  });
  ASSERT_FALSE(r);
  // Entry 10's message is reported, so the choice goes by list position, not by which failure came
  // first.
  EXPECT_EQ(r.error().message(), "invalid ZIP archive: entry 10 failed");
}

TEST(ZipRunEntries, AFailureStopsNewEntriesFromStarting) {
  std::vector<Entry> entries;
  // A thousand one-byte entries give the limit of three started entries its meaning.
  for (int i = 0; i < 1000; ++i) entries.push_back(entry(std::to_string(i), 0, 1));
  Latch failed;
  std::mutex m;
  std::set<std::string> started;
  const auto r =
      run_entries(entries, threads(2), 1000, {},
                  [&](const Entry& e, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                    {
                      std::lock_guard lock(m);
                      started.insert(e.path);
                    }
                    // The error is built before the latch opens, so every waiting entry resumes
                    // only once the failure exists.
                    if (e.path == "0") {
                      auto err = fail(error::Error::invalid_zip("first"));
                      failed.open();
                      return err;
                    }
                    // Every other entry finishes only after the failure, and
                    // slowly: the failing worker records its failure only once
                    // the work has returned, so a worker fast enough could take
                    // entries in that moment.
                    failed.wait();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return {};
                  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid ZIP archive: first");
  // The failing entry, the one the other worker had already taken, and at
  // most one it took before the failure was recorded; without the stop every
  // one of the 1000 would start.
  EXPECT_LE(started.size(), 3u);
  // The failing entry must be among those that started.
  EXPECT_TRUE(started.count("0"));
}

TEST(ZipRunEntries, AFailingLargeEntryStopsEverything) {
  // The two 64 MiB deflate entries are the large ones, so they run first on the calling thread.
  std::vector<Entry> entries = {entry("small", 0, 1), entry("big", 8, 64 * MiB), entry("big2", 8, 64 * MiB),
                                entry("small2", 0, 1)};
  std::vector<std::string> ran;
  const auto r =
      run_entries(entries, threads(4), 1000, {},
                  [&](const Entry& e, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                    ran.push_back(e.path);
                    if (e.path == "big") return fail(error::Error::invalid_zip("big failed"));
                    return {};
                  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid ZIP archive: big failed");
  // After "big" fails, neither "big2" nor either small entry runs at all.
  EXPECT_EQ(ran, std::vector<std::string>{"big"});
}

TEST(ZipRunEntries, AThrowingWorkIsAnErrorNotACrash) {
  std::vector<Entry> entries = {entry("a", 0, 1), entry("b", 0, 1), entry("c", 0, 1)};
  // Covers both the calling-thread path (n = 1) and the pool (n = 3): each turns the exception
  // into the same configuration error.
  for (size_t n : {1, 3}) {
    const auto r =
        run_entries(entries, threads(n), 10, {},
                    [&](const Entry& e, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                      if (e.path == "b") throw std::runtime_error("boom");
                      return {};
                    });
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "invalid configuration: parallel decoder worker panicked") << n;
  }
}

TEST(ZipRunEntries, ProgressIsMonotonicAndEndsAtTheArchiveLength) {
  // Decoders report growing values, sometimes past the entry's size and
  // sometimes smaller than before; completion tops each entry up.
  std::vector<Entry> entries;
  uint64_t compressed = 0, decoded = 0;
  for (int i = 0; i < 200; ++i) {
    // Entry i compresses to 100 + i bytes and decodes to three times that; entry 0, for example,
    // is 100 and 300.
    const uint64_t c = 100 + static_cast<uint64_t>(i);
    const uint64_t d = 3 * c;
    // Entry 7 is deflate at 64 MiB, which makes it large, so the calling-thread path is also
    // covered by the totals.
    entries.push_back(entry(std::to_string(i), i == 7 ? 8 : 0, i == 7 ? 64 * MiB : c, d));
    compressed += entries.back().compressed_bytes;
    decoded += d;
  }
  // The 5000 extra bytes lie outside all entry data. The final report must still reach
  // archive_bytes, not just the sum of the compressed sizes.
  const uint64_t archive_bytes = compressed + 5000;
  for (size_t n : {1, 4}) {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const auto r = run_entries(
        entries, threads(n), archive_bytes,
        [&](uint64_t position, uint64_t out) { reports.emplace_back(position, out); },
        [&](const Entry& e, const decode::DecodeOptions&, const decode::ProgressFn& progress) -> Result<void> {
          // For entry 0 the three reports are (50, 150), then (25, 75), then (100, 200). Decoded
          // output stops at 200 of 300 until completion.
          progress({e.compressed_bytes / 2, e.decoded_bytes / 2});
          progress({e.compressed_bytes / 4, e.decoded_bytes / 4});  // goes back: no delta
          progress({e.compressed_bytes, e.decoded_bytes / 3 * 2});
          return {};
        });
    ASSERT_TRUE(r);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].first, reports[i - 1].first) << n << " " << i;
      EXPECT_GE(reports[i].second, reports[i - 1].second) << n << " " << i;
    }
    // The last report carries the whole archive length and the full decoded total.
    EXPECT_EQ(reports.back(), std::make_pair(archive_bytes, decoded)) << n;
    // Only the last completion reaches the archive's length (on one thread the
    // reports cannot be reordered).
    if (n == 1) {
      for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].first, compressed) << i;
    }
  }
}

// An empty list succeeds without calling the work.
TEST(ZipRunEntries, NoEntriesIsSuccessWithoutWork) {
  bool called = false;
  ASSERT_TRUE(run_entries({}, threads(4), 22, {},
                          [&](const Entry&, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                            called = true;
                            return {};
                          }));
  EXPECT_FALSE(called);
}

TEST(ZipRunEntries, APoolThatCannotStartIsAZipError) {
  std::vector<Entry> entries = {entry("a", 0, 1), entry("b", 0, 1), entry("c", 0, 1)};
  // The guard makes thread start fail, so the pool cannot be built before any entry is taken.
  pipeline::fault_injection::FailThreadStart no_threads(1);
  bool called = false;
  const auto r =
      run_entries(entries, threads(3), 10, {},
                  [&](const Entry&, const decode::DecodeOptions&, const decode::ProgressFn&) -> Result<void> {
                    called = true;
                    return {};
                  });
  ASSERT_FALSE(r);
  // The failure has the InvalidZip kind and carries the system's error text.
  EXPECT_EQ(r.error().message(), "invalid ZIP archive: Resource temporarily unavailable");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qel::zip_extract
