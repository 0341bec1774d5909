#include "cli/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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
#include "core/overloaded.hpp"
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

void print_notice(std::string_view notice, bool quiet) {
  if (quiet) return;
  const std::string line = fmt::format("qel: {}\n", notice);
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

void print_skip_notice(const std::string& output, bool quiet) {
  print_notice(fmt::format("skipping existing {}", text::escape_controls(output)), quiet);
}

error::Error already_exists(const std::string& output) {
  return error::Error::io(error::IoError::make(
      error::IoKind::AlreadyExists, fmt::format("{} already exists (use --force)", text::escape_controls(output))));
}

error::Error input_is_output(const std::string& input) {
  return invalid(fmt::format("input and output are both {}", text::escape_controls(input)));
}

Result<void> check_existing_output(const std::string& output, bool force) {
  const auto st = fs::stat_path(output);
  if (!st) return {};
  // A directory is never replaced, with or without --force: point at -C instead.
  if (S_ISDIR(st->st_mode)) {
    return fail(error::Error::io(
        error::IoError::make(error::IoKind::AlreadyExists,
                             fmt::format("{} already exists (use --force)\ntip: use -C {} to write into a directory",
                                         text::escape_controls(output), text::escape_controls(output)))));
  }
  if (!force) return fail(already_exists(output));
  return lift_io(fs::check_replaceable(output));
}

error::Error naming(std::string_view path, error::Error e) {
  const error::IoError* io = e.io_error();
  if (e.kind() != error::Error::Kind::Io || io == nullptr || !io->os_code()) return e;
  return error::Error::io(
      error::IoError::make(io->kind(), fmt::format("{}: {}", text::escape_controls(path), io->message())));
}

error::Error naming_input(std::string_view input, error::Error e) {
  const int status = exit_status(e);
  if ((status != 3 && status != 4) || e.kind() == error::Error::Kind::UnsupportedFormat || !e.subject().empty())
    return e;
  if (const error::IoError* io = e.io_error(); io != nullptr && io->os_code()) return e;
  return std::move(e).about(text::escape_controls(input == "-" ? std::string_view("stdin") : input));
}

Result<void> check_stdin_only(const std::vector<std::string>& inputs) {
  const bool has_stdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
  if (has_stdin && inputs.size() > 1) return fail(invalid("stdin must be the only input"));
  return {};
}

Result<source::Source> read_stdin() {
  source::StreamReader stream(0);
  auto all = stream.finish();
  if (!all) return fail(naming("stdin", error::Error::io(std::move(all.error()))));
  return std::move(*all);
}

Result<source::Source> map_input(const std::string& path) {
  auto src = source::Source::open(path);
  if (!src) return fail(naming(path, error::Error::io(std::move(src.error()))));
  return std::move(*src);
}

namespace {

Result<void> io(IoResult<void> r) { return lift_io(std::move(r)); }

// An I/O step on `path`: its operating-system error names the path.
Result<void> io_on(std::string_view path, IoResult<void> r) {
  if (r) return {};
  return fail(naming(path, error::Error::io(std::move(r.error()))));
}

// Every worker holds at least its stack and one job's buffers, and the budget
// keeps at most limit / (smallest job) of them busy; more threads than one per
// MiB of the limit only cost memory and start-up (tens of thousands of them take
// minutes to fail), so -P is bounded by that.
constexpr uint64_t kLimitPerWorker = uint64_t{1} << 20;

uint64_t usable_threads(const Common& common) {
  return std::min(common.threads, std::max<uint64_t>(1, common.memory_limit / kLimitPerWorker));
}

decode::DecodeOptions decode_options(const Common& common) {
  decode::DecodeOptions o;
  o.threads = usable_threads(common);
  o.memory_limit = common.memory_limit;
  o.format = stream::DecodeFormat::Auto;
  return o;
}

std::string_view input_label(const std::string& input) {
  return input == "-" ? std::string_view("stdin") : std::string_view(input);
}

// An input opened for decoding. A regular file is held whole; a stream
// (standard input, a FIFO, a device) has only its first bytes read, enough to
// tell its format, so a stream that is no compressed data is refused at once
// instead of being read to an end that may never come.
class DecodeInput {
 public:
  static Result<DecodeInput> open(const std::string& input, const decode::DecodeOptions& options) {
    DecodeInput in;
    in.name_ = input;
    int fd = 0;
    if (input != "-") {
      fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(in.named(error::IoError::from_errno(errno)));
      in.fd_ = platform::OwnedFd(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(in.named(error::IoError::from_errno(errno)));
      if (S_ISDIR(st.st_mode)) return fail(in.named(error::IoError::from_errno(EISDIR)));
      if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // From the descriptor held here, so that it reads the same file.
        auto mapped = source::Source::hold_for_decoding(fd, static_cast<uint64_t>(st.st_size), options, input);
        if (!mapped) return fail(in.named(std::move(mapped.error())));
        in.whole_ = std::move(*mapped);
        return in;
      }
    }
    in.stream_.emplace(fd);
    auto start = in.stream_->read_at_least(stream::MAGIC_PROBE_BYTES);
    if (!start) return fail(in.named(std::move(start.error())));
    if (auto format = input_format(*start, input_label(input)); !format) return fail(format.error());
    return in;
  }

  // The decoding options for this input: a mapped file's descriptor goes
  // with them.
  decode::DecodeOptions options_for(const decode::DecodeOptions& options) const {
    decode::DecodeOptions o = options;
    if (whole_ && whole_->is_mapped()) o.input_fd = fd_.get();
    return o;
  }

  // `done`, unless the input changed while it was decoded. A mapped file's
  // LZ4 frames are read with pread, which a shrunk file answers short: its
  // length is looked at too.
  Result<void> unless_changed(const source::Source& src, Result<void> done) const {
    if (whole_ && whole_->is_mapped() && source::file_size(fd_.get()) < whole_->size())
      return fail(error::Error::io(source::input_changed(name_)));
    return cli::unless_changed(src, std::move(done));
  }

  // The whole input.
  Result<source::Source> read() {
    if (whole_) return *whole_;
    auto all = stream_->finish();
    if (!all) return fail(named(std::move(all.error())));
    return std::move(*all);
  }

 private:
  error::Error named(error::IoError e) const { return naming(input_label(name_), error::Error::io(std::move(e))); }

  std::string name_;
  platform::OwnedFd fd_;
  std::optional<source::Source> whole_;
  std::optional<source::StreamReader> stream_;
};

// Decodes one input's bytes. A ZIP archive holds entries, not one stream, so
// decoding it can only have meant extracting it (a tip -o rules out, since -o
// and -x exclude each other).
Result<void> decode_input_data(std::span<const uint8_t> data, std::string_view name, output::OutputSink& sink,
                               const DecompressArgs& a, const decode::DecodeOptions& options, bool quiet) {
  if (!a.write.output) {
    if (auto format = input_format(data, name); format && *format == stream::Format::Zip) {
      return fail(error::Error::unsupported_format(
          "ZIP archives do not have one decoded byte stream\ntip: use -x to extract it"));
    }
  }
  return decode_data_to_sink(data, name, sink, options, a.max_output, quiet);
}

// Decodes one input into a destination written directly: standard output (no
// `output_name`), or an existing device or FIFO. No temporary file, no move, no
// metadata; the input is removed (with --rm) only after success.
Result<void> decode_direct(const std::string& input, output::ByteWriter& writer, std::string_view output_name,
                           const DecompressArgs& a, const decode::DecodeOptions& options, bool quiet) {
  auto opened = DecodeInput::open(input, options);
  if (!opened) return fail(opened.error());
  auto src = opened->read();
  if (!src) return fail(src.error());
  output::WriterSink sink(writer);
  auto done = opened->unless_changed(
      *src, decode_input_data(src->bytes(), input_label(input), sink, a, opened->options_for(options), quiet));
  if (!done) return fail(output_name.empty() ? done.error() : naming(output_name, done.error()));
  if (a.remove_input && input != "-") QEL_TRY(io_on(input, fs::remove_file(input)));
  return {};
}

Result<void> decode_to_device(const std::string& input, const std::string& output, const DecompressArgs& a,
                              const decode::DecodeOptions& options, bool quiet) {
  auto fd = fs::open_stream_output(output);
  if (!fd) return fail(naming(output, error::Error::io(std::move(fd.error()))));
  output::FdWriter writer(fd->get());
  return decode_direct(input, writer, output, a, options, quiet);
}

// Decodes one input (a file, or standard input when `input` is "-") into a named
// output under the skip, already-exists, temporary-file and move rules.
Result<void> decode_to_file(const std::string& input, const std::string& output, const DecompressArgs& a,
                            const decode::DecodeOptions& options, bool quiet) {
  const bool from_stdin = input == "-";
  if (!from_stdin && (paths::same_path(input, output) || fs::same_file(input, output)))
    return fail(input_is_output(input));
  if (fs::is_stream_output(output)) return decode_to_device(input, output, a, options, quiet);
  if (fs::exists(output) && a.write.skip_existing) {
    print_skip_notice(output, quiet);
    return {};
  }
  auto opened = DecodeInput::open(input, options);
  if (!opened) return fail(opened.error());
  QEL_TRY(check_existing_output(output, a.write.force));
  auto temp = fs::TempFile::create_in(paths::parent_dir(output));
  if (!temp) return fail(naming(output, error::Error::io(std::move(temp.error()))));
  auto src = opened->read();
  if (!src) return fail(src.error());
  output::FdWriter writer(temp->fd());
  output::WriterSink sink(writer);
  if (auto done = opened->unless_changed(
          *src, decode_input_data(src->bytes(), input_label(input), sink, a, opened->options_for(options), quiet));
      !done)
    return fail(naming(output, done.error()));
  if (from_stdin) QEL_TRY(io_on(output, temp->set_new_file_mode()));
  if (a.write.force) QEL_TRY(io(fs::check_replaceable(output)));
  QEL_TRY(io_on(output, temp->persist(output, a.write.force)));
  if (from_stdin) return {};
  const auto st = fs::stat_path(input);
  if (!st) return fail(naming(input, error::Error::io(error::IoError::from_errno(errno))));
  QEL_TRY(io_on(output, temp->copy_metadata(*st)));
  if (a.remove_input) QEL_TRY(io_on(input, fs::remove_file(input)));
  return {};
}

// One input of the decompress command: extracted, or decoded to standard
// output or to a file.
Result<void> decompress_one(const std::string& input, const DecompressArgs& a, const decode::DecodeOptions& options,
                            bool quiet) {
  if (should_extract(a.write.output, a.extract, input)) return extract_input(input, a, options, quiet);
  if (!a.write.output || *a.write.output == "-") {
    if (input == "-" || a.write.output) {
      fs::StdoutWriter writer;
      return decode_direct(input, writer, "", a, options, quiet);
    }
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
  return decode_to_file(input, output, a, options, quiet);
}

Result<void> run_decompress(const DecompressArgs& a, const Common& common) {
  const auto& inputs = a.inputs;
  QEL_TRY(check_stdin_only(inputs));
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
  // Standard input that is not extracted is decoded onto standard output, so
  // a directory given for it would be made and left empty while the archive
  // it most likely holds went, still packed, to the terminal or a file.
  if (a.output_dir && inputs[0] == "-" && !any_extract) {
    return fail(
        invalid("--output-dir applies to standard input only when it is extracted\n"
                "tip: use -x to extract an archive from standard input"));
  }
  if (inputs[0] == "-" && fs::is_terminal(0)) {
    return fail(invalid("compressed data is not read from a terminal; name an input file or redirect standard input"));
  }
  // Extraction makes its own destination (and refuses one that is no
  // directory); only decompressed files need it made here.
  const bool all_extract = std::all_of(inputs.begin(), inputs.end(), [&](const std::string& in) {
    return should_extract(a.write.output, a.extract, in);
  });
  if (a.output_dir && !all_extract) QEL_TRY(io_on(*a.output_dir, fs::create_dirs(*a.output_dir)));

  const decode::DecodeOptions options = decode_options(common);
  for (const std::string& input : inputs) {
    if (auto done = decompress_one(input, a, options, common.quiet); !done)
      return fail(naming_input(input, std::move(done.error())));
  }
  return {};
}

Result<void> run_compress(const CompressArgs& a, const Common& common) {
  const auto& inputs = a.inputs;
  QEL_TRY(check_stdin_only(inputs));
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
  options.threads = usable_threads(common);
  options.memory_limit = common.memory_limit;
  options.level = a.level;
  if (is_archive(format)) return compress_archive(a, format, options, common.quiet);
  return compress_streams(a, format, options, common.quiet);
}

}  // namespace

Result<source::Source> load_input(const std::string& path, const decode::DecodeOptions& options) {
  auto src = source::Source::open_for_decoding(path, options);
  if (!src) return fail(naming(path, error::Error::io(std::move(src.error()))));
  return std::move(*src);
}

Result<void> run(const Cli& cli) {
  const Common& common = cli.common;
  return std::visit(Overloaded{
                        [&](const CompressArgs& a) { return run_compress(a, common); },
                        [&](const DecompressArgs& a) { return run_decompress(a, common); },
                        [&](const ListArgs& a) { return run_list(a, decode_options(common), common.quiet); },
                        [&](const TestArgs& a) { return run_test(a, decode_options(common), common.quiet); },
                        [&](const IndexArgs& a) { return run_index(a, decode_options(common), common.quiet); },
                    },
                    cli.command);
}

}  // namespace qel::cli
