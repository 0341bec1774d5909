#include "core/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/pipeline_errors.hpp"
#include "core/platform.hpp"
#include "core/spin.hpp"

namespace qel::pipeline {

namespace detail {

struct PoolState {
  std::string prefix;
  std::size_t size = 0;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<UniqueFunction<void()>> queue;                   // spawn jobs, FIFO
  std::vector<std::deque<UniqueFunction<void()>>> mailboxes;  // broadcast runs, one per thread
  bool stopping = false;
  std::vector<std::thread> threads;  // touched only by the owning handle
  // Bumped under the mutex when broadcast runs are queued or the pool stops;
  // `queued` mirrors the size of `queue`. An idle worker spins on both without
  // the lock before it sleeps.
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::size_t> queued{0};
  std::size_t sleepers = 0;  // workers waiting on `work`
  // Workers between giving up the lock to spin for work and taking it again.
  // Each of them looks at the queue under the lock before it sleeps, so spawn
  // wakes a sleeper only for the jobs the spinners will not take.
  std::size_t spinners = 0;
};

struct BroadcastState {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t remaining = 0;
  bool ok = true;
  std::function<void(std::size_t)> task;
};

namespace {

thread_local const PoolState* current_pool = nullptr;

struct StartFailure {
  bool active = false;
  std::size_t fail_at = 0;
  std::size_t started = 0;
  int code = 0;
};
thread_local StartFailure start_failure;

void finish_broadcast_run(BroadcastState& b, bool ok) {
  std::lock_guard lock(b.mutex);
  if (!ok) b.ok = false;
  if (--b.remaining == 0) b.done.notify_all();
}

void worker_main(std::shared_ptr<PoolState> state, std::size_t index) {
  platform::name_current_thread(state->prefix + "-" + std::to_string(index));
  current_pool = state.get();
  std::unique_lock lock = spinning_lock(state->mutex);
  bool spun = false;
  for (;;) {
    auto& mailbox = state->mailboxes[index];
    UniqueFunction<void()> job;
    if (!mailbox.empty()) {
      job = std::move(mailbox.front());
      mailbox.pop_front();
    } else if (!state->queue.empty()) {
      job = std::move(state->queue.front());
      state->queue.pop_front();
      state->queued.store(state->queue.size(), std::memory_order_relaxed);
    } else if (state->stopping) {
      break;
    } else if (!spun) {
      // Spin for new work before sleeping; whatever the spin saw, the queues
      // are looked at again under the lock. A worker that saw work but lost it
      // to another may spin again; one whose spin ran out sleeps.
      const std::uint64_t seen = state->events.load(std::memory_order_relaxed);
      ++state->spinners;
      lock.unlock();
      spun = !spin_until([&] {
        return state->queued.load(std::memory_order_acquire) > 0 ||
               state->events.load(std::memory_order_acquire) != seen;
      });
      relock_spinning(lock);
      --state->spinners;
      continue;
    } else {
      ++state->sleepers;
      state->work.wait(lock);
      --state->sleepers;
      spun = false;
      continue;
    }
    spun = false;
    // A spinner counted on by spawn may have taken a broadcast run instead, or
    // be slow to come back: whatever queued work no spinner will take gets a
    // sleeper of its own.
    const bool wake = state->sleepers > 0 && state->queue.size() > state->spinners;
    lock.unlock();
    if (wake) state->work.notify_one();
    try {
      job();
    } catch (...) {
      // Fire-and-forget: whoever cares catches inside the job.
    }
    job = nullptr;  // destroy what the job owned before taking the lock again
    relock_spinning(lock);
  }
  lock.unlock();
  current_pool = nullptr;
}

}  // namespace

std::thread start_thread(UniqueFunction<void()> body) {
  if (start_failure.active) {
    if (start_failure.started++ == start_failure.fail_at) {
      throw std::system_error(start_failure.code, std::generic_category(), "thread start failed");
    }
  }
  return std::thread([body = std::move(body)]() mutable { body(); });
}

}  // namespace detail

namespace fault_injection {

FailThreadStart::FailThreadStart(std::size_t k, int error_code) {
  detail::start_failure = detail::StartFailure{true, k, 0, error_code};
}

FailThreadStart::~FailThreadStart() { detail::start_failure = detail::StartFailure{}; }

}  // namespace fault_injection

// ---------------------------------------------------------------------------

BroadcastHandle::BroadcastHandle(std::shared_ptr<detail::BroadcastState> s) : state_(std::move(s)) {}

BroadcastHandle::BroadcastHandle(BroadcastHandle&& other) noexcept
    : state_(std::move(other.state_)), waited_(other.waited_), ok_(other.ok_) {}

BroadcastHandle& BroadcastHandle::operator=(BroadcastHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && !waited_) wait();
    state_ = std::move(other.state_);
    waited_ = other.waited_;
    ok_ = other.ok_;
  }
  return *this;
}

BroadcastHandle::~BroadcastHandle() {
  if (state_ && !waited_) wait();
}

bool BroadcastHandle::wait() {
  if (!state_ || waited_) return ok_;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->remaining == 0; });
  ok_ = state_->ok;
  waited_ = true;
  return ok_;
}

// ---------------------------------------------------------------------------

Result<ThreadPool> ThreadPool::create(std::size_t threads, std::string prefix) {
  return create(threads, std::move(prefix), threads);
}

Result<ThreadPool> ThreadPool::create(std::size_t threads, std::string prefix, std::size_t started) {
  threads = std::max<std::size_t>(threads, 1);
  // No system starts more threads than it has process ids (4,194,304 at most
  // on Linux); a larger count is refused before its bookkeeping is allocated.
  constexpr std::size_t kMostThreadsAnySystemStarts = std::size_t{1} << 22;
  if (threads > kMostThreadsAnySystemStarts) {
    return fail(
        error::Error::invalid_configuration(std::make_error_code(std::errc::resource_unavailable_try_again).message()));
  }
  ThreadPool pool;
  pool.state_ = std::make_shared<detail::PoolState>();
  detail::PoolState& s = *pool.state_;
  s.prefix = std::move(prefix);
  s.size = threads;
  try {
    // A count too large to keep track of is refused like one the system
    // cannot start.
    s.mailboxes.resize(threads);
    s.threads.reserve(threads);
  } catch (const std::exception&) {
    return fail(
        error::Error::invalid_configuration(std::make_error_code(std::errc::resource_unavailable_try_again).message()));
  }
  Result<void> begun = pool.start_more(std::max<std::size_t>(started, 1));
  if (!begun) {
    pool.stop_and_join();  // the threads already started
    return fail(std::move(begun.error()));
  }
  return pool;
}

Result<void> ThreadPool::start_more(std::size_t n) {
  if (!state_) return {};
  detail::PoolState& s = *state_;
  try {
    for (; n > 0 && s.threads.size() < s.size; --n) {
      const std::size_t i = s.threads.size();
      s.threads.push_back(
          detail::start_thread([state = state_, i]() mutable { detail::worker_main(std::move(state), i); }));
    }
  } catch (const std::system_error& e) {
    return fail(error::Error::invalid_configuration(e.code().message()));
  }
  return {};
}

bool ThreadPool::all_started() const { return !state_ || state_->threads.size() == state_->size; }

ThreadPool::ThreadPool(ThreadPool&& other) noexcept : state_(std::move(other.state_)) {}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

template <typename Handle>
void ThreadPool::stop_threads(Handle handle) {
  if (!state_) return;
  {
    SpinningGuard lock(state_->mutex);
    state_->stopping = true;
    state_->events.fetch_add(1, std::memory_order_release);
  }
  state_->work.notify_all();
  for (std::thread& t : state_->threads) {
    if (t.joinable()) handle(t);
  }
  state_->threads.clear();
  state_.reset();
}

void ThreadPool::stop_and_join() {
  stop_threads([](std::thread& t) {
    // A pool dropped by one of its own jobs cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  });
}

void ThreadPool::terminate_detached() {
  stop_threads([](std::thread& t) { t.detach(); });
}

std::size_t ThreadPool::size() const { return state_ ? state_->size : 0; }

const std::string& ThreadPool::prefix() const {
  static const std::string empty;
  return state_ ? state_->prefix : empty;
}

std::string ThreadPool::thread_name(std::size_t i) const { return prefix() + "-" + std::to_string(i); }

bool ThreadPool::on_pool_thread() const { return state_ && detail::current_pool == state_.get(); }

void ThreadPool::spawn(UniqueFunction<void()> job) {
  bool wake;
  {
    SpinningGuard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    // A spinning worker takes a job without a wake-up; a sleeper is woken
    // only when more jobs wait than workers spin.
    wake = state_->sleepers > 0 && state_->queue.size() > state_->spinners;
  }
  if (wake) state_->work.notify_one();
}

BroadcastHandle ThreadPool::broadcast(std::function<void(std::size_t)> task) {
  auto b = std::make_shared<detail::BroadcastState>();
  b->task = std::move(task);
  const std::size_t n = state_->size;
  b->remaining = n;
  std::size_t queued = 0;
  try {
    SpinningGuard lock(state_->mutex);
    for (; queued < n; ++queued) {
      state_->mailboxes[queued].push_back([b, i = queued] {
        bool ok = true;
        try {
          b->task(i);
        } catch (...) {
          ok = false;
        }
        detail::finish_broadcast_run(*b, ok);
      });
    }
    state_->events.fetch_add(1, std::memory_order_release);
  } catch (...) {
    // Out of memory part-way: the runs that were not queued count as failed, so
    // the handle still completes.
    std::lock_guard lock(b->mutex);
    b->ok = false;
    b->remaining -= n - queued;
  }
  state_->work.notify_all();
  return BroadcastHandle(std::move(b));
}

Result<void> ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return {};
  if (on_pool_thread()) {
    try {
      for (std::size_t i = 0; i < n; ++i) body(i);
    } catch (...) {
      return fail(configuration_error(kWorkerPanicked));
    }
    return {};
  }
  struct Loop {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t remaining = 0;
  } loop;
  const std::size_t helpers = std::min(n, state_->size);
  loop.remaining = helpers;
  auto finish = [&loop] {
    std::lock_guard lock(loop.mutex);
    if (--loop.remaining == 0) loop.done.notify_all();
  };
  std::size_t spawned = 0;
  try {
    for (; spawned < helpers; ++spawned) {
      spawn([&loop, &body, &finish, n] {
        for (;;) {
          if (loop.failed.load(std::memory_order_relaxed)) break;
          std::size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
          if (i >= n) break;
          try {
            body(i);
          } catch (...) {
            loop.failed.store(true, std::memory_order_relaxed);
          }
        }
        finish();
      });
    }
  } catch (...) {
    loop.failed.store(true, std::memory_order_relaxed);
    std::lock_guard lock(loop.mutex);
    loop.remaining -= helpers - spawned;
  }
  {
    std::unique_lock lock(loop.mutex);
    loop.done.wait(lock, [&] { return loop.remaining == 0; });
  }
  if (loop.failed.load(std::memory_order_relaxed)) return fail(configuration_error(kWorkerPanicked));
  return {};
}

}  // namespace qel::pipeline
