#pragma once

#define XXH_STATIC_LINKING_ONLY  // the hash state is held by value
#include <xxhash.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "lz4/block_buffer.hpp"

namespace qel::lz4 {

// The running xxHash32 (seed 0) of a frame's content, taken on a thread of its
// own: hashing every byte costs the thread that fills or writes the blocks
// about as much as copying them, and that thread is what limits a frame's
// speed once enough workers compress or decode. Blocks are hashed in the
// order they are added. An encoder's block is shared with its compression
// job, so it stays alive until both are done; a decoder keeps its block until
// wait_for says it is hashed.
//
// Until `start` is called (a small input never needs it), and on a machine
// that cannot start one more thread, blocks are hashed as they are added.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();  // stops hashing and joins the thread
  // Starts the thread, named `thread_name` (see platform::name_current_thread);
  // blocks added from then on are hashed there. Called from the thread that
  // owns the hasher, also while other threads add blocks.
  void start(const std::string& thread_name);
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  // Queues the next block of input.
  void add(std::shared_ptr<const lz4_encode::BlockBuffer> block);
  // Queues the next bytes, which the caller keeps unchanged and alive until
  // wait_for counts them.
  void add(std::span<const uint8_t> bytes);
  // Queues block `index` of the content (counted from 0), from any thread:
  // blocks are hashed in index order, so the threads that produce them may
  // add them in any order, and a block waits until every block before it is
  // added (an empty one counts). A block marked `last` ends the content:
  // blocks after it are counted but not hashed. Not to be mixed with the
  // other add calls.
  void add_at(uint64_t index, std::shared_ptr<const lz4_encode::BlockBuffer> block, bool last);
  // Waits until at least `count` blocks, counted from the first one added,
  // are hashed: none of them is read any more afterwards.
  void wait_for(uint64_t count);
  // Waits for every block added and returns the digest of all of them.
  uint32_t digest();

 private:
  struct Pending {
    std::span<const uint8_t> bytes;
    std::shared_ptr<const void> keep;  // what holds the bytes, when shared
  };
  void add(Pending pending);
  // Hashes or queues the next block; called with the mutex held.
  void push_locked(Pending pending);
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  uint64_t added_ = 0;
  uint64_t hashed_ = 0;
  // Blocks given by add_at ahead of one still missing before them, by index.
  std::map<uint64_t, std::pair<Pending, bool>> early_;
  bool ended_ = false;  // a block marked last was added
  bool stopping_ = false;
  // The thread runs: blocks are queued for it rather than hashed as added.
  bool threaded_ = false;
  XXH32_state_t state_{};  // written only by whoever hashes, under the queue's order
  std::thread thread_;
};

}  // namespace qel::lz4

namespace qel::lz4_encode {
using lz4::ContentHasher;
}  // namespace qel::lz4_encode
