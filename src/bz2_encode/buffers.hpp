// Buffers whose bytes are written before they are read, so growing them need not
// clear them first.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qel::bz2_encode {

// Leaves elements uninitialised on resize. Clearing a 900 kB block buffer, or a
// 3.6 MB suffix array, per block would cost more than some of the stages.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using RawVector = std::vector<T, UninitAllocator<T>>;

}  // namespace qel::bz2_encode
