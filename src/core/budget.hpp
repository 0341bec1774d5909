#pragma once

// Admission control for the ordered and staged pipelines.
//
// A budget grants the jobs of one run strictly in list order, and only while two
// limits hold: the bytes held by running and finished-but-unconsumed jobs stay
// within `limit`, and the number of such jobs stays within `max_in_flight`. A job
// first holds its full reservation; when it finishes, its holding shrinks to what
// its result keeps (its charge); when the consumer has taken the result, the charge
// and the slot are given back. A job that does not fit holds back every job behind
// it: skipping ahead would break the consumers' guarantee that the job they wait
// for can always be granted once everything before it has been taken.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "core/spin.hpp"

namespace qel::pipeline {

// One unit of parallel work. `index` is the caller's sequence number (unique in a
// run, need not equal the position in the list); `reserve` is the bytes the job
// may hold while it runs (0 is allowed).
template <class T>
struct Job {
  T item;
  std::uint64_t index = 0;
  std::uint64_t reserve = 0;
};

// The outcome of a non-blocking claim.
struct Claim {
  enum class Kind { Granted, NotNow, Cancelled };
  Kind kind = Kind::NotNow;
  std::uint64_t position = 0;  // position in the job list when Granted

  static Claim granted(std::uint64_t p) { return {Kind::Granted, p}; }
  static Claim not_now() { return {Kind::NotNow, 0}; }
  static Claim cancelled() { return {Kind::Cancelled, 0}; }
  bool is_granted() const { return kind == Kind::Granted; }
};

class Budget {
 public:
  // The largest u64: no cap on the number of jobs in flight.
  static constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

  Budget(std::uint64_t limit, std::uint64_t max_in_flight) : limit_(limit), max_in_flight_(max_in_flight) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Blocking claim. Returns the position of the granted job in `jobs`, or nullopt
  // when every job has been granted or the budget was cancelled. Every claim of
  // one budget must be handed the same list.
  template <class T>
  std::optional<std::uint64_t> next(std::span<const Job<T>> jobs) {
    std::unique_lock lock = spinning_lock(mutex_);
    for (;;) {
      if (cancelled_) return std::nullopt;
      if (next_ >= jobs.size()) return std::nullopt;
      if (fits_locked(jobs[next_].reserve)) {
        std::uint64_t p = grant_locked(jobs, next_);
        // Blocked claimants are woken one at a time (see wake_needed_locked);
        // pass the wake-up on when the job behind this one fits as well, and
        // release them all once the list is used up, so that their loops end now.
        // A spinning claimant takes that job without a wake-up.
        Wake wake = Wake::None;
        if (blocked_ > 0) {
          if (next_ >= jobs.size()) {
            wake = Wake::All;
          } else if (spinning_ == 0 && fits_locked(head_reserve_)) {
            wake = Wake::One;
          }
        }
        lock.unlock();
        notify(wake);
        return p;
      }
      head_reserve_ = jobs[next_].reserve;
      // A slot or bytes are usually given back within microseconds while the
      // consumer keeps up: spin for that before blocking. Every change of the
      // state bumps the version under the mutex, so comparing it again under
      // the mutex tells whether a change was missed.
      // The spin waits for the hint that the job at `next` may fit, not for
      // any change, so that the claimants do not all rush the mutex each time
      // a job finishes.
      // Only a few claimants spin at a time (kMostSpinners); while one does,
      // a change wakes no sleeper, since the spinner sees the change and
      // passes a wake-up on when it leaves more room than it takes.
      const std::uint64_t seen = version_.load(std::memory_order_relaxed);
      open_.store(fits_locked(head_reserve_), std::memory_order_relaxed);
      if (spinning_ < kMostSpinners) {
        ++spinning_;
        lock.unlock();
        spin_until([&] { return open_.load(std::memory_order_acquire); });
        relock_spinning(lock);
        --spinning_;
        if (version_.load(std::memory_order_relaxed) != seen) continue;
      }
      ++blocked_;
      changed_.wait(lock);
      --blocked_;
    }
  }

  // Non-blocking claim: Granted, NotNow (nothing fits now, or the list is used up)
  // or Cancelled.
  template <class T>
  Claim try_next(std::span<const Job<T>> jobs) {
    // Idle workers poll this in a loop: while the hint says that nothing fits,
    // they leave the mutex to those who give slots and bytes back. A claim
    // that sees the hint stale waits for it to turn (wait_briefly) and comes
    // back.
    if (!open_.load(std::memory_order_acquire)) return Claim::not_now();
    SpinningGuard lock(mutex_);
    if (cancelled_) return Claim::cancelled();
    if (next_ >= jobs.size()) return Claim::not_now();
    if (fits_locked(jobs[next_].reserve)) return Claim::granted(grant_locked(jobs, next_));
    return Claim::not_now();
  }

  // The job that reserved `reserve` bytes has finished and keeps `retained` bytes:
  // reserved = (reserved - reserve) + min(reserve, retained), saturating. Wakes
  // the waiters that may proceed.
  void complete(std::uint64_t reserve, std::uint64_t retained);

  // One finished job's result has been given back: its charge and its slot are
  // released (both saturating at 0). Wakes the waiters that may proceed.
  void retire(std::uint64_t charge);

  // Bytes held outside any job (a taken result kept while it is used, an idle
  // buffer kept for reuse): counted against the limit like a job's charge, with
  // no slot. `hold` admits them whatever the room; `release` gives them back
  // (saturating at 0) and wakes the waiters that may proceed.
  void hold(std::uint64_t bytes);
  void release(std::uint64_t bytes);

  // Waits, at most 1 ms, for the job at `next` to fit, for `also()` (which
  // must only read atomics) to turn true, or for any change of the budget.
  // Changes nothing. The spin before blocking watches only the first two, so
  // idle workers do not all rush the lock each time any job finishes.
  template <class Also>
  void wait_briefly(Also&& also) {
    const std::uint64_t seen = version_.load(std::memory_order_relaxed);
    if (spin_until([&] { return open_.load(std::memory_order_acquire) || also(); })) return;
    block_briefly(seen);
  }
  void wait_briefly() {
    wait_briefly([] { return false; });
  }

  // No further job will be granted; wakes every waiter. complete and retire keep
  // working afterwards.
  void cancel();

  // Wakes every waiter without changing the state (a new stage task is queued).
  void wake_all();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t max_in_flight() const { return max_in_flight_; }

  // A consistent copy of the state, for assertions and tests.
  struct Snapshot {
    std::uint64_t next = 0;
    std::uint64_t reserved = 0;
    std::uint64_t in_flight = 0;
    bool cancelled = false;
  };
  Snapshot snapshot() const;

 private:
  bool fits_locked(std::uint64_t reserve) const {
    std::uint64_t free = reserved_ > limit_ ? 0 : limit_ - reserved_;
    return in_flight_ < max_in_flight_ && reserve <= free;
  }
  void changed_locked() {
    version_.fetch_add(1, std::memory_order_relaxed);
    open_.store(cancelled_ || (!used_up_ && fits_locked(head_reserve_)), std::memory_order_release);
  }
  template <class T>
  std::uint64_t grant_locked(std::span<const Job<T>> jobs, std::uint64_t p) {
    reserved_ += jobs[p].reserve;  // cannot overflow: reserve <= limit - reserved
    ++in_flight_;
    next_ = p + 1;
    if (next_ < jobs.size()) {
      head_reserve_ = jobs[next_].reserve;
    } else {
      used_up_ = true;
    }
    changed_locked();
    return p;
  }

  // Who to wake after a change. Blocked claimants all wait for the same thing
  // (the job at `next` to fit), so one of them is enough and it passes the
  // wake-up on; waking all of them for every finished job would make each result
  // cost a stampede on this mutex. Pollers (wait_briefly) are all woken.
  enum class Wake { None, One, All };
  Wake wake_needed_locked() const {
    if (polling_ > 0) return Wake::All;
    // A blocked claimant can proceed only if the job it waits for now fits.
    // A spinning one takes it without a wake-up, and passes one on.
    if (blocked_ > 0 && spinning_ == 0 && fits_locked(head_reserve_)) return Wake::One;
    return Wake::None;
  }
  void notify(Wake wake);
  void block_briefly(std::uint64_t seen);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t blocked_ = 0;       // threads waiting in next()
  std::uint32_t spinning_ = 0;      // threads spinning in next() before they block
  std::uint32_t polling_ = 0;       // threads waiting in wait_briefly()
  std::uint64_t head_reserve_ = 0;  // reserve of the job at `next` (what blocked claimants wait for)
  std::uint64_t next_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t in_flight_ = 0;
  bool cancelled_ = false;
  bool used_up_ = false;                   // every job of the list has been granted
  std::atomic<std::uint64_t> version_{0};  // bumped by every change (under the mutex) and by wake_all
  // Whether the job at `next` fits (or the budget is cancelled), as of the last
  // change; false once the list is used up: what spinning claimants wait for.
  // Only a hint; the mutex decides.
  std::atomic<bool> open_{true};
  const std::uint64_t limit_;
  const std::uint64_t max_in_flight_;
};

}  // namespace qel::pipeline
