// The module-level functions of qel._core, in the order the module adds them.
#pragma once

#include "python/binding.hpp"

namespace qel::python {

// The method table: text signatures as documentation, null-terminated.
PyMethodDef* module_functions();

}  // namespace qel::python
