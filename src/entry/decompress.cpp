/*
 * Decodes a whole in-memory input into a writer. The format comes from the request or the leading
 * bytes, and the writer is wrapped in a sink that is flushed only after a successful decode.
 */
#include "entry/decompress.hpp"

#include "entry/dispatch.hpp"
#include "entry/format_select.hpp"

namespace qel::stream {

Result<void> decompress_to_writer(std::span<const uint8_t> input, output::ByteWriter& writer,
                                  const decode::DecodeOptions& options) {
  auto format = detect_bytes(options.format, input);
  if (!format) return fail(std::move(format.error()));
  output::WriterSink sink(writer);
  QEL_TRY(decode_stream_to_sink_with_progress(*format, input, sink, options, {}));
  // Flushed here because only the bzip2 decoder flushes its sink itself.
  QEL_TRY_IO(sink.flush());
  return {};
}

}  // namespace qel::stream
