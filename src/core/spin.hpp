#pragma once

// Bounded busy-waiting before a thread blocks. Handing a result or a freed
// slot to a thread that is asleep costs a futex wake-up and a reschedule, tens
// of microseconds on a virtual machine; when the other side answers within a
// few microseconds, as it does while a pipeline runs short jobs, a brief spin
// catches the hand-off without either. The spin is bounded, so a wait that
// lasts ends up blocking as before, and it is skipped on a single processor,
// where the thread being waited for cannot run meanwhile.

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/platform.hpp"

namespace qel::pipeline {

// How long a waiter spins before it blocks.
inline constexpr std::chrono::microseconds kSpinLimit{30};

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

}  // namespace qel::pipeline
