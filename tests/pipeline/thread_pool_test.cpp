/*
 * Tests ThreadPool, a set of named worker threads, and UniqueFunction, the move-only callable that
 * holds jobs. Work enters through spawn for jobs run in arrival order, through broadcast for one
 * call on each thread with a handle to wait on, and through parallel_for for an index range in
 * which a throw becomes a worker-panicked error. The tests check thread counts and names at both
 * the logical and the kernel level, that exceptions leave the pool usable, nested parallel_for,
 * destruction, detached termination, thread start failures (including pools started in steps), and
 * counts too large to track.
 */
#include "core/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/platform.hpp"
#include "support.hpp"
#include "support/test_support.hpp"

namespace qel::pipeline {
namespace {

// Reads the name the kernel keeps for the calling thread. The zeroed 32-byte buffer is larger than
// the kernel name can be.
std::string kernel_name_of_current_thread() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadPool, ExactThreadCountAndNames) {
  // More threads than this machine's cores must work as well.
  for (std::size_t n : {1u, 3u, 16u}) {
    auto pool = ThreadPool::create(n, "qel-bzip2-encode");
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_EQ(pool->size(), n);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<std::string> logical(n), kernel(n);
    // broadcast gives each thread its own index i, so each slot of logical and kernel is written
    // once.
    auto done = pool->broadcast([&](std::size_t i) {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      logical[i] = platform::current_thread_name();
      kernel[i] = kernel_name_of_current_thread();
    });
    EXPECT_TRUE(done.wait());
    EXPECT_EQ(ids.size(), n);  // once on every thread, never twice on one
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(logical[i], "qel-bzip2-encode-" + std::to_string(i));
      EXPECT_EQ(pool->thread_name(i), logical[i]);
      // kernel_thread_name maps a logical name to the form the kernel keeps, which the next check
      // caps at 15 characters.
      EXPECT_EQ(kernel[i], platform::kernel_thread_name(logical[i]));
      EXPECT_LE(kernel[i].size(), 15u);
    }
  }
  auto pool = ThreadPool::create(2, "qel-deflate");
  ASSERT_TRUE(pool) << pool.error().message();
  std::string name;
  // A single index runs on one of the two threads, and which one is not fixed.
  ASSERT_TRUE(pool->parallel_for(1, [&](std::size_t) { name = kernel_name_of_current_thread(); }));
  EXPECT_TRUE(name == "qel-deflate-0" || name == "qel-deflate-1") << name;
}

TEST(ThreadPool, ZeroThreadsMeansOne) {
  // A request for zero threads is raised to one.
  auto pool = ThreadPool::create(0, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->size(), 1u);
}

TEST(ThreadPool, SpawnRunsInArrivalOrderOnOneThread) {
  auto pool = ThreadPool::create(1, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<int> order;
  test::Counter done;
  for (int i = 0; i < 100; ++i) {
    auto owned = std::make_unique<int>(i);  // jobs may own move-only state
    // With one thread, jobs run in the order spawn was called. The counter's lock makes the writes
    // to order visible to the test once wait_for_at_least returns.
    pool->spawn([&, owned = std::move(owned)] {
      order.push_back(*owned);
      done.arrive();
    });
  }
  done.wait_for_at_least(100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, BroadcastReportsAThrowingRunAfterAllReturned) {
  auto pool = ThreadPool::create(4, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<int> ran{0};
  // One of the four runs throws, and the other three still run.
  auto h = pool->broadcast([&](std::size_t i) {
    ++ran;
    if (i == 2) throw std::runtime_error("boom");
  });
  // wait reports failure only after every run has returned, and a second wait gives the same
  // answer.
  EXPECT_FALSE(h.wait());
  EXPECT_FALSE(h.wait());
  EXPECT_EQ(ran.load(), 4);
  // The pool is still usable.
  auto h2 = pool->broadcast([&](std::size_t) { ++ran; });
  EXPECT_TRUE(h2.wait());
  EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadPool, ParallelForCoversEveryIndexOnce) {
  for (std::size_t threads : {1u, 2u, 3u, 8u}) {
    auto pool = ThreadPool::create(threads, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
      // The hit counts are atomics because indices run on several threads. n = 0 checks that an
      // empty range succeeds.
      std::vector<std::atomic<int>> hits(n);
      ASSERT_TRUE(pool->parallel_for(n, [&](std::size_t i) {
        EXPECT_TRUE(pool->on_pool_thread());
        hits[i].fetch_add(1);
      }));
      for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
  }
}

TEST(ThreadPool, ParallelForReportsAThrowAsPanicked) {
  auto pool = ThreadPool::create(3, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  for (bool out_of_memory : {false, true}) {
    auto r = pool->parallel_for(100, [&](std::size_t i) {
      if (i == 17) {
        if (out_of_memory) throw std::bad_alloc();
        throw std::runtime_error("boom");
      }
    });
    ASSERT_FALSE(r);
    // Both exception types produce the same message.
    EXPECT_EQ(r.error().message(), "invalid configuration: parallel decoder worker panicked");
  }
  // After the failures the pool still runs work.
  EXPECT_TRUE(pool->parallel_for(10, [](std::size_t) {}));
}

TEST(ThreadPool, ParallelForFromAPoolThreadRunsInline) {
  auto pool = ThreadPool::create(2, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<int> inner{0};
  ASSERT_TRUE(
      pool->parallel_for(2, [&](std::size_t) { EXPECT_TRUE(pool->parallel_for(5, [&](std::size_t) { ++inner; })); }));
  EXPECT_EQ(inner.load(), 10);
}

TEST(ThreadPool, DestructionFinishesQueuedJobsAndJoins) {
  std::atomic<int> ran{0};
  {
    auto pool = ThreadPool::create(2, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    // 50 jobs are queued on 2 threads. Destruction runs all of them before joining, so ran is 50
    // afterwards.
    for (int i = 0; i < 50; ++i) pool->spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(ThreadPool, TerminateDetachedReturnsWhileAJobIsStillRunning) {
  auto gate = std::make_shared<test::Gate>();
  auto finished = std::make_shared<test::Counter>();
  auto started = std::make_shared<test::Counter>();
  {
    auto pool = ThreadPool::create(1, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    pool->spawn([gate, started, finished] {
      started->arrive();
      gate->wait();
      finished->arrive();
    });
    started->wait_for_at_least(1);
    // terminate_detached leaves the blocked job running and empties the handle, so size drops to
    // 0.
    pool->terminate_detached();
    EXPECT_EQ(pool->size(), 0u);
  }  // destroying the emptied handle must not wait either
  // A finished count of 0 shows that neither terminate_detached nor the destructor waited for the
  // job.
  EXPECT_EQ(finished->value(), 0u);
  gate->open();
  finished->wait_for_at_least(1);
  // Give the detached thread time to leave its loop before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

using test_support::live_threads;

TEST(ThreadPool, AThreadThatCannotStartIsAConfigurationErrorWithTheSystemText) {
  for (std::size_t k : {0u, 2u}) {
    // The injected failure falls at two different points among the four starts, and either way
    // create fails.
    fault_injection::FailThreadStart inject(k, EAGAIN);
    auto pool = ThreadPool::create(4, "qel-lz4");
    EXPECT_EQ(live_threads("qel-lz4-"), 0u);  // the threads that did start were joined
    ASSERT_FALSE(pool);
    // The kind is InvalidConfiguration, the same kind as other configuration errors.
    EXPECT_EQ(pool.error().kind(), error::Error::Kind::InvalidConfiguration);
    EXPECT_EQ(pool.error().message(), std::string("invalid configuration: ") + std::strerror(EAGAIN));
  }
  // The seam is gone once its guard is.
  EXPECT_TRUE(ThreadPool::create(2, "qel"));
}

// A pool whose threads start in steps runs queued jobs on those started so
// far, starts each further thread under its own name, never more than its
// size, and reports a start that fails while the started ones go on.
TEST(ThreadPool, ThreadsStartedInStepsRunJobsMeanwhile) {
  // The third argument starts only one of the three threads now. start_more adds the rest later.
  auto pool = ThreadPool::create(3, "qel-steps", 1);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_FALSE(pool->all_started());
  std::mutex m;
  std::set<std::string> names;
  auto note_name = [&](std::size_t) {
    std::lock_guard lock(m);
    names.insert(platform::current_thread_name());
  };
  // All five indices run on the single thread started so far.
  ASSERT_TRUE(pool->parallel_for(5, note_name));
  EXPECT_EQ(names, std::set<std::string>{"qel-steps-0"});  // the only thread yet
  ASSERT_TRUE(pool->start_more(1));
  EXPECT_FALSE(pool->all_started());
  // Asking for 5 more with only one left starts just that one, so the pool never exceeds its size
  // of 3.
  ASSERT_TRUE(pool->start_more(5));
  EXPECT_TRUE(pool->all_started());
  names.clear();
  EXPECT_TRUE(pool->broadcast(note_name).wait());
  // broadcast now runs once on each of the three threads.
  EXPECT_EQ(names, (std::set<std::string>{"qel-steps-0", "qel-steps-1", "qel-steps-2"}));

  auto failing = ThreadPool::create(3, "qel-fails", 1);
  ASSERT_TRUE(failing) << failing.error().message();
  {
    fault_injection::FailThreadStart inject(0, EAGAIN);
    // A failed start_more reports the system text, as create does.
    Result<void> more = failing->start_more(2);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message(), std::string("invalid configuration: ") + std::strerror(EAGAIN));
  }
  std::atomic<int> ran{0};
  // The thread started by create still runs all three indices after the failed start.
  ASSERT_TRUE(failing->parallel_for(3, [&](std::size_t) { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 3);
}

TEST(ThreadPool, ACountTooLargeToTrackIsRefusedLikeOneThatCannotStart) {
  // SIZE_MAX and SIZE_MAX / 2 are refused with EAGAIN's text, the same error as a thread that
  // cannot start.
  for (std::size_t threads : {SIZE_MAX, SIZE_MAX / 2}) {
    auto pool = ThreadPool::create(threads, "qel");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), std::string("invalid configuration: ") + std::strerror(EAGAIN));
  }
}

TEST(UniqueFunction, HoldsMoveOnlyCallablesInlineAndOnTheHeap) {
  auto small = std::make_unique<int>(3);
  // f owns the unique_ptr, so calling it with 4 adds the pointed-to 3 and gives 7.
  UniqueFunction<int(int)> f = [p = std::move(small)](int x) { return *p + x; };
  EXPECT_EQ(f(4), 7);
  // A 256-byte array plus a pointer makes a much larger capture than the one above.
  std::array<std::uint64_t, 32> big{};
  big[31] = 9;
  UniqueFunction<std::uint64_t()> g = [big, p = std::make_unique<int>(1)] { return big[31] + *p; };
  UniqueFunction<std::uint64_t()> h = std::move(g);
  // Moving g into h leaves g empty, so it converts to false.
  EXPECT_FALSE(static_cast<bool>(g));
  // 9 from big[31] plus 1 from *p gives 10.
  EXPECT_EQ(h(), 10u);
  auto watch = std::make_shared<int>(0);
  std::weak_ptr<int> w = watch;
  UniqueFunction<void()> k = [watch = std::move(watch)] {};
  // Assigning nullptr destroys the held lambda and, with it, the last owner of the shared int, so
  // the weak_ptr expires.
  k = nullptr;
  EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace qel::pipeline
