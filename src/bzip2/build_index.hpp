// Building the seek index of a whole bzip2 input: every block and stream CRC is
// checked, the decoded bytes go to a sink (discarded by the library entry point),
// and the records come from the same speculative routine that decompression uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bzip2/index.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::decode {

// The memory floor, the thread count (0: online processors), the pool (none below
// two threads), then the whole-input scan and the in-order assembly, also with one
// thread: the index needs every block's exact bit range, so the serial decoder,
// which never scans, cannot build it. Decoded bytes go to `sink`; `progress` sees
// each assembled block and the end. The records do not depend on the thread count
// or the memory limit.
Result<index::Index> build_index_to_sink(std::span<const uint8_t> data, size_t threads, uint64_t memory_limit,
                                         output::OutputSink& sink, const ProgressFn& progress);

// The library entry point: the same with the decoded bytes discarded and no progress.
Result<index::Index> build_index(std::span<const uint8_t> data, size_t threads, uint64_t memory_limit);

}  // namespace qel::decode
