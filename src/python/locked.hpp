// The engine of a reader object behind its own mutex, and the guard that holds
// the mutex. The order every method follows: release the interpreter lock
// (LockReleased), then take the mutex; give the mutex back before the
// interpreter lock is taken again. No holder of the mutex ever waits for the
// interpreter lock, so a thread that holds the interpreter lock may wait for
// the mutex without a deadlock.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace qel::python {

// An exception that leaves a call while the mutex is held (an internal fault,
// not a failed operation) marks the engine broken, since its state may be half
// changed.
template <class Engine>
struct Locked {
  explicit Locked(Engine e) : engine(std::move(e)) {}
  std::mutex mutex;
  bool poisoned = false;
  Engine engine;
};

// Holds the mutex for as long as it lives (or, made with std::try_to_lock, when
// owns_lock() says it got it).
template <class Engine>
class LockedGuard {
 public:
  explicit LockedGuard(Locked<Engine>& l) : l_(l), lock_(l.mutex), exceptions_(std::uncaught_exceptions()) {}
  LockedGuard(Locked<Engine>& l, std::try_to_lock_t t)
      : l_(l), lock_(l.mutex, t), exceptions_(std::uncaught_exceptions()) {}
  // Runs before the member lock_ is unlocked.
  ~LockedGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) l_.poisoned = true;
  }
  LockedGuard(const LockedGuard&) = delete;
  LockedGuard& operator=(const LockedGuard&) = delete;

  bool owns_lock() const { return lock_.owns_lock(); }
  // The engine, or null for a broken one.
  Engine* engine() { return l_.poisoned ? nullptr : &l_.engine; }

 private:
  Locked<Engine>& l_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

}  // namespace qel::python
