#include "python/indexed_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bzip2/index.hpp"
#include "bzip2/indexed.hpp"
#include "core/decode.hpp"
#include "core/source.hpp"
#include "python/args.hpp"
#include "python/buffer.hpp"
#include "python/errors.hpp"
#include "python/guarded.hpp"

namespace qel::python {
namespace {

using error::Error;
using error::IoError;
using error::IoKind;
using indexed::IndexedReader;
using indexed::SeekFrom;

constexpr uint64_t kDefaultCacheLimit = uint64_t{64} << 20;
constexpr const char* kPoisoned = "reader lock poisoned";

using PyIndexedReader = Guarded<IndexedReader>;

using IndexedObject = GuardedObject<IndexedReader>;

PyIndexedReader& engine_of(PyObject* self) { return IndexedObject::of(self); }

// What a call on a reader it cannot use raises: ValueError for one broken by
// an earlier internal fault, OSError for a copy in a forked child. Returns null.
PyObject* raise_refusal(Refusal why) {
  if (why == Refusal::Poisoned) return raise_text(PyExc_ValueError, kPoisoned);
  return python_error(Error::io(IoError::make(IoKind::Other, refusal_text(why))));
}

// An index file is small and hashed whole anyway: read into memory, not mapped.
IoResult<std::vector<uint8_t>> read_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_io(IoError::from_errno(errno));
  auto bytes = source::read_all(fd);
  ::close(fd);
  return bytes;
}

// The reader over `source`, with the index parsed from `index_bytes` and checked
// against the source, or built from the source when there are none.
Result<IndexedReader> open_reader(source::Source source, std::optional<std::span<const uint8_t>> index_bytes,
                                  uint64_t threads, uint64_t memory_limit, uint64_t cache_limit) {
  std::optional<index::Index> index;
  if (index_bytes) {
    auto parsed = index::Index::from_bytes(*index_bytes, source.bytes());
    if (auto same = source.unchanged(); !same) return fail(Error::io(std::move(same.error())));
    if (!parsed) return fail(std::move(parsed.error()));
    index = std::move(*parsed);
  }
  return IndexedReader::from_source(std::move(source), std::move(index), threads, memory_limit, cache_limit);
}

// A new object owning `made`, or the constructor's exception.
PyObject* wrap(Result<IndexedReader> made) {
  if (!made) return python_error(std::move(made.error()));
  PyObject* type = indexed_reader_type();
  if (type == nullptr) return nullptr;
  // It decodes on its caller's thread, so a forked child may use its copy.
  return IndexedObject::make(type, std::move(*made), AfterFork::UseWhenIdle);
}

PyObject* from_path(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{
      "_IndexedReader.from_path", {"path", "threads", "memory_limit", "index_path", "cache_limit"}, 5, 1};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const std::string path = a.path(0);
  const uint64_t threads = a.u64(1, 0);
  const uint64_t memory_limit = a.u64(2, decode::DEFAULT_MEMORY_LIMIT);
  const auto index_path = a.optional_path(3);
  const uint64_t cache_limit = a.u64(4, kDefaultCacheLimit);
  if (!a.ok()) return nullptr;
  // The input is opened before the index file is read, so with both missing the
  // input is the one reported.
  return wrap(without_lock([&]() -> Result<IndexedReader> {
    auto source = source::Source::open(path);
    if (!source) return fail(Error::io(std::move(source.error())));
    if (!index_path) return open_reader(std::move(*source), std::nullopt, threads, memory_limit, cache_limit);
    auto bytes = read_index_file(*index_path);
    if (!bytes) return fail(Error::io(std::move(bytes.error())));
    return open_reader(std::move(*source), std::span<const uint8_t>(*bytes), threads, memory_limit, cache_limit);
  }));
}

std::vector<uint8_t> copy_of(PyObject* bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
  return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(bytes));
}

PyObject* from_bytes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{
      "_IndexedReader.from_bytes", {"data", "threads", "memory_limit", "index", "cache_limit"}, 5, 1};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  PyObject* data = a.bytes(0);
  const uint64_t threads = a.u64(1, 0);
  const uint64_t memory_limit = a.u64(2, decode::DEFAULT_MEMORY_LIMIT);
  PyObject* index = a.optional_bytes(3);
  const uint64_t cache_limit = a.u64(4, kDefaultCacheLimit);
  if (!a.ok()) return nullptr;
  // The reader keeps a private copy, so it depends on no Python object later.
  auto source = source::Source::from_bytes(copy_of(data));
  std::optional<std::vector<uint8_t>> index_copy;
  if (index != nullptr) index_copy = copy_of(index);
  return wrap(without_lock([&]() -> Result<IndexedReader> {
    // The index copy is released here, before the interpreter lock comes back.
    const auto index_bytes = std::move(index_copy);
    std::optional<std::span<const uint8_t>> view;
    if (index_bytes) view = std::span<const uint8_t>(*index_bytes);
    return open_reader(std::move(source), view, threads, memory_limit, cache_limit);
  }));
}

// How a read failed, raised once the interpreter lock is back.
struct Failure {
  std::optional<Refusal> refused;
  bool no_memory = false;
  std::optional<IoError> error;

  bool any() const { return refused || no_memory || error; }
  PyObject* raise() {
    if (refused) return raise_refusal(*refused);
    if (no_memory) return PyErr_NoMemory();
    return python_error(Error::io(std::move(*error)));
  }
};

// Exactly out.size() bytes from the position on. On failure the position goes
// back to where it was: the caller receives none of the bytes, so none may be
// skipped.
IoResult<void> read_exactly(IndexedReader& r, std::span<uint8_t> out) {
  const uint64_t start = r.position();
  size_t got = 0;
  while (got < out.size()) {
    auto n = r.read(out.subspan(got));
    if (!n && n.error().kind() == IoKind::Interrupted) continue;
    if (n && *n == 0) n = fail_io(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    if (!n) {
      (void)r.seek(SeekFrom::start(start));
      return fail_io(std::move(n.error()));
    }
    got += *n;
  }
  return {};
}

struct OwnedBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_IndexedReader.read", {"size"}, 1, 1, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const int64_t size = a.i64(0);
  if (!a.ok()) return nullptr;
  OwnedBytes out;
  Failure failure = with_engine(engine_of(self), [&](PyIndexedReader::Access& held) {
    Failure f;
    IndexedReader* r = held.engine();
    if (r == nullptr) {
      f.refused = held.refusal();
      return f;
    }
    const uint64_t remaining = r->size() - r->position();
    const uint64_t n = size < 0 ? remaining : std::min<uint64_t>(static_cast<uint64_t>(size), remaining);
    if (n == 0) return f;
    // An index can claim any size; what cannot be had is a MemoryError.
    if (n <= static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
      out.data.reset(new (std::nothrow) uint8_t[n]);
      out.size = static_cast<size_t>(n);
    }
    if (!out.data) {
      f.no_memory = true;
    } else if (auto done = read_exactly(*r, {out.data.get(), out.size}); !done) {
      f.error = std::move(done.error());
    }
    if (f.any()) out = {};  // freed before the interpreter lock is taken
    return f;
  });
  if (failure.any()) return failure.raise();
  return bytes_object({out.data.get(), out.size});
}

PyObject* seek(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_IndexedReader.seek", {"offset", "whence"}, 2, 1, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const int64_t offset = a.i64(0);
  const int32_t whence = a.i32(1);
  if (!a.ok()) return nullptr;
  std::optional<Refusal> refused;
  std::optional<IoResult<uint64_t>> moved = with_engine(engine_of(self), [&](PyIndexedReader::Access& held) {
    std::optional<IoResult<uint64_t>> m;
    IndexedReader* r = held.engine();
    if (r == nullptr) {  // found before whence is looked at
      refused = held.refusal();
      return m;
    }
    if (whence == 0 && offset < 0) {
      m = fail_io(IoError::make(IoKind::InvalidInput, "negative absolute seek"));
    } else if (whence == 0) {
      m = r->seek(SeekFrom::start(static_cast<uint64_t>(offset)));
    } else if (whence == 1) {
      m = r->seek(SeekFrom::current(offset));
    } else if (whence == 2) {
      m = r->seek(SeekFrom::end(offset));
    } else {
      m = fail_io(IoError::make(IoKind::InvalidInput, "invalid whence"));
    }
    return m;
  });
  if (!moved) return raise_refusal(*refused);
  if (!*moved) return python_error(Error::io(std::move(moved->error())));
  return PyLong_FromUnsignedLongLong(**moved);
}

// tell, size and index_bytes: the answer, or nullopt with the exception set
// for a reader it cannot use.
template <class Answer>
auto query(PyObject* self, Answer answer) -> std::optional<decltype(answer(std::declval<IndexedReader&>()))> {
  std::optional<Refusal> refused;
  auto result = query_engine(engine_of(self), [&](PyIndexedReader::Access& held) {
    std::optional<decltype(answer(std::declval<IndexedReader&>()))> got;
    if (IndexedReader* r = held.engine()) {
      got.emplace(answer(*r));
    } else {
      refused = held.refusal();
    }
    return got;
  });
  if (!result) raise_refusal(*refused);
  return result;
}

PyObject* tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_IndexedReader.tell", {}, 0, 0, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const auto position = query(self, [](IndexedReader& r) { return r.position(); });
  if (!position) return nullptr;
  return PyLong_FromUnsignedLongLong(*position);
}

PyObject* index_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_IndexedReader.index_bytes", {}, 0, 0, true};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const auto bytes = query(self, [](IndexedReader& r) { return r.index().to_bytes(); });
  if (!bytes) return nullptr;
  return bytes_object(*bytes);
}

PyObject* get_size(PyObject* self, void* /*closure*/) noexcept {
  try {
    const auto size = query(self, [](IndexedReader& r) { return r.size(); });
    if (!size) return nullptr;
    return PyLong_FromUnsignedLongLong(*size);
  } catch (...) {
    return raise_current_exception();
  }
}

PyMethodDef methods[] = {
    function_def<from_path>("from_path",
                            "from_path(path, threads=0, memory_limit=..., index_path=None, cache_limit=...)\n--\n\n",
                            METH_STATIC),
    function_def<from_bytes>("from_bytes",
                             "from_bytes(data, threads=0, memory_limit=..., index=None, cache_limit=...)\n--\n\n",
                             METH_STATIC),
    method_def<read>("read", "read($self, size)\n--\n\n"),
    method_def<seek>("seek", "seek($self, offset, whence=0)\n--\n\n"),
    method_def<tell>("tell", "tell($self)\n--\n\n"),
    method_def<index_bytes>("index_bytes", "index_bytes($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"size", &get_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&IndexedObject::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = IndexedObject::spec("qel._core._IndexedReader", slots);

std::atomic<PyObject*> type_object{nullptr};
std::mutex type_creation;

}  // namespace

PyObject* indexed_reader_type() {
  return once_per_process(type_object, type_creation, [] { return PyType_FromSpec(&spec); });
}

}  // namespace qel::python
