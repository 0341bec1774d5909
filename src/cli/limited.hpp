// The decoded-size limit (--max-output) and the routine that decodes one whole
// single-stream input into a destination with that limit and the progress line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cli/progress.hpp"
#include "cli/text.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/stream.hpp"

namespace qel::cli {

// The I/O error of an exceeded limit (kind invalid data), naming the limit.
error::IoError limit_exceeded(uint64_t limit);

// Refuses any write that would take the decoded total past the limit; a refused
// chunk is refused whole. Without a limit it only counts.
class LimitedOutput final : public output::OutputSink {
 public:
  LimitedOutput(output::OutputSink& inner, std::optional<uint64_t> limit) : inner_(&inner), limit_(limit) {}

  IoResult<void> check(uint64_t n) const;
  IoResult<void> write_borrowed(output::ByteSpan bytes) override;
  IoResult<void> write_owned_from(output::Bytes data, size_t start) override;
  std::optional<output::Bytes> reclaim() override { return inner_->reclaim(); }
  bool keeps_owned() const override { return inner_->keeps_owned(); }
  IoResult<void> check_reader() override { return inner_->check_reader(); }
  IoResult<void> flush() override { return inner_->flush(); }

  uint64_t written() const { return written_; }

 private:
  output::OutputSink* inner_;
  std::optional<uint64_t> limit_;
  uint64_t written_ = 0;
};

// The same limit in front of a byte writer (used where decoded bytes are only counted).
class LimitedWriter final : public output::ByteWriter {
 public:
  LimitedWriter(output::ByteWriter& inner, std::optional<uint64_t> limit) : inner_(&inner), limit_(limit) {}
  IoResult<size_t> write(output::ByteSpan bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }
  uint64_t written() const { return written_; }

 private:
  output::ByteWriter* inner_;
  std::optional<uint64_t> limit_;
  uint64_t written_ = 0;
};

// The format of an input: from the magic of its data, else from its name; neither
// gives the unsupported-format error naming the input.
Result<stream::Format> input_format(std::span<const uint8_t> data, std::string_view name);

// The decoder progress callback that redraws `progress`: the consumed bytes (at
// most `total`) as position and input, the decoded bytes as output and rate.
decode::ProgressFn decode_progress(ProgressDisplay& progress, uint64_t total);

// Runs `work(progress)` under the progress line of one input labelled `name`
// over `total` input bytes (drawn when standard error is a terminal and not
// `quiet`), and ends the line before returning what `work` returned.
template <class Work>
auto with_progress(std::string_view name, uint64_t total, bool quiet, Work work) {
  ProgressDisplay progress(text::escape_controls(name), total, !quiet && stderr_is_terminal());
  auto result = work(progress);
  progress.finish();
  return result;
}

// Runs `decode(sink, progress_fn)` over `data` into a sink that discards the
// decoded bytes after holding them against `max_output`, under the progress
// line of the input.
template <class Decode>
auto decode_counted(std::span<const uint8_t> data, std::string_view name, std::optional<uint64_t> max_output,
                    bool quiet, Decode decode) {
  return with_progress(name, data.size(), quiet, [&](ProgressDisplay& progress) {
    output::NullWriter discard;
    output::WriterSink sink(discard);
    LimitedOutput limited(sink, max_output);
    return decode(static_cast<output::OutputSink&>(limited), decode_progress(progress, data.size()));
  });
}

// Decodes a whole bzip2, gzip or LZ4 input held in memory into `sink`: format from
// the magic, else from `name`; the decoded bytes pass the limit; the progress line
// is drawn when standard error is a terminal and not `quiet`, and ended before
// returning. The sink is flushed after a successful decode.
Result<void> decode_data_to_sink(std::span<const uint8_t> data, std::string_view name, output::OutputSink& sink,
                                 const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet);

}  // namespace qel::cli
