#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/default_init.hpp"
#include "core/platform.hpp"

namespace qel::lz4_encode {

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

}  // namespace qel::lz4_encode
