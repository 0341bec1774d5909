/*
 * Decides whether a bare path should mean decompression, and where option parsing ends. Both walks
 * skip the values of value-taking options as the parser would. The option list and subcommand
 * names come from the real grammar, built once.
 */
#include "cli/rewrite.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <string_view>

#include "cli/grammar.hpp"
#include "cli/text.hpp"

namespace qel::cli {
namespace {

// A lone "-" names standard input, not an option.
bool is_option_word(std::string_view w) { return w.size() >= 2 && w[0] == '-'; }

}  // namespace

bool takes_next_word(std::string_view w, const std::vector<ValueOption>& options) {
  // A bare "--" is too short to match, and "--name=value" compares "name=value", which no option
  // equals.
  if (w.size() >= 3 && w.substr(0, 2) == "--") {
    const std::string_view name = w.substr(2);
    return std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.long_name == name; });
  }
  if (w.size() >= 2 && w[0] == '-') {
    // With a value-taking 'o', "-vo" takes the next word, but "-ofile" does not because its value
    // is attached.
    for (size_t k = 1; k < w.size(); ++k) {
      const bool takes =
          std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.short_letter == w[k]; });
      if (takes) return k + 1 == w.size();
    }
  }
  return false;
}

std::vector<std::string> with_implicit_decompress(std::vector<std::string> args) {
  // With only the program name there is nothing to rewrite.
  if (args.size() <= 1) return args;
  // One build of the grammar serves both word lists.
  Bindings b;
  const auto app = build_app(b);
  const auto options = value_taking_options(*app);
  const auto commands = subcommand_words(*app);
  bool skip = false;
  bool insert = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (skip) {
      skip = false;
      continue;
    }
    const std::string w = text::lossy(args[i]);
    // Help or version before the first operand leaves the words untouched.
    if (w == "-h" || w == "-V" || w == "--help" || w == "--version") {
      insert = false;
      break;
    }
    // After "--", insert stays true, so "qel -- f" becomes "qel decompress -- f".
    if (w == "--") break;
    if (is_option_word(w)) {
      skip = takes_next_word(w, options);
      continue;
    }
    insert = std::find(commands.begin(), commands.end(), w) == commands.end();
    break;
  }
  if (insert) args.insert(args.begin() + 1, "decompress");
  return args;
}

size_t end_of_options(const std::vector<std::string>& args, const std::vector<ValueOption>& options) {
  bool skip = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (skip) {
      skip = false;
      continue;
    }
    if (w == "--") return i;
    // A "--" that is an option's value is skipped here and does not end the options.
    skip = takes_next_word(w, options);
  }
  return args.size();
}

}  // namespace qel::cli
