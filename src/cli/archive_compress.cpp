/*
 * Builds one tar or ZIP archive from the entries selected across all inputs, or only lists them.
 * compress_archive settles the output name, turns the command's filters into a selection, and then
 * either hands the entries to dry_run or writes them through write_archive. The archive goes
 * either straight to standard output or into a temporary file beside the output, which is moved
 * into place only after the writing succeeds. write_archive picks the layout: a format with a
 * stream encoding becomes a tar compressed by that codec, and any other format becomes ZIP.
 */
#include "cli/archive_compress.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/select.hpp"
#include "archive/tar_write.hpp"
#include "archive/zip_write.hpp"
#include "cli/fs_util.hpp"
#include "cli/paths.hpp"
#include "cli/run.hpp"
#include "core/text.hpp"

namespace qel::cli {
namespace {

// The listing is buffered and written out each time it reaches 64 KiB, so a large selection never
// holds its whole listing in memory.
constexpr size_t kListingChunk = 65536;

Result<void> write_archive(output::ByteWriter& writer, CompressionFormat format,
                           const std::vector<zip::PathInput>& entries, const encode::EncodeOptions& options) {
  // For example, a format whose stream_encoding gives a codec writes a tar through that codec,
  // while a format with none falls through to the ZIP writer.
  if (const auto codec = stream_encoding(format)) return tar_write::write_archive(writer, *codec, entries, options);
  return zip::create_to_writer(writer, entries, options);
}

// The entries that would be archived, one a line on standard output
// (directories with a "/"), then the count on standard error.
Result<void> dry_run(const std::vector<zip::PathInput>& entries, const std::string& output, bool quiet) {
  fs::StdoutWriter out;
  std::string lines;
  for (const zip::PathInput& e : entries) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is listed without the
    // trailing "/".
    if (::lstat(e.source.c_str(), &st) != 0) return fail(error::Error::io(error::IoError::from_errno(errno)));
    lines += text::listed(e.name);
    if (S_ISDIR(st.st_mode)) lines += '/';
    lines += '\n';
    if (lines.size() >= kListingChunk) {
      QEL_TRY_IO(out.write_all(output::ByteSpan(reinterpret_cast<const uint8_t*>(lines.data()), lines.size())));
      lines.clear();
    }
  }
  // Writes whatever is left below the threshold, which may be nothing, then flushes.
  QEL_TRY_IO(out.write_all(output::ByteSpan(reinterpret_cast<const uint8_t*>(lines.data()), lines.size())));
  QEL_TRY_IO(out.flush());
  if (!quiet) {
    const std::string summary =
        fmt::format("{} entries would be archived to {}\n", entries.size(), text::escape_controls(output));
    // The count goes straight to descriptor 2, and a failed write of it is ignored.
    [[maybe_unused]] const ssize_t n = ::write(2, summary.data(), summary.size());
  }
  return {};
}

}  // namespace

Result<void> compress_archive(const CompressArgs& args, CompressionFormat format, const encode::EncodeOptions& options,
                              bool quiet) {
  std::string output;
  if (args.write.output) {
    output = *args.write.output;
  } else if (args.inputs.size() == 1 && args.inputs[0] != "-") {
    output = paths::compressed_output(args.inputs[0], args.output_dir, format);
  } else {
    return fail(invalid("archive compression with multiple inputs requires --output"));
  }

  archive_create::Filters filters;
  filters.ignore = args.filters.ignore;
  filters.exclude = args.filters.exclude;
  filters.include = args.filters.include;
  filters.extension = args.filters.extension;
  auto entries = archive_create::select(args.inputs, filters, output);
  if (!entries) return fail(std::move(entries.error()));
  // A dry run returns before any directory is created or any existing output is checked.
  if (args.filters.dry_run) return dry_run(*entries, output, quiet);

  if (args.output_dir) QEL_TRY_IO(fs::create_dirs(*args.output_dir));
  // Standard output gets no temporary file, and neither --skip-existing nor --force applies to it.
  if (paths::same_path(output, "-")) {
    fs::StdoutWriter writer;
    return write_archive(writer, format, *entries, options);
  }
  if (args.write.skip_existing && fs::exists(output)) {
    print_skip_notice(output, quiet);
    return {};
  }
  QEL_TRY(check_existing_output(output, args.write.force));
  // The temporary file is removed by its owner whenever the archive is not
  // moved into place. Its mode 0600 keeps a half-written archive private; the
  // finished one gets the mode of a newly created file.
  auto temp = fs::TempFile::create_in(paths::parent_dir(output));
  if (!temp) return fail(error::Error::io(std::move(temp.error())));
  output::FdWriter writer(temp->fd());
  QEL_TRY(write_archive(writer, format, *entries, options));
  // The mode is set only after the whole archive has been written, so a failure leaves the 0600
  // file to be removed.
  QEL_TRY(lift_io(temp->set_new_file_mode()));
  return lift_io(temp->persist(output, args.write.force));
}

}  // namespace qel::cli
