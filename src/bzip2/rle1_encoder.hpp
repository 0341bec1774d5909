// The first run-length stage of bzip2 and the block CRC, run on the caller's
// thread as bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "bzip2/encode_buffers.hpp"
#include "bzip2/format.hpp"
#include "core/error.hpp"
#include "core/free_list.hpp"
#include "core/unique_function.hpp"

namespace qel::bz2_encode::rle1 {

// One run of equal raw bytes, 1 to 259 long.
struct Group {
  uint64_t len = 0;
  uint8_t byte = 0;
  // 1 to 3: that many copies; 4 to 259: four copies and a count byte len - 4.
  void write_into(std::vector<uint8_t>& out) const;
  size_t encoded_size() const { return len < 4 ? static_cast<size_t>(len) : 5; }
};

inline constexpr uint64_t kMaxRun = format::RUN_MAX;

using BlockBytes = RawVector<uint8_t>;

// Emptied block buffers handed back by the block jobs (from any thread) and
// taken again by the packer, so the caller's thread does not fault in fresh
// pages for every block. Keeps at most a few; the rest are freed.
class BufferBin : public memory::FreeList<BlockBytes> {
 public:
  BufferBin() : FreeList(kKeep) {}

 private:
  static constexpr size_t kKeep = 2;
};

// A filled block handed on: its run-length-encoded bytes, the raw bytes they
// stand for and the CRC of those raw bytes.
struct FilledBlock {
  BlockBytes bytes;
  uint64_t raw_len = 0;
  uint32_t crc = 0;
};

// Groups written bytes into runs and packs them into blocks of at most
// `capacity` bytes; a run never straddles two blocks. Every full block goes to
// the handler, which may fail (the error is passed back to the writer).
class Packer {
 public:
  using Handler = pipeline::UniqueFunction<Result<void>(FilledBlock)>;

  // `bin` (may be null) supplies reused buffers for new blocks.
  Packer(uint64_t capacity, Handler handler, std::shared_ptr<BufferBin> bin = nullptr);

  Result<void> write(std::span<const uint8_t> bytes);
  // Commits the pending run and hands on the last, partly filled block (if any).
  Result<void> finish();

  uint64_t capacity() const { return capacity_; }

 private:
  // A group whose raw bytes are not all in the current input (a carried run):
  // its CRC is folded copy by copy.
  Result<void> commit_group(Group g);
  // Hands the block on and starts an empty one.
  Result<void> submit_block();
  void fresh_block();

  uint64_t capacity_;
  Handler handler_;
  std::shared_ptr<BufferBin> bin_;
  BlockBytes block_;  // sized to capacity; `fill_` bytes in use
  size_t fill_ = 0;
  uint64_t block_raw_ = 0;
  uint32_t block_crc_ = 0xFFFFFFFFu;
  uint64_t run_len_ = 0;  // pending run, 0 = none
  uint8_t run_byte_ = 0;
};

}  // namespace qel::bz2_encode::rle1
