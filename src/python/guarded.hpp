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
    // Takes the mutex only when it is free at once; owns_lock() tells.
    Access(Guarded& g, std::try_to_lock_t t) : g_(g), lock_(g.mutex_, t), exceptions_(std::uncaught_exceptions()) {}
    // Runs before the member lock_ is unlocked.
    ~Access() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_.poisoned_ = true;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    bool owns_lock() const { return lock_.owns_lock(); }
    // The engine, or null when an earlier call broke it.
    Engine* engine() { return g_.poisoned_ ? nullptr : &g_.engine_; }

   private:
    Guarded& g_;
    std::unique_lock<std::mutex> lock_;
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

// For a cheap query (a position, a size): runs `work(Engine*)` with the mutex
// held and the interpreter lock kept when the mutex is free at once. Behind a
// long call that holds the mutex it waits as with_engine does, without the
// interpreter lock, so that the wait never stalls every Python thread.
template <class Engine, class Work>
auto query_engine(Guarded<Engine>& guarded, Work&& work) -> decltype(work(static_cast<Engine*>(nullptr))) {
  {
    typename Guarded<Engine>::Access now(guarded, std::try_to_lock);
    if (now.owns_lock()) return work(now.engine());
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

  // A new object of `type` owning `engine`; null with the exception set.
  static PyObject* make(PyObject* type, Engine engine) {
    auto* made = new Guarded<Engine>(std::move(engine));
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
  // needs no Python object, so other Python threads run meanwhile.
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (Guarded<Engine>* g = std::exchange(reinterpret_cast<GuardedObject*>(self)->guarded, nullptr)) {
      LockReleased released;
      delete g;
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
