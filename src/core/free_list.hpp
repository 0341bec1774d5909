// Values that hold memory (buffers, workspaces), given back by whoever has
// finished with them and taken again by the next user.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::memory {

// A value that owns no memory is not worth keeping: an empty container (no
// capacity) or a null pointer.
template <class T>
bool holds_nothing(const T& value) {
  if constexpr (requires { value.capacity(); })
    return value.capacity() == 0;
  else
    return !value;
}

// Reusing what an earlier job allocated spares the allocation and, for large
// buffers, the first touch of every page, which costs more than the work done
// in them. The last value given is the first taken: its pages are the ones
// most likely still cached. Any thread may take and give.
template <class T>
class FreeList {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Keeps at most `keep` values; further ones are dropped when given.
  explicit FreeList(size_t keep = kUnbounded) : keep_(keep) {}
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A value given earlier, or a value-initialised T (empty, null) when none is left.
  T take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return T{};
    T out = std::move(free_.back());
    free_.pop_back();
    return out;
  }

  // Keeps `value` for a later take, unless it holds nothing or the list is
  // full; a dropped value is freed after the lock is released.
  void give(T value) {
    if (holds_nothing(value)) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(value));
  }

 private:
  std::mutex mutex_;
  std::vector<T> free_;
  size_t keep_;
};

}  // namespace qel::memory
