#include "core/budget.hpp"

#include <algorithm>
#include <chrono>

namespace qel::pipeline {

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Notifications go out after the mutex is released, so that a woken thread does
// not at once block on the mutex its waker still holds. That is safe because the
// budget outlives every thread that uses it: the pipelines wait for all their
// workers before the budget goes.

void Budget::complete(std::uint64_t reserve, std::uint64_t retained) {
  Wake wake = Wake::None;
  {
    SpinningGuard lock(mutex_);
    std::uint64_t before = reserved_;
    reserved_ = saturating_add(saturating_sub(reserved_, reserve), std::min(reserve, retained));
    changed_locked();
    if (reserved_ != before) wake = wake_needed_locked();  // only freed bytes can let anyone in
  }
  notify(wake);
}

void Budget::retire(std::uint64_t charge) {
  Wake wake = Wake::None;
  {
    SpinningGuard lock(mutex_);
    reserved_ = saturating_sub(reserved_, charge);
    in_flight_ = saturating_sub(in_flight_, 1);
    changed_locked();
    wake = wake_needed_locked();
  }
  notify(wake);
}

void Budget::hold(std::uint64_t bytes) {
  SpinningGuard lock(mutex_);
  reserved_ = saturating_add(reserved_, bytes);
  changed_locked();
}

void Budget::release(std::uint64_t bytes) {
  Wake wake = Wake::None;
  {
    SpinningGuard lock(mutex_);
    reserved_ = saturating_sub(reserved_, bytes);
    changed_locked();
    wake = wake_needed_locked();
  }
  notify(wake);
}

void Budget::block_briefly(std::uint64_t seen) {
  std::unique_lock lock = spinning_lock(mutex_);
  if (version_.load(std::memory_order_relaxed) != seen) return;
  ++polling_;
  changed_.wait_for(lock, std::chrono::milliseconds(1));
  --polling_;
}

void Budget::cancel() {
  {
    SpinningGuard lock(mutex_);
    cancelled_ = true;
    changed_locked();
  }
  changed_.notify_all();
}

void Budget::notify(Wake wake) {
  if (wake == Wake::All) changed_.notify_all();
  if (wake == Wake::One) changed_.notify_one();
}

void Budget::wake_all() {
  // Without the mutex: a poller that missed this wake-up (it had found the task
  // queue empty but not yet started to wait) looks again within 1 ms. One
  // that is still spinning sees the version move.
  version_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
}

Budget::Snapshot Budget::snapshot() const {
  SpinningGuard lock(mutex_);
  return Snapshot{next_, reserved_, in_flight_, cancelled_};
}

}  // namespace qel::pipeline
