// Speculative parallel decoding of one deflate stream.
#pragma once

#include <cstdint>
#include <span>

#include "core/decode.hpp"
#include "core/output.hpp"
#include "deflate/blocks.hpp"
#include "deflate/gzip.hpp"

namespace qel::gzip {

// Decodes the stream at byte `start` with `threads` workers: the first chunk on
// the calling thread, later chunks speculatively, joined and committed in
// order. Falls back to the serial decoder where the first chunk cannot be
// decoded on its own.
Result<StreamResult> decode_stream_parallel(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                            uint32_t member, uint64_t decoded_base, size_t threads, size_t memory_limit,
                                            const decode::ProgressFn& progress, const ParallelTuning& tuning);

}  // namespace qel::gzip
