// Buffers whose bytes are written before they are read, so growing them need not
// clear them first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/default_init.hpp"

namespace qel::bz2_encode {

// Leaves elements uninitialised on resize. Clearing a 900 kB block buffer, or a
// 3.6 MB suffix array, per block would cost more than some of the stages.
template <class T>
struct UninitAllocator : std::allocator<T>, memory::DefaultInitConstruct {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
};

template <class T>
using RawVector = std::vector<T, UninitAllocator<T>>;

}  // namespace qel::bz2_encode
