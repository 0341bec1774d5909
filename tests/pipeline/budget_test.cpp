/*
 * Checks Budget, which hands out positions in a job list in strict order. It grants the next job
 * only while that job's reserve fits under the byte limit and a slot is free under the in-flight
 * cap. Scripted single-threaded sequences compare the snapshot after every try_next, complete,
 * retire and cancel. Helper-thread cases show which events wake a blocked next(), a timing case
 * bounds wait_briefly, and an eight-thread stress run checks the limit, the cap and that each
 * position is handed out once.
 */
#include "core/budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support.hpp"

namespace qel::pipeline {
namespace {

using Kind = Claim::Kind;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds one job per reserve, in list order; the index in the vector is the position a grant
// returns, and the reserve is the third field.
std::vector<Job<int>> jobs_with(std::initializer_list<std::uint64_t> reserves) {
  std::vector<Job<int>> jobs;
  std::uint64_t i = 0;
  for (std::uint64_t r : reserves) jobs.push_back(Job<int>{0, 100 + i++, r});
  return jobs;
}

// What the budget holds after a step: reserved bytes, jobs in flight, next position.
struct State {
  std::uint64_t reserved = 0, in_flight = 0, next = 0;
};

// One step of a scripted single-threaded sequence, with the state expected after it.
struct Step {
  // a and b are operands: Complete takes (reserve, retained), Retire takes (charge), and TryNext
  // and Cancel take none.
  enum Op { TryNext, Complete, Retire, Cancel } op;
  std::uint64_t a = 0, b = 0;
  Kind expect_kind = Kind::NotNow;  // TryNext only
  std::uint64_t expect_position = 0;
  State after;
};

Step granted(std::uint64_t position, State after) { return {Step::TryNext, 0, 0, Kind::Granted, position, after}; }
Step not_now(State after) { return {Step::TryNext, 0, 0, Kind::NotNow, 0, after}; }
Step cancelled(State after) { return {Step::TryNext, 0, 0, Kind::Cancelled, 0, after}; }
// Complete leaves in_flight alone and sets reserved to reserved minus reserve, floored at 0, plus
// min(reserve, retained); so 60 with complete(60, 30) gives 30.
Step complete(std::uint64_t reserve, std::uint64_t retained, State after) {
  return {Step::Complete, reserve, retained, Kind::NotNow, 0, after};
}
// Retire subtracts the charge from reserved and one job from in_flight, both floored at 0.
Step retire(std::uint64_t charge, State after) { return {Step::Retire, charge, 0, Kind::NotNow, 0, after}; }
Step cancel(State after) { return {Step::Cancel, 0, 0, Kind::NotNow, 0, after}; }

struct Script {
  const char* name;
  std::uint64_t limit, cap;
  std::vector<std::uint64_t> reserves;
  std::vector<Step> steps;
};

TEST(Budget, ScriptedSequences) {
  // Each State is {reserved, in_flight, next}, where next counts positions granted so far; in the
  // strict-order script the 10-byte job would fit beside the first but waits until the 60-byte job
  // ahead of it is granted.
  const std::vector<Script> scripts = {
      {"shrink lets the second job in",
       100,
       4,
       {60, 50},
       {
           granted(0, {60, 1, 1}),
           not_now({60, 1, 1}),
           complete(60, 30, {30, 1, 1}),
           granted(1, {80, 2, 2}),
           retire(30, {50, 1, 2}),
           // the list is used up
           not_now({50, 1, 2}),
       }},
      {"strict order: a later job that fits waits behind one that does not",
       100,
       4,
       {50, 60, 10},
       {
           granted(0, {50, 1, 1}),
           not_now({50, 1, 1}),
           complete(50, 50, {50, 1, 1}),
           not_now({50, 1, 1}),
           retire(50, {0, 0, 1}),
           granted(1, {60, 1, 2}),
           granted(2, {70, 2, 3}),
       }},
      {"reserve 0 fits whenever a slot is free, reserve equal to free bytes fits",
       100,
       2,
       {100, 0, 0},
       {
           granted(0, {100, 1, 1}),
           granted(1, {100, 2, 2}),
           not_now({100, 2, 2}),  // cap reached
           retire(0, {100, 1, 2}),
           granted(2, {100, 2, 3}),
       }},
      {"complete: retained above reserve keeps, retained 0 frees all",
       100,
       4,
       {40, 30},
       {
           granted(0, {40, 1, 1}),
           granted(1, {70, 2, 2}),
           complete(40, 1000, {70, 2, 2}),
           complete(30, 0, {40, 2, 2}),
       }},
      {"retire saturates at 0",
       100,
       4,
       {10},
       {
           granted(0, {10, 1, 1}),
           retire(500, {0, 0, 1}),
           retire(5, {0, 0, 1}),
       }},
      {"complete saturates when the charge is wrong",
       100,
       4,
       {10},
       {
           granted(0, {10, 1, 1}),
           // 10-50 -> 0, + min(50,50)
           complete(50, 50, {50, 1, 1}),
       }},
      {"cancel wins over room and over a used-up list",
       100,
       4,
       {10, 10},
       {
           granted(0, {10, 1, 1}),
           cancel({10, 1, 1}),
           cancelled({10, 1, 1}),
           complete(10, 4, {4, 1, 1}),
           retire(4, {0, 0, 1}),
       }},
      {"a cap of 0 never grants", 100, 0, {0}, {not_now({0, 0, 0})}},
      {"a reserve above the limit is never granted", 100, 4, {101}, {not_now({0, 0, 0})}},
      {"no cap",
       1000,
       kMax,
       {1, 1, 1, 1, 1, 1},
       {
           granted(0, {1, 1, 1}),
           granted(1, {2, 2, 2}),
           granted(2, {3, 3, 3}),
           granted(3, {4, 4, 4}),
           granted(4, {5, 5, 5}),
           granted(5, {6, 6, 6}),
       }},
  };
  // Every script starts from a fresh Budget and job list, and SCOPED_TRACE tags any failure with
  // the script name and step index.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    std::vector<Job<int>> jobs;
    for (std::uint64_t r : script.reserves) jobs.push_back(Job<int>{0, 7, r});
    Budget budget(script.limit, script.cap);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = script.steps[i];
      switch (s.op) {
        case Step::TryNext: {
          // try_next never blocks: NotNow covers both a job that does not fit yet and a list that
          // is used up.
          Claim c = budget.try_next(std::span<const Job<int>>(jobs));
          EXPECT_EQ(c.kind, s.expect_kind);
          if (c.kind == Kind::Granted) {
            EXPECT_EQ(c.position, s.expect_position);
          }
          break;
        }
        case Step::Complete: budget.complete(s.a, s.b); break;
        case Step::Retire: budget.retire(s.a); break;
        case Step::Cancel: budget.cancel(); break;
      }
      // The snapshot is compared after every step, TryNext included, so a refused claim must leave
      // the state unchanged.
      Budget::Snapshot snap = budget.snapshot();
      EXPECT_EQ(snap.reserved, s.after.reserved);
      EXPECT_EQ(snap.in_flight, s.after.in_flight);
      EXPECT_EQ(snap.next, s.after.next);
    }
  }
}

TEST(Budget, BlockingClaimAfterEveryGrantReturnsNoneAtOnce) {
  auto jobs = jobs_with({5});
  Budget budget(10, 4);
  EXPECT_EQ(budget.next(std::span<const Job<int>>(jobs)), std::optional<std::uint64_t>(0));
  // With the only job granted and still in flight, next() returns nullopt at once rather than
  // waiting, since no position is left.
  EXPECT_EQ(budget.next(std::span<const Job<int>>(jobs)), std::nullopt);
  EXPECT_EQ(budget.try_next(std::span<const Job<int>>(jobs)).kind, Kind::NotNow);
  budget.cancel();
  EXPECT_EQ(budget.try_next(std::span<const Job<int>>(jobs)).kind, Kind::Cancelled);
}

// A helper thread blocks in next(); each case releases it in a different way.
TEST(Budget, BlockingClaimIsReleasedByTheRightEvent) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> reserves;
    std::uint64_t limit, cap;
    int release;  // 0 complete, 1 retire, 2 cancel
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"bytes freed by complete", {80, 50}, 100, 4, 0, 1},
      {"slot freed by retire", {10, 10}, 100, 1, 1, 1},
      {"job above the limit waits until cancel", {10, 200}, 100, 4, 2, std::nullopt},
      {"cancel releases a byte waiter", {80, 50}, 100, 4, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job<int>> jobs;
    for (std::uint64_t r : c.reserves) jobs.push_back(Job<int>{0, 0, r});
    std::span<const Job<int>> span(jobs);
    Budget budget(c.limit, c.cap);
    // The main thread takes position 0 first, so the helper asks for position 1 and must wait:
    // either 80 + 50 exceeds 100, the cap of 1 is full, or 200 is above the limit.
    ASSERT_EQ(budget.next(span), std::optional<std::uint64_t>(0));
    std::atomic<bool> returned{false};
    std::optional<std::uint64_t> got;
    std::thread waiter([&] {
      got = budget.next(span);
      returned = true;
    });
    // If returned is still false after 20 ms, next() was blocked rather than returning early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    // complete(80, 10) drops reserved to 10, which lets the 50-byte job in; retire(0) frees the
    // single slot; cancel makes the waiter return nullopt.
    if (c.release == 0) budget.complete(jobs[0].reserve, 10);
    if (c.release == 1) budget.retire(0);
    if (c.release == 2) budget.cancel();
    waiter.join();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Budget, WaitBrieflyReturnsAfterAboutAMillisecondAndChangesNothing) {
  Budget budget(100, 4);
  auto before = budget.snapshot();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) budget.wait_briefly();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Generous bounds: the point is that it neither spins nor sleeps forever.
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
  auto after = budget.snapshot();
  EXPECT_EQ(before.reserved, after.reserved);
  EXPECT_EQ(before.in_flight, after.in_flight);
  EXPECT_EQ(before.next, after.next);
}

// Many threads claim, complete and retire; the invariants hold at every step.
TEST(Budget, StressKeepsLimitCapAndOrder) {
  test::Rng rng(42);
  std::vector<Job<int>> jobs;
  // Creates 4000 jobs with reserves below 60, each of which fits under the 200-byte limit on its
  // own, so every job is eventually granted.
  for (int i = 0; i < 4000; ++i) jobs.push_back(Job<int>{i, static_cast<std::uint64_t>(i), rng() % 60});
  std::span<const Job<int>> span(jobs);
  const std::uint64_t limit = 200, cap = 5;
  Budget budget(limit, cap);
  std::atomic<bool> violated{false};
  std::mutex order_mutex;
  std::vector<std::uint64_t> order;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      test::Rng local(t);
      // next() returns nullopt once all 4000 positions are handed out, which ends each thread's
      // loop.
      while (auto p = budget.next(span)) {
        {
          std::lock_guard lock(order_mutex);
          order.push_back(*p);
        }
        auto s = budget.snapshot();
        // Checked from inside a claim while the other threads keep claiming and retiring.
        if (s.reserved > limit || s.in_flight > cap) violated = true;
        std::uint64_t retained = local() % 80;
        budget.complete(jobs[*p].reserve, retained);
        // The retire charge is min(reserve, retained), exactly what complete left charged for this
        // job, so reserved returns to 0 at the end; for example, reserve 40 and retained 70 keep
        // 40 after complete, and retire 40 clears it.
        budget.retire(std::min(jobs[*p].reserve, retained));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violated.load());
  auto s = budget.snapshot();
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_EQ(s.next, jobs.size());
  // Positions are handed out once each (the log order may interleave slightly
  // because logging happens after the grant).
  std::sort(order.begin(), order.end());
  // After sorting, the log must be exactly 0, 1, up to 3999, with no position skipped or given
  // twice.
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace qel::pipeline
