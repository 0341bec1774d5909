// The command dispatcher: checks option combinations the grammar cannot express and
// carries out the chosen subcommand, one input at a time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "core/decode.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/source.hpp"

namespace qel::cli {

// Raised for work whose support has not been built into this program yet.
class NotAvailable : public std::runtime_error {
 public:
  explicit NotAvailable(const std::string& what) : std::runtime_error(what) {}
};

// A configuration error with the given message.
error::Error invalid(std::string_view message);

// The process exit status for an error.
int exit_status(const error::Error& error);

// Whether an input is extracted as an archive rather than decompressed to one file.
bool should_extract(const std::optional<std::string>& output, bool extract, std::string_view input);

// "{} already exists (use --force)": an I/O error of kind already-exists.
error::Error already_exists(const std::string& output);

// The already-exists rule: an existing output is refused without --force, and with
// it may only be a regular file (the move will replace it).
Result<void> check_existing_output(const std::string& output, bool force);

// "input and output are both {}": a configuration error naming the input.
error::Error input_is_output(const std::string& input);

// Puts `path` in front of an operating-system error's text ("a.gz: No such file or
// directory (os error 2)"), keeping its kind; other errors pass unchanged.
error::Error naming(std::string_view path, error::Error e);

// Puts the input's name in front of the text of a failure of its data (exit
// status 3 or 4: "a.gz: invalid gzip stream: ..."), keeping its kind; other
// errors, and the unknown-format error that names the input already, pass
// unchanged. Standard input is named "stdin".
error::Error naming_input(std::string_view input, error::Error e);

// "stdin must be the only input" when "-" is one of several inputs.
Result<void> check_stdin_only(const std::vector<std::string>& inputs);

// Prints "qel: " and the notice on standard error unless quiet.
void print_notice(std::string_view notice, bool quiet);

// Prints "qel: skipping existing {}" unless quiet.
void print_skip_notice(const std::string& output, bool quiet);

// Standard input read to its end, as one in-memory source.
Result<source::Source> read_stdin();

// A named input: a read-only map of a regular file, or everything a pipe or
// device holds.
Result<source::Source> map_input(const std::string& path);

// A named input to be decoded whole with `options`: like map_input, except that
// a regular file a parallel decoder gains from is read into memory instead of
// mapped.
Result<source::Source> load_input(const std::string& path, const decode::DecodeOptions& options);

// `done`, unless `src` changed while it was read: then that error, which
// outranks whatever was made of its bytes.
template <class T>
Result<T> unless_changed(const source::Source& src, Result<T> done) {
  if (auto same = src.unchanged(); !same) return fail(error::Error::io(std::move(same.error())));
  return done;
}

Result<void> run(const Cli& cli);

// The stream compression command (bzip2, gzip, LZ4).
Result<void> compress_streams(const CompressArgs& args, CompressionFormat format, const encode::EncodeOptions& options,
                              bool quiet);

// The index command: a validated seek index file for each bzip2 input.
Result<void> run_index(const IndexArgs& args, const decode::DecodeOptions& options, bool quiet);

}  // namespace qel::cli
