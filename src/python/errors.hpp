// Library failures as Python exceptions, the exception class BadCompressedFile,
// and the reading of the optional format name shared by the decoding calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "python/args.hpp"
#include "python/binding.hpp"

namespace qel::python {

// The class "qel.BadCompressedFile" (a subclass of OSError): one type object for
// the whole process, created on first need and never released, so that every
// module object, a re-import included, hands out the same class. A borrowed
// reference, or null with RuntimeError set when the type cannot be created.
PyObject* bad_compressed_file();

// Sets `type` raised with the one argument `message` (invalid UTF-8 replaced);
// returns null.
PyObject* raise_text(PyObject* type, std::string_view message);

// Configuration and index errors become ValueError with their bare message,
// I/O errors OSError with the I/O text, everything else BadCompressedFile with
// the full message. Returns null.
PyObject* python_error(error::Error error);

// For the streaming reader's read errors, by I/O kind: invalid input is a
// ValueError, invalid data a BadCompressedFile, any other kind an OSError.
// Returns null.
PyObject* python_read_error(error::IoError error);

// None and "auto" ask for detection, "bzip2", "gzip" and "lz4" for that format
// (exact, case-sensitive); any other name is a ValueError (nullopt returned).
std::optional<decode::DecodeOptions> decode_options(const std::optional<std::string>& format, uint64_t threads,
                                                    uint64_t memory_limit);

// The parameters format, threads and memory_limit from position `first` on,
// converted in order and then read; nullopt with the exception set.
std::optional<decode::DecodeOptions> decode_parameters(Args& a, size_t first);

}  // namespace qel::python
