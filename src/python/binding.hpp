// What every entry point of the module stands on: owned references, running
// library work with the interpreter lock released, and the guard that keeps C++
// exceptions out of the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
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

}  // namespace qel::python
