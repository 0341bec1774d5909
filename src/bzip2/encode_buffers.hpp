// Buffers whose bytes are written before they are read, so growing them need not
// clear them first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/default_init.hpp"
#include "core/platform.hpp"

namespace qel::bz2_encode {

// Leaves elements uninitialised on resize. Clearing a 900 kB block buffer, or a
// 3.6 MB suffix array, per block would cost more than some of the stages.
//
// Arrays of a mebibyte and more (a worker's suffix array, doubled block and
// symbol buffers) are mapped on their own in whole 2 MiB steps with huge-page
// advice: a fresh worker then faults each in a few steps instead of hundreds,
// and the suffix sort's scattered accesses miss the TLB far less.
inline constexpr std::size_t kMappedArrayBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMappedGrain = std::size_t{2} << 20;

template <class T>
struct UninitAllocator : std::allocator<T>, memory::DefaultInitConstruct {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  static std::size_t mapped_bytes(std::size_t n) {
    return (n * sizeof(T) + kMappedGrain - 1) / kMappedGrain * kMappedGrain;
  }
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
    if (n * sizeof(T) < kMappedArrayBytes) return std::allocator<T>::allocate(n);
    void* p = platform::map_anonymous(mapped_bytes(n));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kMappedArrayBytes) return std::allocator<T>::deallocate(p, n);
    platform::unmap_anonymous(p, mapped_bytes(n));
  }
  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using RawVector = std::vector<T, UninitAllocator<T>>;

}  // namespace qel::bz2_encode
