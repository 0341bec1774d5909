#include "cli/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "cli/archive_compress.hpp"
#include "cli/extract_cmd.hpp"
#include "cli/fs_util.hpp"
#include "cli/limited.hpp"
#include "cli/list_cmd.hpp"
#include "cli/paths.hpp"
#include "cli/test_cmd.hpp"
#include "cli/text.hpp"
#include "core/source.hpp"

namespace qel::cli {

error::Error invalid(std::string_view message) { return error::Error::invalid_configuration(std::string(message)); }

int exit_status(const error::Error& error) {
  using Kind = error::Error::Kind;
  switch (error.kind()) {
    case Kind::InvalidBitCount:
    case Kind::InvalidBitOffset:
    case Kind::UnexpectedEof: return 4;
    case Kind::InvalidStreamHeader:
    case Kind::InvalidGzip:
    case Kind::InvalidLz4:
    case Kind::InvalidZip:
    case Kind::UnsupportedFormat:
    case Kind::Decode:
    case Kind::InvalidIndex: return 3;
    case Kind::InvalidConfiguration: return 2;
    case Kind::Io: return error.io_error() != nullptr && error.io_error()->kind() == error::IoKind::InvalidData ? 3 : 1;
  }
  return 1;
}

bool should_extract(const std::optional<std::string>& output, bool extract, std::string_view input) {
  if (extract) return true;
  if (output || input.empty()) return false;
  const std::string name = text::ascii_lower(input);
  static constexpr std::string_view suffixes[] = {".tar.bz2",  ".tar.bzip2", ".tbz",     ".tbz2", ".tar.gz",
                                                  ".tar.gzip", ".tgz",       ".tar.lz4", ".zip"};
  return std::any_of(std::begin(suffixes), std::end(suffixes), [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  });
}

void print_skip_notice(const std::string& output, bool quiet) {
  if (quiet) return;
  const std::string line = fmt::format("qel: skipping existing {}\n", text::lossy(output));
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

error::Error already_exists(const std::string& output) {
  return error::Error::io(error::IoError::make(error::IoKind::AlreadyExists,
                                               fmt::format("{} already exists (use --force)", text::lossy(output))));
}

error::Error input_is_output(const std::string& input) {
  return invalid(fmt::format("input and output are both {}", text::lossy(input)));
}

Result<void> check_existing_output(const std::string& output, bool force) {
  if (!fs::exists(output)) return {};
  if (!force) return fail(already_exists(output));
  return lift_io(fs::check_replaceable(output));
}

Result<source::Source> read_stdin() {
  auto bytes = fs::read_fd_to_end(0);
  if (!bytes) return fail(error::Error::io(std::move(bytes.error())));
  return source::Source::from_bytes(std::move(*bytes));
}

Result<source::Source> map_input(const std::string& path) {
  auto src = source::Source::open(path);
  if (!src) return fail(error::Error::io(std::move(src.error())));
  return std::move(*src);
}

namespace {

Result<void> io(IoResult<void> r) { return lift_io(std::move(r)); }

decode::DecodeOptions decode_options(const Common& common) {
  decode::DecodeOptions o;
  o.threads = common.threads;
  o.memory_limit = common.memory_limit;
  o.format = stream::DecodeFormat::Auto;
  return o;
}

Result<void> decode_to_stdout(const source::Source& src, std::string_view name, const DecompressArgs& a,
                              const decode::DecodeOptions& options, bool quiet) {
  fs::StdoutWriter writer;
  output::WriterSink sink(writer);
  return decode_data_to_sink(src.bytes(), name, sink, options, a.max_output, quiet);
}

// Decodes one input (a file, or standard input when `input` is "-") into a named
// output under the skip, already-exists, temporary-file and move rules.
Result<void> decode_to_file(const std::string& input, const std::string& output, const DecompressArgs& a,
                            const decode::DecodeOptions& options, bool quiet) {
  const bool from_stdin = input == "-";
  if (!from_stdin && (paths::same_path(input, output) || fs::same_file(input, output)))
    return fail(input_is_output(input));
  if (fs::exists(output) && a.write.skip_existing) {
    print_skip_notice(output, quiet);
    return {};
  }
  source::Source src;
  if (from_stdin) {
    auto s = read_stdin();
    if (!s) return fail(s.error());
    src = std::move(*s);
  } else {
    auto s = source::Source::open(input);
    if (!s) return fail(error::Error::io(std::move(s.error())));
    src = std::move(*s);
  }
  QEL_TRY(check_existing_output(output, a.write.force));
  auto temp = fs::TempFile::create_in(paths::parent_dir(output));
  if (!temp) return fail(error::Error::io(std::move(temp.error())));
  output::FdWriter writer(temp->fd());
  output::WriterSink sink(writer);
  QEL_TRY(decode_data_to_sink(src.bytes(), from_stdin ? "stdin" : input, sink, options, a.max_output, quiet));
  if (a.write.force) QEL_TRY(io(fs::check_replaceable(output)));
  QEL_TRY(io(temp->persist(output, a.write.force)));
  if (from_stdin) return {};
  const auto st = fs::stat_path(input);
  if (!st) return fail(error::Error::io(error::IoError::from_errno(errno)));
  QEL_TRY(io(temp->copy_metadata(*st)));
  if (a.remove_input) QEL_TRY(io(fs::remove_file(input)));
  return {};
}

Result<void> run_decompress(const DecompressArgs& a, const Common& common) {
  const auto& inputs = a.inputs;
  const bool has_stdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
  if (has_stdin && inputs.size() > 1) return fail(invalid("stdin must be the only input"));
  if (a.write.output && inputs.size() > 1) return fail(invalid("--output requires exactly one input"));
  if (a.write.output) {
    const std::string lowered = text::ascii_lower(inputs[0]);
    if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".zip") == 0) {
      return fail(invalid("--output is not supported for ZIP archives"));
    }
  }
  const bool any_extract = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& in) {
    return should_extract(a.write.output, a.extract, in);
  });
  if (a.write.skip_existing && any_extract) {
    return fail(invalid("--skip-existing is not supported when extracting archives"));
  }
  // Extraction makes its own destination (and refuses one that is no
  // directory); only decompressed files need it made here.
  const bool all_extract = std::all_of(inputs.begin(), inputs.end(), [&](const std::string& in) {
    return should_extract(a.write.output, a.extract, in);
  });
  if (a.output_dir && !all_extract) QEL_TRY(io(fs::create_dirs(*a.output_dir)));

  const decode::DecodeOptions options = decode_options(common);
  for (const std::string& input : inputs) {
    if (should_extract(a.write.output, a.extract, input)) {
      QEL_TRY(extract_input(input, a, options, common.quiet));
      continue;
    }
    if (input == "-") {
      if (!a.write.output || *a.write.output == "-") {
        auto src = read_stdin();
        if (!src) return fail(src.error());
        QEL_TRY(decode_to_stdout(*src, "stdin", a, options, common.quiet));
      } else {
        QEL_TRY(decode_to_file(input, *a.write.output, a, options, common.quiet));
      }
      continue;
    }
    if (a.write.output && *a.write.output == "-") {
      auto src = source::Source::open(input);
      if (!src) return fail(error::Error::io(std::move(src.error())));
      QEL_TRY(decode_to_stdout(*src, input, a, options, common.quiet));
      if (a.remove_input) QEL_TRY(io(fs::remove_file(input)));
      continue;
    }
    std::string output;
    if (a.write.output) {
      output = *a.write.output;
    } else if (a.output_dir) {
      const auto name = paths::last_component(input);
      output = paths::join(*a.output_dir, paths::default_output(name ? *name : std::string_view(input)));
    } else {
      output = paths::default_output(input);
    }
    QEL_TRY(decode_to_file(input, output, a, options, common.quiet));
  }
  return {};
}

Result<void> run_compress(const CompressArgs& a, const Common& common) {
  const auto& inputs = a.inputs;
  const bool has_stdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
  if (has_stdin && inputs.size() > 1) return fail(invalid("stdin must be the only input"));
  std::optional<CompressionFormat> inferred;
  if (a.write.output && *a.write.output != "-") inferred = paths::format_from_output_name(*a.write.output);
  CompressionFormat format;
  if (a.format) {
    if (inferred && *inferred != *a.format) return fail(invalid("--format conflicts with the --output filename"));
    format = *a.format;
  } else if (inferred) {
    format = *inferred;
  } else {
    return fail(invalid("compression format must be selected by --format or the --output filename"));
  }
  if (!is_archive(format) && a.filters.any()) {
    return fail(invalid("archive selection options require tar or ZIP compression"));
  }
  if (a.write.output && !is_archive(format) && inputs.size() != 1) {
    return fail(invalid("--output requires exactly one input"));
  }
  if (is_archive(format) && a.remove_input) return fail(invalid("--rm is not supported when creating archives"));
  encode::EncodeOptions options;
  options.threads = common.threads;
  options.memory_limit = common.memory_limit;
  options.level = a.level;
  if (is_archive(format)) return compress_archive(a, format, options, common.quiet);
  return compress_streams(a, format, options, common.quiet);
}

}  // namespace

Result<void> run(const Cli& cli) {
  if (const auto* a = std::get_if<CompressArgs>(&cli.command)) return run_compress(*a, cli.common);
  if (const auto* a = std::get_if<DecompressArgs>(&cli.command)) return run_decompress(*a, cli.common);
  if (const auto* a = std::get_if<ListArgs>(&cli.command))
    return run_list(*a, decode_options(cli.common), cli.common.quiet);
  if (const auto* a = std::get_if<TestArgs>(&cli.command))
    return run_test(*a, decode_options(cli.common), cli.common.quiet);
  return run_index(std::get<IndexArgs>(cli.command), decode_options(cli.common), cli.common.quiet);
}

}  // namespace qel::cli
