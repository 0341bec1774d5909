#pragma once

// The worker side shared by the two schedulers of fixed job lists (run_ordered
// and run_staged_ordered): running one claimed job, charging its result and
// sending it on, with no exception leaving the worker.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/budget.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/pipeline_errors.hpp"
#include "core/reorder.hpp"

namespace qel::pipeline::detail {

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
bool run_job(const Job<T>& job, Work& work, Retained& retained_size, Budget& budget, Sender<Indexed<Result<R>>>& out,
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
    std::optional<Indexed<Result<R>>> back = out.send(Indexed<Result<R>>{job.index, charge, std::move(*result)});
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

}  // namespace qel::pipeline::detail
