/*
 * Exercises run_staged_ordered, where workers run primary jobs and then stage tasks the consumer
 * submits. The consumer takes primary results by index with take_primary, getting each result and
 * its charge. It submits a stage task carrying that charge under a stage index, and reads stage
 * results back with take_stage. A charge stays held until its stage task runs or the consumer
 * retires it. The tests check results against a sequential prefix sum, the worker's preference for
 * stage tasks, charge holding, prompt shutdown, error and exception paths, and refusal of a run
 * that cannot start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "support.hpp"

namespace qel::pipeline {
namespace {

using test::kPanicked;

// A primary job's input: ten values to add up and an optional spin time.
struct Chunk {
  std::vector<std::uint64_t> values;
  std::uint64_t sleep_us = 0;
};

// A primary result: the chunk's sum and the size it reports as kept.
struct Sum {
  std::uint64_t sum;
  std::uint64_t keeps;
};

// The stage task: a chunk's sum plus the running total of everything before it,
// which only the consumer knows.
struct AddPrefix {
  // The chunk's own sum, as computed by its primary job.
  std::uint64_t sum;
  // The sum of every earlier chunk, which the consumer tracks in order.
  std::uint64_t prefix;
  std::unique_ptr<int> owned;  // tasks may be move-only
};

// Stage results must equal the sequential prefix sums, for any worker count,
// cap and limit; the budget's limits hold throughout.
TEST(RunStagedOrdered, PrefixSumOracle) {
  // Each of the 20 cases (5 worker counts, 2 caps, 2 limits) gets its own seed from 100 upward.
  std::uint64_t seed = 100;
  for (std::size_t workers : {1u, 2u, 3u, 8u, 16u}) {
    // A cap of 1 or of twice the worker count plus four.
    for (std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{2 * (workers + 2)}}) {
      for (std::uint64_t limit : {64u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers << " cap " << cap << " limit " << limit);
        test::Rng rng(seed++);
        std::vector<Job<Chunk>> jobs;
        std::vector<std::uint64_t> expected;
        std::uint64_t total = 0;
        for (std::uint64_t i = 1; i <= 40; ++i) {  // indices from 1, as the gzip caller numbers them
          Chunk c;
          for (int k = 0; k < 10; ++k) c.values.push_back(rng() % 1000);
          // One chunk in five spins for up to 299 microseconds.
          c.sleep_us = rng() % 5 == 0 ? rng() % 300 : 0;
          total += std::accumulate(c.values.begin(), c.values.end(), std::uint64_t{0});
          // The oracle: the running total through this chunk, which stage task k must produce.
          expected.push_back(total);
          // The reservation is in [0, limit], so none is refused.
          jobs.push_back(Job<Chunk>{std::move(c), i, rng() % (limit + 1)});
        }
        std::atomic<bool> over{false};
        std::atomic<Budget*> budget{nullptr};
        // Flags a breach of either limit; called from inside both primary and stage work.
        auto check = [&] {
          if (Budget* b = budget.load()) {
            auto s = b->snapshot();
            if (s.reserved > limit || s.in_flight > cap) over = true;
          }
        };
        auto r = run_staged_ordered<AddPrefix>(
            jobs, limit, cap, workers,
            [&](const Chunk& c) -> Result<Sum> {
              check();
              test::spin_for_microseconds(c.sleep_us);
              // Keeps 10 * 3 = 30 bytes per result.
              return Sum{std::accumulate(c.values.begin(), c.values.end(), std::uint64_t{0}), c.values.size() * 3};
            },
            [](const Sum& s) { return s.keeps; },
            [&](AddPrefix&& t) -> Result<std::uint64_t> {
              check();
              // The move-only task must arrive with its owned value intact.
              EXPECT_EQ(*t.owned, 5);
              // Sum plus prefix equals the running total through this chunk.
              return t.sum + t.prefix;
            },
            [&](StagedResults<Sum, AddPrefix, std::uint64_t>& res) -> Result<std::vector<std::uint64_t>> {
              // Published so the worker checks can read the live budget.
              budget = &res.budget();
              std::vector<std::uint64_t> out;
              std::uint64_t prefix = 0, next_stage = 0, pending = 0;
              // Lets up to workers - 1 submitted stage tasks wait before taking one. Example: with
              // 3 workers, pending grows to 2, then each later submit is followed by one
              // take_stage; with 1 worker, every submit is taken at once.
              const std::uint64_t lag = workers;  // keep up to `workers - 1` resolutions waiting
              for (const Job<Chunk>& job : jobs) {
                auto p = res.take_primary(job.index);
                if (!p) return fail(p.error());
                // take_primary can succeed while the job itself failed; that inner error is
                // returned as well.
                if (!p->result) return fail(p->result.error());
                std::uint64_t sum = p->result->sum;
                // Job indices start at 1, so stage index is index - 1; the primary charge passes
                // to the stage task.
                auto sub = res.submit(job.index - 1, p->charge, AddPrefix{sum, prefix, std::make_unique<int>(5)});
                if (!sub) return fail(sub.error());
                // Updated after submitting, so each task's prefix excludes its own chunk.
                prefix += sum;
                if (pending + 1 < lag) {
                  ++pending;
                } else {
                  auto q = res.take_stage(next_stage++);
                  if (!q) return fail(q.error());
                  out.push_back(*q);
                }
              }
              // Drains the stage results still held back by the lag.
              while (next_stage < jobs.size()) {
                auto q = res.take_stage(next_stage++);
                if (!q) return fail(q.error());
                out.push_back(*q);
              }
              auto s = res.budget().snapshot();
              EXPECT_EQ(s.reserved, 0u);  // every charge went back through the stage tasks
              EXPECT_EQ(s.in_flight, 0u);
              budget = nullptr;
              return out;
            });
        ASSERT_TRUE(r) << r.error().message();
        // Stage results must match the sequential prefix sums exactly.
        EXPECT_EQ(*r, expected);
        EXPECT_FALSE(over.load());
      }
    }
  }
}

// With one worker, a queued stage task runs before the next primary job.
TEST(RunStagedOrdered, StageTasksComeBeforeNewPrimaryWork) {
  // A single worker and three jobs; the log records primary (P) and stage (S) runs in order.
  std::vector<Job<int>> jobs = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
  std::mutex log_mutex;
  std::vector<std::string> log;
  // Builds an entry such as "P1" and appends it under the lock.
  auto note = [&](char kind, int x) {
    std::string entry(1, kind);
    entry += std::to_string(x);
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(entry));
  };
  test::Gate release_second;
  test::Counter second_entered;
  auto r = run_staged_ordered<int>(
      jobs, 100, 10, 1,
      [&](const int& x) -> Result<int> {
        // Job 1 signals that it is running and then blocks until the consumer has queued stage
        // task 0.
        if (x == 1) {
          second_entered.arrive();
          release_second.wait();
        }
        note('P', x);
        return x;
      },
      [](const int&) { return std::uint64_t{1}; },
      [&](int&& t) -> Result<int> {
        note('S', t);
        return t;
      },
      [&](StagedResults<int, int, int>& res) -> Result<int> {
        auto p0 = res.take_primary(0);
        if (!p0) return fail(p0.error());
        // Once the worker is inside primary job 1, queue stage task 0, then let it go on.
        second_entered.wait_for_at_least(1);
        // Passes result 0's charge and value on as stage task 0.
        auto s = res.submit(0, p0->charge, 0);
        if (!s) return fail(s.error());
        release_second.open();
        for (std::uint64_t i = 1; i < 3; ++i) {
          auto p = res.take_primary(i);
          if (!p) return fail(p.error());
          if (auto e = res.submit(i, p->charge, static_cast<int>(i)); !e) return fail(e.error());
        }
        for (std::uint64_t i = 0; i < 3; ++i) {
          if (auto q = res.take_stage(i); !q) return fail(q.error());
        }
        return 0;
      });
  ASSERT_TRUE(r) << r.error().message();
  // After P1 the worker finds S0 queued and job 2 claimable: S0 must come first.
  // (What follows S0 depends on how fast the consumer submits S1.)
  ASSERT_GE(log.size(), 3u);
  // The worker ran P0, then P1, then chose the queued S0 over claiming job 2.
  EXPECT_EQ((std::vector<std::string>(log.begin(), log.begin() + 3)), (std::vector<std::string>{"P0", "P1", "S0"}));
}

// A primary result's charge keeps its slot until its stage task has run or the
// consumer retires it.
TEST(RunStagedOrdered, ChargeIsHeldUntilTheStageTaskRunsOrIsRetired) {
  // Ten jobs reserving 10 each under a limit of 1000, with a cap of 3 and two workers.
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 10});
  const std::uint64_t cap = 3;
  std::atomic<int> started{0};
  auto r = run_staged_ordered<int>(
      jobs, 1000, cap, 2,
      [&](const int& x) -> Result<int> {
        ++started;
        return x;
      },
      [](const int&) { return std::uint64_t{10}; }, [](int&& t) -> Result<int> { return t; },
      [&](StagedResults<int, int, int>& res) -> Result<int> {
        std::vector<std::uint64_t> charges;
        // Holds the first three results without giving anything back, which fills every slot.
        for (std::uint64_t i = 0; i < cap; ++i) {
          auto p = res.take_primary(i);
          if (!p) return fail(p.error());
          charges.push_back(p->charge);
        }
        // Gives the workers time to start a fourth job if the cap allowed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(started.load(), static_cast<int>(cap));  // nothing more while all slots are held
        EXPECT_EQ(res.budget().snapshot().in_flight, cap);
        // Retiring one charge frees a slot, so job 3 can start and be taken.
        res.budget().retire(charges[0]);  // give one back by hand
        auto p3 = res.take_primary(cap);
        if (!p3) return fail(p3.error());
        // Pass the others on as stage tasks; their workers give them back.
        if (auto e = res.submit(0, charges[1], 1); !e) return fail(e.error());
        if (auto e = res.submit(1, charges[2], 2); !e) return fail(e.error());
        if (auto e = res.submit(2, p3->charge, 3); !e) return fail(e.error());
        for (std::uint64_t i = 0; i < 3; ++i) {
          if (auto q = res.take_stage(i); !q) return fail(q.error());
        }
        auto s = res.budget().snapshot();
        // Jobs 0 to 3 are all given back, so only jobs claimed later, whose results are untaken,
        // remain in flight.
        EXPECT_EQ(s.in_flight, s.next - 4);  // only jobs claimed after these are still held
        return 0;
      });
  ASSERT_TRUE(r) << r.error().message();
}

TEST(RunStagedOrdered, IdleWorkersStopPromptlyOnceTheConsumerReturns) {
  // A single job, so every worker beyond the first finds nothing to claim.
  std::vector<Job<int>> jobs = {{0, 0, 1}};
  for (std::size_t workers : {2u, 8u}) {
    auto start = std::chrono::steady_clock::now();
    // Repeated for two and eight workers.
    auto r = run_staged_ordered<int>(
        jobs, 10, 4, workers, [](const int& x) -> Result<int> { return x; },
        [](const int&) { return std::uint64_t{0}; }, [](int&& t) -> Result<int> { return t; },
        [](StagedResults<int, int, int>& res) -> Result<int> {
          auto p = res.take_primary(0);
          if (!p) return fail(p.error());
          res.budget().retire(p->charge);
          // Every job is claimed: workers poll until we return.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return 7;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    // Generous: the point is that they do not wait for anything but the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// 20 jobs under a limit of 100 and a cap of 40, so none waits for the budget.
TEST(RunStagedOrdered, ConsumerErrorWithQueuedStageTasks) {
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 1});
  auto r = run_staged_ordered<int>(
      jobs, 100, 40, 3, [](const int& x) -> Result<int> { return x; }, [](const int&) { return std::uint64_t{1}; },
      [](int&& t) -> Result<int> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return t;
      },
      [](StagedResults<int, int, int>& res) -> Result<int> {
        for (std::uint64_t i = 0; i < 10; ++i) {
          auto p = res.take_primary(i);
          if (!p) return fail(p.error());
          if (auto e = res.submit(i, p->charge, 1); !e) return fail(e.error());
        }
        // The run must return the consumer's error despite the queued tasks.
        return fail(error::Error::invalid_gzip("at byte 5: bad"));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid gzip stream: at byte 5: bad");
}

// Two jobs reserving 30 each; job 0 fails.
TEST(RunStagedOrdered, FailedPrimaryJobIsItsResultChargedNothing) {
  std::vector<Job<int>> jobs = {{0, 0, 30}, {1, 1, 30}};
  auto r = run_staged_ordered<int>(
      jobs, 100, 4, 2,
      [](const int& x) -> Result<int> {
        if (x == 0) return fail(error::Error::invalid_gzip("speculation failed"));
        return x;
      },
      [](const int&) { return std::uint64_t{30}; }, [](int&& t) -> Result<int> { return t; },
      [](StagedResults<int, int, int>& res) -> Result<int> {
        auto p = res.take_primary(0);
        if (!p) return fail(p.error());
        EXPECT_FALSE(p->result);
        // A failed job's result carries a charge of zero; retiring it gives back nothing.
        EXPECT_EQ(p->charge, 0u);
        res.budget().retire(p->charge);
        auto q = res.take_primary(1);
        if (!q) return fail(q.error());
        // The successful job is charged its retained 30, equal to its reservation.
        EXPECT_EQ(q->charge, 30u);
        res.budget().retire(q->charge);
        return 0;
      });
  ASSERT_TRUE(r) << r.error().message();
}

TEST(RunStagedOrdered, ThrowingWorkYieldsPanickedWithoutHanging) {
  struct Case {
    const char* name;
    std::size_t workers;
    bool in_stage;
    bool every_job;
    bool bad_alloc;
  };
  const std::vector<Case> cases = {
      {"primary work throws while the consumer waits for it", 3, false, false, false},
      {"stage work throws while the consumer waits for it", 3, true, false, false},
      {"stage work runs out of memory", 2, true, false, true},
      {"every primary job throws", 4, false, true, false},
      {"every primary job throws, one worker", 1, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 1});
    // Throws bad_alloc or a runtime_error, as the case asks.
    auto boom = [&] {
      if (c.bad_alloc) throw std::bad_alloc();
      throw std::runtime_error("boom");
    };
    auto r = run_staged_ordered<int>(
        jobs, 100, 24, c.workers,
        [&](const int& x) -> Result<int> {
          // Primary work throws for job 4, or for every job.
          if (!c.in_stage && (c.every_job || x == 4)) boom();
          return x;
        },
        [](const int&) { return std::uint64_t{1}; },
        [&](int&& t) -> Result<int> {
          // Stage work throws only for task 4.
          if (c.in_stage && t == 4) boom();
          return t;
        },
        [&](StagedResults<int, int, int>& res) -> Result<int> {
          // Takes, submits and takes the stage result one index at a time, so a throw reaches the
          // consumer through take_primary, its result, or take_stage.
          for (std::uint64_t i = 0; i < jobs.size(); ++i) {
            auto p = res.take_primary(i);
            if (!p) return fail(p.error());
            if (!p->result) return fail(p->result.error());
            if (auto e = res.submit(i, p->charge, static_cast<int>(i)); !e) return fail(e.error());
            auto q = res.take_stage(i);
            if (!q) return fail(q.error());
          }
          return 0;
        });
    ASSERT_FALSE(r);
    // However the throw surfaces, the run reports the panicked error.
    EXPECT_EQ(r.error().message(), kPanicked);
  }
}

TEST(RunStagedOrdered, ReservationAboveTheLimitIsRefused) {
  // Reservation 101 against a limit of 100; the consumer must never run.
  std::vector<Job<int>> jobs = {{0, 1, 101}};
  bool consumed = false;
  auto r = run_staged_ordered<int>(
      jobs, 100, 4, 2, [](const int& x) -> Result<int> { return x; }, [](const int&) { return std::uint64_t{0}; },
      [](int&& t) -> Result<int> { return t; },
      [&](StagedResults<int, int, int>&) -> Result<int> {
        consumed = true;
        return 0;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid configuration: a parallel job reservation exceeds the memory limit");
  EXPECT_FALSE(consumed);
}

TEST(RunStagedOrdered, AWorkerThatCannotStartIsAConfigurationError) {
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back({i, static_cast<std::uint64_t>(i), 1});
  // Injects thread-start failures with EAGAIN while the run starts its four workers.
  fault_injection::FailThreadStart inject(2, EAGAIN);
  bool consumed = false;
  auto r = run_staged_ordered<int>(
      jobs, 100, 4, 4, [](const int& x) -> Result<int> { return x; }, [](const int&) { return std::uint64_t{1}; },
      [](int&& t) -> Result<int> { return t; },
      [&](StagedResults<int, int, int>&) -> Result<int> {
        consumed = true;
        return 0;
      });
  ASSERT_FALSE(r);
  // The error message ends with the system's text for EAGAIN, and the consumer is never called.
  EXPECT_EQ(r.error().message(), std::string("invalid configuration: ") + std::strerror(EAGAIN));
  EXPECT_FALSE(consumed);
}

}  // namespace
}  // namespace qel::pipeline
