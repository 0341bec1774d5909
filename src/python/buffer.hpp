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

 private:
  bool reserve(size_t total);
  // Faults in the mapping ahead of writes up to `total` bytes.
  void populate_to(size_t total);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;   // capacity_ is then the mapping's length
  size_t populated_ = 0;  // bytes of a mapping faulted in ahead of the writes
  bool out_of_memory_ = false;
};

// A new bytes object holding `bytes` (its pages prepared like the buffers'
// before the copy); null with MemoryError set when it cannot be had. Needs the
// interpreter lock.
PyObject* bytes_object(std::span<const uint8_t> bytes);

}  // namespace qel::python
