#include "cli/extract_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "archive/tar_extract.hpp"
#include "archive/zip_extract.hpp"
#include "cli/fs_util.hpp"
#include "cli/limited.hpp"
#include "cli/progress.hpp"
#include "cli/run.hpp"
#include "core/source.hpp"
#include "core/text.hpp"

namespace qel::cli {

namespace {

Result<void> extract_zip(std::span<const uint8_t> data, std::string_view name, const std::string& destination,
                         bool force, const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                         bool quiet) {
  const uint64_t total = data.size();
  ProgressDisplay progress(text::escape_controls(name), total, !quiet && stderr_is_terminal());
  const auto draw = decode_progress(progress, total);
  auto report = zip_extract::parse(data, max_output);
  Result<void> result;
  if (!report) {
    result = fail(std::move(report.error()));
  } else {
    result = zip_extract::extract(data, *report, destination, force, options, [&](uint64_t position, uint64_t decoded) {
      draw({position, decoded});
    });
  }
  progress.finish();
  return result;
}

// Threads that write a tar's small files beside the one reading it. Past
// four the file system's own locks (a directory's, the journal's) leave
// nothing to gain; with one thread asked for, everything stays on one.
unsigned unpack_workers(const decode::DecodeOptions& options) {
  const size_t threads = options.resolved_threads();
  return threads < 2 ? 0 : static_cast<unsigned>(std::min<size_t>(threads, 4));
}

// A failed extraction names the archive, whatever failed: an entry, the
// destination or the move into it. Of several inputs the message alone would
// not tell which one. Errors of the options, and the unknown format, which
// names the input itself, pass as they are.
Result<void> naming_archive(std::string_view name, Result<void> done) {
  if (done || !done.error().subject().empty()) return done;
  using Kind = error::Error::Kind;
  const Kind kind = done.error().kind();
  if (kind == Kind::InvalidConfiguration || kind == Kind::UnsupportedFormat) return done;
  return fail(std::move(done.error()).about(text::escape_controls(name)));
}

}  // namespace

Result<void> extract_data(const source::Source& src, std::string_view name, const std::string& destination, bool force,
                          const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet) {
  const std::span<const uint8_t> data = src.bytes();
  auto format = input_format(data, name);
  if (!format) return fail(std::move(format.error()));
  if (*format == stream::Format::Zip) return extract_zip(data, name, destination, force, options, max_output, quiet);
  // Anything else is taken to be a tar archive inside bzip2, gzip or LZ4: the
  // decoder runs on its own thread into the pipe, drawing the progress line
  // and counting every decoded byte against the limit. Its outcome decides
  // before the commit, so a change of the input is seen there.
  //
  // What the unpacking keeps to the end (directory entries, whose modes and
  // times are set last) is held within a quarter of the memory limit, taken
  // out of the decoder's share so that both together stay within the limit.
  // Where the limit has room for it, the pipe also keeps two of the largest
  // decoded blocks, so that the decoder goes on while one is unpacked; that
  // is taken out of the decoder's share too. The decoder never gets less than
  // its floor: a small limit that decodes the archive still does, the kept
  // share then lying beyond the limit by at most a quarter of it.
  const size_t keep_limit = options.memory_limit / 4;
  const auto piped = output::pipe_share_within(options.memory_limit);
  decode::DecodeOptions decoding = options;
  if (options.memory_limit >= decode::MIN_MEMORY_LIMIT) {
    decoding.memory_limit =
        std::max(decode::MIN_MEMORY_LIMIT, options.memory_limit - keep_limit - piped.taken_from_decoder);
  }
  return tar_extract::unpack(
      destination, force,
      [&](output::OutputSink& pipe) {
        return unless_changed(src, decode_data_to_sink(data, name, pipe, decoding, max_output, quiet));
      },
      [quiet](std::string_view path, std::string_view reason) {
        print_notice(fmt::format("skipping {}: {}", text::quoted(path), reason), quiet);
      },
      keep_limit, unpack_workers(options), piped.largest_handed_over);
}

Result<void> extract_input(const std::string& input, const DecompressArgs& args, const decode::DecodeOptions& options,
                           bool quiet) {
  const std::string destination = args.output_dir ? *args.output_dir : std::string(".");
  if (input == "-") {
    auto src = read_stdin();
    if (!src) return fail(src.error());
    return naming_archive("stdin",
                          extract_data(*src, "stdin", destination, args.write.force, options, args.max_output, quiet));
  }
  auto src = load_input(input, options);
  if (!src) return fail(src.error());
  QEL_TRY(unless_changed(*src, naming_archive(input, extract_data(*src, input, destination, args.write.force, options,
                                                                  args.max_output, quiet))));
  if (args.remove_input) QEL_TRY_IO(fs::remove_file(input));
  return {};
}

}  // namespace qel::cli
