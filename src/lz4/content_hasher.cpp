/*
 * Keeps a running XXH32 of blocks in the order they arrive. Before start, or when the thread
 * cannot be made, add() hashes in the caller under the mutex; after start, blocks are queued and
 * run() hashes them on its own thread. The added_ and hashed_ counters let wait_for and digest
 * block until enough is hashed. add_at first reorders blocks through early_, then feeds them down
 * the same path.
 */
#include "lz4/content_hasher.hpp"

#include <system_error>

#include "core/platform.hpp"

namespace qel::lz4 {

ContentHasher::ContentHasher() { XXH32_reset(&state_, 0); }

void ContentHasher::start(const std::string& thread_name) {
  // A second call starts nothing.
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this, thread_name] {
      platform::name_current_thread(thread_name);
      run();
    });
  } catch (const std::system_error&) {
    // No thread: add() goes on hashing in place.
    return;
  }
  // Blocks added before this were hashed in place, under the mutex, so the
  // thread starts on a state nobody else writes any more.
  std::lock_guard lock(mutex_);
  threaded_ = true;
}

ContentHasher::~ContentHasher() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so run's wait sees it; run then returns without hashing blocks still
    // queued.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ContentHasher::add(std::shared_ptr<const lz4_encode::BlockBuffer> block) {
  const std::span<const uint8_t> bytes(block->data(), block->size());
  add(Pending{bytes, std::move(block)});
}

void ContentHasher::add(std::span<const uint8_t> bytes) { add(Pending{bytes, nullptr}); }

void ContentHasher::add(Pending pending) {
  {
    std::lock_guard lock(mutex_);
    push_locked(std::move(pending));
  }
  changed_.notify_all();
}

void ContentHasher::push_locked(Pending pending) {
  ++added_;
  if (threaded_) {
    queue_.push_back(std::move(pending));
    return;
  }
  XXH32_update(&state_, pending.bytes.data(), pending.bytes.size());
  ++hashed_;
}

void ContentHasher::add_at(uint64_t index, std::shared_ptr<const lz4_encode::BlockBuffer> block, bool last) {
  const std::span<const uint8_t> bytes(block->data(), block->size());
  {
    std::lock_guard lock(mutex_);
    early_.emplace(index, std::pair(Pending{bytes, std::move(block)}, last));
    // Releases every consecutive index now complete. With added_ at 2 and index 3 waiting, adding
    // 2 pushes 2 then 3 and stops at the missing 4.
    for (auto it = early_.begin(); it != early_.end() && it->first == added_; it = early_.erase(it)) {
      Pending next = std::move(it->second.first);
      // Blocks after the last one keep their count but contribute no bytes.
      if (ended_) next.bytes = {};
      ended_ = ended_ || it->second.second;
      push_locked(std::move(next));
    }
  }
  changed_.notify_all();
}

void ContentHasher::wait_for(uint64_t count) {
  std::unique_lock lock(mutex_);
  // Also wakes when count exceeds the blocks added so far.
  changed_.wait(lock, [&] { return hashed_ >= count || hashed_ >= added_; });
}

uint32_t ContentHasher::digest() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ >= added_; });
  return XXH32_digest(&state_);
}

void ContentHasher::run() {
  for (;;) {
    Pending block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the mutex: once threaded, only this thread writes state_.
    XXH32_update(&state_, block.bytes.data(), block.bytes.size());
    // Dropped before hashed_ grows, so a waiter that sees the count holds the only reference.
    block.keep.reset();  // the block may be reused as soon as it is counted
    {
      std::lock_guard lock(mutex_);
      ++hashed_;
    }
    changed_.notify_all();
  }
}

}  // namespace qel::lz4
