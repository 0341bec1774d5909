#include "python/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "entry/reader.hpp"
#include "python/args.hpp"
#include "python/buffer.hpp"
#include "python/errors.hpp"
#include "python/guarded.hpp"

namespace qel::python {
namespace {

// readinto moves at most this much per call.
constexpr size_t kReadintoMost = size_t{1} << 20;

// Test seam: a read that throws inside the reader's lock, as an internal fault
// would. Nothing in a read throws today, so without it the broken-reader path
// would never run.
std::atomic<bool> read_throws{false};

void fault_point() {
  if (read_throws.load(std::memory_order_relaxed)) throw std::runtime_error("injected reader read fault");
}

using PyReader = Guarded<reader::Reader>;

// What a call on a reader it cannot use gets: one broken by an earlier
// internal fault, or a copy in a forked child.
error::IoError refused(Refusal why) { return error::IoError::make(error::IoKind::Other, refusal_text(why)); }

using ReaderObject = GuardedObject<reader::Reader>;

PyReader& engine_of(PyObject* self) { return ReaderObject::of(self); }

// At most `most` bytes into `out`, waiting for the next decoded bytes first, so
// that a huge `most` costs nothing beyond what one read can return. When `out`
// runs out of memory nothing is consumed and out.out_of_memory() says so.
IoResult<void> read_some(reader::Reader& r, size_t most, Buffer& out) {
  if (most == 0) return {};
  auto unread = r.fill_buf();
  if (!unread) return fail_io(std::move(unread.error()));
  const size_t n = std::min(most, unread->size());
  if (n == 0 || !out.write(unread->first(n))) return {};
  r.consume(n);
  return {};
}

// Everything up to the end. Bytes read before a failure are dropped: a caller
// that wants them reads in pieces.
IoResult<void> read_to_end(reader::Reader& r, Buffer& out) {
  for (;;) {
    auto unread = r.fill_buf();
    if (!unread) {
      out.clear();
      return fail_io(std::move(unread.error()));
    }
    if (unread->empty() || !out.write(*unread)) return {};
    r.consume(unread->size());
  }
}

// The call's outcome once the interpreter lock is back.
PyObject* raise_read_failure(IoResult<void> done, const Buffer& out) {
  if (out.out_of_memory()) return PyErr_NoMemory();
  return python_read_error(std::move(done.error()));
}

PyObject* from_path(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_Reader.from_path", {"path", "format", "threads", "memory_limit"}, 4, 1};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const std::string path = a.path(0);
  const auto options = decode_parameters(a, 1);
  if (!options) return nullptr;
  PyObject* type = reader_type();
  if (type == nullptr) return nullptr;
  // Opening may wait on a slow path or read a FIFO to its end, so other
  // Python threads run meanwhile.
  auto opened = without_lock([&] { return reader::Reader::open(path, *options); });
  if (!opened) return python_error(std::move(opened.error()));
  // The decoding thread stays in this process.
  return ReaderObject::make(type, std::move(*opened), AfterFork::Refuse);
}

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_Reader.read", {"size"}, 1, 1, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const int64_t size = a.i64(0);
  if (!a.ok()) return nullptr;
  Buffer out;
  IoResult<void> done = with_engine(engine_of(self), [&](PyReader::Access& held) -> IoResult<void> {
    reader::Reader* r = held.engine();
    if (r == nullptr) return fail_io(refused(*held.refusal()));
    fault_point();
    if (size >= 0) return read_some(*r, static_cast<size_t>(size), out);
    return read_to_end(*r, out);
  });
  if (!done || out.out_of_memory()) return raise_read_failure(std::move(done), out);
  return bytes_object(out.bytes());
}

// Releases a buffer view however the call ends.
class ViewGuard {
 public:
  explicit ViewGuard(Py_buffer& view) : view_(view) {}
  ~ViewGuard() { PyBuffer_Release(&view_); }
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

 private:
  Py_buffer& view_;
};

PyObject* readinto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_Reader.readinto", {"buffer"}, 1, 1, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  Py_buffer view;
  if (!a.byte_buffer(0, view)) return nullptr;
  ViewGuard release_view(view);
  if (view.readonly || view.buf == nullptr || !PyBuffer_IsContiguous(&view, 'C')) {
    return raise_text(PyExc_TypeError, "readinto() requires a writable, contiguous byte buffer");
  }
  // Filled without the interpreter lock, copied into the caller's buffer with it.
  Buffer temporary;
  const size_t most = std::min(static_cast<size_t>(view.len), kReadintoMost);
  IoResult<void> done = with_engine(engine_of(self), [&](PyReader::Access& held) -> IoResult<void> {
    reader::Reader* r = held.engine();
    if (r == nullptr) return fail_io(refused(*held.refusal()));
    fault_point();
    return read_some(*r, most, temporary);
  });
  if (!done || temporary.out_of_memory()) return raise_read_failure(std::move(done), temporary);
  const auto got = temporary.bytes();
  if (!got.empty()) std::memcpy(view.buf, got.data(), got.size());
  return PyLong_FromSize_t(got.size());
}

PyMethodDef methods[] = {
    function_def<from_path>("from_path", "from_path(path, format=None, threads=0, memory_limit=...)\n--\n\n",
                            METH_STATIC),
    method_def<read>("read", "read($self, size)\n--\n\n"),
    method_def<readinto>("readinto", "readinto($self, buffer)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ReaderObject::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = ReaderObject::spec("qel._core._Reader", slots);

std::atomic<PyObject*> type_object{nullptr};
std::mutex type_creation;

}  // namespace

PyObject* reader_type() {
  return once_per_process(type_object, type_creation, [] { return PyType_FromSpec(&spec); });
}

}  // namespace qel::python

// The read seam, for the module's tests (through ctypes): not part of the
// Python interface.
extern "C" __attribute__((visibility("default"))) void qel_test_reader_read_throws(int on) {
  qel::python::read_throws.store(on != 0, std::memory_order_relaxed);
}
