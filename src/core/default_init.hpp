// Allocator construction without value-initialisation.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace qel::memory {

// Base for allocators of buffers whose bytes are always written before they
// are read: resizing such a buffer neither clears it nor touches its pages.
struct DefaultInitConstruct {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The standard allocator with DefaultInitConstruct: for vectors that are
// always written before they are read.
template <class T>
struct DefaultInitAllocator : std::allocator<T>, DefaultInitConstruct {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
};

}  // namespace qel::memory
