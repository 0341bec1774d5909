/*
 * Turns the program's arguments into typed command records with CLI11. Words after an ending "--"
 * are split off, and the remaining words are reversed for the parser. Option words the parser
 * would mishandle are rejected first, and then the parse runs. The split-off words are checked for
 * UTF-8. A help request prints help for the whole program or for each named topic. Otherwise the
 * bindings of the parsed subcommand are copied into its record, with the split-off words appended
 * to its inputs. A parse error prints the parser's message with suggestions inserted before its
 * closing hint and gives status 2.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>

#include "cli/grammar.hpp"
#include "cli/rewrite.hpp"
#include "cli/suggest.hpp"
#include "cli/text.hpp"

namespace qel::cli {
namespace {

// The output is set only when the option was actually given, so an omitted -o stays absent rather
// than taking the binding's default.
WriteArgs write_args(const WriteBinding& w) {
  WriteArgs out;
  if (w.output_opt->count() > 0) out.output = w.output;
  out.force = w.force;
  out.skip_existing = w.skip_existing;
  return out;
}

// count() tells an omitted option from one given explicitly, so an unset limit stays nullopt
// instead of the bound default.
std::optional<uint64_t> optional_value(const CLI::Option* opt, uint64_t value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

// "-9" and "-12" match, while "-", "-9a" and "--9" do not.
bool is_number_word(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' &&
         std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the parser would let through among the option words of args[1, end): a
// flag given a value ("--force=yes"), and "-9", which it would take for a
// negative number and so for an input name.
void check_option_words(const std::vector<std::string>& args, size_t end, const CLI::App& app,
                        const std::vector<ValueOption>& options) {
  const auto flags = flag_long_names(app);
  for (size_t i = 1; i < end; ++i) {
    const std::string& w = args[i];
    // Raised as an extras error so that the handler's habit-tip path handles it like any other
    // unexpected word.
    if (is_number_word(w)) throw CLI::ExtrasError({w});
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      const size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      // "--force=yes" fails when --force is a flag, whereas "--output=x" or an unknown "--nam=x"
      // passes on to the parser.
      if (eq != std::string::npos && std::find(flags.begin(), flags.end(), name) != flags.end()) {
        throw CLI::ArgumentMismatch(name + ": a flag takes no value");
      }
    }
    // The value word of an option is skipped, so a value such as "-5" after a value-taking option
    // is not mistaken for a number word.
    if (takes_next_word(w, options)) ++i;
  }
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Bindings b;
  auto app = build_app(b);
  // A bare "qel" prints help to the error stream and exits with the usage status 2.
  if (args.size() <= 1) {
    err << app->help();
    return {std::nullopt, 2};
  }
  // Words after a "--" that ends option parsing are inputs of the chosen
  // subcommand; they are kept aside so the parser never sees them.
  const auto options = value_taking_options(*app);
  const size_t split = end_of_options(args, options);
  // head drops the program name at index 0 and stops before the "--" at split.
  std::vector<std::string> head(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<std::string> tail;
  // split equal to args.size() means no "--" was found, and tail stays empty.
  if (split < args.size()) tail.assign(args.begin() + static_cast<std::ptrdiff_t>(split) + 1, args.end());
  std::reverse(head.begin(), head.end());  // the parser consumes a reversed vector
  try {
    check_option_words(args, split, *app, options);
    app->parse(head);
    for (const auto& w : tail) {
      // Tail words never pass through the parser, so their UTF-8 check happens here.
      if (!text::is_utf8(w)) throw CLI::ValidationError("INPUTS", "input is not valid UTF-8: " + text::quoted(w));
    }
    if (b.help->parsed()) {
      if (b.help_topics.empty()) {
        out << app->get_formatter()->make_help(app.get(), "qel", CLI::AppFormatMode::Normal);
        return {std::nullopt, 0};
      }
      for (const auto& topic : b.help_topics) {
        CLI::App* sub = nullptr;
        // The loop does not break, so when several subcommands match a topic, the last one wins.
        for (CLI::App* s : app->get_subcommands({})) {
          const auto& aliases = s->get_aliases();
          if (s->get_name() == topic || std::find(aliases.begin(), aliases.end(), topic) != aliases.end()) {
            sub = s;
          }
        }
        // The first unknown topic ends the help output with status 2, after any earlier topics
        // have already been printed.
        if (sub == nullptr) {
          err << "error: unrecognized subcommand " << text::quoted(topic) << "\n";
          if (auto tip = closest(topic, subcommand_words(*app))) {
            err << "  tip: a similar subcommand exists: '" << *tip << "'\n";
          }
          return {std::nullopt, 2};
        }
        out << sub->help("qel");
      }
      return {std::nullopt, 0};
    }
    Cli cli;
    cli.common.threads = b.threads;
    cli.common.memory_limit = b.memory_limit;
    cli.common.quiet = b.quiet;
    // Inputs given before "--" come first and tail words after them; an empty result counts as
    // missing INPUTS.
    auto inputs = [&](std::vector<std::string> v) {
      v.insert(v.end(), tail.begin(), tail.end());
      if (v.empty()) throw CLI::RequiredError("INPUTS");
      return v;
    };
    if (b.compress->parsed()) {
      CompressArgs a;
      a.inputs = inputs(b.c_inputs);
      a.write = write_args(b.c_write);
      if (b.c_format_opt->count() > 0) a.format = format_from_name(b.c_format);
      if (b.c_level_opt->count() > 0) a.level = static_cast<uint8_t>(b.c_level);
      if (b.c_output_dir_opt->count() > 0) a.output_dir = b.c_output_dir;
      a.remove_input = b.c_rm;
      a.filters = b.filters;
      cli.command = std::move(a);
    } else if (b.decompress->parsed()) {
      DecompressArgs a;
      a.inputs = inputs(b.d_inputs);
      a.write = write_args(b.d_write);
      if (b.d_output_dir_opt->count() > 0) a.output_dir = b.d_output_dir;
      a.extract = b.d_extract;
      a.remove_input = b.d_rm;
      a.max_output = optional_value(b.d_max_opt, b.d_max);
      cli.command = std::move(a);
    } else if (b.list->parsed()) {
      ListArgs a;
      a.inputs = inputs(b.l_inputs);
      a.json = b.l_json;
      a.max_output = optional_value(b.l_max_opt, b.l_max);
      cli.command = std::move(a);
    } else if (b.test->parsed()) {
      TestArgs a;
      a.inputs = inputs(b.t_inputs);
      a.max_output = optional_value(b.t_max_opt, b.t_max);
      cli.command = std::move(a);
    } else {
      IndexArgs a;
      a.inputs = inputs(b.i_inputs);
      a.write = write_args(b.i_write);
      a.max_output = optional_value(b.i_max_opt, b.i_max);
      cli.command = std::move(a);
    }
    return {std::move(cli), 0};
  } catch (const CLI::ParseError& e) {
    std::ostringstream message;
    // exit writes help or version output to out and an error text into message; status 0 means the
    // parse error was really a help or version request.
    const int code = app->exit(e, out, message);
    if (code == 0) return {std::nullopt, 0};
    std::string text = message.str();
    // Suggestions go right after the parser's own error, before its closing hint:
    // the qel form of another tool's habit, else the names close to a mistyped one.
    std::string tips;
    // Tips are added only for unexpected words; other parse errors keep the parser's text alone.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      if (auto habit = habit_tip(args, split, options)) {
        tips = "  " + *habit + "\n";
      } else {
        const auto names = all_long_options(*app);
        // Each long option word before split that is not a known name gets at most one close-name
        // tip; "--x" and shorter words are skipped.
        for (size_t i = 1; i < split; ++i) {
          const std::string& w = args[i];
          if (w.size() < 3 || w.compare(0, 2, "--") != 0) continue;
          const std::string name = w.substr(0, w.find('='));
          if (std::find(names.begin(), names.end(), name) != names.end()) continue;
          if (auto tip = closest(name, names)) tips += "  tip: a similar argument exists: '" + *tip + "'\n";
        }
      }
    }
    // The tips go before "Run with --help" when the parser's text has it, and are appended at the
    // end otherwise.
    const size_t hint = text.find("Run with --help");
    if (hint != std::string::npos) {
      text.insert(hint, tips);
    } else {
      text += tips;
    }
    err << text;
    return {std::nullopt, 2};
  }
}

}  // namespace qel::cli
