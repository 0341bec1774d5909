// The index command: each bzip2 input is decoded and validated completely, and its
// seek index is written beside it (or to --output, or to standard output) through
// a temporary file that is moved into place only once the index is complete.
#include "cli/index.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bzip2/build_index.hpp"
#include "bzip2/index_file.hpp"
#include "cli/fs_util.hpp"
#include "cli/limited.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/run.hpp"
#include "cli/text.hpp"
#include "core/source.hpp"

namespace qel::cli {

Result<index::Index> build_index_data(std::span<const uint8_t> data, std::string_view name,
                                      const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                      bool quiet) {
  return decode_counted(data, name, max_output, quiet, [&](output::OutputSink& sink, const decode::ProgressFn& p) {
    return decode::build_index_to_sink(data, options.threads, options.memory_limit, sink, p);
  });
}

namespace {

Result<void> index_one(const std::string& input, const std::string& output, const IndexArgs& a,
                       const decode::DecodeOptions& options, bool quiet) {
  const bool to_stdout = output == "-";
  if (!to_stdout) {
    // With --force the move would otherwise replace the input by its own index.
    if (paths::same_path(input, output) || fs::same_file(input, output)) return fail(input_is_output(input));
    if (fs::exists(output) && a.write.skip_existing) {
      print_skip_notice(output, quiet);
      return {};
    }
  }
  auto src = load_input(input, options);
  if (!src) return fail(src.error());
  auto format = input_format(src->bytes(), input);
  if (!format) return fail(format.error());
  if (*format != stream::Format::Bzip2) return fail(invalid("index is currently supported only for bzip2 inputs"));

  auto built = unless_changed(*src, build_index_data(src->bytes(), input, options, a.max_output, quiet));
  if (!built) return fail(built.error());
  const std::vector<uint8_t> bytes = built->to_bytes();

  if (to_stdout) {
    fs::StdoutWriter out;
    QEL_TRY(lift_io(out.write_all(bytes)));
    return lift_io(out.flush());
  }
  // Tested only now: an existing index is refused after the whole input was checked.
  QEL_TRY(check_existing_output(output, a.write.force));
  auto temp = fs::TempFile::create_in(paths::parent_dir(output));
  if (!temp) return fail(naming(output, error::Error::io(std::move(temp.error()))));
  output::FdWriter writer(temp->fd());
  if (auto written = writer.write_all(bytes); !written) {
    return fail(naming(output, error::Error::io(std::move(written.error()))));
  }
  if (auto mode = temp->set_new_file_mode(); !mode) {
    return fail(naming(output, error::Error::io(std::move(mode.error()))));
  }
  auto moved = temp->persist(output, a.write.force);
  if (!moved) return fail(naming(output, error::Error::io(std::move(moved.error()))));
  return {};
}

}  // namespace

Result<void> run_index(const IndexArgs& a, const decode::DecodeOptions& options, bool quiet) {
  if (std::find(a.inputs.begin(), a.inputs.end(), "-") != a.inputs.end()) {
    return fail(invalid("stdin is not supported for this command"));
  }
  if (a.write.output && a.inputs.size() > 1) return fail(invalid("--output requires exactly one input"));
  for (const std::string& input : a.inputs) {
    const std::string output = a.write.output ? *a.write.output : input + std::string(index::FILE_EXTENSION);
    if (auto done = index_one(input, output, a, options, quiet); !done)
      return fail(naming_input(input, std::move(done.error())));
  }
  return {};
}

}  // namespace qel::cli
