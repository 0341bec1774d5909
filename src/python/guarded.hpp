// The engine behind a reader object and the one mutex that serialises its
// calls, with the lock order every reader class follows: the interpreter lock
// is released before the mutex is taken and taken back only after the mutex
// is given up, so no thread ever waits for the interpreter lock while it holds
// a reader's mutex (a thread holding the interpreter lock may then wait for the
// mutex without a deadlock, as cheap queries that keep the lock do).
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "python/binding.hpp"

namespace qel::python {

template <class Engine>
class Guarded {
 public:
  explicit Guarded(Engine engine) : engine_(std::move(engine)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the mutex for as long as it lives. An exception that leaves its scope
  // (an internal fault, not a failed operation) marks the engine broken, since
  // its state may be half changed; every later access then sees no engine.
  class Access {
   public:
    explicit Access(Guarded& g) : g_(g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    // Runs before the member lock_ is unlocked.
    ~Access() {
      if (std::uncaught_exceptions() > exceptions_) g_.poisoned_ = true;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // The engine, or null when an earlier call broke it.
    Engine* engine() { return g_.poisoned_ ? nullptr : &g_.engine_; }

   private:
    Guarded& g_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Engine engine_;
};

// Runs `work(Engine*)` (null for a broken engine) with the interpreter lock
// released and the mutex held, in that order; both are given back in the
// reverse order on every way out. `work` must touch no Python object.
template <class Engine, class Work>
auto with_engine(Guarded<Engine>& guarded, Work&& work) -> decltype(work(static_cast<Engine*>(nullptr))) {
  LockReleased released;
  typename Guarded<Engine>::Access access(guarded);
  return work(access.engine());
}

}  // namespace qel::python
