// The extension module qel._core: multi-phase initialisation, and an exec step
// that fills each new module object.
#include <string>

#include "core/version.hpp"
#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/fork.hpp"
#include "python/functions.hpp"
#include "python/indexed_reader.hpp"
#include "python/reader.hpp"

namespace qel::python {
namespace {

int exec_module(PyObject* module) noexcept {
  try {
    // The fork handler goes in before any reader exists; the interpreter never
    // forks during an import, so no child finds it half registered.
    if (!fork::watch()) {
      PyErr_NoMemory();
      return -1;
    }
    if (PyModule_AddFunctions(module, module_functions()) < 0) return -1;
    PyObject* reader = reader_type();
    if (reader == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "_Reader", reader) < 0) return -1;
    PyObject* indexed = indexed_reader_type();
    if (indexed == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "_IndexedReader", indexed) < 0) return -1;
    PyObject* type = bad_compressed_file();
    if (type == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "BadCompressedFile", type) < 0) return -1;
    const std::string version(kVersion);
    Ref text(PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
    if (!text) return -1;
    if (PyModule_AddObjectRef(module, "__version__", text.get()) < 0) return -1;
    return 0;
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    // The module keeps no state of its own and holds its own locks where it
    // shares anything, so an interpreter without the global lock keeps it off.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qel::python

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&qel::python::definition); }
