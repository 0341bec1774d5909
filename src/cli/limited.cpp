/*
 * Enforces --max-output on decoded data and runs a single stream decode with a progress line.
 * LimitedOutput and LimitedWriter each keep a running written_ count. Each refuses, before
 * forwarding anything, a write that would take that count past the limit. check_limit computes the
 * sum without overflowing. decode_data_to_sink finds the format, wraps the caller's sink in
 * LimitedOutput, decodes while drawing progress, ends the progress line and only then flushes.
 */
#include "cli/limited.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "cli/progress.hpp"
#include "cli/text.hpp"
#include "core/stream.hpp"
#include "entry/dispatch.hpp"

namespace qel::cli {

error::IoError limit_exceeded(uint64_t limit) {
  return error::IoError::make(error::IoKind::InvalidData, "decoded output exceeds " + format_size(limit));
}

namespace {

IoResult<void> check_limit(std::optional<uint64_t> limit, uint64_t written, uint64_t n) {
  if (!limit) return {};
  // The sum saturates instead of wrapping: written = max - 1 and n = 5 give max, which still
  // exceeds any smaller limit.
  const uint64_t total =
      n > std::numeric_limits<uint64_t>::max() - written ? std::numeric_limits<uint64_t>::max() : written + n;
  if (total > *limit) return fail_io(limit_exceeded(*limit));
  return {};
}

}  // namespace

IoResult<void> LimitedOutput::check(uint64_t n) const { return check_limit(limit_, written_, n); }

IoResult<void> LimitedOutput::write_borrowed(output::ByteSpan bytes) {
  // Checked before forwarding, so a refused write reaches neither inner_ nor written_.
  if (auto ok = check(bytes.size()); !ok) return ok;
  if (auto ok = inner_->write_borrowed(bytes); !ok) return ok;
  written_ += bytes.size();
  return {};
}

IoResult<void> LimitedOutput::write_owned_from(output::Bytes data, size_t start) {
  // A start past the end is refused before n is computed, which would otherwise underflow.
  if (start > data.size()) return fail_io(output::owned_start_error());
  const uint64_t n = data.size() - start;
  if (auto ok = check(n); !ok) return ok;
  if (auto ok = inner_->write_owned_from(std::move(data), start); !ok) return ok;
  written_ += n;
  return {};
}

IoResult<size_t> LimitedWriter::write(output::ByteSpan bytes) {
  if (bytes.empty()) return size_t{0};
  if (auto ok = check_limit(limit_, written_, bytes.size()); !ok) return fail_io(ok.error());
  auto n = inner_->write(bytes);
  if (!n) return n;
  // Adds the count inner_ actually wrote, which may be less than requested.
  written_ += *n;
  return n;
}

Result<stream::Format> input_format(std::span<const uint8_t> data, std::string_view name) {
  // Magic bytes take precedence; the file name is used only when they identify nothing.
  std::optional<stream::Format> format = stream::from_magic(data);
  if (!format) format = stream::from_path(name);
  if (!format) {
    return fail(error::Error::unsupported_format(fmt::format(
        "cannot determine compression format for {}; expected a bzip2, gzip, LZ4, or ZIP extension or magic",
        text::escape_controls(name))));
  }
  return *format;
}

decode::ProgressFn decode_progress(ProgressDisplay& progress, uint64_t total) {
  return [&progress, total](decode::DecodeProgress p) {
    // consumed is clamped to the input size. The ratio is decoded bytes per consumed byte, and 0
    // before anything is consumed.
    const uint64_t position = std::min(p.consumed, total);
    const double ratio = position == 0 ? 0.0 : static_cast<double>(p.decoded) / static_cast<double>(position);
    progress.render(position, position, p.decoded, p.decoded, ratio);
  };
}

Result<void> decode_data_to_sink(std::span<const uint8_t> data, std::string_view name, output::OutputSink& sink,
                                 const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet) {
  const uint64_t total = data.size();
  ProgressDisplay progress(text::escape_controls(name), total, !quiet && stderr_is_terminal());
  auto format = input_format(data, name);
  if (!format) return fail(format.error());
  LimitedOutput limited(sink, max_output);
  auto result =
      stream::decode_stream_to_sink_with_progress(*format, data, limited, options, decode_progress(progress, total));
  // Ends the progress line on both the success and the failure path, before the flush.
  progress.finish();
  if (!result) return result;
  if (auto flushed = limited.flush(); !flushed) return fail(error::Error::io(std::move(flushed.error())));
  return {};
}

}  // namespace qel::cli
