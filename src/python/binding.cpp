/*
 * Turns the C++ exception being handled into MemoryError or RuntimeError for the interpreter,
 * returning null as its entry points need.
 */
#include "python/binding.hpp"

#include <new>
#include <stdexcept>

namespace qel::python {

PyObject* raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal failure");
  }
  return nullptr;
}

}  // namespace qel::python
