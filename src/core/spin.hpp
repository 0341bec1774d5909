#pragma once

// Bounded busy-waiting before a thread blocks. Handing a result or a freed
// slot to a thread that is asleep costs a futex wake-up and a reschedule, tens
// of microseconds on a virtual machine; when the other side answers within a
// few microseconds, as it does while a pipeline runs short jobs, a brief spin
// catches the hand-off without either. The spin is bounded, so a wait that
// lasts ends up blocking as before, and it is skipped on a single processor,
// where the thread being waited for cannot run meanwhile.

#include <chrono>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/platform.hpp"

namespace qel::pipeline {

// How long a waiter spins before it blocks.
inline constexpr std::chrono::microseconds kSpinLimit{30};

// How many threads waiting for the same kind of hand-off (a job for an idle
// pool worker, a slot for a claimant) spin at once; the others sleep at once.
// One hand-off comes at a time, and a spinner that takes it and finds more
// passes a wake-up on, so a few spinners catch them all while every further
// spinner would only burn a processor.
inline constexpr unsigned kMostSpinners = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline bool spinning_pays() {
  static const bool pays = platform::online_processors() > 1;
  return pays;
}

// Polls `ready` (which must only read atomics) until it returns true or the
// spin limit has passed; returns its last answer. The caller re-checks under its
// lock before blocking, so a false answer only costs the spin.
template <class Ready>
bool spin_until(Ready&& ready) {
  if (!spinning_pays()) return ready();
  // A few polls with a pause each cover a hand-off between two running
  // threads; after them the waiter yields between polls, so that on a machine
  // with more runnable threads than processors the spin hands its processor
  // to them (perhaps the very thread it waits for) instead of holding it.
  constexpr unsigned kPausedPolls = 64;
  for (unsigned i = 0; i < kPausedPolls; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (ready()) return true;
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() - start > kSpinLimit) return ready();
  }
}

// Takes `m`, polling it for a moment before sleeping on it. The schedulers'
// locks are held for a few dozen instructions, but a plain mutex that finds its
// lock taken sleeps in the kernel at once, and the holder pays a wake-up when
// it lets go: with eight threads handing short jobs around, those two system
// calls cost more than everything else a job does. A holder that is itself
// descheduled is not waited for long: the polls are bounded, then it sleeps.
inline void lock_spinning(std::mutex& m) {
  if (spinning_pays()) {
    constexpr unsigned kLockPolls = 128;
    for (unsigned i = 0; i < kLockPolls; ++i) {
      if (m.try_lock()) return;
      cpu_relax();
    }
  }
  m.lock();
}

// lock_spinning in the shapes of std::lock_guard and std::unique_lock; the
// latter also serves condition variable waits.
class SpinningGuard {
 public:
  explicit SpinningGuard(std::mutex& m) : m_(m) { lock_spinning(m_); }
  ~SpinningGuard() { m_.unlock(); }
  SpinningGuard(const SpinningGuard&) = delete;
  SpinningGuard& operator=(const SpinningGuard&) = delete;

 private:
  std::mutex& m_;
};

inline std::unique_lock<std::mutex> spinning_lock(std::mutex& m) {
  lock_spinning(m);
  return std::unique_lock<std::mutex>(m, std::adopt_lock);
}

// Takes again the lock of `lock`, which the caller had let go.
inline void relock_spinning(std::unique_lock<std::mutex>& lock) {
  std::mutex& m = *lock.mutex();
  lock_spinning(m);
  lock = std::unique_lock<std::mutex>(m, std::adopt_lock);
}

}  // namespace qel::pipeline
