// Finds every place where a bzip2 block, an end of stream or a stream header could
// start: the 48-bit magics at every bit offset, headers at every byte offset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "bzip2/format.hpp"
#include "core/error.hpp"

namespace qel::pipeline {
class ThreadPool;
}

namespace qel::format {

inline constexpr size_t SCAN_CHUNK = size_t{1} << 20;

// Candidates whose first bit (headers: first byte) lies in [start, end). Fields
// after a magic are read past `end` when needed, never past the input.
ScanResult scan_range(std::span<const uint8_t> input, size_t start, size_t end);

// The same result as scan_range over the whole input, computed in 1 MiB chunks
// that every pool thread and the calling thread claim one at a time, without a
// barrier between them; `stop_check` runs on the calling thread before each chunk
// it claims and once more at the end, and its error ends the scan (as the Io
// variant).
using StopCheck = std::function<IoResult<void>()>;
Result<ScanResult> scan_with_pool(std::span<const uint8_t> input, pipeline::ThreadPool& pool,
                                  const StopCheck& stop_check);

// A scan started on the pool in the background, so that the calling thread can
// do other work meanwhile (decode the first block) before it joins in with
// finish. Dropping it unfinished stops the workers at their next chunk and
// waits for them.
class PoolScan {
 public:
  PoolScan(std::span<const uint8_t> input, pipeline::ThreadPool& pool);
  ~PoolScan();
  PoolScan(const PoolScan&) = delete;
  PoolScan& operator=(const PoolScan&) = delete;

  // Scans what is left on the calling thread as well, then waits for the pool
  // and returns the chunks' results concatenated in input order. Call once.
  Result<ScanResult> finish(const StopCheck& stop_check);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::format
