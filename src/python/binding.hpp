// What every entry point of the module stands on: owned references, running
// library work with the interpreter lock released, and the guard that keeps C++
// exceptions out of the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::python {

// A strong reference, given back when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Runs `work` with the interpreter lock released and takes the lock back on
// every way out. An exception thrown by the work is thrown again only once the
// lock is held. The work must touch no Python object, and whatever it owns has
// to be freed inside it, so that nothing is freed after the lock comes back.
template <class Work>
auto without_lock(Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  std::exception_ptr thrown;
  PyThreadState* state = PyEval_SaveThread();
  try {
    result.emplace(work());
  } catch (...) {
    thrown = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

// Releases the interpreter lock for as long as it lives. Declared before a
// guard of one of the module's own mutexes, it outlives the guard: the mutex is
// taken only once the interpreter lock is released and given back before the
// interpreter lock is taken back, so no thread holds the mutex while it waits
// for the interpreter lock.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  ~LockReleased() { PyEval_RestoreThread(state_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// The object `create` makes (a new reference, or null with the exception
// set), made once for the whole process and never released, so that every
// module object, a re-import included, hands out the same one. A thread that
// finds the creation under way waits without the interpreter lock, so that the
// creating thread can finish. Returns a borrowed reference or null.
template <class Create>
PyObject* once_per_process(std::atomic<PyObject*>& slot, std::mutex& creation, Create create) {
  if (PyObject* made = slot.load(std::memory_order_acquire)) return made;
  {
    LockReleased released;
    creation.lock();
  }
  PyObject* made = slot.load(std::memory_order_acquire);
  if (made == nullptr) {
    made = create();
    if (made != nullptr) slot.store(made, std::memory_order_release);
  }
  creation.unlock();
  return made;
}

// Called inside a catch block: an allocation failure becomes MemoryError, any
// other C++ exception a RuntimeError with its text. Returns null.
PyObject* raise_current_exception() noexcept;

// The shape of every module function: positional arguments, their count and the
// names of the keyword arguments that follow them.
using FastFunction = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The C entry point of a module function: no C++ exception crosses it.
template <FastFunction F>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return F(args, nargs, kwnames);
  } catch (...) {
    return raise_current_exception();
  }
}

// The shape of every method: the object, then as for a module function.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <FastMethod F>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return F(self, args, nargs, kwnames);
  } catch (...) {
    return raise_current_exception();
  }
}

// Table entries. `doc` is the text signature followed by "--" and an empty
// line, the form from which CPython derives __text_signature__; there is no
// further documentation. `flags` adds METH_STATIC for a static method.
template <FastFunction F>
PyMethodDef function_def(const char* name, const char* doc, int flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

template <FastMethod F>
PyMethodDef method_def(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace qel::python
