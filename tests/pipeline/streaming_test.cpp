/*
 * Tests StreamingOrdered, a bounded pipeline that runs submitted jobs on its own thread pool and
 * returns their results strictly in submission order through take_next. Each submit holds one of
 * max_in_flight slots and reserves a byte amount against limit(). Taking the oldest result
 * releases both, so callers loop on has_room to apply back-pressure. The tests also check how
 * thrown exceptions surface, that destroying the pipeline does not wait for running jobs, how
 * threads are named, and that a pool start failure becomes a configuration error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "core/platform.hpp"
#include "support.hpp"

namespace qel::pipeline {
namespace {

// Extracts the message so EXPECT_EQ compares plain strings and prints both sides on a mismatch.
std::string message_of(const error::Error& e) { return e.message(); }
// Builds the full text of a configuration error by adding the prefix that kind of error carries,
// as in config(kStreamingFull) for the full-pipeline refusal.
std::string config(std::string_view text) { return "invalid configuration: " + std::string(text); }

TEST(StreamingOrdered, CountersAndExactMessages) {
  // Fresh pipeline: nothing to take.
  {
    // Arguments are worker count, the byte limit that reservations count against, and the thread
    // name prefix.
    auto p = StreamingOrdered<int>::create(2, 100, "qel-deflate");
    ASSERT_TRUE(p) << p.error().message();
    // take_next on a pipeline with no accepted job fails at once instead of blocking.
    auto r = p->take_next();
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "invalid configuration: streaming pipeline has no pending result");
  }
  // 0 workers: one thread, one job in flight.
  {
    auto p = StreamingOrdered<int>::create(0, 100, "qel-deflate");
    ASSERT_TRUE(p) << p.error().message();
    // Zero workers gives a one-thread pool, and max_in_flight defaults to the thread count, so the
    // second submit is refused even though its 1 byte fits under 100.
    EXPECT_EQ(p->pool().size(), 1u);
    EXPECT_EQ(p->max_in_flight(), 1u);
    ASSERT_TRUE(p->submit(1, [] { return 1; }));
    auto full = p->submit(1, [] { return 2; });
    ASSERT_FALSE(full);
    EXPECT_EQ(message_of(full.error()), config(kStreamingFull));
  }
  // A cap above the thread count: that many jobs wait in order, never fewer
  // than the threads.
  {
    // The fourth argument caps the jobs in flight: with 3 and one thread, two jobs wait behind the
    // running one.
    auto p = StreamingOrdered<int>::create(1, 100, "qel-deflate", 3);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->pool().size(), 1u);
    EXPECT_EQ(p->max_in_flight(), 3u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->submit(1, [i] { return i; }));
    auto full = p->submit(1, [] { return 3; });
    ASSERT_FALSE(full);
    EXPECT_EQ(message_of(full.error()), config(kStreamingFull));
    // Results come back as 0, 1, 2 in submission order, and each take frees a slot.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*p->take_next(), i);
    // A cap of 2 below the 4 threads is raised to the thread count, so max_in_flight is 4.
    auto low = StreamingOrdered<int>::create(4, 100, "qel-deflate", 2);
    ASSERT_TRUE(low) << low.error().message();
    EXPECT_EQ(low->max_in_flight(), 4u);
  }
  // Reserve equal to the limit is accepted; one above is refused; counters stay.
  {
    auto p = StreamingOrdered<int>::create(2, 100, "qel-deflate");
    ASSERT_TRUE(p) << p.error().message();
    // A reservation above the 100-byte limit could never fit, so it is refused with its own
    // message rather than as full, and neither the submit index nor the reserved total moves.
    auto over = p->submit(101, [] { return 0; });
    ASSERT_FALSE(over);
    EXPECT_EQ(message_of(over.error()), "invalid configuration: a streaming job reservation exceeds the memory limit");
    EXPECT_EQ(p->next_submit(), 0u);
    EXPECT_EQ(p->reserved(), 0u);
    ASSERT_TRUE(p->submit(100, [] { return 5; }));
    EXPECT_EQ(p->reserved(), 100u);
    // With all 100 bytes reserved, only a zero reservation still has room, as long as a slot is
    // free.
    EXPECT_FALSE(p->has_room(1));
    EXPECT_TRUE(p->has_room(0));
    auto full = p->submit(1, [] { return 6; });  // bytes, not slots, are short
    ASSERT_FALSE(full);
    EXPECT_EQ(message_of(full.error()), config(kStreamingFull));
    // The refused submit took no index: next_submit counts accepted jobs only.
    EXPECT_EQ(p->next_submit(), 1u);
    EXPECT_EQ(p->in_flight(), 1u);
    ASSERT_TRUE(p->submit(0, [] { return 7; }));  // reserve 0 needs only a slot
    // Both slots of the two-thread pipeline are now taken, so even a zero reservation is refused.
    auto slots = p->submit(0, [] { return 8; });
    ASSERT_FALSE(slots);
    EXPECT_EQ(message_of(slots.error()), config(kStreamingFull));
    auto first = p->take_next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 5);
    // Taking job 0 released its 100 bytes. Job 1 reserved nothing but still holds one slot.
    EXPECT_EQ(p->reserved(), 0u);
    EXPECT_EQ(p->in_flight(), 1u);
    ASSERT_TRUE(p->submit(100, [] { return 9; }));  // after one take the same submit succeeds
    EXPECT_EQ(*p->take_next(), 7);
    EXPECT_EQ(*p->take_next(), 9);
    // Three jobs were accepted (indices 0, 1 and 2), so after three takes next_take equals
    // next_submit and a further take fails.
    EXPECT_EQ(p->next_take(), 3u);
    EXPECT_FALSE(p->take_next());
  }
}

TEST(StreamingOrdered, ResultsComeBackInSubmissionOrderWhateverOrderJobsFinish) {
  for (std::size_t workers : {1u, 2u, 3u, 8u, 16u}) {
    auto p = StreamingOrdered<std::unique_ptr<std::vector<int>>>::create(workers, 1000, "qel-lz4-encode");
    ASSERT_TRUE(p) << p.error().message();
    // With no cap given, max_in_flight equals the worker count, so all n gated jobs fit at once.
    const std::size_t n = p->max_in_flight();
    // Gates opened in reverse order: the last job finishes first.
    std::vector<std::shared_ptr<test::Gate>> gates;
    for (std::size_t i = 0; i < n; ++i) gates.push_back(std::make_shared<test::Gate>());
    for (std::size_t i = 0; i < n; ++i) {
      // Every element of the vector is the job's index, so element 0 tells which job's value came
      // back.
      auto input = std::make_unique<std::vector<int>>(100, static_cast<int>(i));  // owned by the job
      ASSERT_TRUE(p->submit(10, [gate = gates[i], input = std::move(input)]() mutable {
        gate->wait();
        return std::move(input);
      }));
    }
    // Opening the gates from last to first lets later jobs finish first. take_next must still wait
    // for job 0 before it returns anything.
    for (std::size_t i = n; i-- > 0;) gates[i]->open();
    for (std::size_t i = 0; i < n; ++i) {
      auto r = p->take_next();
      ASSERT_TRUE(r);
      EXPECT_EQ((**r)[0], static_cast<int>(i));
    }
    // Then a long stream of random reservations under back-pressure, as the
    // encoders drive it.
    test::Rng rng(workers);
    std::uint64_t next_expected = n;
    for (std::uint64_t i = n; i < n + 300; ++i) {
      // The reservation ranges over 0..1000, so a single job may claim the whole 1000-byte limit
      // and force every earlier job to be drained first.
      const std::uint64_t reserve = rng() % 1001;
      // Drains the oldest results until both a slot and the bytes are free. The checked values
      // continue the running index from n.
      while (!p->has_room(reserve)) {
        auto r = p->take_next();
        ASSERT_TRUE(r);
        EXPECT_EQ((**r)[0], static_cast<int>(next_expected++));
      }
      ASSERT_TRUE(p->submit(reserve, [i] {
        // Every seventh job sleeps so that completions arrive out of order.
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return std::make_unique<std::vector<int>>(1, static_cast<int>(i));
      }));
      EXPECT_LE(p->in_flight(), p->max_in_flight());
      EXPECT_LE(p->reserved(), p->limit());
    }
    // Drains what is left. Once every result is taken, all reservations have been returned.
    while (p->next_take() < p->next_submit()) {
      auto r = p->take_next();
      ASSERT_TRUE(r);
      EXPECT_EQ((**r)[0], static_cast<int>(next_expected++));
    }
    EXPECT_EQ(p->reserved(), 0u);
  }
}

TEST(StreamingOrdered, ThrowingJobFailsAtItsIndexAndThePipelineGoesOn) {
  for (bool out_of_memory : {false, true}) {
    // Three 20-byte jobs fit both the 3 slots and the 100-byte limit.
    auto p = StreamingOrdered<int>::create(3, 100, "qel-bzip2-encode");
    ASSERT_TRUE(p) << p.error().message();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(p->submit(20, [i, out_of_memory]() -> int {
        if (i == 1) {
          // bad_alloc and any other exception are reported the same way.
          if (out_of_memory) throw std::bad_alloc();
          throw std::runtime_error("boom");
        }
        return i;
      }));
    }
    EXPECT_EQ(*p->take_next(), 0);
    // Job 1's exception comes back as an error from take_next at job 1's position, and no other
    // result is lost.
    auto bad = p->take_next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(message_of(bad.error()), "invalid configuration: streaming worker panicked");
    // After jobs 0 and 1 are taken, only job 2's 20 bytes and its slot remain held.
    EXPECT_EQ(p->reserved(), 20u);  // the failed job no longer counts
    EXPECT_EQ(p->in_flight(), 1u);
    // The pipeline goes on with job 2 after the failure.
    EXPECT_EQ(*p->take_next(), 2);
  }
}

TEST(StreamingOrdered, JobValueMayItselfBeAResult) {
  // The job's value type is itself a Result, so there are two layers of success: the pipeline's
  // and the job's.
  auto p = StreamingOrdered<Result<int>>::create(2, 100, "qel-deflate");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->submit(1, []() -> Result<int> { return fail(error::Error::invalid_gzip("segment")); }));
  auto r = p->take_next();
  ASSERT_TRUE(r);  // the pipeline succeeded; the job's own error is its value
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "invalid gzip stream: segment");
}

TEST(StreamingOrdered, DestructionReturnsAtOnceWhileJobsAreRunning) {
  auto gate = std::make_shared<test::Gate>();
  auto started = std::make_shared<test::Counter>();
  auto finished = std::make_shared<test::Counter>();
  {
    auto p = StreamingOrdered<std::vector<int>>::create(2, 1000, "qel-deflate");
    ASSERT_TRUE(p) << p.error().message();
    for (int i = 0; i < 2; ++i) {
      // The captured shared_ptrs keep the gate and counters alive for jobs that outlive the
      // pipeline.
      ASSERT_TRUE(p->submit(1, [gate, started, finished] {
        started->arrive();
        gate->wait();
        finished->arrive();
        return std::vector<int>(1000, 1);  // sent to a receiver that is gone
      }));
    }
    // Makes sure both jobs are running and blocked on the gate before the pipeline is destroyed.
    started->wait_for_at_least(2);
  }  // must not wait for the gate
  // A finished count of 0 shows that destruction returned without waiting for the blocked jobs.
  EXPECT_EQ(finished->value(), 0u);
  gate->open();
  finished->wait_for_at_least(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached threads leave
}

// Jobs that have not started when the pipeline goes skip their work. Whether a
// job had started is a race, so this only checks that every job either ran to
// the end or never began, and that nothing breaks when threads outlive their
// pipeline.
TEST(StreamingOrdered, DestroyingRightAfterSubmittingIsSafe) {
  // The counters are shared_ptrs so that jobs on threads outliving their pipeline can still reach
  // them.
  auto began = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 50; ++round) {
    auto p = StreamingOrdered<std::unique_ptr<int>>::create(3, 100, "qel-lz4-encode");
    ASSERT_TRUE(p) << p.error().message();
    for (int i = 0; i < 3; ++i) {
      // Each job owns a unique_ptr, so a job dropped before it starts still frees its state.
      ASSERT_TRUE(p->submit(1, [began, ended, owned = std::make_unique<int>(i)]() mutable {
        ++*began;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++*ended;
        return std::move(owned);
      }));
    }
  }
  // Waits up to about a second (500 times 2 ms) for jobs still running to end.
  for (int i = 0; i < 500 && began->load() != ended->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(began->load(), ended->load());
  // 50 rounds of 3 jobs give at most 150 starts.
  EXPECT_LE(began->load(), 150);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(StreamingOrdered, ThreadNames) {
  struct Case {
    const char* prefix;
    const char* kernel0;
  };
  // Each case pairs a prefix with the name the kernel reports for thread 0, which is a shortened
  // form for the longer prefixes.
  for (Case c : {Case{"qel-bzip2-encode", "qel-bz2enc-0"}, Case{"qel-deflate", "qel-deflate-0"},
                 Case{"qel-lz4-encode", "qel-lz4enc-0"}}) {
    auto p = StreamingOrdered<std::pair<std::string, std::string>>::create(1, 10, c.prefix);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->pool().thread_name(0), std::string(c.prefix) + "-0");
    ASSERT_TRUE(p->submit(1, [] {
      char buf[32] = {};
      // pthread_getname_np reads the kernel-level name, while current_thread_name returns the full
      // logical one.
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return std::make_pair(platform::current_thread_name(), std::string(buf));
    }));
    auto names = p->take_next();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->first, std::string(c.prefix) + "-0");
    EXPECT_EQ(names->second, c.kernel0);
  }
}

TEST(StreamingOrdered, PoolThatCannotBeBuiltIsAConfigurationError) {
  // While the guard lives, an injected thread start fails with EAGAIN, so the pool that create
  // builds cannot be completed.
  fault_injection::FailThreadStart inject(1, EAGAIN);
  auto p = StreamingOrdered<int>::create(4, 100, "qel-deflate");
  ASSERT_FALSE(p);
  // The system's text for the error number follows the configuration prefix.
  EXPECT_EQ(message_of(p.error()), std::string("invalid configuration: ") + std::strerror(EAGAIN));
}

}  // namespace
}  // namespace qel::pipeline
