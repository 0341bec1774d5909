#include "python/functions.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bzip2/build_index.hpp"
#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "bzip2/scanner.hpp"
#include "core/bytes.hpp"
#include "core/output.hpp"
#include "core/source.hpp"
#include "entry/compress.hpp"
#include "entry/decompress.hpp"
#include "entry/dispatch.hpp"
#include "entry/format_select.hpp"
#include "lz4/frame.hpp"
#include "python/args.hpp"
#include "python/buffer.hpp"
#include "python/errors.hpp"

namespace qel::python {
namespace {

std::span<const uint8_t> view(PyObject* bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// The call's own copy of a bytes argument, taken while the lock is held so that
// the work can run without it; false with MemoryError set when there is no room.
bool copy_input(PyObject* bytes, Buffer& copy) {
  if (!copy.write(view(bytes))) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// The exception for a failed call: MemoryError when the output buffer ran out.
PyObject* raise_failure(error::Error error, const Buffer* out) {
  if (out != nullptr && out->out_of_memory()) return PyErr_NoMemory();
  return python_error(std::move(error));
}

bool starts_with_stream_header(std::span<const uint8_t> b) {
  return b.size() >= format::HEADER_BYTES && format::is_signature(b.data()) && format::is_level_digit(b[3]);
}

// The one argument of _scan and bz2_crc32: bytes read in place, lock kept.
PyObject* only_bytes_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  return a.bytes(0);
}

// A new list of one item per element; null with the exception set when an item
// cannot be made.
template <class Items, class MakeItem>
Ref list_of(const Items& items, MakeItem make_item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (size_t k = 0; k < items.size(); ++k) {
    PyObject* item = make_item(items[k]);
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
  }
  return list;
}

PyObject* scan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_scan", {"data"}, 1, 1};
  PyObject* data = only_bytes_argument(signature, args, nargs, kwnames);
  if (data == nullptr) return nullptr;
  const auto input = view(data);
  // Raised here directly: for a scan a missing header is a bad argument.
  if (!starts_with_stream_header(input)) {
    return raise_text(PyExc_ValueError, error::Error::invalid_stream_header().message());
  }
  const format::ScanResult found = format::scan_range(input, 0, input.size());
  Ref headers = list_of(found.headers, [](const auto& h) {
    return Py_BuildValue("(KI)", static_cast<unsigned long long>(h.first), static_cast<unsigned>(h.second));
  });
  if (!headers) return nullptr;
  Ref blocks = list_of(found.blocks, [](const format::BlockCandidate& b) {
    // The tuple puts the randomised flag before the origin pointer.
    return Py_BuildValue("(KkOk)", static_cast<unsigned long long>(b.bit_offset), static_cast<unsigned long>(b.crc),
                         b.randomized ? Py_True : Py_False, static_cast<unsigned long>(b.orig_ptr));
  });
  if (!blocks) return nullptr;
  Ref ends = list_of(found.ends, [](const format::EndCandidate& e) {
    return Py_BuildValue("(Kk)", static_cast<unsigned long long>(e.bit_offset), static_cast<unsigned long>(e.crc));
  });
  if (!ends) return nullptr;
  return PyTuple_Pack(3, headers.get(), blocks.get(), ends.get());
}

PyObject* bz2_crc32(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"bz2_crc32", {"data"}, 1, 1};
  PyObject* data = only_bytes_argument(signature, args, nargs, kwnames);
  if (data == nullptr) return nullptr;
  return PyLong_FromUnsignedLong(crc::bzip2(view(data)));
}

PyObject* compress(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_compress", {"data", "format", "threads", "memory_limit", "level"}, 5, 2};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  PyObject* data = a.bytes(0);
  const std::string name = a.text(1);
  encode::EncodeOptions options;
  options.threads = a.u64(2, 0);
  options.memory_limit = a.u64(3, decode::DEFAULT_MEMORY_LIMIT);
  options.level = a.level(4);
  if (!a.ok()) return nullptr;
  encode::EncodeFormat format;
  if (name == "bzip2") {
    format = encode::EncodeFormat::Bzip2;
  } else if (name == "gzip") {
    format = encode::EncodeFormat::Gzip;
  } else if (name == "lz4") {
    format = encode::EncodeFormat::Lz4;
  } else {
    return raise_text(PyExc_ValueError, "format must be 'bzip2', 'gzip', or 'lz4'");
  }
  Buffer copy;
  if (!copy_input(data, copy)) return nullptr;
  Buffer out;
  auto done = without_lock([&] {
    const Buffer input = std::move(copy);
    auto r = encode::compress_bytes(input.bytes(), out, format, options);
    if (!r) out.clear();
    return r;
  });
  if (!done) return raise_failure(std::move(done.error()), &out);
  return bytes_object(out.bytes());
}

// An LZ4 frame that declares its content size, up to this much, is decoded
// straight into a bytes object of that size: no buffer of its own is faulted
// in and copied out afterwards, which cost as much as decoding a frame of a
// MiB. A frame that declares too little or too much only costs that copy
// again, and a lying size at most this much memory.
constexpr uint64_t kDeclaredSizeMost = uint64_t{8} << 20;

// The decoded size the input announces, when it is worth decoding into.
std::optional<size_t> declared_size(std::span<const uint8_t> input, stream::DecodeFormat format) {
  if (format != stream::DecodeFormat::Auto && format != stream::DecodeFormat::Lz4) return std::nullopt;
  if (input.size() < 4 || bytes::load_le32(input.data()) != lz4::FRAME_MAGIC) return std::nullopt;
  const auto header = lz4::parse_frame_header(input, 0);
  if (!header || !header->content_size || *header->content_size == 0 || *header->content_size > kDeclaredSizeMost)
    return std::nullopt;
  return static_cast<size_t>(*header->content_size);
}

// What _decompress and _test_bytes share: the arguments, the copy and the
// decode with the lock released, into `out` or, without it, nowhere.
PyObject* decompress_bytes(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Buffer* out) {
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  PyObject* data = a.bytes(0);
  const auto options = decode_parameters(a, 1);
  if (!options) return nullptr;
  Buffer copy;
  if (!copy_input(data, copy)) return nullptr;
  Ref filled;
  if (const auto size = out ? declared_size(copy.bytes(), options->format) : std::nullopt) {
    filled = Ref(bytes_to_fill(*size));
    if (!filled) return nullptr;
    out->write_into(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(filled.get())), *size);
  }
  auto done = without_lock([&] {
    const Buffer input = std::move(copy);
    output::NullWriter discard;
    auto r = out ? stream::decompress_to_writer(input.bytes(), *out, *options)
                 : stream::decompress_to_writer(input.bytes(), discard, *options);
    if (!r && out) out->clear();
    return r;
  });
  if (!done) return raise_failure(std::move(done.error()), out);
  if (out) return take_bytes(std::move(filled), *out);
  Py_RETURN_NONE;
}

PyObject* decompress(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_decompress", {"data", "format", "threads", "memory_limit"}, 4, 1};
  Buffer out;
  return decompress_bytes(signature, args, nargs, kwnames, &out);
}

PyObject* test_bytes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_test_bytes", {"data", "format", "threads", "memory_limit"}, 4, 1};
  return decompress_bytes(signature, args, nargs, kwnames, nullptr);
}

PyObject* test_path(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_test_path", {"path", "format", "threads", "memory_limit"}, 4, 1};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const std::string path = a.path(0);
  const auto options = decode_parameters(a, 1);
  if (!options) return nullptr;
  auto done = without_lock([&]() -> Result<void> {
    auto source = source::Source::open_for_decoding(path, *options);
    if (!source) return fail(error::Error::io(std::move(source.error())));
    auto chosen = stream::detect_path(options->format, path, source->bytes());
    if (!chosen) return fail(std::move(chosen.error()));
    output::NullWriter discard;
    output::WriterSink sink(discard);
    auto decoded = stream::decode_stream_to_sink_with_progress(*chosen, source->bytes(), sink, *options, {});
    if (auto same = source->unchanged(); !same) return fail(error::Error::io(std::move(same.error())));
    return decoded;
  });
  if (!done) return python_error(std::move(done.error()));
  Py_RETURN_NONE;
}

PyObject* build_index(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature{"_build_index", {"path", "threads", "memory_limit"}, 3, 1};
  Args a;
  if (!a.bind(signature, args, nargs, kwnames)) return nullptr;
  const std::string path = a.path(0);
  const uint64_t threads = a.u64(1, 0);
  const uint64_t memory_limit = a.u64(2, decode::DEFAULT_MEMORY_LIMIT);
  if (!a.ok()) return nullptr;
  auto done = without_lock([&]() -> Result<std::vector<uint8_t>> {
    auto source = source::Source::open_for_decoding(
        path, decode::DecodeOptions{.threads = threads, .memory_limit = memory_limit});
    if (!source) return fail(error::Error::io(std::move(source.error())));
    auto index = decode::build_index(source->bytes(), threads, memory_limit);
    if (auto same = source->unchanged(); !same) return fail(error::Error::io(std::move(same.error())));
    if (!index) return fail(std::move(index.error()));
    return index->to_bytes();
  });
  if (!done) return python_error(std::move(done.error()));
  return bytes_object(*done);
}

PyMethodDef functions[] = {
    function_def<scan>("_scan", "_scan(data)\n--\n\n"),
    function_def<bz2_crc32>("bz2_crc32", "bz2_crc32(data)\n--\n\n"),
    function_def<decompress>("_decompress", "_decompress(data, format=None, threads=0, memory_limit=...)\n--\n\n"),
    function_def<compress>("_compress", "_compress(data, format, threads=0, memory_limit=..., level=None)\n--\n\n"),
    function_def<build_index>("_build_index", "_build_index(path, threads=0, memory_limit=...)\n--\n\n"),
    function_def<test_path>("_test_path", "_test_path(path, format=None, threads=0, memory_limit=...)\n--\n\n"),
    function_def<test_bytes>("_test_bytes", "_test_bytes(data, format=None, threads=0, memory_limit=...)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* module_functions() { return functions; }

}  // namespace qel::python
