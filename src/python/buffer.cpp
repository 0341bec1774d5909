/*
 * Implements Buffer, the ByteWriter the module's calls write into, and the helpers that turn bytes
 * into Python bytes objects. write() grows the buffer through reserve(), which adds at least half
 * the current capacity each time. Under 1 MiB it grows on the heap with realloc. At 1 MiB it moves
 * into an anonymous mapping rounded to 2 MiB, and after that it remaps. populate_to() faults the
 * mapping in, in 8 MiB steps, ahead of the writes. After write_into, bytes go straight to the
 * caller's memory until a write does not fit.
 */
#include "python/buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/platform.hpp"

namespace qel::python {
namespace {

// Buffers move from the heap into a mapping at this size. Mappings grow in
// whole huge pages; pages are faulted in a few MiB ahead of the writes, so
// that a buffer holds about what it was given.
constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kMapStep = size_t{2} << 20;
constexpr size_t kPopulateStep = size_t{8} << 20;
// Below this a bytes object's pages are left to fault in as they are written.
constexpr size_t kPrepareThreshold = size_t{4} << 20;

// Rounds n up to a multiple of step: round_up(3 MiB, 2 MiB) is (3 + 1) / 2 * 2 = 4 MiB.
size_t round_up(size_t n, size_t step) { return (n + step - 1) / step * step; }

// Faults in the whole pages inside [data, data + size) of memory that is about
// to be written from start to end.
void prepare_for_write(uint8_t* data, size_t size) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // first is the first page boundary at or after data, last the last one at or before its end, so
  // only whole pages are touched: with 4096-byte pages, data at 5000 and size 10000 give 8192 and
  // 12288, one page.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + size) / page * page;
  if (last <= first) return;
  void* aligned = reinterpret_cast<void*>(first);
  platform::advise_huge_pages(aligned, last - first);
  platform::populate_for_write(aligned, last - first);
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    external_ = std::exchange(other.external_, false);
    populated_ = std::exchange(other.populated_, 0);
    out_of_memory_ = std::exchange(other.out_of_memory_, false);
  }
  return *this;
}

Buffer::~Buffer() { clear(); }

void Buffer::clear() {
  if (external_) {
    // Not ours to free.
  } else if (mapped_) {
    platform::unmap_anonymous(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  // out_of_memory_ is kept, so a caller that clears the buffer after a failed write can still ask
  // why it failed.
  size_ = capacity_ = populated_ = 0;
  mapped_ = external_ = false;
}

void Buffer::write_into(uint8_t* data, size_t capacity) {
  clear();
  data_ = data;
  capacity_ = capacity;
  external_ = true;
}

bool Buffer::reserve(size_t total) {
  if (total > capacity_) {
    // Grows by at least half: capacity 4096 and total 5000 give max(5000, 6144) = 6144.
    const size_t grown = std::max(total, capacity_ + capacity_ / 2);
    if (!mapped_ && grown < kMapThreshold) {
      void* p = std::realloc(data_, std::max<size_t>(grown, 4096));
      if (p == nullptr) return false;
      data_ = static_cast<uint8_t*>(p);
      capacity_ = std::max<size_t>(grown, 4096);
    } else if (!mapped_) {
      const size_t want = round_up(grown, kMapStep);
      void* p = platform::map_anonymous(want);
      if (p == nullptr) return false;
      uint8_t* heap = data_;
      data_ = static_cast<uint8_t*>(p);
      capacity_ = want;
      mapped_ = true;
      // Faulted in before the copy, so the memcpy writes into pages already present; populated_ is
      // still zero here because populate_to skips heap buffers.
      populate_to(total);
      if (size_ > 0) std::memcpy(data_, heap, size_);
      // The heap block is freed only once the mapping exists; a failed map leaves it, and the
      // buffer, as they were.
      std::free(heap);
    } else {
      const size_t want = round_up(grown, kMapStep);
      void* p = platform::remap_anonymous(data_, capacity_, want);
      if (p == nullptr) return false;
      data_ = static_cast<uint8_t*>(p);
      capacity_ = want;
    }
  }
  populate_to(total);
  return true;
}

void Buffer::populate_to(size_t total) {
  if (!mapped_ || total <= populated_) return;
  // Never past the mapping: total 3 MiB in a 4 MiB mapping rounds to 8 MiB and is capped to 4 MiB.
  const size_t until = std::min(capacity_, round_up(total, kPopulateStep));
  platform::populate_for_write(data_ + populated_, until - populated_);
  populated_ = until;
}

IoResult<size_t> Buffer::write(output::ByteSpan bytes) {
  if (bytes.empty()) return size_t{0};
  if (external_ && bytes.size() > capacity_ - size_) {
    // Past the caller's memory: what it holds moves into ours.
    const uint8_t* written = data_;
    const size_t had = size_;
    // data_ is dropped first so that reserve() starts from nothing (realloc of null allocates)
    // instead of resizing or freeing the caller's memory.
    data_ = nullptr;
    size_ = capacity_ = 0;
    external_ = false;
    if (!reserve(had + bytes.size())) {
      out_of_memory_ = true;
      return fail_io(error::IoError::make(error::IoKind::Other, "out of memory"));
    }
    if (had > 0) std::memcpy(data_, written, had);
    size_ = had;
  }
  if (bytes.size() > SIZE_MAX - size_ || !reserve(size_ + bytes.size())) {
    out_of_memory_ = true;
    return fail_io(error::IoError::make(error::IoKind::Other, "out of memory"));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return bytes.size();
}

PyObject* bytes_to_fill(size_t size) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (object == nullptr) return nullptr;
  auto* target = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object));
  if (size >= kPrepareThreshold) prepare_for_write(target, size);
  return object;
}

PyObject* take_bytes(Ref filled, const Buffer& out) {
  if (!filled || !out.in_place()) return bytes_object(out.bytes());
  PyObject* object = filled.release();
  if (static_cast<size_t>(PyBytes_GET_SIZE(object)) == out.bytes().size()) return object;
  // Frees `object` and sets the exception when it fails.
  if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(out.bytes().size())) != 0) return nullptr;
  return object;
}

PyObject* bytes_object(std::span<const uint8_t> bytes) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size()));
  if (object == nullptr) return nullptr;
  auto* target = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object));
  if (bytes.size() >= kPrepareThreshold) prepare_for_write(target, bytes.size());
  if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
  return object;
}

}  // namespace qel::python
