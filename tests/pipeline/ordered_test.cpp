/*
 * Exercises run_ordered, which runs a list of jobs on a ThreadPool and hands their results to a
 * consumer callback through OrderedResults, by job index whatever order they finish in. Each Job
 * carries an item, an index and a reservation. A job's result is charged what the retained-size
 * function reports, and the run keeps reserved bytes under a limit and the number of
 * claimed-but-unreturned jobs under a cap. The consumer gives charges back either through take,
 * which retires them itself, or through receive plus a budget retire of its own. The tests check
 * ordering, both limits, and that every exit path ends with the expected result or error and never
 * hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "support.hpp"

namespace qel::pipeline {
namespace {

// Passed as the cap where in-flight jobs should be unbounded; the final check keeps it unchanged
// instead of adding one to it.
constexpr std::uint64_t kNoCap = Budget::kNoCap;
using test::kPanicked;

// Job input: `value` comes back in the result so the consumer can check it got the right job,
// `retained` is what the result reports as kept, and `sleep_us` is how long the job spins.
struct Item {
  std::uint64_t value;
  std::uint64_t retained;
  std::uint64_t sleep_us;
};

// Job result; the retained-size function returns `retained`, so the test chooses each result's
// charge.
struct Output {
  std::uint64_t value;
  std::uint64_t retained;
};

// Instrumentation shared by a run's jobs and its consumer. Charges are given back
// by the consumer under `mutex`, so a job that starts sees an exact count of the
// results still held.
struct Monitor {
  // Guards the three counters below, so a starting job and the consumer's give-back never
  // interleave half-done.
  std::mutex mutex;
  // Number of job calls that have begun.
  std::uint64_t started = 0;
  // Number of results whose charge the consumer has given back.
  std::uint64_t given_back = 0;
  // Highest started minus given_back seen at any job start, including the job that is starting.
  std::uint64_t max_outstanding = 0;
  // Set when a budget snapshot shows more reserved than the limit.
  std::atomic<bool> over_limit{false};
  // Set when a starting job finds more results outstanding than the cap.
  std::atomic<bool> over_cap{false};
  // Set when a budget snapshot shows more jobs in flight than the cap.
  std::atomic<bool> budget_over_cap{false};
  // Published by the consumer once it holds OrderedResults and cleared before it returns; while
  // null, check_budget does nothing.
  std::atomic<Budget*> budget{nullptr};

  // Counts the start, then measures outstanding as started minus given_back. Example with cap 1:
  // the first start gives 1 - 0 = 1, which is allowed; a second start before any give-back gives 2
  // > 1 and sets over_cap.
  void job_started(std::uint64_t cap) {
    std::lock_guard lock(mutex);
    ++started;
    max_outstanding = std::max(max_outstanding, started - given_back);
    if (started - given_back > cap) over_cap = true;
  }
  // Loads the pointer once, so a consumer clearing it at the same moment cannot leave a null
  // dereference; it takes a snapshot only while a budget is published.
  void check_budget(std::uint64_t limit, std::uint64_t cap) {
    if (Budget* b = budget.load()) {
      auto s = b->snapshot();
      if (s.reserved > limit) over_limit = true;
      if (s.in_flight > cap) budget_over_cap = true;
    }
  }
};

// One case of the property grid; `low_level_consumer` switches the consumer from take to
// receive-and-retire.
struct Params {
  std::size_t threads;
  std::uint64_t limit;
  std::uint64_t cap;
  std::size_t jobs;
  bool low_level_consumer;
};

// Runs one random job list and checks order, limits and the final budget.
void run_property_case(const Params& p, std::uint64_t seed) {
  // Prints every parameter and the seed, so a failing case can be rerun alone.
  SCOPED_TRACE(testing::Message() << "threads " << p.threads << " limit " << p.limit << " cap " << p.cap << " seed "
                                  << seed << (p.low_level_consumer ? " low-level" : ""));
  test::Rng rng(seed);
  std::vector<Job<Item>> jobs;
  for (std::size_t i = 0; i < p.jobs; ++i) {
    // A reservation in [0, limit], so no job is refused for exceeding the limit.
    std::uint64_t reserve = rng() % (p.limit + 1);
    // The retained size lies in [0, 2 * reserve], so it can exceed the reservation; the low-level
    // consumer checks that the charge it receives never does. Example: reserve 5 gives retained 0
    // to 10.
    std::uint64_t retained = rng() % (reserve * 2 + 1);
    // One job in four spins for up to 299 microseconds, so results finish out of order.
    std::uint64_t sleep_us = rng() % 4 == 0 ? rng() % 300 : 0;
    // Indices start at 10 and step by 3, so they are not list positions; (index - 10) / 3 maps
    // back. Example: i = 2 gives index 16, and (16 - 10) / 3 = 2.
    jobs.push_back(Job<Item>{Item{rng(), retained, sleep_us}, 10 + 3 * i, reserve});
  }
  auto pool = ThreadPool::create(p.threads, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  Monitor monitor;
  auto result = run_ordered(
      *pool, jobs, p.limit, p.cap,
      [&](const Item& item) -> Result<Output> {
        // Counted before the budget check, so the outstanding count includes this job.
        monitor.job_started(p.cap);
        monitor.check_budget(p.limit, p.cap);
        test::spin_for_microseconds(item.sleep_us);
        return Output{item.value, item.retained};
      },
      [](const Output& o) { return o.retained; },
      [&](OrderedResults<Output>& results) -> Result<std::size_t> {
        // Lets jobs read the live budget while the consumer runs.
        monitor.budget = &results.budget();
        std::size_t seen = 0;
        if (!p.low_level_consumer) {
          // Takes in list order, which is index order; take also retires the charge of what it
          // returns.
          for (const Job<Item>& job : jobs) {
            auto r = results.take(job.index);
            if (!r) return fail(r.error());
            EXPECT_EQ(r->value, job.item.value);
            {
              std::lock_guard lock(monitor.mutex);  // after the retire inside take
              ++monitor.given_back;
            }
            // A give-back must never leave reserved above the limit or in-flight above the cap.
            monitor.check_budget(p.limit, p.cap);
            ++seen;
          }
        } else {
          // Takes of its own, as a consumer may do: park, look up, retire itself.
          std::map<std::uint64_t, std::pair<std::uint64_t, Result<Output>>> parked;
          // Receives and parks whatever arrives until the wanted index is among the parked
          // results, then uses that one.
          for (const Job<Item>& job : jobs) {
            while (!parked.count(job.index)) {
              auto m = results.receive();
              // An empty receive means the channel closed before the wanted index arrived;
              // reported as a stopped-early configuration error.
              if (!m) return fail(configuration_error(kStoppedEarly));
              // The charge must not exceed the job's own reservation, even though the result may
              // report up to twice that.
              EXPECT_LE(m->charge, jobs[(m->index - 10) / 3].reserve);
              parked.emplace(m->index, std::make_pair(m->charge, std::move(m->result)));
            }
            // Extracting removes the entry, so the map only holds results not yet used.
            auto node = parked.extract(job.index);
            {
              std::lock_guard lock(monitor.mutex);
              // Retiring and counting under the one lock that job_started takes means a starting
              // job never sees a retired charge as still outstanding, which is why this branch
              // checks the exact cap.
              results.budget().retire(node.mapped().first);
              ++monitor.given_back;
            }
            EXPECT_EQ(node.mapped().second->value, job.item.value);
            ++seen;
          }
        }
        // By now every result has been used: nothing may stay reserved or in flight, and `next`
        // equal to the job count shows every job was claimed.
        auto s = results.budget().snapshot();
        EXPECT_EQ(s.reserved, 0u);  // every charge given back
        EXPECT_EQ(s.in_flight, 0u);
        EXPECT_EQ(s.next, jobs.size());
        // Cleared so that no later check_budget call reads the budget once the consumer returns.
        monitor.budget = nullptr;
        return seen;
      });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, jobs.size());
  EXPECT_FALSE(monitor.over_limit.load());
  EXPECT_FALSE(monitor.budget_over_cap.load());
  if (!p.low_level_consumer) {
    // take() retires before the consumer can count, so allow that one result.
    EXPECT_LE(monitor.max_outstanding, p.cap == kNoCap ? kNoCap : p.cap + 1);
  } else {
    // Retire and count happen together under the mutex here, so no starting job may exceed the
    // cap.
    EXPECT_FALSE(monitor.over_cap.load());
  }
}

// 5 thread counts, 3 limits, 3 caps and 2 consumer kinds give 90 runs of 60 jobs, each with its
// own seed from 1 upward; the cap of threads + 2 leaves room for more jobs than threads.
TEST(RunOrdered, PropertyOrderLimitCapAndCharges) {
  std::uint64_t seed = 1;
  for (std::size_t threads : {1u, 2u, 3u, 8u, 16u}) {
    for (std::uint64_t limit : {1u, 100u, 1000u}) {
      for (std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{threads + 2}, kNoCap}) {
        for (bool low_level : {false, true}) {
          run_property_case(Params{threads, limit, cap, 60, low_level}, seed++);
        }
      }
    }
  }
}

// Job 1 (item 2, index 1) reserves 101 against a limit of 100; the run must refuse before running
// any job or the consumer.
TEST(RunOrdered, ReservationAboveTheLimitIsRefusedBeforeAnythingRuns) {
  auto pool = ThreadPool::create(2, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<int>> jobs = {{1, 0, 10}, {2, 1, 101}};
  std::atomic<int> ran{0};
  bool consumed = false;
  // The comma expression counts the call in `ran` and returns x.
  auto r = run_ordered(
      *pool, jobs, 100, 4, [&](const int& x) -> Result<int> { return ++ran, x; },
      [](const int&) { return std::uint64_t{0}; },
      [&](OrderedResults<int>&) -> Result<int> {
        consumed = true;
        return 0;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid configuration: a parallel job reservation exceeds the memory limit");
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(consumed);
}

// A limit of 100 leaves no room next to a 100-byte reservation, results keep everything, and jobs
// are claimed in index order with the 1-byte jobs between the large ones, so no two jobs may ever
// run together.
TEST(RunOrdered, ReservationEqualToTheLimitRunsAlone) {
  auto pool = ThreadPool::create(4, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<int>> jobs = {{0, 0, 100}, {1, 1, 1}, {2, 2, 100}, {3, 3, 1}};
  std::atomic<int> running{0}, max_running{0};
  auto r = run_ordered(
      *pool, jobs, 100, 8,
      [&](const int& x) -> Result<int> {
        // Raises max_running to `now` with a compare-exchange loop; a failed exchange reloads
        // prev, and the loop ends once the peak is already at least `now`.
        int now = ++running;
        int prev = max_running.load();
        while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
        }
        // The sleep gives a second job time to overlap if admission allowed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return x;
      },
      [](const int&) { return std::uint64_t{100}; },  // results keep everything
      [&](OrderedResults<int>& res) -> Result<int> {
        for (std::uint64_t i = 0; i < 4; ++i) {
          auto v = res.take(i);
          if (!v) return fail(v.error());
          EXPECT_EQ(*v, static_cast<int>(i));
        }
        return 0;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(max_running.load(), 1);
}

// Job 0 blocks on a gate while job 1 finishes, so result 1 arrives first and must wait, parked,
// until asked for.
TEST(RunOrdered, ResultsArrivingOutOfOrderWaitUntilAskedFor) {
  auto pool = ThreadPool::create(2, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  test::Gate first;
  test::Counter second_done;
  std::vector<Job<int>> jobs = {{0, 0, 1}, {1, 1, 1}};
  auto r = run_ordered(
      *pool, jobs, 10, 4,
      [&](const int& x) -> Result<int> {
        // Job 0 waits for the consumer's gate; job 1 signals that it has run.
        if (x == 0)
          first.wait();
        else
          second_done.arrive();
        return x * 10;
      },
      [](const int&) { return std::uint64_t{1}; },
      [&](OrderedResults<int>& res) -> Result<int> {
        // Waiting for job 1 first ensures its result is already sent before take(0) begins.
        second_done.wait_for_at_least(1);
        // Opens the gate after 10 ms, by which time take(0) is already blocked.
        std::thread opener([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          first.open();
        });
        auto a = res.take(0);  // waits; result 1 gets parked meanwhile
        opener.join();
        // Result 1 was read while take(0) searched and is held until taken.
        EXPECT_EQ(res.parked(), 1u);
        auto b = res.take(1);
        EXPECT_EQ(res.parked(), 0u);
        if (!a || !b) return fail(configuration_error("unexpected"));
        return *a + *b;
      });
  ASSERT_TRUE(r) << r.error().message();
  // 0 * 10 + 1 * 10 = 10.
  EXPECT_EQ(*r, 10);
}

// With a cap of 1, three jobs reserving 50 each, and job 0 failing.
TEST(RunOrdered, FailedJobIsChargedNothingButHoldsItsSlotUntilTaken) {
  auto pool = ThreadPool::create(2, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<int>> jobs = {{0, 0, 50}, {1, 1, 50}, {2, 2, 50}};
  auto r = run_ordered(
      *pool, jobs, 100, 1,
      [&](const int& x) -> Result<int> {
        // The error text "bad block" must come back unchanged through take(0).
        if (x == 0) return fail(error::Error::invalid_lz4("bad block"));
        return x;
      },
      [](const int&) { return std::uint64_t{50}; },
      [&](OrderedResults<int>& res) -> Result<int> {
        // With a cap of 1 the failed job holds the only slot: nothing else starts.
        // Wait for job 0 to have finished (its charge gone), however slow the
        // machine, then give any wrongly started job time to show up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // `next == 1` means only job 0 has been claimed, and `reserved == 0` means its reservation
        // was released when it failed.
        auto finished = [&] {
          auto snap = res.budget().snapshot();
          return snap.next == 1 && snap.reserved == 0;
        };
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A short grace period for a wrongly started job 1 to show up in the snapshot.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Expected: nothing reserved, yet the failed job still counts in flight, and no second job
        // claimed.
        auto s = res.budget().snapshot();
        EXPECT_EQ(s.reserved, 0u);
        EXPECT_EQ(s.in_flight, 1u);
        EXPECT_EQ(s.next, 1u);
        // Taking the failed result frees the single slot, so jobs 1 and 2 can then run and be
        // taken.
        auto first = res.take(0);
        EXPECT_FALSE(first);
        if (!first) {
          EXPECT_EQ(first.error().message(), "invalid LZ4 frame: bad block");
        }
        auto second = res.take(1);
        EXPECT_TRUE(second);
        auto third = res.take(2);
        EXPECT_TRUE(third);
        return 0;
      });
  ASSERT_TRUE(r) << r.error().message();
}

// 200 jobs of reservation 5 under a limit of 1000, for one, three and eight threads.
TEST(RunOrdered, ConsumerErrorStopsFurtherJobs) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    auto pool = ThreadPool::create(threads, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 200; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 5});
    std::atomic<int> started{0};
    // Two more slots than threads, so jobs can be claimed beyond what is running.
    const std::uint64_t cap = threads + 2;
    auto r = run_ordered(
        *pool, jobs, 1000, cap,
        [&](const int& x) -> Result<int> {
          ++started;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return x;
        },
        [](const int&) { return std::uint64_t{5}; },
        [&](OrderedResults<int>& res) -> Result<int> {
          auto v = res.take(0);
          EXPECT_TRUE(v);
          // The consumer's own error must be what the run returns.
          return fail(error::Error::invalid_gzip("consumer gave up"));
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid gzip stream: consumer gave up");
    // One result was taken; at most `cap` more could have been claimed.
    EXPECT_LE(started.load(), static_cast<int>(1 + cap));
  }
}

// The consumer gives up at a random point: the run returns its error without
// hanging, and no more than `cap` jobs beyond the results taken were started.
TEST(RunOrdered, PropertyEarlyConsumerExit) {
  // Fixed seed: each round draws a limit in [50, 249], a cap in [1, threads + 3] and a stop point
  // in [0, 79].
  test::Rng rng(7);
  for (std::size_t threads : {1u, 2u, 3u, 8u, 16u}) {
    for (int round = 0; round < 4; ++round) {
      auto pool = ThreadPool::create(threads, "qel");
      ASSERT_TRUE(pool) << pool.error().message();
      const std::uint64_t limit = 50 + rng() % 200;
      const std::uint64_t cap = 1 + rng() % (threads + 3);
      std::vector<Job<std::uint64_t>> jobs;
      // Each item is a time in microseconds below 200 and also its own retained size, with a
      // reservation in [0, limit].
      for (std::uint64_t i = 0; i < 80; ++i) jobs.push_back({rng() % 200, i, rng() % (limit + 1)});
      const std::uint64_t stop_after = rng() % jobs.size();
      std::atomic<std::uint64_t> started{0};
      auto r = run_ordered(
          *pool, jobs, limit, cap,
          [&](const std::uint64_t& us) -> Result<std::uint64_t> {
            ++started;
            // Only items divisible by 4 spin, for that many microseconds.
            test::spin_for_microseconds(us % 4 == 0 ? us : 0);
            return us;
          },
          [](const std::uint64_t& v) { return v; },
          [&](OrderedResults<std::uint64_t>& res) -> Result<int> {
            for (std::uint64_t i = 0; i < stop_after; ++i) {
              if (auto v = res.take(i); !v) return fail(v.error());
            }
            return fail(error::Error::invalid_lz4("stopped by the consumer"));
          });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid LZ4 frame: stopped by the consumer");
      // Jobs started may not exceed the results taken plus the cap.
      EXPECT_LE(started.load(), stop_after + cap);
    }
  }
}

// A consumer that throws after taking one result: the exception must come out of run_ordered, and
// the pool must still be usable afterwards.
TEST(RunOrdered, ConsumerThatThrowsStillShutsTheRunDown) {
  auto pool = ThreadPool::create(4, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 1});
  EXPECT_THROW(run_ordered(
                   *pool, jobs, 10, 6, [](const int& x) -> Result<int> { return x; },
                   [](const int&) { return std::uint64_t{1}; },
                   [](OrderedResults<int>& res) -> Result<int> {
                     (void)res.take(0);
                     throw std::bad_alloc();
                   }),
               std::bad_alloc);
  // The pool is free again: a second run works.
  auto r = run_ordered(
      *pool, jobs, 10, 6, [](const int& x) -> Result<int> { return x; }, [](const int&) { return std::uint64_t{1}; },
      [](OrderedResults<int>& res) -> Result<int> { return res.take(0).value_or(-1); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

// A job that throws, in various positions and with various consumers: the run
// always ends (no hang) with the panicked error.
TEST(RunOrdered, ThrowingJobYieldsPanickedAndNeverHangs) {
  // One failure scenario; `threads` is the pool size and `name` labels the trace.
  struct Case {
    const char* name;
    std::size_t threads;
    int throw_at;  // -1: every job throws
    bool bad_alloc;
    int consumer;          // 0: take all in order, 1: return at once, 2: take all, skip error check
    bool retained_throws;  // throw from the retained-size function instead
  };
  const std::vector<Case> cases = {
      {"consumer waits on the thrower", 4, 7, false, 0, false},
      {"bad_alloc in a job", 4, 7, true, 0, false},
      {"consumer already returned", 3, 0, false, 1, false},
      {"every job throws, one thread", 1, -1, false, 0, false},
      {"every job throws, many threads", 8, -1, true, 0, false},
      {"retained size throws", 2, 3, false, 0, true},
      {"thrower result ignored", 16, 5, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = ThreadPool::create(c.threads, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    std::vector<Job<int>> jobs;
    // 40 jobs reserving 10 each under a limit of 50 and a cap of threads + 2.
    for (int i = 0; i < 40; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 10});
    // Counts throws before they happen, so consumer kind 1 can wait until a job has really thrown.
    test::Counter thrown;
    // Throws for the chosen index, or for every job when throw_at is negative, as bad_alloc or
    // runtime_error.
    auto thrower = [&](int x) {
      if (c.throw_at < 0 || x == c.throw_at) {
        thrown.arrive();
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("job failed hard");
      }
    };
    auto r = run_ordered(
        *pool, jobs, 50, c.threads + 2,
        [&](const int& x) -> Result<int> {
          // The same thrower runs either inside the job or inside the retained-size function.
          if (!c.retained_throws) thrower(x);
          return x;
        },
        [&](const int& x) -> std::uint64_t {
          if (c.retained_throws) thrower(x);
          return 10;
        },
        [&](OrderedResults<int>& res) -> Result<int> {
          // Consumer kind 1 returns success once a job has thrown; the run must still report
          // panicked.
          if (c.consumer == 1) {
            thrown.wait_for_at_least(1);
            return 0;
          }
          for (std::uint64_t i = 0; i < jobs.size(); ++i) {
            auto v = res.take(i);
            // Consumer kind 0: any failed take must carry the panicked error, which it returns.
            if (!v && c.consumer == 0) {
              EXPECT_EQ(v.error().message(), kPanicked);
              return fail(v.error());
            }
            // Consumer kind 2 passes over panicked results but returns any other failure.
            if (!v && v.error().message() != kPanicked) return fail(v.error());  // stopped early
          }
          return 0;
        });
    ASSERT_FALSE(r);
    // Every case, whichever consumer, ends with the panicked error.
    EXPECT_EQ(r.error().message(), kPanicked);
  }
}

// Asking for an index that no job carries is a consumer fault, but it must not
// hang: once every job has run, every worker loop ends and the channel closes.
TEST(RunOrdered, TakingAnIndexNoJobCarriesEndsWithStoppedEarly) {
  // No job has index 999; after all 20 jobs run the channel closes and the take fails instead of
  // waiting for ever.
  for (std::size_t threads : {1u, 4u}) {
    auto pool = ThreadPool::create(threads, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 20; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 1});
    auto r = run_ordered(
        *pool, jobs, 1000, kNoCap, [](const int& x) -> Result<int> { return x; },
        [](const int&) { return std::uint64_t{1}; },
        [](OrderedResults<int>& res) -> Result<int> { return res.take(999); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid configuration: parallel decoder stopped early");
  }
}

// With no jobs, the consumer still runs, and its value, of a type other than the job results, is
// the run's result.
TEST(RunOrdered, EmptyJobListCallsTheConsumer) {
  auto pool = ThreadPool::create(3, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<int>> jobs;
  auto r = run_ordered(
      *pool, jobs, 10, 4, [](const int& x) -> Result<int> { return x; }, [](const int&) { return std::uint64_t{0}; },
      [](OrderedResults<int>&) -> Result<std::string> { return std::string("called"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "called");
}

// A consumer that skips results (as the bzip2 consumer skips false candidates)
// gives their charges back with discard_before, and never deadlocks even when
// the limit holds a single reservation.
TEST(RunOrdered, SkippingConsumerWithRoomForOneJob) {
  // Every job reserves 100 under a limit of 100 and every result keeps 100, so only one can be
  // held at a time. The consumer takes only even indices; discard_before(i) gives back the skipped
  // odd result so the next job can be admitted. Example: at i = 2, result 1's charge is dropped
  // before take(2). The sum is 0 + 2 + ... + 20 = 110.
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto pool = ThreadPool::create(threads, "qel");
    ASSERT_TRUE(pool) << pool.error().message();
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 21; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 100});
    auto r = run_ordered(
        *pool, jobs, 100, kNoCap, [](const int& x) -> Result<int> { return x; },
        [](const int&) { return std::uint64_t{100}; },
        [&](OrderedResults<int>& res) -> Result<int> {
          int sum = 0;
          for (std::uint64_t i = 0; i < jobs.size(); i += 2) {
            res.discard_before(i);
            auto v = res.take(i);
            if (!v) return fail(v.error());
            sum += *v;
          }
          return sum;
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 110);
  }
}

// Move-only results: job n builds an n * 100 byte buffer charged at its capacity, with 1 MiB
// reservations under an 8 MiB limit and a cap of 6.
TEST(RunOrdered, JobsOwningMoveOnlyResults) {
  auto pool = ThreadPool::create(4, "qel");
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Job<std::size_t>> jobs;
  for (std::size_t i = 0; i < 100; ++i) jobs.push_back({i, i, 1 << 20});
  auto r = run_ordered(
      *pool, jobs, 8u << 20, 6,
      [](const std::size_t& n) -> Result<std::unique_ptr<std::vector<std::uint8_t>>> {
        // A buffer of n * 100 bytes, each set to n truncated to eight bits.
        return std::make_unique<std::vector<std::uint8_t>>(n * 100, static_cast<std::uint8_t>(n));
      },
      [](const std::unique_ptr<std::vector<std::uint8_t>>& v) { return std::uint64_t{v->capacity()}; },
      [&](OrderedResults<std::unique_ptr<std::vector<std::uint8_t>>>& res) -> Result<std::uint64_t> {
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < 50; ++i) {  // stop half-way: the rest is dropped
          auto v = res.take(i);
          if (!v) return fail(v.error());
          EXPECT_EQ((*v)->size(), i * 100);
          total += (*v)->size();
        }
        return total;
      });
  ASSERT_TRUE(r) << r.error().message();
  // The sizes 0, 100, ..., 4900 sum to 100 * (0 + ... + 49) = 100 * 49 * 50 / 2 = 122500.
  EXPECT_EQ(*r, 100u * 49 * 50 / 2);
}

}  // namespace
}  // namespace qel::pipeline
