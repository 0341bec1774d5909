/*
 * Tests inputs by decoding each one fully and keeping nothing. Each input is read whole from
 * standard input or loaded from its path, and its format is detected. ZIP archives are parsed and
 * then validated entry by entry; other formats are decoded into a sink that writes to a
 * NullWriter. A source that changed while it was read outranks the test's result, and failures
 * carry the input's name.
 */
#include "cli/test_cmd.hpp"

#include <algorithm>
#include <string>

#include "archive/zip_check.hpp"
#include "cli/limited.hpp"
#include "cli/progress.hpp"
#include "cli/run.hpp"
#include "cli/text.hpp"
#include "core/output.hpp"
#include "core/source.hpp"

namespace qel::cli {

Result<zip_extract::Report> check_zip_data(std::span<const uint8_t> data, std::string_view name,
                                           const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                           bool quiet) {
  const uint64_t total = data.size();
  // Parsing comes first, so a declared total above max_output fails before any entry is decoded;
  // validate then reports its progress through the callback.
  return with_progress(name, total, quiet, [&](ProgressDisplay& progress) -> Result<zip_extract::Report> {
    auto report = zip_extract::parse(data, max_output);
    if (!report) return report;
    auto checked = zip_extract::validate(data, report->entries, options, [&](uint64_t position, uint64_t decoded) {
      // The position is clamped to the input size, and the ratio is 0 before any input is
      // consumed, so nothing divides by zero; 1000 bytes read with 4000 decoded gives 4.0.
      const uint64_t p = std::min(position, total);
      const double ratio = p == 0 ? 0.0 : static_cast<double>(decoded) / static_cast<double>(p);
      progress.render(p, p, decoded, decoded, ratio);
    });
    if (!checked) return fail(std::move(checked.error()));
    return report;
  });
}

Result<void> test_data(std::span<const uint8_t> data, std::string_view name, const decode::DecodeOptions& options,
                       std::optional<uint64_t> max_output, bool quiet) {
  auto format = input_format(data, name);
  if (!format) return fail(format.error());
  // ZIP is checked through its archive structure; every other format goes through the stream
  // decoder.
  if (*format == stream::Format::Zip) {
    auto report = check_zip_data(data, name, options, max_output, quiet);
    if (!report) return fail(report.error());
    return {};
  }
  output::NullWriter discard;
  output::WriterSink sink(discard);
  return decode_data_to_sink(data, name, sink, options, max_output, quiet);
}

Result<void> run_test(const TestArgs& args, const decode::DecodeOptions& options, bool quiet) {
  const auto& inputs = args.inputs;
  // Checked before any input is read, so a mix of "-" and paths fails without touching any of
  // them.
  if (inputs.size() > 1 && std::find(inputs.begin(), inputs.end(), "-") != inputs.end())
    return fail(invalid("stdin must be the only input"));
  for (const std::string& input : inputs) {
    const bool from_stdin = input == "-";
    // Standard input is read whole; a path is loaded with the decode options, which choose between
    // mapping and reading.
    auto src = from_stdin ? read_stdin() : load_input(input, options);
    if (!src) return fail(src.error());
    // The change check runs after the test, and its error replaces the test's outcome; the loop
    // stops at the first failing input, so later inputs are not tested.
    if (auto done = unless_changed(
            *src, test_data(src->bytes(), from_stdin ? "stdin" : input, options, args.max_output, quiet));
        !done)
      return fail(naming_input(input, std::move(done.error())));
  }
  return {};
}

}  // namespace qel::cli
