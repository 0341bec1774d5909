#pragma once

// StreamingOrdered: an open-ended stream of jobs submitted and taken on one
// thread, on a named pool of its own (the three encoders).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/pipeline_errors.hpp"
#include "core/reorder.hpp"
#include "core/thread_pool.hpp"
#include "core/unique_function.hpp"

namespace qel::pipeline {

// The job scheduler of the encoders: jobs are submitted one by one from the
// owning thread, run on a named pool owned by the pipeline, and taken back in
// submission order. A job keeps its whole reservation until its result is taken.
// Destruction cancels jobs that have not started and returns without waiting for
// running ones (their results are discarded); a job owns everything it touches.
//
// Not thread-safe: create, submit, take_next and destruction run on one thread.
template <class T>
class StreamingOrdered {
 public:
  // A pool of max(workers, 1) threads named prefix-0, prefix-1, ...; at most
  // `max_in_flight` jobs (by default, and at least, that many threads)
  // submitted and not yet taken. More jobs than threads let a worker start the
  // next one while an older, slower job holds up the taking. A pool that
  // cannot be built is returned as its own InvalidConfiguration error.
  // With `started` below the thread count, only that many threads start now
  // (at least one) and start_more_threads starts the others.
  static Result<StreamingOrdered> create(std::size_t workers, std::uint64_t limit, std::string prefix,
                                         std::uint64_t max_in_flight = 0,
                                         std::size_t started = static_cast<std::size_t>(-1)) {
    std::size_t threads = std::max<std::size_t>(workers, 1);
    Result<ThreadPool> pool = ThreadPool::create(threads, std::move(prefix), std::min(started, threads));
    if (!pool) return fail(std::move(pool.error()));
    return StreamingOrdered(std::move(*pool), std::max<std::uint64_t>(threads, max_in_flight), limit);
  }

  StreamingOrdered(StreamingOrdered&&) noexcept = default;
  StreamingOrdered& operator=(StreamingOrdered&& other) noexcept {
    if (this != &other) {
      shutdown();
      shared_ = std::move(other.shared_);
      results_ = std::move(other.results_);
      pool_ = std::move(other.pool_);
      next_submit_ = other.next_submit_;
      next_take_ = other.next_take_;
      reserved_ = other.reserved_;
      max_in_flight_ = other.max_in_flight_;
      limit_ = other.limit_;
    }
    return *this;
  }
  StreamingOrdered(const StreamingOrdered&) = delete;
  StreamingOrdered& operator=(const StreamingOrdered&) = delete;
  ~StreamingOrdered() { shutdown(); }

  // Queues `job` under the next index with `reserve` bytes. Never blocks: fails
  // with "a streaming job reservation exceeds the memory limit" when reserve >
  // limit and with "streaming pipeline is full" when no slot or not enough bytes
  // are free; a refused job is dropped and no counter changes.
  Result<void> submit(std::uint64_t reserve, UniqueFunction<T()> job) {
    if (reserve > limit_) return fail(configuration_error(kStreamingReservationExceedsLimit));
    if (!has_room(reserve)) return fail(configuration_error(kStreamingFull));
    std::uint64_t index = next_submit_;
    pool_.spawn([job = std::move(job), shared = shared_, index, reserve]() mutable {
      if (shared->cancelled.load(std::memory_order_relaxed)) return;
      Sender<Message>& out = shared->out;
      Message msg{index, reserve, Outcome{}};
      try {
        msg.result.value.emplace(job());
      } catch (...) {
        msg.result.failure = std::current_exception();
      }
      job = nullptr;  // the input goes as soon as the work is done
      try {
        out.send(std::move(msg));
      } catch (...) {  // out of memory while reporting: report the failure instead
        try {
          out.send(Message{index, reserve, Outcome{std::nullopt, std::current_exception()}});
        } catch (...) {
        }
      }
    });
    ++next_submit_;
    reserved_ += reserve;
    return {};
  }

  // The value of the job with the oldest untaken index, waiting for it if
  // needed. Errors: "streaming pipeline has no pending result" when nothing is
  // outstanding, "streaming worker panicked" when that job threw (the counters
  // still move past it), "streaming worker stopped early" if the channel closed.
  Result<T> take_next() {
    if (next_take_ >= next_submit_) return fail(configuration_error(kStreamingNoPending));
    return results_.take(
        next_take_,
        [this](Message& msg) -> Result<T> {
          // The result's charge is its whole reservation.
          ++next_take_;
          reserved_ = msg.charge > reserved_ ? 0 : reserved_ - msg.charge;
          if (!msg.result.value) return fail(configuration_error(kStreamingPanicked));
          return std::move(*msg.result.value);
        },
        []() -> Result<T> { return fail(configuration_error(kStreamingStoppedEarly)); });
  }

  // Cancels the jobs not yet begun and waits for the running ones to end, for
  // a caller whose jobs use what it is about to hand back (a file the jobs
  // read, which the caller may close). The pipeline takes nothing afterwards.
  void cancel_and_wait() noexcept { shutdown(true); }

  // True when a job of `reserve` bytes would be accepted now.
  bool has_room(std::uint64_t reserve) const {
    std::uint64_t free = reserved_ > limit_ ? 0 : limit_ - reserved_;
    return in_flight() < max_in_flight_ && reserve <= free;
  }

  std::uint64_t in_flight() const { return next_submit_ - next_take_; }
  std::uint64_t max_in_flight() const { return max_in_flight_; }
  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t next_submit() const { return next_submit_; }
  std::uint64_t next_take() const { return next_take_; }
  const ThreadPool& pool() const { return pool_; }
  // Starts up to `n` more of the pool's threads not yet started.
  Result<void> start_more_threads(std::size_t n) { return pool_.start_more(n); }
  bool all_threads_started() const { return pool_.all_started(); }

 private:
  // What a job ended with: its value, or the exception it threw.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  using Message = Indexed<Outcome>;  // charged with the job's reservation

  // What the jobs share with the pipeline. One reference per job, not a sender
  // each: copying a sender takes the channel's lock twice per job. The channel
  // counts as connected until the last job holding this has gone.
  struct Shared {
    std::atomic<bool> cancelled{false};
    Sender<Message> out;
  };

  StreamingOrdered(ThreadPool pool, std::uint64_t max_in_flight, std::uint64_t limit)
      : pool_(std::move(pool)), shared_(std::make_shared<Shared>()), max_in_flight_(max_in_flight), limit_(limit) {
    auto ends = channel<Message>();
    shared_->out = std::move(ends.first);
    // The reservations are counted here, not in a budget.
    results_ = Reorder<Outcome>(std::move(ends.second), nullptr);
  }

  // Jobs already running finish on their own (detached) unless `wait`.
  void shutdown(bool wait = false) noexcept {
    if (shared_) shared_->cancelled.store(true, std::memory_order_relaxed);
    if (wait) {
      ThreadPool joined = std::move(pool_);  // its end joins the threads
    } else {
      pool_.terminate_detached();
    }
    results_.close();
    shared_.reset();
  }

  Reorder<Outcome> results_;
  ThreadPool pool_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t next_submit_ = 0;
  std::uint64_t next_take_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t max_in_flight_ = 1;
  std::uint64_t limit_ = 0;
};

// Runs a streaming job's work on the calling thread, for an input too short
// to be worth starting a pool: a throw fails the stream as it would have
// failed the job on a worker.
template <class F>
Result<std::invoke_result_t<F&>> run_inline(F&& work) {
  try {
    return work();
  } catch (...) {
    return fail(configuration_error(kStreamingPanicked));
  }
}

}  // namespace qel::pipeline
