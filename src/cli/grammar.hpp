// The grammar of `qel` as given to the parser: every command, option, help text
// and value check, and where the parser stores what it reads. Also what other
// steps derive from the grammar (value-taking options, command words, long names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace qel::cli {

// Where the parser stores what it reads; turned into `Cli` afterwards.
struct WriteBinding {
  std::string output;
  bool force = false;
  bool skip_existing = false;
  CLI::Option* output_opt = nullptr;
};

struct Bindings {
  uint64_t threads = 0;
  uint64_t memory_limit = decode::DEFAULT_MEMORY_LIMIT;
  bool quiet = false;

  CLI::App* compress = nullptr;
  CLI::App* decompress = nullptr;
  CLI::App* list = nullptr;
  CLI::App* test = nullptr;
  CLI::App* index = nullptr;
  CLI::App* help = nullptr;

  std::vector<std::string> help_topics;

  std::vector<std::string> c_inputs, d_inputs, l_inputs, t_inputs, i_inputs;
  WriteBinding c_write, d_write, i_write;
  std::string c_format;
  CLI::Option* c_format_opt = nullptr;
  uint64_t c_level = 0;
  CLI::Option* c_level_opt = nullptr;
  std::string c_output_dir, d_output_dir;
  CLI::Option* c_output_dir_opt = nullptr;
  CLI::Option* d_output_dir_opt = nullptr;
  bool c_rm = false, d_rm = false;
  Filters filters;
  bool d_extract = false;
  bool l_json = false;
  uint64_t d_max = 0, l_max = 0, t_max = 0, i_max = 0;
  CLI::Option *d_max_opt = nullptr, *l_max_opt = nullptr, *t_max_opt = nullptr, *i_max_opt = nullptr;
};

// The parser for the whole grammar, storing into `b`.
std::unique_ptr<CLI::App> build_app(Bindings& b);

// An option of the grammar that takes a value, for the rewrite scan.
struct ValueOption {
  std::string long_name;
  char short_letter = 0;  // 0 when it has none
};

// Derived from the grammar itself, over the root and every subcommand. They
// read a parser the caller has built: each build costs thousands of
// allocations, much of what starting the program costs.
std::vector<ValueOption> value_taking_options(const CLI::App& app);

// Every subcommand name and alias, plus the generated "help".
std::vector<std::string> subcommand_words(const CLI::App& app);

// Long names of the options that take no value (flags), with their hyphens.
std::vector<std::string> flag_long_names(const CLI::App& app);

// Long option names of the root and every subcommand, with their hyphens.
std::vector<std::string> all_long_options(const CLI::App& app);

}  // namespace qel::cli
