#pragma once

// Unbounded first-in first-out channels with many senders and one receiver.
//
// Sending never blocks and fails only when the receiver is gone; the value then
// comes back to the sender, so a worker can return the memory charge it carried
// before dropping it. Receiving blocks until a message is there and reports
// disconnection only once the channel is empty and every sender has been dropped.
// Dropping the receiver destroys every queued message at once, so results that
// nobody will read are freed before the pipeline that produced them returns.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/spin.hpp"

namespace qel::pipeline {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Bumped under the mutex by every send and by the last sender's release, so
  // a receiver can spin on it without the lock before it blocks.
  std::atomic<std::uint64_t> events{0};
  bool receiver_blocked = false;  // the receiver waits on `ready`
  // Messages sent and not yet handed out by the receiver, and whether every
  // sender is gone: read without the lock by receivers shared between threads
  // (see Receiver::may_receive).
  std::atomic<std::size_t> pending{0};
  std::atomic<bool> disconnected{false};
};

}  // namespace detail

// What a non-blocking receive found.
enum class TryRecvStatus { Value, Empty, Disconnected };

template <class T>
struct TryRecv {
  TryRecvStatus status;
  std::optional<T> value;  // set exactly when status is Value
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

// A sending end. Copying makes another sender; the channel counts as connected
// while at least one sender (or copy) is alive.
template <class T>
class Sender {
 public:
  Sender() = default;  // an empty sender: send always fails
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      SpinningGuard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. Returns nullopt when it was queued, or the value itself
  // when the receiver is gone (or this sender is empty or released).
  // Throws only std::bad_alloc from the queue.
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    bool wake;
    {
      SpinningGuard lock(state_->mutex);
      if (!state_->receiver_alive) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
      state_->pending.fetch_add(1, std::memory_order_relaxed);
      state_->events.fetch_add(1, std::memory_order_release);
      wake = state_->receiver_blocked;
    }
    if (wake) state_->ready.notify_one();
    return std::nullopt;
  }

  // Drops this sending end now (as the destructor would).
  void release() noexcept {
    if (!state_) return;
    bool last;
    {
      SpinningGuard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) {
        state_->disconnected.store(true, std::memory_order_relaxed);
        state_->events.fetch_add(1, std::memory_order_release);
      }
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  bool connected() const {
    if (!state_) return false;
    SpinningGuard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), local_(std::move(other.local_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      local_ = std::move(other.local_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a message arrives. nullopt means the channel is empty and
  // every sender is gone.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    if (local_.empty()) {
      std::unique_lock lock = spinning_lock(state_->mutex);
      auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
      if (!ready()) {
        const std::uint64_t seen = state_->events.load(std::memory_order_relaxed);
        lock.unlock();
        spin_until([&] { return state_->events.load(std::memory_order_acquire) != seen; });
        relock_spinning(lock);
        state_->receiver_blocked = true;
        state_->ready.wait(lock, ready);
        state_->receiver_blocked = false;
      }
      if (state_->queue.empty()) return std::nullopt;
      local_.swap(state_->queue);  // take the whole batch: one lock for many messages
    }
    return pop_local();
  }

  // Never blocks.
  TryRecv<T> try_recv() {
    if (!state_) return {TryRecvStatus::Disconnected, std::nullopt};
    if (local_.empty()) {
      SpinningGuard lock(state_->mutex);
      if (state_->queue.empty()) {
        return {state_->senders == 0 ? TryRecvStatus::Disconnected : TryRecvStatus::Empty, std::nullopt};
      }
      local_.swap(state_->queue);
    }
    return {TryRecvStatus::Value, pop_local()};
  }

  // Drops the receiving end now: later sends fail and queued messages are
  // destroyed (outside the lock, since their destructors may be arbitrary).
  void close() noexcept {
    if (!state_) return;
    std::deque<T> doomed;
    {
      SpinningGuard lock(state_->mutex);
      state_->receiver_alive = false;
      doomed.swap(state_->queue);
    }
    local_.clear();
    state_.reset();
  }

  bool is_open() const { return state_ != nullptr; }

  // False only when, as far as a look without the lock can tell, nothing is
  // queued and a sender is still alive: try_recv would then find Empty. Lets
  // workers that share a receiver behind a lock skip the lock while it is idle.
  // Only a hint: a message sent meanwhile is found by the next look.
  bool may_receive() const {
    if (!state_) return true;
    return state_->pending.load(std::memory_order_acquire) > 0 || state_->disconnected.load(std::memory_order_acquire);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::optional<T> pop_local() {
    std::optional<T> v(std::move(local_.front()));
    local_.pop_front();
    state_->pending.fetch_sub(1, std::memory_order_relaxed);
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::deque<T> local_;  // messages already taken from the shared queue, in order
};

// Creates a connected pair: one sender (copy it for more) and the receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qel::pipeline
