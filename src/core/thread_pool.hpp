#pragma once

// A worker pool per operation, with an exact thread count.
//
// Every thread is named "prefix-index" (the logical name, readable on the thread
// through platform::current_thread_name(); the kernel gets a form shortened to
// its 15-byte limit). The pool offers what the pipelines need:
//  - spawn: fire-and-forget jobs, started in arrival order, at most one per thread;
//  - broadcast: one task run exactly once on every thread (the ordered pipeline's
//    worker loop, which blocks on the memory budget, so it must never share a
//    thread with another copy of itself);
//  - parallel_for: a blocking loop over an index range (the bzip2 magic scan);
//  - destruction stops and joins; terminate_detached stops without waiting.
//
// Pool state is shared by the threads themselves, so a detached pool stays valid
// for a job that is still running after its owner has gone.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/unique_function.hpp"

namespace qel::pipeline {

namespace detail {
struct PoolState;
struct BroadcastState;
}  // namespace detail

// Waits for one broadcast. Destroying an unwaited handle waits as well, since the
// broadcast task usually refers to the caller's stack.
class BroadcastHandle {
 public:
  BroadcastHandle() = default;
  BroadcastHandle(BroadcastHandle&&) noexcept;
  BroadcastHandle& operator=(BroadcastHandle&&) noexcept;
  BroadcastHandle(const BroadcastHandle&) = delete;
  BroadcastHandle& operator=(const BroadcastHandle&) = delete;
  ~BroadcastHandle();

  // Blocks until the task has returned (or thrown) on every pool thread. Returns
  // true when every run returned normally, false when at least one threw.
  // Waiting twice returns the same answer at once.
  bool wait();

 private:
  friend class ThreadPool;
  explicit BroadcastHandle(std::shared_ptr<detail::BroadcastState> s);
  std::shared_ptr<detail::BroadcastState> state_;
  bool waited_ = false;
  bool ok_ = true;
};

class ThreadPool {
 public:
  // Starts `threads` threads (0 counts as 1) named prefix-0, prefix-1, ... A
  // thread that cannot be started makes the already started threads stop and be
  // joined, and comes back as InvalidConfiguration carrying the operating
  // system's text (for example "Resource temporarily unavailable").
  static Result<ThreadPool> create(std::size_t threads, std::string prefix);
  // The same, but only the first `started` (at least 1) of the threads start
  // now; start_more starts the others. Meanwhile queued jobs run on the
  // threads started so far, so a caller can hand out its first jobs before it
  // spends the time every further thread start takes. A broadcast waits
  // for every thread, so it must come after all have started.
  static Result<ThreadPool> create(std::size_t threads, std::string prefix, std::size_t started);
  // Starts up to `n` more of the threads not yet started. A thread that
  // cannot be started comes back as create reports it; those already started
  // go on running.
  Result<void> start_more(std::size_t n);
  // Whether every thread has been started.
  bool all_started() const;

  ThreadPool(ThreadPool&&) noexcept;
  ThreadPool& operator=(ThreadPool&&) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops the pool: the threads finish the jobs already queued and exit, and the
  // destructor joins them. A moved-from or detached pool does nothing.
  ~ThreadPool();

  std::size_t size() const;
  const std::string& prefix() const;

  // The logical name of thread i: prefix, hyphen, i in decimal.
  std::string thread_name(std::size_t i) const;

  // True when called from one of this pool's threads.
  bool on_pool_thread() const;

  // Queues a fire-and-forget job. Jobs start in arrival order. An exception that
  // escapes the job is swallowed (callers that care wrap their work themselves).
  void spawn(UniqueFunction<void()> job);

  // Runs task(i) once on every pool thread i, asynchronously; the handle waits for
  // all of them. A broadcast run takes precedence over queued spawn jobs on each
  // thread. Must not be called from a pool thread of this pool and waited there.
  BroadcastHandle broadcast(std::function<void(std::size_t)> task);

  // Runs body(i) for every i in [0, n) on the pool threads and waits. Returns
  // InvalidConfiguration "parallel decoder worker panicked" when a call threw
  // (iterations not yet started are then skipped). Called from a thread of this
  // pool it runs the loop inline instead of waiting on itself.
  Result<void> parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

  // Stops without waiting: the threads finish the jobs already queued, exit when
  // the queue is empty, and are detached. The pool object becomes empty.
  void terminate_detached();

 private:
  ThreadPool() = default;
  void stop_and_join();
  // Tells every thread to exit once the queue is empty; `handle` then joins or
  // detaches each one.
  template <typename Handle>
  void stop_threads(Handle handle);
  std::shared_ptr<detail::PoolState> state_;
};

namespace fault_injection {

// Test seam: while alive, the start of the k-th thread (counting from 0) begun by
// the current thread through the pipeline machinery throws std::system_error with
// `error_code`, as the system would when it runs out of threads.
class FailThreadStart {
 public:
  explicit FailThreadStart(std::size_t k, int error_code = 11 /* EAGAIN */);
  ~FailThreadStart();
  FailThreadStart(const FailThreadStart&) = delete;
  FailThreadStart& operator=(const FailThreadStart&) = delete;
};

}  // namespace fault_injection

namespace detail {
// Starts a thread through the test seam above; throws std::system_error on failure.
std::thread start_thread(UniqueFunction<void()> body);
}  // namespace detail

}  // namespace qel::pipeline
