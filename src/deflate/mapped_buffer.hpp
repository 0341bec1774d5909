// Output buffers of the parallel inflater: growable arrays that are never
// zero-filled, large ones in mapped blocks that a pool hands from finished
// segments to later ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::gzip {

// Large output blocks are mapped directly, each with far more address space
// than it is likely to need, so that growing is only a matter of writing
// further: nothing is copied or remapped, and only the pages written are ever
// faulted in. With the stream's pool they are reused, pages and all, since
// faulting fresh pages in from many threads at once costs more than decoding
// into them.
namespace big_block {
inline constexpr size_t kThreshold = size_t{1} << 16;
inline constexpr size_t kStep = size_t{2} << 20;
inline constexpr size_t kSpan = size_t{32} << 20;  // address space of a block: a whole segment's markers fit
inline size_t round(size_t bytes) { return (bytes + kStep - 1) / kStep * kStep; }
void* allocate(size_t bytes);                             // bytes: a multiple of kStep; nullptr on failure
void* grow(void* p, size_t old_bytes, size_t new_bytes);  // may move; nullptr on failure
void release(void* p, size_t bytes);
// Address space for `bytes` (a multiple of kStep), with no memory behind it
// yet, or nullptr.
void* reserve(size_t bytes);
// Hands the memory of bytes [0, bytes) of a block back, keeping its address space.
void discard(void* p, size_t bytes);
// Faults in bytes [from, to) of a block ahead of their first write, in one
// call: a fault per page taken from the writing loop costs far more.
void populate(void* p, size_t from, size_t to);
inline constexpr size_t kPopulateStep = size_t{1} << 20;
}  // namespace big_block

// Large blocks handed back by finished segments, for reuse by later ones.
// Blocks are counted by the bytes their users asked for (the pages that may
// have been written), not by their address space.
class BufferPool {
 public:
  explicit BufferPool(size_t max_bytes) : max_bytes_(max_bytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (auto& b : free_)
      if (!in_arena(b.p)) big_block::release(b.p, b.span);
    if (arena_ != nullptr) big_block::release(arena_, arena_blocks_ * big_block::kSpan);
  }

  // Reserves the address space of `blocks` blocks of big_block::kSpan in one
  // mapping, from which later blocks are carved without a system call: every
  // mapping and unmapping waits for the address-space lock that each fault in
  // of fresh pages holds, and holds up every later fault meanwhile, so that a
  // block mapped while the workers fault in their first buffers stalled for
  // many milliseconds, and the workers behind it. Meant for before the
  // workers start; done once, and the blocks fall back to mappings of their
  // own when the space cannot be had or runs out.
  void reserve_blocks(size_t blocks) {
    std::lock_guard lock(mutex_);
    if (arena_ != nullptr || blocks == 0 || blocks > SIZE_MAX / big_block::kSpan) return;
    arena_ = static_cast<uint8_t*>(big_block::reserve(blocks * big_block::kSpan));
    if (arena_ == nullptr) return;
    arena_blocks_ = blocks;
    for (size_t i = blocks; i-- > 0;) arena_free_.push_back(arena_ + i * big_block::kSpan);
  }
  // A new block of `bytes` of address space (a multiple of big_block::kStep),
  // or nullptr.
  void* allocate(size_t bytes) {
    if (bytes == big_block::kSpan) {
      std::lock_guard lock(mutex_);
      if (!arena_free_.empty()) {
        void* p = arena_free_.back();
        arena_free_.pop_back();
        return p;
      }
    }
    return big_block::allocate(bytes);
  }
  // Grows a block of this pool whose first `written` bytes hold data; may
  // move. One of the reserved space moves to a mapping of its own.
  void* grow(void* p, size_t old_bytes, size_t new_bytes, size_t written) {
    if (!in_arena(p)) return big_block::grow(p, old_bytes, new_bytes);
    void* q = big_block::allocate(new_bytes);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, written);
    release(p, old_bytes, old_bytes);
    return q;
  }
  // Gives a block's memory (`used` bytes of it faulted in) back to the system.
  void release(void* p, size_t span, size_t used) {
    if (!in_arena(p)) {
      big_block::release(p, span);
      return;
    }
    big_block::discard(p, big_block::round(used));
    std::lock_guard lock(mutex_);
    arena_free_.push_back(static_cast<uint8_t*>(p));
  }
  // A spare block of at least `bytes` of address space, the one with the
  // most pages already written (the fewest left to fault in), or nullptr.
  // Its address space in `span`, its written extent in `used`.
  void* take(size_t bytes, size_t& span, size_t& used) {
    std::lock_guard lock(mutex_);
    size_t best = free_.size();
    for (size_t i = free_.size(); i-- > 0;)
      if (free_[i].span >= bytes && (best == free_.size() || free_[i].used > free_[best].used)) best = i;
    return remove(best, span, used);
  }
  // For a block with `used` bytes written, whose user is about to write up to
  // `bytes`: a spare block with more huge pages faulted in, to move to instead
  // of faulting in further pages. The one with the fewest that still cover
  // `bytes`, so that the fuller ones stay for the users that need them; else
  // the fullest. Or nullptr.
  void* take_fuller(size_t bytes, size_t used, size_t& span, size_t& taken_used) {
    std::lock_guard lock(mutex_);
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const Block& b = free_[i];
      if (big_block::round(b.used) <= big_block::round(used) || b.span < bytes) continue;
      if (best == free_.size()) {
        best = i;
        continue;
      }
      const Block& c = free_[best];
      const bool covers = big_block::round(b.used) >= bytes, best_covers = big_block::round(c.used) >= bytes;
      if (covers != best_covers ? covers : (covers ? b.used < c.used : b.used > c.used)) best = i;
    }
    return remove(best, span, taken_used);
  }
  // Takes a mapped block back (or releases it when the pool is full).
  void give(void* p, size_t span, size_t used) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kMaxBlocks && held_ + used <= max_bytes_) {
        free_.push_back({p, span, used});
        held_ += used;
        return;
      }
    }
    release(p, span, used);
  }

 private:
  bool in_arena(const void* p) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return arena_ != nullptr && b >= arena_ && b < arena_ + arena_blocks_ * big_block::kSpan;
  }
  struct Block {
    void* p;
    size_t span;
    size_t used;
  };
  // Hands out spare block `i` (none when it is past the end), under the lock.
  void* remove(size_t i, size_t& span, size_t& used) {
    if (i >= free_.size()) return nullptr;
    const Block b = free_[i];
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
    held_ -= b.used;
    span = b.span;
    used = b.used;
    return b.p;
  }
  static constexpr size_t kMaxBlocks = 256;
  std::mutex mutex_;
  std::vector<Block> free_;
  uint8_t* arena_ = nullptr;  // reserve_blocks's mapping: arena_blocks_ blocks of big_block::kSpan
  size_t arena_blocks_ = 0;
  std::vector<uint8_t*> arena_free_;  // its blocks that hold no memory and are nobody's
  size_t max_bytes_;
  size_t held_ = 0;
};

// A growable array of plain values that is never zero-filled. Small arrays
// live on the heap; large ones in mapped blocks, taken from and given back to
// the pool when there is one.
template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);
  template <class>
  friend class PodBuffer;

 public:
  PodBuffer() = default;
  explicit PodBuffer(BufferPool* pool) : pool_(pool) {}
  PodBuffer(PodBuffer&& o) noexcept
      : p_(o.p_), size_(o.size_), cap_(o.cap_), span_(o.span_), used_(o.used_), pool_(o.pool_), view_(o.view_) {
    o.p_ = nullptr, o.size_ = o.cap_ = o.span_ = o.used_ = 0, o.view_ = false;
  }
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_, size_ = o.size_, cap_ = o.cap_, span_ = o.span_, used_ = o.used_, pool_ = o.pool_, view_ = o.view_;
      o.p_ = nullptr, o.size_ = o.cap_ = o.span_ = o.used_ = 0, o.view_ = false;
    }
    return *this;
  }

  // `n` elements at `p`, inside storage that another buffer owns and keeps
  // alive longer: read-only use, never grown, nothing released.
  static PodBuffer view(T* p, size_t n) {
    PodBuffer r;
    r.p_ = p;
    r.size_ = r.cap_ = n;
    r.view_ = true;
    return r;
  }
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { release(); }

  // The same storage seen as an array of U, holding the first size() * sizeof(T) / sizeof(U)
  // elements' bytes (for rewriting an array in place into narrower values).
  template <class U>
  PodBuffer<U> reinterpret() && {
    static_assert(std::is_trivially_copyable_v<U> && sizeof(T) % sizeof(U) == 0);
    PodBuffer<U> r(pool_);
    r.p_ = reinterpret_cast<U*>(p_);
    r.size_ = size_ * (sizeof(T) / sizeof(U));
    r.cap_ = cap_ * (sizeof(T) / sizeof(U));
    r.span_ = span_;
    r.used_ = used_;
    r.view_ = view_;
    p_ = nullptr, size_ = cap_ = span_ = used_ = 0, view_ = false;
    return r;
  }

  // The first `n` elements only (n <= size()).
  PodBuffer shrunk_to(size_t n) && {
    size_ = n;
    return std::move(*this);
  }

  T* data() { return p_; }
  const T* data() const { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + size_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  // Bytes of memory the buffer holds: the pages faulted into a mapped block
  // (whole huge pages, which the blocks are advised to use), else the
  // capacity; none for a view.
  size_t footprint() const {
    if (view_) return 0;
    return span_ != 0 ? (used_ + big_block::kStep - 1) / big_block::kStep * big_block::kStep : cap_ * sizeof(T);
  }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    if (view_) throw std::bad_alloc();  // a view cannot grow: its owner would not know
    const size_t bytes = n * sizeof(T);
    if (span_ != 0) {
      if (bytes > big_block::round(used_) && pool_ != nullptr) {
        // Faulting in fresh huge pages costs several times what copying the
        // written ones does: a spare block whose pages reach further takes
        // over, and this one goes back to serve a smaller user.
        size_t span = 0, used = 0;
        if (void* q = pool_->take_fuller(bytes, used_, span, used)) {
          std::memcpy(q, p_, cap_ * sizeof(T));
          pool_->give(p_, span_, used_);
          p_ = static_cast<T*>(q);
          span_ = span;
          used_ = used;
        }
      }
      // Mapped: room within the block's address space costs nothing.
      if (bytes > span_) {
        const size_t want = big_block::round(bytes);
        void* q = pool_ != nullptr ? pool_->grow(p_, span_, want, cap_ * sizeof(T)) : big_block::grow(p_, span_, want);
        if (q == nullptr) throw std::bad_alloc();
        p_ = static_cast<T*>(q);
        span_ = want;
      }
      cap_ = n;
      populate_to(bytes);
      return;
    }
    if (bytes < big_block::kThreshold) {
      void* q = std::realloc(p_, bytes);
      if (q == nullptr) throw std::bad_alloc();
      p_ = static_cast<T*>(q);
      cap_ = n;
      return;
    }
    size_t span = 0, used = 0;
    void* q = pool_ ? pool_->take(bytes, span, used) : nullptr;
    if (q == nullptr) {
      span = std::max(big_block::kSpan, big_block::round(bytes));
      used = 0;
      q = pool_ != nullptr ? pool_->allocate(span) : big_block::allocate(span);
      if (q == nullptr) throw std::bad_alloc();
    }
    // The whole old capacity: writers may keep their count outside (set_size later).
    if (cap_) std::memcpy(q, p_, cap_ * sizeof(T));
    std::free(p_);
    p_ = static_cast<T*>(q);
    cap_ = n;
    span_ = span;
    used_ = used;
    populate_to(bytes);
  }
  // Sets the size without touching the contents (the caller has written them).
  void set_size(size_t n) {
    reserve(n);
    size_ = n;
  }
  void assign(const T* first, const T* last) {
    set_size(static_cast<size_t>(last - first));
    if (size_) std::memcpy(p_, first, size_ * sizeof(T));
  }
  void push_back(T v) {
    if (size_ == cap_) reserve(cap_ ? 2 * cap_ : 16);
    p_[size_++] = v;
  }

 private:
  // Writes are about to reach `bytes` into the mapped block.
  void populate_to(size_t bytes) {
    if (bytes <= used_) return;
    const size_t to =
        std::min(span_, (bytes + big_block::kPopulateStep - 1) / big_block::kPopulateStep * big_block::kPopulateStep);
    big_block::populate(p_, used_, to);
    used_ = to;
  }
  void release() {
    if (view_) {
      // The owner releases the storage.
    } else if (span_ != 0) {
      if (pool_ != nullptr)
        pool_->give(p_, span_, used_);
      else
        big_block::release(p_, span_);
    } else {
      std::free(p_);
    }
    p_ = nullptr;
    size_ = cap_ = span_ = used_ = 0;
    view_ = false;
  }

  T* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t span_ = 0;  // address space of a mapped block; 0 on the heap
  size_t used_ = 0;  // bytes of a mapped block faulted in (whole pages)
  BufferPool* pool_ = nullptr;
  bool view_ = false;
};

}  // namespace qel::gzip
