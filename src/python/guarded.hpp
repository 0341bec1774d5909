// The engine behind a reader object and the one mutex that serialises its
// calls, with the lock order every reader class follows: the interpreter lock
// is released before the mutex is taken and taken back only after the mutex
// is given up, so no thread ever waits for the interpreter lock while it holds
// a reader's mutex (a thread holding the interpreter lock may then wait for the
// mutex without a deadlock, as cheap queries that keep the lock do).
//
// A reader object copied into a child by fork is used there only where that
// cannot wait for a thread left in the parent (see python/fork.hpp); otherwise
// every call refuses at once, before the mutex is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "python/binding.hpp"
#include "python/fork.hpp"

namespace qel::python {

// What a forked child may do with its copy of an engine.
enum class AfterFork : uint8_t {
  // Nothing: the engine works with a thread of its own, which stays in the
  // parent.
  Refuse,
  // Use it once it is claimed, which needs the copy to have been idle: the
  // engine then needs no thread beyond its caller's.
  UseWhenIdle,
};

// Why a call finds no engine to use.
enum class Refusal : uint8_t {
  // An internal fault left a call holding the mutex and the engine may be half
  // changed.
  Poisoned,
  // A copy in a child of an engine that stays with the parent (AfterFork::Refuse).
  Copied,
  // A copy made while a thread of the parent was in a call on it.
  CopiedMidCall,
};

inline const char* refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::Copied:
      return "reader cannot be used after fork: a streaming reader decodes on a thread of the process that opened "
             "it; open the file again in this process";
    case Refusal::CopiedMidCall:
      return "reader cannot be used after fork: another thread was in a call on it when the process forked; open "
             "the file again in this process";
    case Refusal::Poisoned: break;
  }
  return "reader lock poisoned";
}

template <class Engine>
class Guarded {
 public:
  Guarded(Engine engine, AfterFork after_fork)
      : home_(fork::generation()), after_fork_(after_fork), engine_(std::move(engine)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the mutex for as long as it lives, unless this process may not take
  // it (refusal() then says why, and nothing is held). An exception that
  // leaves its scope (an internal fault, not a failed operation) marks the
  // engine broken, since its state may be half changed; every later access
  // then sees no engine.
  class Access {
   public:
    explicit Access(Guarded& g) : g_(g), refused_(g.claim()), exceptions_(std::uncaught_exceptions()) {
      if (!refused_) lock_ = std::unique_lock<std::mutex>(g.mutex_);
    }
    // Takes the mutex only when it is free at once; owns_lock() tells.
    Access(Guarded& g, std::try_to_lock_t t) : g_(g), refused_(g.claim()), exceptions_(std::uncaught_exceptions()) {
      if (!refused_) lock_ = std::unique_lock<std::mutex>(g.mutex_, t);
    }
    // Runs before the member lock_ is unlocked.
    ~Access() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_.poisoned_ = true;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    bool owns_lock() const { return lock_.owns_lock(); }
    // Why there is no engine to use, if there is none.
    std::optional<Refusal> refusal() const {
      if (refused_) return refused_;
      if (lock_.owns_lock() && g_.poisoned_) return Refusal::Poisoned;
      return std::nullopt;
    }
    // The engine, or null with refusal() set.
    Engine* engine() { return refusal() ? nullptr : &g_.engine_; }

   private:
    Guarded& g_;
    std::optional<Refusal> refused_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Whether the engine may be released here. A copy that may not be used here
  // is left as it is, its memory this process's own copy: releasing it would
  // join or signal a thread that is not here, or free what a call of the
  // parent was changing. It goes when the process ends.
  bool releasable_here() { return !claim(); }

 private:
  // Nothing when the threads of this process may take the mutex: the engine
  // was made or claimed here, or it is a copy that was idle at the fork and
  // is claimed now. Otherwise why they may not.
  std::optional<Refusal> claim() {
    const uint64_t here = fork::generation();
    if (home_.load(std::memory_order_acquire) == here) return std::nullopt;
    if (after_fork_ == AfterFork::Refuse) return Refusal::Copied;
    std::lock_guard<std::mutex> claiming(fork::claims());
    if (home_.load(std::memory_order_relaxed) == here) return std::nullopt;  // claimed meanwhile
    // No thread of this process takes the mutex before the claim is made (they
    // all wait for the claims lock first), so one that is held was held by a
    // thread of the parent when it forked, and is held for good.
    if (!mutex_.try_lock()) return Refusal::CopiedMidCall;
    mutex_.unlock();
    home_.store(here, std::memory_order_release);
    return std::nullopt;
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  // The generation (python/fork.hpp) whose threads may take the mutex.
  std::atomic<uint64_t> home_;
  AfterFork after_fork_;
  Engine engine_;
};

// Runs `work(access)` (access.engine(), or access.refusal() when there is
// none) with the interpreter lock released and the mutex held, in that order;
// both are given back in the reverse order on every way out. `work` must touch
// no Python object.
template <class Engine, class Work>
auto with_engine(Guarded<Engine>& guarded, Work&& work)
    -> decltype(work(std::declval<typename Guarded<Engine>::Access&>())) {
  LockReleased released;
  typename Guarded<Engine>::Access access(guarded);
  return work(access);
}

// For a cheap query (a position, a size): runs `work(access)` with the mutex
// held and the interpreter lock kept when the mutex is free at once (or at
// once with the refusal of a copy the process may not use). Behind a long call
// that holds the mutex it waits as with_engine does, without the interpreter
// lock, so that the wait never stalls every Python thread.
template <class Engine, class Work>
auto query_engine(Guarded<Engine>& guarded, Work&& work)
    -> decltype(work(std::declval<typename Guarded<Engine>::Access&>())) {
  {
    typename Guarded<Engine>::Access now(guarded, std::try_to_lock);
    if (now.owns_lock() || now.refusal()) return work(now);
  }
  return with_engine(guarded, std::forward<Work>(work));
}

// The Python object of a reader class: it owns one guarded engine and no
// Python object, so the collector has nothing to traverse.
template <class Engine>
struct GuardedObject {
  PyObject ob_base;
  Guarded<Engine>* guarded;

  static Guarded<Engine>& of(PyObject* self) { return *reinterpret_cast<GuardedObject*>(self)->guarded; }

  // A new object of `type` owning `engine`, which a forked child treats as
  // `after_fork` says; null with the exception set.
  static PyObject* make(PyObject* type, Engine engine, AfterFork after_fork) {
    auto* made = new Guarded<Engine>(std::move(engine), after_fork);
    auto* object = PyObject_New(GuardedObject, reinterpret_cast<PyTypeObject*>(type));
    if (object == nullptr) {
      LockReleased released;
      delete made;
      return nullptr;
    }
    object->guarded = made;
    return reinterpret_cast<PyObject*>(object);
  }

  // tp_dealloc. Releasing an engine (stopping a worker, unmapping an input)
  // needs no Python object, so other Python threads run meanwhile. A copy
  // that a forked child may not use stays as it is.
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (Guarded<Engine>* g = std::exchange(reinterpret_cast<GuardedObject*>(self)->guarded, nullptr)) {
      LockReleased released;
      if (g->releasable_here()) delete g;
    }
    type->tp_free(self);
    Py_DECREF(type);
  }

  // The class: not constructible from Python (only its static methods make
  // one) and immutable, since the one type object is shared by every module
  // object. `slots` holds dealloc above and the class's members.
  static PyType_Spec spec(const char* name, PyType_Slot* slots) {
    return {name, sizeof(GuardedObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  }
};

}  // namespace qel::python
