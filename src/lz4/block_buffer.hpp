#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/default_init.hpp"
#include "core/platform.hpp"

namespace qel::lz4_encode {

namespace detail {
// Room for blocks mapped ahead by a BlockBatch on this thread, not yet taken.
struct MappedAhead {
  unsigned char* next = nullptr;
  size_t left = 0;   // blocks
  size_t bytes = 0;  // of each
};
inline thread_local MappedAhead mapped_ahead;
}  // namespace detail

// Allocates block-sized buffers on 2 MiB boundaries with huge-page advice.
// Every block in flight needs fresh input and output buffers when an encoder
// starts, and first-touch page faults on them cost more than compressing the
// data on a busy virtual machine; huge pages cut them from thousands to a
// handful. Small buffers come from the ordinary heap. Elements are left
// uninitialised on resize.
template <class T>
struct BlockAllocator : memory::DefaultInitConstruct {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    detail::MappedAhead& ahead = detail::mapped_ahead;
    if (ahead.left > 0 && ahead.bytes == rounded(bytes)) {
      void* p = ahead.next;
      ahead.next += ahead.bytes;
      --ahead.left;
      return static_cast<T*>(p);
    }
    void* p = platform::map_anonymous_aligned(rounded(bytes), kHuge);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHuge)
      ::operator delete(p);
    else
      platform::unmap_anonymous(p, rounded(n * sizeof(T)));
  }
  static size_t rounded(size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

using BlockBuffer = std::vector<uint8_t, BlockAllocator<uint8_t>>;

// While one lives, the next `count` block buffers of `bytes` (rounded up to
// huge pages) that its thread allocates are cut from one mapping made when it
// is created. Each buffer made on its own costs a mapping, a fault in a small
// page to set up its bookkeeping, two unmappings and an advice, together
// 100-300 us on this kind of virtual machine, and an encoder makes a dozen or
// more before its first block starts; made together they cost about one. A
// buffer is released as any other, by unmapping its own range; what is left
// untaken goes back when the batch does.
class BlockBatch {
 public:
  BlockBatch(size_t count, size_t bytes) {
    // Smaller buffers come from the heap, and one batch at a time is open.
    if (count < 2 || bytes < BlockAllocator<uint8_t>::kHuge || detail::mapped_ahead.left > 0) return;
    const size_t each = BlockAllocator<uint8_t>::rounded(bytes);
    if (count > SIZE_MAX / each) return;
    void* p = platform::map_anonymous_aligned(count * each, BlockAllocator<uint8_t>::kHuge);
    if (!p) return;  // each buffer is then mapped on its own
    detail::mapped_ahead = {static_cast<unsigned char*>(p), count, each};
    owner_ = true;
  }
  BlockBatch(const BlockBatch&) = delete;
  BlockBatch& operator=(const BlockBatch&) = delete;
  ~BlockBatch() {
    if (!owner_) return;
    detail::MappedAhead& ahead = detail::mapped_ahead;
    if (ahead.left > 0) platform::unmap_anonymous(ahead.next, ahead.left * ahead.bytes);
    ahead = {};
  }

 private:
  bool owner_ = false;
};

}  // namespace qel::lz4_encode
