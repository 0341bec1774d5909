/*
 * Turns library and I/O errors into Python exceptions and turns format names into DecodeOptions.
 * The BadCompressedFile type is made at most once, through once_per_process on an atomic pointer
 * and a creation mutex. Each mapping that falls back to that type returns null when its creation
 * fails.
 */
#include "python/errors.hpp"

#include <atomic>
#include <mutex>

namespace qel::python {
namespace {

std::atomic<PyObject*> exception_type{nullptr};
std::mutex exception_type_creation;

}  // namespace

PyObject* bad_compressed_file() {
  return once_per_process(exception_type, exception_type_creation, [] {
    PyObject* type = PyErr_NewExceptionWithDoc("qel.BadCompressedFile", nullptr, PyExc_OSError, nullptr);
    // A failed creation is reported as RuntimeError, replacing whatever exception the failed call
    // left.
    if (type == nullptr) PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return type;
  });
}

PyObject* raise_text(PyObject* type, std::string_view message) {
  // When decoding fails, text is null and the decoder's own exception is left set instead; null is
  // returned either way.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* python_error(error::Error error) {
  using Kind = error::Error::Kind;
  switch (error.kind()) {
    case Kind::InvalidIndex:
    case Kind::InvalidConfiguration: return raise_text(PyExc_ValueError, error.text());
    case Kind::Io: return raise_text(PyExc_OSError, error.io_error()->message());
    // Every other kind falls through to BadCompressedFile, with the full message rather than the
    // bare text.
    default: break;
  }
  PyObject* type = bad_compressed_file();
  // Null here means RuntimeError is already set.
  if (type == nullptr) return nullptr;
  return raise_text(type, error.message());
}

PyObject* python_read_error(error::IoError error) {
  switch (error.kind()) {
    case error::IoKind::InvalidInput: return raise_text(PyExc_ValueError, error.message());
    case error::IoKind::InvalidData: {
      PyObject* type = bad_compressed_file();
      if (type == nullptr) return nullptr;
      return raise_text(type, error.message());
    }
    default: return raise_text(PyExc_OSError, error.message());
  }
}

std::optional<decode::DecodeOptions> decode_options(const std::optional<std::string>& format, uint64_t threads,
                                                    uint64_t memory_limit) {
  decode::DecodeOptions options;
  options.threads = threads;
  options.memory_limit = memory_limit;
  // Names compare exactly: 'Auto' or 'GZIP' is a ValueError.
  if (!format || *format == "auto") {
    options.format = stream::DecodeFormat::Auto;
  } else if (*format == "bzip2") {
    options.format = stream::DecodeFormat::Bzip2;
  } else if (*format == "gzip") {
    options.format = stream::DecodeFormat::Gzip;
  } else if (*format == "lz4") {
    options.format = stream::DecodeFormat::Lz4;
  } else {
    PyErr_SetString(PyExc_ValueError, "format must be 'bzip2', 'gzip', 'lz4', or None");
    return std::nullopt;
  }
  return options;
}

std::optional<decode::DecodeOptions> decode_parameters(Args& a, size_t first) {
  const auto format = a.optional_text(first);
  const uint64_t threads = a.u64(first + 1, 0);
  const uint64_t memory_limit = a.u64(first + 2, decode::DEFAULT_MEMORY_LIMIT);
  // One check after all three conversions covers any of them that failed.
  if (!a.ok()) return std::nullopt;
  return decode_options(format, threads, memory_limit);
}

}  // namespace qel::python
