// The command line of `qel`: typed records produced by a parse, the grammar given
// to the parser, the value parsers, and the rewrite that makes a bare path mean
// decompression.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "cli/formats.hpp"
#include "core/version.hpp"

namespace qel::cli {

struct Common {
  uint64_t threads = 0;
  uint64_t memory_limit = decode::DEFAULT_MEMORY_LIMIT;
  bool quiet = false;
};

struct WriteArgs {
  std::optional<std::string> output;
  bool force = false;
  bool skip_existing = false;
};

struct Filters {
  bool ignore = false;
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  std::vector<std::string> extension;
  bool dry_run = false;

  bool any() const { return ignore || dry_run || !exclude.empty() || !include.empty() || !extension.empty(); }
};

struct CompressArgs {
  std::vector<std::string> inputs;
  WriteArgs write;
  std::optional<CompressionFormat> format;
  std::optional<uint8_t> level;
  std::optional<std::string> output_dir;
  bool remove_input = false;
  Filters filters;
};

struct DecompressArgs {
  std::vector<std::string> inputs;
  WriteArgs write;
  std::optional<std::string> output_dir;
  bool extract = false;
  bool remove_input = false;
  std::optional<uint64_t> max_output;
};

struct ListArgs {
  std::vector<std::string> inputs;
  bool json = false;
  std::optional<uint64_t> max_output;
};

struct TestArgs {
  std::vector<std::string> inputs;
  std::optional<uint64_t> max_output;
};

struct IndexArgs {
  std::vector<std::string> inputs;
  WriteArgs write;
  std::optional<uint64_t> max_output;
};

using Command = std::variant<CompressArgs, DecompressArgs, ListArgs, TestArgs, IndexArgs>;

struct Cli {
  Common common;
  Command command;
};

// Outcome of parsing: either the records, or the exit status after the parser has
// printed help, version or a usage error.
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
};

// Parses the (already rewritten) arguments, program name first. Help and version
// go to `out`, usage errors to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Inserts "decompress" after the program name when the first word that is not an
// option or an option's value is not a subcommand name.
std::vector<std::string> with_implicit_decompress(std::vector<std::string> args);

// A size with an optional binary suffix ("512K", "1G"); the error is the message.
tl::expected<uint64_t, std::string> parse_size(std::string_view text);

// A plain unsigned decimal number with an optional leading "+", at most `max`.
tl::expected<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max);

// An option of the grammar that takes a value, for the rewrite scan.
struct ValueOption {
  std::string long_name;
  char short_letter = 0;  // 0 when it has none
};

// Derived from the grammar itself, over the root and every subcommand.
std::vector<ValueOption> value_taking_options();

// Every subcommand name and alias, plus the generated "help".
std::vector<std::string> subcommand_words();

}  // namespace qel::cli
