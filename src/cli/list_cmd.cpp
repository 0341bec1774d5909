/*
 * Builds and prints the list command's report for each input. run_list maps each named file and
 * hands its bytes to build_listing, which picks the format from the magic or the name and decodes
 * the whole input under the --max-output limit. bzip2 goes to build_index_data, gzip and LZ4 to
 * the report builders here, and ZIP to check_zip_data. Text output is written per input as soon as
 * it is built, so earlier inputs stay printed when a later one fails. JSON listings are held in
 * `kept` and written as one document only after every input succeeded.
 */
#include "cli/list_cmd.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/fs_util.hpp"
#include "cli/index.hpp"
#include "cli/limited.hpp"
#include "cli/progress.hpp"
#include "cli/run.hpp"
#include "cli/test_cmd.hpp"
#include "cli/text.hpp"

namespace qel::cli {

namespace {

// Writes the whole text, then flushes. A failed write returns before the flush, and either failure
// becomes the command's error.
Result<void> write_stdout(const std::string& text) {
  fs::StdoutWriter out;
  QEL_TRY(lift_io(out.write_all(output::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
  return lift_io(out.flush());
}

}  // namespace

Result<gzip::Report> build_gzip_report_data(std::span<const uint8_t> data, std::string_view name,
                                            const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                            bool quiet) {
  // decode_counted hands the lambda the LimitedOutput (as an OutputSink) and the progress
  // callback. The result is the gzip decoder's report; the decoded bytes themselves are dropped.
  return decode_counted(data, name, max_output, quiet, [&](output::OutputSink& sink, const decode::ProgressFn& p) {
    return gzip::decompress_to_sink_with_options_and_progress(data, sink, options, p);
  });
}

Result<Lz4Listing> build_lz4_report_data(std::span<const uint8_t> data, std::string_view name,
                                         const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                         bool quiet) {
  // Checked before any decoding, so a memory limit under the floor fails before the progress line
  // is drawn.
  QEL_TRY(decode::check_memory_floor(options.memory_limit));
  auto report =
      decode_counted(data, name, max_output, quiet, [&](output::OutputSink& sink, const decode::ProgressFn& p) {
        return lz4::decompress_to_sink_with_options_and_progress(data, sink, options, p);
      });
  if (!report) return fail(report.error());
  // Skippable frames leave no record, so an input of nothing else has no frame.
  if (report->frames.empty()) return fail(error::Error::invalid_lz4("input contains no LZ4 frames"));
  // source_bytes is the whole input's size, and decoded_bytes starts at 0 and becomes the sum over
  // frames: frames of 100 and 250 decoded bytes give 350.
  Lz4Listing listing{std::move(*report), data.size(), 0};
  for (const auto& f : listing.report.frames) listing.decoded_bytes += f.decoded_bytes;
  return listing;
}

Result<Listing> build_listing(std::span<const uint8_t> data, std::string_view name,
                              const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet) {
  // An input whose magic and name match no format fails here with the unsupported-format error.
  auto format = input_format(data, name);
  if (!format) return fail(format.error());
  switch (*format) {
    case stream::Format::Bzip2: {
      auto x = build_index_data(data, name, options, max_output, quiet);
      if (!x) return fail(x.error());
      return Listing(std::move(*x));
    }
    case stream::Format::Gzip: {
      auto x = build_gzip_report_data(data, name, options, max_output, quiet);
      if (!x) return fail(x.error());
      return Listing(std::move(*x));
    }
    case stream::Format::Lz4: {
      auto x = build_lz4_report_data(data, name, options, max_output, quiet);
      if (!x) return fail(x.error());
      return Listing(std::move(*x));
    }
    // ZIP leaves the switch and is checked below, the same path that any value matched by no case
    // takes.
    case stream::Format::Zip: break;
  }
  auto x = check_zip_data(data, name, options, max_output, quiet);
  if (!x) return fail(x.error());
  return Listing(std::move(*x));
}

Result<void> run_list(const ListArgs& args, const decode::DecodeOptions& options, bool quiet) {
  const auto& inputs = args.inputs;
  // Refused before any input is read, so a "-" anywhere in the list fails the command with nothing
  // printed.
  if (std::find(inputs.begin(), inputs.end(), "-") != inputs.end())
    return fail(invalid("stdin is not supported for this command"));
  std::vector<NamedListing> kept;
  for (const std::string& input : inputs) {
    auto src = map_input(input);
    if (!src) return fail(src.error());
    auto listing = unless_changed(*src, build_listing(src->bytes(), input, options, args.max_output, quiet));
    // Any failure, including one from unless_changed, ends the command with the error naming this
    // input; the inputs after it are not read.
    if (!listing) return fail(naming_input(input, std::move(listing.error())));
    if (args.json) {
      kept.push_back({input, std::move(*listing)});
      continue;
    }
    // With several inputs, each text listing starts with its input line, e.g. "input\ta.gz\n". A
    // single input prints only its listing.
    std::string text = inputs.size() > 1 ? text_input_line(input) : std::string();
    text += text_listing(*listing);
    QEL_TRY(write_stdout(text));
  }
  // A single document for all kept listings, written only once the loop finished without error.
  if (args.json) return write_stdout(json_document(kept));
  return {};
}

}  // namespace qel::cli
