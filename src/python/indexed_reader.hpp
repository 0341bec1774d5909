// The class qel._core._IndexedReader: any range of the decoded bytes of a bzip2
// file or bytes object, read through a seek index by decoding only the blocks
// that cover it.
#pragma once

#include "python/binding.hpp"

namespace qel::python {

// The type object: one for the whole process, like the exception class. A
// borrowed reference, or null with the exception set.
PyObject* indexed_reader_type();

}  // namespace qel::python
