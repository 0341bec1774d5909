#pragma once

// Small synchronisation helpers for the pipeline tests: a gate that jobs wait on
// until the test opens it, and a deterministic random source.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace qel::pipeline::test {

// What a run reports when a worker throws.
inline const std::string kPanicked = "invalid configuration: parallel decoder worker panicked";

class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it returns.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; lets a test wait until n have arrived.
class Counter {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  void wait_for_at_least(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  std::uint64_t value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

inline void spin_for_microseconds(std::uint64_t us) {
  if (us == 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

using Rng = std::mt19937_64;

}  // namespace qel::pipeline::test
