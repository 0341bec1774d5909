// The byte buffers a call owns while the interpreter lock is released: the copy
// of its input and the output it collects. Small ones live on the heap; large
// ones in mapped memory that grows without moving bytes and is faulted in
// ahead of the writes, in huge pages where the system has them: faulting a
// fresh buffer one small page at a time from a copy loop costs several times
// the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/output.hpp"
#include "python/binding.hpp"

namespace qel::python {

class Buffer final : public output::ByteWriter {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override;

  // Appends everything. When memory runs out nothing is appended, the write
  // fails and out_of_memory() tells why.
  IoResult<size_t> write(output::ByteSpan bytes) override;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool out_of_memory() const { return out_of_memory_; }
  // Gives the memory back.
  void clear();

  // For an empty buffer: writes go to `data`, `capacity` bytes the caller
  // owns and keeps alive meanwhile, as long as they fit; the first one that
  // does not moves what was written into the buffer's own memory.
  void write_into(uint8_t* data, size_t capacity);
  // Whether everything written is still where write_into put it.
  bool in_place() const { return external_; }

 private:
  bool reserve(size_t total);
  // Faults in the mapping ahead of writes up to `total` bytes.
  void populate_to(size_t total);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;    // capacity_ is then the mapping's length
  bool external_ = false;  // the caller's memory (write_into): never freed here
  size_t populated_ = 0;   // bytes of a mapping faulted in ahead of the writes
  bool out_of_memory_ = false;
};

// A new bytes object holding `bytes` (its pages prepared like the buffers'
// before the copy); null with MemoryError set when it cannot be had. Needs the
// interpreter lock.
PyObject* bytes_object(std::span<const uint8_t> bytes);

// A new bytes object of `size` bytes, its pages prepared likewise, for a call
// to fill through Buffer::write_into while the lock is released (nobody else
// sees it until it is returned); null with MemoryError set.
PyObject* bytes_to_fill(size_t size);
// What `out` holds as a bytes object: `filled` itself, shortened to what was
// written, while everything is still in it; otherwise a copy (and `filled` is
// let go). Null with the exception set. Needs the interpreter lock.
PyObject* take_bytes(Ref filled, const Buffer& out);

}  // namespace qel::python
