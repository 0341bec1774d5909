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

class InputFile {
 public:
  InputFile() = default;
  explicit InputFile(int fd) : fd_(fd) {}
  InputFile(InputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~InputFile() {
    if (fd_ > 2) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct OpenedInput {
  InputFile file;
  uint64_t size = 0;
  std::optional<struct stat> status;  // absent for standard input
};

Result<OpenedInput> open_input(const std::string& input) {
  OpenedInput in;
  if (input == "-") {
    in.file = InputFile(0);
    return in;
  }
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error::Error::io(error::IoError::from_errno(errno)));
  in.file = InputFile(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error::Error::io(error::IoError::from_errno(errno)));
  in.size = static_cast<uint64_t>(st.st_size);
  in.status = st;
  return in;
}

Result<void> compress_one(OpenedInput& in, const std::string& label, output::ByteWriter& writer,
                          encode::EncodeFormat format, const encode::EncodeOptions& options, bool quiet) {
  ProgressDisplay progress(text::lossy(label), in.size, in.size > 0 && !quiet && stderr_is_terminal());
  const uint64_t total = in.size;
  const encode::CompressProgressFn callback = [&](uint64_t read, uint64_t written) {
    const double ratio = written == 0 ? 0.0 : static_cast<double>(read) / static_cast<double>(written);
    progress.render(std::min(read, total), read, written, read, ratio);
  };
  encode::FdReader reader(in.file.fd());
  auto result = encode::compress_to_writer_with_progress(reader, writer, format, options, callback);
  progress.finish();
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

Result<void> compress_streams(const CompressArgs& args, CompressionFormat format, const encode::EncodeOptions& options,
                              bool quiet) {
  if (args.output_dir) {
    if (auto made = fs::create_dirs(*args.output_dir); !made) return fail(error::Error::io(made.error()));
  }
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

    if (output == "-") {
      auto in = open_input(input);
      if (!in) return fail(in.error());
      fs::StdoutWriter writer;
      if (auto done = compress_one(*in, input, writer, codec, options, quiet); !done) return done;
      if (args.remove_input && !from_stdin) {
        if (auto removed = fs::remove_file(input); !removed) return fail(error::Error::io(removed.error()));
      }
      continue;
    }

    if (fs::exists(output) && args.write.skip_existing) {
      print_skip_notice(output, quiet);
      continue;
    }
    if (!from_stdin && (paths::same_path(input, output) || fs::same_file(input, output))) {
      return fail(invalid("input and output are both " + text::lossy(input)));
    }
    auto in = open_input(input);
    if (!in) return fail(in.error());
    if (fs::exists(output)) {
      if (!args.write.force) {
        return fail(error::Error::io(
            error::IoError::make(error::IoKind::AlreadyExists, text::lossy(output) + " already exists (use --force)")));
      }
      if (auto ok = fs::check_replaceable(output); !ok) return fail(error::Error::io(ok.error()));
    }
    auto temp = fs::TempFile::create_in(paths::parent_dir(output));
    if (!temp) return fail(error::Error::io(std::move(temp.error())));
    output::FdWriter writer(temp->fd());
    if (auto done = compress_one(*in, input, writer, codec, options, quiet); !done) return done;
    if (args.write.force) {
      if (auto ok = fs::check_replaceable(output); !ok) return fail(error::Error::io(ok.error()));
    }
    if (auto moved = temp->persist(output, args.write.force); !moved) return fail(error::Error::io(moved.error()));
    if (from_stdin) continue;
    if (auto ok = temp->copy_metadata(*in->status); !ok) return fail(error::Error::io(ok.error()));
    if (args.remove_input) {
      if (auto removed = fs::remove_file(input); !removed) return fail(error::Error::io(removed.error()));
    }
  }
  return {};
}

}  // namespace qel::cli
