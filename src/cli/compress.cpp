// The stream compression command: each input is read in pieces and compressed
// into a temporary file beside its output (or to standard output), then moved
// into place with the input's metadata.
#include "entry/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/fs_util.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/run.hpp"
#include "cli/text.hpp"

namespace qel::cli {
namespace {

// An input opened for compression: its descriptor, the size known at open and, for files only, the
// stat used later to copy metadata.
struct OpenedInput {
  platform::OwnedFd file;
  uint64_t size = 0;
  std::optional<struct stat> status;  // absent for standard input
};

Result<OpenedInput> open_input(const std::string& input) {
  OpenedInput in;
  if (input == "-") {
    // Standard input keeps size 0 and no status, so it gets no progress bar and no metadata copy.
    in.file = platform::OwnedFd(0);
    return in;
  }
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(naming(input, error::Error::io(error::IoError::from_errno(errno))));
  in.file = platform::OwnedFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(naming(input, error::Error::io(error::IoError::from_errno(errno))));
  // Reading a directory fails only at the first read, with a less helpful text.
  if (S_ISDIR(st.st_mode)) return fail(naming(input, error::Error::io(error::IoError::from_errno(EISDIR))));
  // The size taken here is only the progress total; compression reads until end of input
  // regardless.
  in.size = static_cast<uint64_t>(st.st_size);
  in.status = st;
  return in;
}

// Compresses one opened input into `writer`; an operating-system error of the
// writing names `output_name` (none for standard output).
Result<void> compress_one(OpenedInput& in, const std::string& label, output::ByteWriter& writer,
                          std::string_view output_name, encode::EncodeFormat format,
                          const encode::EncodeOptions& options, bool quiet) {
  // The bar is shown only for a nonempty file on a terminal stderr without --quiet, so standard
  // input never gets one.
  ProgressDisplay progress(text::escape_controls(label), in.size, in.size > 0 && !quiet && stderr_is_terminal());
  const uint64_t total = in.size;
  const encode::CompressProgressFn callback = [&](uint64_t read, uint64_t written) {
    // With 1000 bytes read and 250 written the ratio is 4.0; before any output it is 0 rather than
    // a division by zero.
    const double ratio = written == 0 ? 0.0 : static_cast<double>(read) / static_cast<double>(written);
    // The position is capped at the size seen at open, so the bar never passes its total even if
    // more bytes are read.
    progress.render(std::min(read, total), read, written, read, ratio);
  };
  encode::FdReader reader(in.file.get());
  auto result = encode::compress_to_writer_with_progress(reader, writer, format, options, callback);
  progress.finish();
  // An empty output_name leaves the error as it is, which is the case for standard output.
  if (!result) return fail(output_name.empty() ? result.error() : naming(output_name, result.error()));
  return {};
}

std::string label(const std::string& input) { return input == "-" ? "stdin" : input; }

// Turns an I/O result into a Result whose error names the given path; despite its name, it is also
// used for the input and the output directory.
Result<void> on_output(const std::string& output, IoResult<void> r) {
  if (r) return {};
  return fail(naming(output, error::Error::io(std::move(r.error()))));
}

Result<void> remove_input(const std::string& input) { return on_output(input, fs::remove_file(input)); }

}  // namespace

Result<void> compress_streams(const CompressArgs& args, CompressionFormat format, const encode::EncodeOptions& options,
                              bool quiet) {
  if (args.output_dir) {
    QEL_TRY(on_output(*args.output_dir, fs::create_dirs(*args.output_dir)));
  }
  // A format with no stream encoding falls back to bzip2 here.
  const encode::EncodeFormat codec = stream_encoding(format).value_or(encode::EncodeFormat::Bzip2);
  for (const std::string& input : args.inputs) {
    std::string output;
    if (args.write.output) {
      output = *args.write.output;
    } else if (input == "-") {
      output = "-";
    } else {
      output = paths::compressed_output(input, args.output_dir, format);
    }
    const bool from_stdin = input == "-";

    // Standard output and stream outputs such as devices are written in place, with no check for
    // an existing file and no skip.
    if (output == "-" || fs::is_stream_output(output)) {
      // Written directly, like standard output: no temporary file, move or metadata.
      if (output == "-" && fs::is_terminal(1)) {
        return fail(invalid("compressed data is not written to a terminal; use -o FILE or redirect standard output"));
      }
      auto in = open_input(input);
      if (!in) return fail(in.error());
      fs::StdoutWriter out;
      platform::OwnedFd device;
      // The writer refers to device's descriptor, and device is declared before it so it is
      // destroyed after it.
      std::optional<output::FdWriter> device_writer;
      output::ByteWriter* writer = &out;
      if (output != "-") {
        auto opened = fs::open_stream_output(output);
        if (!opened) return fail(naming(output, error::Error::io(std::move(opened.error()))));
        device = std::move(*opened);
        writer = &device_writer.emplace(device.get());
      }
      QEL_TRY(compress_one(*in, label(input), *writer, output == "-" ? "" : output, codec, options, quiet));
      if (args.remove_input && !from_stdin) QEL_TRY(remove_input(input));
      continue;
    }

    // An existing output is skipped before the same-file check, so --skip-existing with an input
    // equal to its output only prints the notice.
    if (fs::exists(output) && args.write.skip_existing) {
      print_skip_notice(output, quiet);
      continue;
    }
    // Both the path spelling and the file identity are compared, catching two different paths to
    // one file.
    if (!from_stdin && (paths::same_path(input, output) || fs::same_file(input, output))) {
      return fail(input_is_output(input));
    }
    auto in = open_input(input);
    if (!in) return fail(in.error());
    // Opening comes first, so an unreadable input is reported before any complaint about an
    // existing output.
    QEL_TRY(check_existing_output(output, args.write.force));
    auto temp = fs::TempFile::create_in(paths::parent_dir(output));
    if (!temp) return fail(naming(output, error::Error::io(std::move(temp.error()))));
    output::FdWriter writer(temp->fd());
    QEL_TRY(compress_one(*in, label(input), writer, output, codec, options, quiet));
    // Standard input has no metadata to copy, so the file gets the mode of a newly created file
    // instead of staying 0600.
    if (from_stdin) QEL_TRY(on_output(output, temp->set_new_file_mode()));
    if (args.write.force) {
      // With --force the existing output is checked again just before it is replaced.
      if (auto ok = fs::check_replaceable(output); !ok) return fail(error::Error::io(ok.error()));
    }
    QEL_TRY(on_output(output, temp->persist(output, args.write.force)));
    if (from_stdin) continue;
    // The input's metadata is applied through the temporary file's handle after the move, and the
    // input is removed only once that has succeeded.
    QEL_TRY(on_output(output, temp->copy_metadata(*in->status)));
    if (args.remove_input) QEL_TRY(remove_input(input));
  }
  return {};
}

}  // namespace qel::cli
