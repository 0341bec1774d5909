#pragma once

// run_ordered: a fixed job list on a caller-built pool; the calling thread
// consumes the results by job index (bzip2 and LZ4 decoding, ZIP entry
// preparation).

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/budget.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/job_runner.hpp"
#include "core/pipeline_errors.hpp"
#include "core/reorder.hpp"
#include "core/thread_pool.hpp"

namespace qel::pipeline {

// The consumer's view of one run_ordered run, lent to the consumer for its call.
// Results that arrive before they are asked for wait, still charged.
template <class R>
class OrderedResults {
 public:
  using Message = Indexed<Result<R>>;

  OrderedResults(Receiver<Message> receiver, Budget& budget)
      : reorder_(std::move(receiver), &budget), budget_(&budget) {}
  OrderedResults(const OrderedResults&) = delete;
  OrderedResults& operator=(const OrderedResults&) = delete;

  // The result of the job with this index (the job's output or its own error),
  // with its charge and slot given back to the budget; or "parallel decoder
  // stopped early" when the channel closed first (every worker loop has ended,
  // which happens only after a worker failure). Ask for each index at most once,
  // and only for indices that some job carries.
  Result<R> take(std::uint64_t index) {
    return reorder_.take(
        index,
        [this](Message& msg) -> Result<R> {
          budget_->retire(msg.charge);
          return std::move(msg.result);
        },
        []() -> Result<R> { return fail(configuration_error(kStoppedEarly)); });
  }

  // Like take, but only the slot is given back: the result's charge stays held
  // and is set in `charge` (0 for an error), for the caller to give back with
  // budget().release once the result's memory is gone.
  Result<R> take_holding(std::uint64_t index, std::uint64_t& charge) {
    charge = 0;
    return reorder_.take(
        index,
        [this, &charge](Message& msg) -> Result<R> {
          charge = msg.charge;
          budget_->retire(0);
          return std::move(msg.result);
        },
        []() -> Result<R> { return fail(configuration_error(kStoppedEarly)); });
  }

  // Drops every result whose index is below `index`, giving their charges back:
  // those already received now, and those that arrive later as soon as they are
  // received. Never take an index below `index` afterwards.
  void discard_before(std::uint64_t index) { reorder_.drop_below(index); }

  // Low level: the next message from the channel, bypassing the parked results
  // (nullopt when the channel is closed and empty). The caller owns the charge it
  // carries and must give it back with budget().retire.
  std::optional<Message> receive() { return reorder_.receive(); }

  // The run's budget (for consumers that retire charges themselves).
  Budget& budget() { return *budget_; }

  // Number of results received and not yet taken or discarded.
  std::size_t parked() const { return reorder_.parked(); }

  // Ends the consumer's side: later sends fail, and every queued or parked
  // result is dropped. Called by the run once the consumer has returned.
  void close() { reorder_.close(); }

 private:
  Reorder<Result<R>> reorder_;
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
  using Message = typename OrderedResults<R>::Message;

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

}  // namespace qel::pipeline
