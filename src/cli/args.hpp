// The command line of `qel`: typed records produced by a parse, and the parse
// itself (the grammar is in grammar.hpp, the value parsers in values.hpp, the
// implicit-decompress rewrite in rewrite.hpp).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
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

}  // namespace qel::cli
