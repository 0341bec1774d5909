#pragma once

// run_staged_ordered: a fixed job list whose results are turned, in order, into
// short second-stage tasks run by the same workers before any new first-stage
// work (parallel gzip decoding).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/budget.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/job_runner.hpp"
#include "core/pipeline_errors.hpp"
#include "core/platform.hpp"
#include "core/reorder.hpp"
#include "core/thread_pool.hpp"

namespace qel::pipeline {

// A result together with the bytes it keeps charged in the run's budget.
template <class R>
struct ChargedResult {
  std::uint64_t charge = 0;
  Result<R> result;
};

namespace detail {

template <class S>
struct StageTask {
  std::uint64_t index;
  std::uint64_t charge;
  S task;
};

}  // namespace detail

// The consumer's view of one run_staged_ordered run (R the primary result, S the
// stage task, Q the stage result), lent to the consumer for its call.
template <class R, class S, class Q>
class StagedResults {
 public:
  using PrimaryMessage = Indexed<Result<R>>;
  using TaskMessage = detail::StageTask<S>;
  using StageMessage = Indexed<Result<Q>>;  // stage results carry no charge

  StagedResults(Receiver<PrimaryMessage> primary, Sender<TaskMessage> tasks, Receiver<StageMessage> stage,
                Budget& budget)
      : primary_(std::move(primary), &budget),
        stage_sender_(std::move(tasks)),
        stage_(std::move(stage), nullptr),
        budget_(&budget) {}
  StagedResults(const StagedResults&) = delete;
  StagedResults& operator=(const StagedResults&) = delete;

  // The charge and the result (output or the job's own error) of the primary job
  // with this index. The charge is NOT given back here: pass it on with submit, or
  // give it back with budget().retire. "parallel decoder stopped early" when the
  // channel closed first.
  Result<ChargedResult<R>> take_primary(std::uint64_t index) {
    return primary_.take(
        index,
        [](PrimaryMessage& msg) -> Result<ChargedResult<R>> {
          return ChargedResult<R>{msg.charge, std::move(msg.result)};
        },
        []() -> Result<ChargedResult<R>> { return fail(configuration_error(kStoppedEarly)); });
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
    return stage_.take(
        index, [](StageMessage& msg) -> Result<Q> { return std::move(msg.result); },
        []() -> Result<Q> { return fail(configuration_error(kStagedStoppedEarly)); });
  }

  // Whether take_stage(index) would return at once.
  bool stage_ready(std::uint64_t index) { return stage_.arrived(index); }

  Budget& budget() { return *budget_; }

  // Ends the consumer's side (called by the run when the consumer has returned).
  void close() {
    primary_.close();
    stage_sender_.release();
    stage_.close();
  }

 private:
  Reorder<Result<R>> primary_;
  Sender<TaskMessage> stage_sender_;
  Reorder<Result<Q>> stage_;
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
// (run_staged_ordered<MyTask>(...)); everything else is deduced. A primary job's
// charge stays in the budget until its stage task has run or the consumer
// retires it. A thread that cannot be started ends the run (after joining the
// started ones) with InvalidConfiguration carrying the system's text.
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
  // Set while a worker holds task_mutex: the others then poll this instead of
  // the mutex, whose line they would otherwise take from its holder on every
  // try.
  std::atomic<bool> taking{false};
  auto task_waiting = [&] { return task_rx.may_receive() && !taking.load(std::memory_order_acquire); };
  std::atomic<bool> panicked{false};
  Results results(std::move(primary_ends.second), std::move(task_ends.first), std::move(stage_ends.second), budget);

  // Workers begin once every thread is up: a worker's first jobs fault in
  // fresh output pages, which holds the address-space lock that each further
  // thread start needs for its stack, so starting them while others already
  // work spreads the starts over many milliseconds. For the same reason each
  // sets up its heap arena first, and none begins before all have: the last
  // one started would otherwise set up its own while the others fault in
  // their first buffers.
  std::atomic<bool> all_started{false};
  std::atomic<std::size_t> started_count{0};  // set before all_started
  std::atomic<std::size_t> prepared{0};
  auto let_workers_begin = [&all_started, &started_count](std::size_t started) {
    started_count.store(started, std::memory_order_relaxed);
    all_started.store(true, std::memory_order_release);
    all_started.notify_all();
  };
  auto body = [&](Sender<PrimaryMessage> primary_out, Sender<StageMessage> stage_out) {
    platform::prepare_thread_allocator();
    prepared.fetch_add(1, std::memory_order_relaxed);
    prepared.notify_all();
    all_started.wait(false, std::memory_order_acquire);
    const std::size_t started = started_count.load(std::memory_order_relaxed);
    for (std::size_t n; (n = prepared.load(std::memory_order_relaxed)) < started;) prepared.wait(n);
    for (;;) {
      // The task queue is mostly empty: look without the lock first, so that
      // idle workers do not queue up on it while the consumer submits. A
      // worker that finds the lock taken leaves the task to its holder and
      // looks again after its claim, instead of sleeping on the lock.
      TryRecv<TaskMessage> polled{TryRecvStatus::Empty, std::nullopt};
      if (task_waiting()) {
        std::unique_lock lock(task_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
          taking.store(true, std::memory_order_relaxed);
          polled = task_rx.try_recv();
          taking.store(false, std::memory_order_release);
        }
      }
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
          if (stage_out.send(StageMessage{index, 0, std::move(*out)})) return;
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
        budget.wait_briefly(task_waiting);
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
      // Cancel before closing, as in run_ordered: a worker whose send fails on
      // the closed channel gives its charge back, and that slot must not start
      // another job.
      budget.cancel();
      results.close();
      let_workers_begin(threads.size());  // also when a start threw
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
    let_workers_begin(threads.size());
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

}  // namespace qel::pipeline
