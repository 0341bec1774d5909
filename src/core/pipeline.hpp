#pragma once

// The ordered parallel execution machinery: every parallel job of qel runs through
// one of these three pipelines, under a memory budget, and its result is handed
// back in input order.
//
//  - run_ordered: a fixed job list on a caller-built pool; the calling thread
//    consumes results by job index (bzip2 and LZ4 decoding, ZIP entry preparation).
//  - run_staged_ordered: a fixed job list whose results are turned, in order, into
//    short second-stage tasks run by the same workers before any new first-stage
//    work (parallel gzip decoding).
//  - StreamingOrdered: an open-ended stream of jobs submitted and taken on one
//    thread, on a named pool of its own (the three encoders).
//
// Every error that leaves them is InvalidConfiguration with one of the texts below.
// No exception escapes a worker: a job that throws (std::bad_alloc included) gives
// back its memory charge, a failure is delivered in its place so nobody waits for
// it, and the run reports "parallel decoder worker panicked" once it has shut down.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/budget.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/thread_pool.hpp"
#include "core/unique_function.hpp"

namespace qel::pipeline {

// Texts of the pipelines' configuration errors.
inline constexpr std::string_view kReservationExceedsLimit = "a parallel job reservation exceeds the memory limit";
inline constexpr std::string_view kWorkerPanicked = "parallel decoder worker panicked";
inline constexpr std::string_view kStoppedEarly = "parallel decoder stopped early";
inline constexpr std::string_view kStagedSubmitAfterStop = "parallel decoder stopped before staged work was submitted";
inline constexpr std::string_view kStagedStoppedEarly = "parallel staged worker stopped early";
inline constexpr std::string_view kStreamingReservationExceedsLimit =
    "a streaming job reservation exceeds the memory limit";
inline constexpr std::string_view kStreamingFull = "streaming pipeline is full";
inline constexpr std::string_view kStreamingNoPending = "streaming pipeline has no pending result";
inline constexpr std::string_view kStreamingStoppedEarly = "streaming worker stopped early";
inline constexpr std::string_view kStreamingPanicked = "streaming worker panicked";

// InvalidConfiguration carrying `text`.
inline error::Error configuration_error(std::string_view text) {
  return error::Error::invalid_configuration(std::string(text));
}

// A result together with the bytes it keeps charged in the run's budget.
template <class R>
struct ChargedResult {
  std::uint64_t charge = 0;
  Result<R> result;
};

namespace detail {

template <class X>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<tl::expected<V, error::Error>> : std::true_type {};

// The value type of what a job function returns: R for Result<R>, else the type
// itself (a plain value counts as success).
template <class X>
struct ResultValue {
  using type = X;
};
template <class V>
struct ResultValue<tl::expected<V, error::Error>> {
  using type = V;
};

template <class R, class F, class... Args>
Result<R> invoke_as_result(F& f, Args&&... args) {
  using Ret = std::invoke_result_t<F&, Args...>;
  if constexpr (IsResult<Ret>::value) {
    return f(std::forward<Args>(args)...);
  } else {
    return Result<R>(f(std::forward<Args>(args)...));
  }
}

template <class R>
struct IndexedResult {
  std::uint64_t index;
  std::uint64_t charge;
  Result<R> result;
};

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <class T>
bool any_reservation_exceeds(std::span<const Job<T>> jobs, std::uint64_t limit) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const Job<T>& j) { return j.reserve > limit; });
}

// Runs one claimed job on a worker and sends its result on. The charge is
// min(reserve, retained size) for a success and 0 for a failure; a job (or its
// retained size) that throws is delivered as "worker panicked" with no charge.
// False when the worker loop must end: the consumer has gone, reporting failed,
// or the job threw.
template <class R, class T, class Work, class Retained>
bool run_job(const Job<T>& job, Work& work, Retained& retained_size, Budget& budget, Sender<IndexedResult<R>>& out,
             std::atomic<bool>& panicked) {
  std::optional<Result<R>> result;
  std::uint64_t charge = 0;
  bool threw = false;
  try {
    result.emplace(invoke_as_result<R>(work, job.item));
    if (*result) charge = std::min<std::uint64_t>(job.reserve, retained_size(**result));
  } catch (...) {
    threw = true;
    charge = 0;
  }
  budget.complete(job.reserve, charge);
  try {
    if (threw) {
      panicked.store(true, std::memory_order_relaxed);
      result.emplace(fail(configuration_error(kWorkerPanicked)));
    }
    std::optional<IndexedResult<R>> back = out.send(IndexedResult<R>{job.index, charge, std::move(*result)});
    if (back) {  // the consumer has gone
      back.reset();
      budget.retire(charge);
      return false;
    }
  } catch (...) {  // out of memory while reporting: nobody must wait for this index
    panicked.store(true, std::memory_order_relaxed);
    budget.retire(charge);
    budget.cancel();
    return false;
  }
  return !threw;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Ordered pipeline
// ---------------------------------------------------------------------------

// The consumer's view of one run_ordered run, lent to the consumer for its call.
// Results that arrive before they are asked for wait in a map, still charged.
template <class R>
class OrderedResults {
 public:
  using Message = detail::IndexedResult<R>;

  OrderedResults(Receiver<Message> receiver, Budget& budget) : receiver_(std::move(receiver)), budget_(&budget) {}
  OrderedResults(const OrderedResults&) = delete;
  OrderedResults& operator=(const OrderedResults&) = delete;

  // The result of the job with this index (the job's output or its own error),
  // with its charge and slot given back to the budget; or "parallel decoder
  // stopped early" when the channel closed first (every worker loop has ended,
  // which happens only after a worker failure). Ask for each index at most once,
  // and only for indices that some job carries.
  Result<R> take(std::uint64_t index) {
    for (;;) {
      if (auto it = pending_.find(index); it != pending_.end()) {
        ChargedResult<R> entry = std::move(it->second);
        pending_.erase(it);
        budget_->retire(entry.charge);
        return std::move(entry.result);
      }
      std::optional<Message> msg = receiver_.recv();
      if (!msg) return fail(configuration_error(kStoppedEarly));
      if (msg->index == index) {  // the common in-order case skips the map
        budget_->retire(msg->charge);
        return std::move(msg->result);
      }
      park(std::move(*msg));
    }
  }

  // Drops every result whose index is below `index`, giving their charges back:
  // those already received now, and those that arrive later as soon as they are
  // received. (Parking a late one instead would keep its charge, and with a limit
  // that holds a single reservation the job the consumer waits for could then
  // never be granted.) Never take an index below `index` afterwards.
  void discard_before(std::uint64_t index) {
    discard_below_ = std::max(discard_below_, index);
    auto end = pending_.lower_bound(index);
    for (auto it = pending_.begin(); it != end; ++it) budget_->retire(it->second.charge);
    pending_.erase(pending_.begin(), end);
  }

  // Low level: the next message from the channel, bypassing the parked map
  // (nullopt when the channel is closed and empty). The caller owns the charge it
  // carries and must give it back with budget().retire.
  std::optional<Message> receive() { return receiver_.recv(); }

  // The run's budget (for consumers that retire charges themselves).
  Budget& budget() { return *budget_; }

  // Number of results received and not yet taken or discarded.
  std::size_t parked() const { return pending_.size(); }

  // Ends the consumer's side: later sends fail, and every queued or parked
  // result is dropped. Called by the run once the consumer has returned.
  void close() {
    receiver_.close();
    pending_.clear();
  }

 private:
  void park(Message msg) {
    if (msg.index < discard_below_) {
      budget_->retire(msg.charge);
      return;
    }
    auto [it, inserted] = pending_.try_emplace(msg.index, ChargedResult<R>{msg.charge, std::move(msg.result)});
    if (!inserted) {  // indices are unique; a duplicate replaces, and its charge goes back
      budget_->retire(it->second.charge);
      it->second = ChargedResult<R>{msg.charge, std::move(msg.result)};
    }
  }

  Receiver<Message> receiver_;
  std::map<std::uint64_t, ChargedResult<R>> pending_;
  std::uint64_t discard_below_ = 0;
  Budget* budget_;
};

// Runs `jobs` on every thread of `pool` under a budget of (`limit`,
// `max_in_flight`) while the calling thread consumes the results.
//
//  - work(const T& item) -> Result<R> (or a plain R): runs on pool threads, several
//    at a time, and may only read shared state;
//  - retained_size(const R&) -> u64: the bytes the output keeps; the job's charge
//    is min(reserve, retained), 0 for a failed job;
//  - consume(OrderedResults<R>&) -> Result<V>: called once, on the calling thread.
//
// A job with reserve above `limit` fails the run before anything starts ("a
// parallel job reservation exceeds the memory limit"). When the consumer returns
// (or throws), its channel end is dropped, the budget is cancelled and the run
// waits for every worker loop. If any job or retained_size threw, the run returns
// "parallel decoder worker panicked" in place of the consumer's outcome.
//
// The worker loop is broadcast to the pool asynchronously (one run per pool
// thread, none on the calling thread), so the calling thread consumes while the
// loops run and no coordinating thread is needed; the run waits for every loop
// before it returns. The pool must not be running another broadcast, and the
// run must not be called from a thread of `pool`.
template <class T, class Work, class Retained, class Consume>
auto run_ordered(ThreadPool& pool, std::span<const Job<T>> jobs, std::uint64_t limit, std::uint64_t max_in_flight,
                 Work&& work, Retained&& retained_size, Consume&& consume)
    -> std::invoke_result_t<
        Consume&, OrderedResults<typename detail::ResultValue<std::invoke_result_t<Work&, const T&>>::type>&> {
  using R = typename detail::ResultValue<std::invoke_result_t<Work&, const T&>>::type;
  using Outcome = std::invoke_result_t<Consume&, OrderedResults<R>&>;
  static_assert(detail::IsResult<Outcome>::value, "the consumer must return a Result");
  using Message = detail::IndexedResult<R>;

  if (detail::any_reservation_exceeds(jobs, limit)) return fail(configuration_error(kReservationExceedsLimit));

  Budget budget(limit, max_in_flight);
  auto ends = channel<Message>();
  Sender<Message>& sender = ends.first;
  // Each worker loop owns its own sending end, so the channel closes by itself
  // once every loop has ended: a consumer waiting for a result that will never
  // come is then released with "stopped early" instead of hanging.
  const std::size_t workers = pool.size();
  std::vector<Sender<Message>> senders;
  senders.reserve(workers);
  for (std::size_t i = 0; i + 1 < workers; ++i) senders.push_back(sender);
  senders.push_back(std::move(sender));
  std::atomic<bool> panicked{false};
  OrderedResults<R> results(std::move(ends.second), budget);

  auto loop = [&](std::size_t worker) {
    Sender<Message> out = std::move(senders[worker]);
    for (;;) {
      std::optional<std::uint64_t> position = budget.next(jobs);
      if (!position) return;
      if (!detail::run_job<R>(jobs[*position], work, retained_size, budget, out, panicked)) return;
    }
  };

  BroadcastHandle done = pool.broadcast(loop);
  std::optional<Outcome> outcome;
  {
    // Cancel before closing: a worker whose send fails on the closed channel
    // gives its charge back, and that slot must not start another job.
    detail::ScopeExit shutdown([&] {
      budget.cancel();
      results.close();
      if (!done.wait()) panicked.store(true, std::memory_order_relaxed);
    });
    outcome.emplace(consume(results));
  }
  if (panicked.load(std::memory_order_relaxed)) return fail(configuration_error(kWorkerPanicked));
  return std::move(*outcome);
}

// Convenience overload for a job vector.
template <class T, class Work, class Retained, class Consume>
auto run_ordered(ThreadPool& pool, const std::vector<Job<T>>& jobs, std::uint64_t limit, std::uint64_t max_in_flight,
                 Work&& work, Retained&& retained_size, Consume&& consume) {
  return run_ordered(pool, std::span<const Job<T>>(jobs), limit, max_in_flight, std::forward<Work>(work),
                     std::forward<Retained>(retained_size), std::forward<Consume>(consume));
}

// ---------------------------------------------------------------------------
// Staged ordered pipeline
// ---------------------------------------------------------------------------

namespace detail {

template <class S>
struct StageTask {
  std::uint64_t index;
  std::uint64_t charge;
  S task;
};

template <class Q>
struct StageOutput {
  std::uint64_t index;
  Result<Q> result;
};

}  // namespace detail

// The consumer's view of one run_staged_ordered run (R the primary result, S the
// stage task, Q the stage result), lent to the consumer for its call.
template <class R, class S, class Q>
class StagedResults {
 public:
  using PrimaryMessage = detail::IndexedResult<R>;
  using TaskMessage = detail::StageTask<S>;
  using StageMessage = detail::StageOutput<Q>;

  StagedResults(Receiver<PrimaryMessage> primary, Sender<TaskMessage> tasks, Receiver<StageMessage> stage,
                Budget& budget)
      : primary_receiver_(std::move(primary)),
        stage_sender_(std::move(tasks)),
        stage_receiver_(std::move(stage)),
        budget_(&budget) {}
  StagedResults(const StagedResults&) = delete;
  StagedResults& operator=(const StagedResults&) = delete;

  // The charge and the result (output or the job's own error) of the primary job
  // with this index. The charge is NOT given back here: pass it on with submit, or
  // give it back with budget().retire. "parallel decoder stopped early" when the
  // channel closed first.
  Result<ChargedResult<R>> take_primary(std::uint64_t index) {
    for (;;) {
      if (auto it = primary_pending_.find(index); it != primary_pending_.end()) {
        ChargedResult<R> entry = std::move(it->second);
        primary_pending_.erase(it);
        return entry;
      }
      std::optional<PrimaryMessage> msg = primary_receiver_.recv();
      if (!msg) return fail(configuration_error(kStoppedEarly));
      if (msg->index == index) return ChargedResult<R>{msg->charge, std::move(msg->result)};
      primary_pending_.insert_or_assign(msg->index, ChargedResult<R>{msg->charge, std::move(msg->result)});
    }
  }

  // Queues a stage task under the consumer's stage index, carrying the charge of
  // the primary result it was made from (the worker that runs it gives the charge
  // back). Idle workers are woken at once.
  Result<void> submit(std::uint64_t index, std::uint64_t charge, S task) {
    std::optional<TaskMessage> back = stage_sender_.send(TaskMessage{index, charge, std::move(task)});
    if (back) {
      budget_->retire(charge);
      return fail(configuration_error(kStagedSubmitAfterStop));
    }
    budget_->wake_all();
    return {};
  }

  // The stage result with this stage index; "parallel staged worker stopped
  // early" when the channel closed first.
  Result<Q> take_stage(std::uint64_t index) {
    for (;;) {
      if (auto it = stage_pending_.find(index); it != stage_pending_.end()) {
        Result<Q> r = std::move(it->second);
        stage_pending_.erase(it);
        return r;
      }
      std::optional<StageMessage> msg = stage_receiver_.recv();
      if (!msg) return fail(configuration_error(kStagedStoppedEarly));
      if (msg->index == index) return std::move(msg->result);
      stage_pending_.insert_or_assign(msg->index, std::move(msg->result));
    }
  }

  Budget& budget() { return *budget_; }

  // Ends the consumer's side (called by the run when the consumer has returned).
  void close() {
    primary_receiver_.close();
    stage_sender_.release();
    stage_receiver_.close();
    primary_pending_.clear();
    stage_pending_.clear();
  }

 private:
  Receiver<PrimaryMessage> primary_receiver_;
  std::map<std::uint64_t, ChargedResult<R>> primary_pending_;
  Sender<TaskMessage> stage_sender_;
  Receiver<StageMessage> stage_receiver_;
  std::map<std::uint64_t, Result<Q>> stage_pending_;
  Budget* budget_;
};

// Runs `jobs` on `workers` threads of its own (unnamed, started and joined here)
// under a budget of (`limit`, `max_in_flight`). Workers run queued stage tasks
// before they claim new primary jobs, and never block in a claim: with nothing to
// do they sleep at most 1 ms, and submit wakes them at once.
//
//  - primary_work(const T& item) -> Result<R>; retained_size(const R&) -> u64;
//  - stage_work(S&& task) -> Result<Q>; all three run on worker threads;
//  - consume(StagedResults<R, S, Q>&) -> Result<V>, on the calling thread.
//
// The stage task type S is the one explicit template argument
// (run_staged_ordered<MyTask>(...)); everything else is deduced. A primary job's charge stays in the budget
// until its stage task has run or the consumer retires it. A thread that cannot
// be started ends the run (after joining the started ones) with
// InvalidConfiguration carrying the system's text.
template <class S, class T, class PrimaryWork, class Retained, class StageWork, class Consume>
auto run_staged_ordered(std::span<const Job<T>> jobs, std::uint64_t limit, std::uint64_t max_in_flight,
                        std::size_t workers, PrimaryWork&& primary_work, Retained&& retained_size,
                        StageWork&& stage_work, Consume&& consume)
    -> std::invoke_result_t<
        Consume&, StagedResults<typename detail::ResultValue<std::invoke_result_t<PrimaryWork&, const T&>>::type, S,
                                typename detail::ResultValue<std::invoke_result_t<StageWork&, S&&>>::type>&> {
  using R = typename detail::ResultValue<std::invoke_result_t<PrimaryWork&, const T&>>::type;
  using Q = typename detail::ResultValue<std::invoke_result_t<StageWork&, S&&>>::type;
  using Results = StagedResults<R, S, Q>;
  using Outcome = std::invoke_result_t<Consume&, Results&>;
  static_assert(detail::IsResult<Outcome>::value, "the consumer must return a Result");
  using PrimaryMessage = typename Results::PrimaryMessage;
  using TaskMessage = typename Results::TaskMessage;
  using StageMessage = typename Results::StageMessage;

  if (detail::any_reservation_exceeds(jobs, limit)) return fail(configuration_error(kReservationExceedsLimit));

  Budget budget(limit, max_in_flight);
  auto primary_ends = channel<PrimaryMessage>();
  auto task_ends = channel<TaskMessage>();
  auto stage_ends = channel<StageMessage>();
  Sender<PrimaryMessage>& primary_tx = primary_ends.first;
  Receiver<TaskMessage>& task_rx = task_ends.second;
  Sender<StageMessage>& stage_tx = stage_ends.first;
  std::mutex task_mutex;  // the workers share the one task receiver
  std::atomic<bool> panicked{false};
  Results results(std::move(primary_ends.second), std::move(task_ends.first), std::move(stage_ends.second), budget);

  auto body = [&](Sender<PrimaryMessage> primary_out, Sender<StageMessage> stage_out) {
    for (;;) {
      TryRecv<TaskMessage> polled = [&] {
        std::lock_guard lock(task_mutex);
        return task_rx.try_recv();
      }();
      if (polled.status == TryRecvStatus::Value) {
        const std::uint64_t index = polled.value->index;
        const std::uint64_t charge = polled.value->charge;
        std::optional<Result<Q>> out;
        bool threw = false;
        try {
          out.emplace(detail::invoke_as_result<Q>(stage_work, std::move(polled.value->task)));
        } catch (...) {
          threw = true;
        }
        polled.value.reset();  // the task (and the window it holds) goes before the charge
        budget.retire(charge);
        try {
          if (threw) {
            panicked.store(true, std::memory_order_relaxed);
            out.emplace(fail(configuration_error(kWorkerPanicked)));
          }
          if (stage_out.send(StageMessage{index, std::move(*out)})) return;
        } catch (...) {
          panicked.store(true, std::memory_order_relaxed);
          budget.cancel();
          return;
        }
        if (threw) return;
        continue;
      }
      if (polled.status == TryRecvStatus::Disconnected) return;
      Claim claim = budget.try_next(jobs);
      if (claim.kind == Claim::Kind::Cancelled) return;
      if (claim.kind == Claim::Kind::NotNow) {
        budget.wait_briefly();
        continue;
      }
      if (!detail::run_job<R>(jobs[claim.position], primary_work, retained_size, budget, primary_out, panicked)) return;
    }
  };

  std::vector<std::thread> threads;
  std::optional<error::Error> start_failure;
  std::optional<Outcome> outcome;
  {
    detail::ScopeExit shutdown([&] {
      budget.cancel();  // before closing, as in run_ordered
      results.close();
      for (std::thread& t : threads) t.join();
    });
    try {
      threads.reserve(workers);
      for (std::size_t i = 0; i < workers; ++i) {
        threads.push_back(
            detail::start_thread([&body, p = Sender<PrimaryMessage>(primary_tx),
                                  s = Sender<StageMessage>(stage_tx)]() mutable { body(std::move(p), std::move(s)); }));
      }
    } catch (const std::system_error& e) {
      start_failure.emplace(error::Error::invalid_configuration(e.code().message()));
    }
    // From here on only the workers hold sending ends: once they have all ended,
    // the consumer's takes fail instead of waiting forever.
    primary_tx.release();
    stage_tx.release();
    if (!start_failure) outcome.emplace(consume(results));
  }
  if (start_failure) return fail(std::move(*start_failure));
  if (panicked.load(std::memory_order_relaxed)) return fail(configuration_error(kWorkerPanicked));
  return std::move(*outcome);
}

template <class S, class T, class PrimaryWork, class Retained, class StageWork, class Consume>
auto run_staged_ordered(const std::vector<Job<T>>& jobs, std::uint64_t limit, std::uint64_t max_in_flight,
                        std::size_t workers, PrimaryWork&& primary_work, Retained&& retained_size,
                        StageWork&& stage_work, Consume&& consume) {
  return run_staged_ordered<S>(std::span<const Job<T>>(jobs), limit, max_in_flight, workers,
                               std::forward<PrimaryWork>(primary_work), std::forward<Retained>(retained_size),
                               std::forward<StageWork>(stage_work), std::forward<Consume>(consume));
}

// ---------------------------------------------------------------------------
// Streaming ordered pipeline
// ---------------------------------------------------------------------------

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
  // A pool of max(workers, 1) threads named prefix-0, prefix-1, ...; at most that
  // many jobs submitted and not yet taken. A pool that cannot be built is returned
  // as its own InvalidConfiguration error.
  static Result<StreamingOrdered> create(std::size_t workers, std::uint64_t limit, std::string prefix) {
    std::size_t threads = std::max<std::size_t>(workers, 1);
    Result<ThreadPool> pool = ThreadPool::create(threads, std::move(prefix));
    if (!pool) return fail(std::move(pool.error()));
    return StreamingOrdered(std::move(*pool), threads, limit);
  }

  StreamingOrdered(StreamingOrdered&&) noexcept = default;
  StreamingOrdered& operator=(StreamingOrdered&& other) noexcept {
    if (this != &other) {
      shutdown();
      sender_ = std::move(other.sender_);
      receiver_ = std::move(other.receiver_);
      pool_ = std::move(other.pool_);
      pending_ = std::move(other.pending_);
      cancelled_ = std::move(other.cancelled_);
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
    pool_.spawn([job = std::move(job), out = sender_, cancelled = cancelled_, index, reserve]() mutable {
      if (cancelled->load(std::memory_order_relaxed)) return;
      Message msg{index, reserve, std::nullopt, nullptr};
      try {
        msg.value.emplace(job());
      } catch (...) {
        msg.failure = std::current_exception();
      }
      job = nullptr;  // the input goes as soon as the work is done
      try {
        out.send(std::move(msg));
      } catch (...) {  // out of memory while reporting: report the failure instead
        try {
          out.send(Message{index, reserve, std::nullopt, std::current_exception()});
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
    for (;;) {
      if (auto it = pending_.find(next_take_); it != pending_.end()) {
        Message msg = std::move(it->second);
        pending_.erase(it);
        return hand_out(std::move(msg));
      }
      std::optional<Message> msg = receiver_.recv();
      if (!msg) return fail(configuration_error(kStreamingStoppedEarly));
      if (msg->index == next_take_) return hand_out(std::move(*msg));
      pending_.insert_or_assign(msg->index, std::move(*msg));
    }
  }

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

 private:
  struct Message {
    std::uint64_t index;
    std::uint64_t reserve;
    std::optional<T> value;
    std::exception_ptr failure;
  };

  StreamingOrdered(ThreadPool pool, std::size_t threads, std::uint64_t limit)
      : pool_(std::move(pool)),
        cancelled_(std::make_shared<std::atomic<bool>>(false)),
        max_in_flight_(threads),
        limit_(limit) {
    auto ends = channel<Message>();
    sender_ = std::move(ends.first);
    receiver_ = std::move(ends.second);
  }

  Result<T> hand_out(Message msg) {
    ++next_take_;
    reserved_ = msg.reserve > reserved_ ? 0 : reserved_ - msg.reserve;
    if (!msg.value) return fail(configuration_error(kStreamingPanicked));
    return std::move(*msg.value);
  }

  void shutdown() noexcept {
    if (cancelled_) cancelled_->store(true, std::memory_order_relaxed);
    pool_.terminate_detached();
    sender_.release();
    receiver_.close();
    pending_.clear();
    cancelled_.reset();
  }

  Sender<Message> sender_;
  Receiver<Message> receiver_;
  ThreadPool pool_;
  std::map<std::uint64_t, Message> pending_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::uint64_t next_submit_ = 0;
  std::uint64_t next_take_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t max_in_flight_ = 1;
  std::uint64_t limit_ = 0;
};

}  // namespace qel::pipeline
