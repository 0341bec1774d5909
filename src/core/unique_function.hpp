/*
 * Holds any move-only callable either inside a fixed buffer or, when it is too large, over-aligned
 * or may throw on move, on the heap with only its pointer in the buffer. At construction a
 * per-type static table of call, move and destroy functions is chosen and kept in ops_, and a null
 * ops_ marks the empty state. Moving passes the target through the table's move and empties the
 * source, so one target is never owned by two objects.
 */
#pragma once

// A move-only type-erased callable. std::function insists on copyable targets, but
// jobs handed to worker threads usually own their buffers (vectors, senders) and
// must be moved, never copied.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qel::pipeline {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor): a callable converts like std::function
    // Inline storage also requires a nothrow move, because the noexcept move operations relocate
    // an inline target by move-constructing it into the other buffer.
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &inline_ops<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &heap_ops<D>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept : ops_(other.ops_) {
    if (ops_) {
      ops_->move(other.storage_, storage_);
      other.ops_ = nullptr;
    }
  }

  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      // The current target is destroyed first, so its storage is free before the other target is
      // moved into it.
      reset();
      if (other.ops_) {
        other.ops_->move(other.storage_, storage_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
      }
    }
    return *this;
  }

  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calling an empty UniqueFunction is undefined, as for a null function pointer.
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  // With 8-byte pointers this is 32 bytes, so a lambda that captures four pointers still fits
  // inline.
  static constexpr std::size_t kInline = 4 * sizeof(void*);

  struct Ops {
    R (*call)(void* storage, Args&&... args);
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <class D>
  static constexpr bool fits_inline() {
    return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops inline_ops = {
      [](void* s, Args&&... args) -> R {
        return static_cast<R>((*std::launder(static_cast<D*>(s)))(std::forward<Args>(args)...));
      },
      [](void* from, void* to) noexcept {
        D* src = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*src));
        src->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
  };

  // Moving a heap target copies only the pointer and nulls the source, so the source's later
  // destroy deletes a null pointer, which does nothing.
  template <class D>
  static constexpr Ops heap_ops = {
      [](void* s, Args&&... args) -> R { return static_cast<R>((**static_cast<D**>(s))(std::forward<Args>(args)...)); },
      [](void* from, void* to) noexcept {
        *static_cast<D**>(to) = *static_cast<D**>(from);
        *static_cast<D**>(from) = nullptr;
      },
      [](void* s) noexcept { delete *static_cast<D**>(s); },
  };

  void reset() noexcept {
    if (ops_) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace qel::pipeline
