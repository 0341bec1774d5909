// The class qel._core._Reader: a compressed file read as a stream of decoded
// bytes while a thread of the streaming reader decodes it.
#pragma once

#include "python/binding.hpp"

namespace qel::python {

// The type object: one for the whole process, like the exception class. A
// borrowed reference, or null with the exception set.
PyObject* reader_type();

}  // namespace qel::python
