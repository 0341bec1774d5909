// Allocator construction without value-initialisation.
#pragma once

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

}  // namespace qel::memory
