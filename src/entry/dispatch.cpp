/*
 * Sends a whole in-memory input to the bzip2, gzip or LZ4 decoder chosen by format. The gzip and
 * LZ4 decoders return structural reports, which are dropped here, so callers see only success or
 * the decoder's error.
 */
#include "entry/dispatch.hpp"

#include "bzip2/decode.hpp"
#include "deflate/gzip.hpp"
#include "lz4/decoder.hpp"

namespace qel::stream {

Result<void> decode_stream_to_sink_with_progress(Format format, std::span<const uint8_t> input,
                                                 output::OutputSink& sink, const decode::DecodeOptions& options,
                                                 const decode::ProgressFn& progress) {
  // The switch has no default: Zip breaks out to the refusal below, and a value matching no case
  // falls through to the same refusal.
  switch (format) {
    case Format::Bzip2: return decode::decompress_to_sink_with_progress(input, sink, options, progress);
    case Format::Gzip: {
      auto report = gzip::decompress_to_sink_with_options_and_progress(input, sink, options, progress);
      if (!report) return fail(std::move(report.error()));
      return {};
    }
    case Format::Lz4: {
      auto report = lz4::decompress_to_sink_with_options_and_progress(input, sink, options, progress);
      if (!report) return fail(std::move(report.error()));
      return {};
    }
    case Format::Zip: break;
  }
  // Zip reaches here without touching the input or the options.
  return fail(error::Error::unsupported_format("ZIP archives do not have one decoded byte stream"));
}

}  // namespace qel::stream
