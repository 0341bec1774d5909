/*
 * Matches a fast call's positional arguments and keyword names to a Signature's slots, then
 * converts the slots one at a time into C++ values. bind fills slots_ and sets ok_ only when every
 * required slot holds an object. Each conversion checks ok_ first. On failure it calls failed,
 * which clears ok_ and adds a note to the pending exception, so every later conversion returns its
 * placeholder. Slots left null are absent optional parameters and give the caller's default.
 */
#include "python/args.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace qel::python {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how CPython lists missing names.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) {
      // A comma is added only for three or more names, so two names read "'a' and 'b'" and three
      // read "'a', 'b', and 'c'".
      if (names.size() > 2) out += ",";
      out += k + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[k];
    out += "'";
  }
  return out;
}

bool too_many_positional(const Signature& s, Py_ssize_t given) {
  // For a method, the object counts as one more argument in both the limits and the given count.
  // With count 2, required 1 and nargs 4, the message reads "takes from 2 to 3 positional
  // arguments but 5 were given".
  const size_t self = s.method ? 1 : 0;
  const size_t most = s.count + self;
  const size_t least = s.required + self;
  given += static_cast<Py_ssize_t>(self);
  std::string takes;
  if (least == most) {
    takes = std::to_string(most) + (most == 1 ? " positional argument" : " positional arguments");
  } else {
    takes = "from " + std::to_string(least) + " to " + std::to_string(most) + " positional arguments";
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", s.qualname, takes.c_str(), given,
               given == 1 ? "was" : "were");
  // Always false, so bind can return this call's result directly.
  return false;
}

}  // namespace

PyObject* raise_wrong_type(PyObject* given, const char* expected) {
  if (given == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return nullptr;
  }
  // The type's name is a new reference that Ref gives back after formatting; if getting it fails,
  // that exception stays set instead.
  Ref name(PyType_GetName(Py_TYPE(given)));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  return nullptr;
}

bool Args::bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  signature_ = &s;
  // A null slot marks an absent parameter. ok_ stays false until every check passes, so
  // conversions after a failed bind do nothing.
  slots_.fill(nullptr);
  ok_ = false;
  const auto count = static_cast<Py_ssize_t>(s.count);
  // Positional arguments beyond count are not stored; they are reported only after the keywords
  // have been checked.
  for (Py_ssize_t k = 0; k < nargs && k < count; ++k) slots_[static_cast<size_t>(k)] = args[k];
  // CPython looks at the keywords before it counts the positional arguments.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t found = s.count;
    for (size_t p = 0; p < s.count; ++p) {
      if (PyUnicode_CompareWithASCIIString(key, s.names[p]) == 0) {
        found = p;
        break;
      }
    }
    if (found == s.count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", s.qualname, key);
      return false;
    }
    // A slot already filled, by a positional argument or an earlier keyword, means the same
    // parameter was given twice.
    if (slots_[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", s.qualname, s.names[found]);
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order.
    slots_[found] = args[nargs + k];
  }
  if (nargs > count) return too_many_positional(s, nargs);
  std::vector<const char*> missing;
  // Only the first `required` slots must be filled; a null slot after them stays absent and takes
  // its default.
  for (size_t p = 0; p < s.required; ++p) {
    if (slots_[p] == nullptr) missing.push_back(s.names[p]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", s.qualname, missing.size(),
                 missing.size() == 1 ? "" : "s", name_list(missing).c_str());
    return false;
  }
  ok_ = true;
  return true;
}

void Args::failed(size_t i) {
  ok_ = false;
  const std::string note = std::string("while processing '") + signature_->names[i] + "'";
#if PY_VERSION_HEX >= 0x030C0000
  // Taking the exception clears the error indicator, so add_note runs with nothing pending; the
  // same object is then set again.
  PyObject* exc = PyErr_GetRaisedException();
  Ref added(PyObject_CallMethod(exc, "add_note", "s", note.c_str()));
  if (!added) {
    // The conversion's own exception matters more than a note that failed.
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns value into an exception instance whose add_note can be called; the traceback
  // is attached to it before all three are restored.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  Ref added(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
  if (!added) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#endif
}

PyObject* Args::bytes(size_t i) {
  if (!ok_) return nullptr;
  PyObject* o = slots_[i];
  if (!PyBytes_Check(o)) {
    raise_wrong_type(o, "bytes");
    failed(i);
    return nullptr;
  }
  return o;
}

PyObject* Args::string_object(size_t i) {
  // Callers test ok_ before this; the str returned is borrowed from the slot.
  PyObject* o = slots_[i];
  if (!PyUnicode_Check(o)) {
    raise_wrong_type(o, "str");
    failed(i);
    return nullptr;
  }
  return o;
}

std::string Args::path(size_t i) {
  if (!ok_) return {};
  PyObject* o = string_object(i);
  if (!o) return {};
  // The encoded bytes are copied into the string before the Ref gives them back.
  Ref encoded(PyUnicode_EncodeFSDefault(o));
  if (!encoded) {
    failed(i);
    return {};
  }
  std::string out(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (out.find('\0') != std::string::npos) {
    // The operating system would see only the name up to the NUL.
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    failed(i);
    return {};
  }
  return out;
}

std::string Args::text(size_t i) {
  if (!ok_) return {};
  PyObject* o = string_object(i);
  if (!o) return {};
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str, and copying it with its size keeps any embedded NULs. A
  // str that cannot be encoded, such as one holding a lone surrogate, fails here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) {
    failed(i);
    return {};
  }
  return std::string(utf8, static_cast<size_t>(size));
}

std::optional<std::string> Args::optional_text(size_t i) {
  if (!usable(i) || slots_[i] == Py_None) return std::nullopt;
  // After a failure this is an engaged empty string with ok() false, so callers must check ok().
  return text(i);
}

uint64_t Args::u64(size_t i, uint64_t fallback) {
  if (!usable(i)) return fallback;
  Ref index(PyNumber_Index(slots_[i]));
  if (!index) {
    failed(i);
    return fallback;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is also the valid value 2^64 - 1, so only a pending error marks failure; a
  // negative integer raises OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    failed(i);
    return fallback;
  }
  return value;
}

std::optional<uint8_t> Args::level(size_t i) {
  if (!usable(i) || slots_[i] == Py_None) return std::nullopt;
  Ref index(PyNumber_Index(slots_[i]));
  if (!index) {
    failed(i);
    return std::nullopt;
  }
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) {
    failed(i);
    return std::nullopt;
  }
  // A negative value converts without error, so this range test catches it: both -1 and 256 raise
  // the OverflowError.
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    failed(i);
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

int64_t Args::i64(size_t i) {
  if (!usable(i)) return 0;
  Ref index(PyNumber_Index(slots_[i]));
  if (!index) {
    failed(i);
    return 0;
  }
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) {
    failed(i);
    return 0;
  }
  return value;
}

int32_t Args::i32(size_t i) {
  if (!usable(i)) return 0;
  const int64_t value = i64(i);
  // A failed i64 has already added its note; testing ok_ rather than the value tells a failed 0
  // from a real one. 2^31 passes i64 and is refused below.
  if (!ok_) return 0;
  if (value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    failed(i);
    return 0;
  }
  return static_cast<int32_t>(value);
}

PyObject* Args::optional_bytes(size_t i) {
  // Null both for None or absent and for a failed conversion; ok() tells the two apart.
  if (!usable(i) || slots_[i] == Py_None) return nullptr;
  return bytes(i);
}

std::optional<std::string> Args::optional_path(size_t i) {
  if (!usable(i) || slots_[i] == Py_None) return std::nullopt;
  return path(i);
}

namespace {

bool unsigned_byte_items(const Py_buffer& view) {
  if (view.itemsize != 1) return false;
  if (view.format == nullptr) return true;  // no format means "B"
  const char* f = view.format;
  // One leading byte-order or size character is skipped: "<B" and "=c" are accepted, "b" and "H"
  // are not.
  if (*f != '\0' && std::strchr("@=<>!", *f) != nullptr) ++f;
  return std::strcmp(f, "B") == 0 || std::strcmp(f, "c") == 0;
}

}  // namespace

bool Args::byte_buffer(size_t i, Py_buffer& view) {
  if (!usable(i)) return false;
  // When this call fails, no view was filled, so nothing is released.
  if (PyObject_GetBuffer(slots_[i], &view, PyBUF_FULL_RO) < 0) {
    failed(i);
    return false;
  }
  const char* problem = nullptr;
  if (view.ndim > 0 && (view.shape == nullptr || view.strides == nullptr)) {
    problem = "buffer has no shape or strides";
  } else if (!unsigned_byte_items(view)) {
    problem = "buffer items must be unsigned bytes";
  }
  if (problem == nullptr) return true;
  // A refused view is released here, so the caller releases only a view it got along with true.
  PyBuffer_Release(&view);
  PyErr_SetString(PyExc_BufferError, problem);
  failed(i);
  return false;
}

}  // namespace qel::python
