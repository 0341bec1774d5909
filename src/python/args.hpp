// The one argument parser of the module. A call's positional and keyword
// arguments are first matched to the parameter list, refused in the words
// CPython uses for a function written in Python; then each parameter is
// converted in list order. The first conversion that fails keeps its
// exception, gets the note "while processing '<name>'" and turns the later
// conversions into no-ops, so nothing is interpreted before every argument has
// converted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "python/binding.hpp"

namespace qel::python {

inline constexpr size_t kMaxParams = 8;

// Parameters are positional-or-keyword; the first `required` have no default.
struct Signature {
  const char* qualname;  // as CPython names the callable in its messages
  std::array<const char*, kMaxParams> names;
  size_t count;
  size_t required;
  // A method: CPython counts the object itself among the positional arguments.
  bool method = false;
};

class Args {
 public:
  // Matches the arguments to the parameters; false with TypeError set.
  bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // Conversions of parameter i; an absent optional parameter takes the default.
  // After a failure they return placeholders and ok() stays false.

  // An instance of bytes or of a subclass, borrowed from the caller.
  PyObject* bytes(size_t i);
  // A str, encoded as the file system encodes names (undecodable bytes come back
  // as they were); an embedded NUL is refused as os functions refuse it.
  std::string path(size_t i);
  // A str as UTF-8.
  std::string text(size_t i);
  // None (or absent) or a str as UTF-8.
  std::optional<std::string> optional_text(size_t i);
  // An integer (or an object with __index__) from 0 to 2^64 - 1.
  uint64_t u64(size_t i, uint64_t fallback);
  // None (or absent) or an integer from 0 to 255.
  std::optional<uint8_t> level(size_t i);
  // An integer (or an object with __index__) from -2^63 to 2^63 - 1.
  int64_t i64(size_t i);
  // The same, then from -2^31 to 2^31 - 1 (OverflowError "out of range integral
  // type conversion attempted" between the two ranges); 0 when absent.
  int32_t i32(size_t i);
  // None (or absent) or an instance of bytes or of a subclass: null then.
  PyObject* optional_bytes(size_t i);
  // None (or absent) or a str, converted as path() converts it.
  std::optional<std::string> optional_path(size_t i);
  // The buffer view (PyBUF_FULL_RO) of an object whose items are unsigned bytes
  // ("B" or "c", with or without a byte-order mark), with its shape and
  // strides; false otherwise. The caller releases a view it was given.
  bool byte_buffer(size_t i, Py_buffer& view);

  bool ok() const { return ok_; }

 private:
  // Adds the note naming parameter i to the exception that is set.
  void failed(size_t i);
  bool usable(size_t i) const { return ok_ && slots_[i] != nullptr; }
  PyObject* string_object(size_t i);

  const Signature* signature_ = nullptr;
  std::array<PyObject*, kMaxParams> slots_{};
  bool ok_ = true;
};

// TypeError "'{}' object is not an instance of '{}'" ("'None' is not ..." for
// None); returns null.
PyObject* raise_wrong_type(PyObject* given, const char* expected);

}  // namespace qel::python
