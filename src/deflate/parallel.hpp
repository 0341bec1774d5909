// Speculative parallel decoding of one deflate stream.
#pragma once

#include <cstdint>
#include <span>

#include "core/decode.hpp"
#include "core/output.hpp"
#include "deflate/blocks.hpp"
#include "deflate/gzip.hpp"
#include "deflate/mapped_buffer.hpp"

namespace qel::gzip {

// Decodes the stream at byte `start` with `threads` workers: its first piece on
// the calling thread, the chunks after it speculatively, joined and committed in
// order. Large buffers come from `pool` when given (shared by the streams of
// one input), else from a pool of the stream's own. With `next_stream`, the
// streams that follow (gzip members) are decoded in the same run: each stream's
// result passes through it, and the chunks already under way past a stream's
// end serve the next one. The result returned is then the last stream's.
Result<StreamResult> decode_stream_parallel(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                            uint32_t member, uint64_t decoded_base, size_t threads, size_t memory_limit,
                                            const decode::ProgressFn& progress, const ParallelTuning& tuning,
                                            BufferPool* pool = nullptr, const NextStream* next_stream = nullptr);

// How many bytes of spare buffers a pool for `threads` workers keeps. Spares
// sit beside the jobs' own reserved bytes, which the budget already bounds by
// the memory limit, so they get at most a quarter of the limit.
uint64_t spare_pool_bytes(size_t threads, uint64_t memory_limit, const ParallelTuning& tuning);

}  // namespace qel::gzip
