// Finds every place where a bzip2 block, an end of stream or a stream header could
// start: the 48-bit magics at every bit offset, headers at every byte offset.
#pragma once

#include <cstdint>
#include <functional>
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

// The same result as scan_range over the whole input, computed in 1 MiB chunks on
// the pool, one round of pool-size chunks at a time; `stop_check` runs before each
// round and its error ends the scan (as the Io variant).
using StopCheck = std::function<IoResult<void>()>;
Result<ScanResult> scan_with_pool(std::span<const uint8_t> input, pipeline::ThreadPool& pool,
                                  const StopCheck& stop_check);

}  // namespace qel::format
