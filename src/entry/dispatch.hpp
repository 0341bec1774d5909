#pragma once
// One entry point that decodes a whole single-stream input of a settled format
// (bzip2, gzip or LZ4) into a sink.

#include <cstdint>
#include <span>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/stream.hpp"

namespace qel::stream {

// Hands `input` to the decoder of `format` and returns its first error
// unchanged. Each decoder checks the memory floor itself; ZIP has no single
// decoded stream and is refused without looking at anything else. The
// decoders' structural reports are dropped; listing code calls the decoders
// directly. Only the bzip2 decoder flushes the sink on success.
Result<void> decode_stream_to_sink_with_progress(Format format, std::span<const uint8_t> input,
                                                 output::OutputSink& sink, const decode::DecodeOptions& options,
                                                 const decode::ProgressFn& progress);

}  // namespace qel::stream
