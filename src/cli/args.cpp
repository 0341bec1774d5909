#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include "cli/text.hpp"

namespace qel::cli {
namespace {

constexpr const char* kLongAbout =
    "Parallel compression and decompression for bzip2, gzip, and LZ4, plus compressed-tar and ZIP archives. A path "
    "without a command defaults to decompression.";

constexpr const char* kAfterHelp =
    "Run qel <command> -h for its full options (e.g. qel c -h, qel d -h).\n"
    "\n"
    "Examples:\n"
    "  qel dump.xml.bz2                       Write dump.xml (implicit decompression)\n"
    "  qel d backup.tgz -C restored           Extract into restored/\n"
    "  qel c src docs -o source.zip -i -E .git Create a filtered archive\n"
    "  qel c src -o src.tar.gz -ni            Preview archive contents\n"
    "  qel l --json data.gz                   Show the validated layout as JSON\n"
    "  qel test archive.tar.bz2               Validate without writing output\n"
    "  qel index dump.xml.bz2                 Build a bzip2 seek index";

constexpr const char* kMaxOutputHelp = "Maximum decoded bytes per input; accepts binary size suffixes";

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

// Validators rewrite the accepted text into plain decimal so that the parser's own
// conversion (which would accept octal, hex and negative wrap-around) sees only that.
template <class Parse>
CLI::Validator rewriting_validator(const std::string& name, Parse parse) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        tl::expected<uint64_t, std::string> parsed = parse(value);
        if (!parsed) return parsed.error();
        value = std::to_string(*parsed);
        return {};
      },
      "", name);
}

CLI::Validator decimal_validator(uint64_t max) {
  return rewriting_validator("decimal", [max](const std::string& value) { return parse_decimal(value, max); });
}

CLI::Validator size_validator() {
  return rewriting_validator("size", [](const std::string& value) -> tl::expected<uint64_t, std::string> {
    if (!text::is_utf8(value)) return tl::unexpected("invalid UTF-8 in value " + text::quoted(value));
    return parse_size(value);
  });
}

CLI::Validator utf8_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (!text::is_utf8(value)) return "input is not valid UTF-8: " + text::quoted(value);
        return {};
      },
      "", "utf8");
}

void add_write_args(CLI::App* sub, WriteBinding& w) {
  w.output_opt = sub->add_option("-o,--output", w.output, "Write to PATH or stdout (-)")->type_name("OUTPUT");
  auto* force = sub->add_flag("-f,--force", w.force, "Replace existing output files or archive entries");
  auto* skip =
      sub->add_flag("--skip-existing", w.skip_existing, "Skip existing output files; unavailable during extraction");
  force->excludes(skip);
}

CLI::Option* add_inputs(CLI::App* sub, std::vector<std::string>& inputs, const std::string& help) {
  return sub->add_option("INPUTS", inputs, help)->type_name("INPUTS")->expected(0, -1)->check(utf8_validator());
}

// A subcommand with its short alias (none when empty), no footer of its own, and
// its INPUTS.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& alias, const std::string& about,
                      std::vector<std::string>& inputs, const std::string& inputs_help) {
  auto* sub = app.add_subcommand(name, about);
  if (!alias.empty()) sub->alias(alias);
  sub->footer("");
  add_inputs(sub, inputs, inputs_help);
  return sub;
}

CLI::Option* add_max_output(CLI::App* sub, uint64_t& value) {
  return sub->add_option("--max-output", value, kMaxOutputHelp)->type_name("MAX_OUTPUT")->transform(size_validator());
}

CLI::Option* add_repeatable(CLI::App* sub, const std::string& names, std::vector<std::string>& values,
                            const std::string& help, const std::string& value_name) {
  return sub->add_option(names, values, help)
      ->type_name(value_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Archive selection");
}

std::unique_ptr<CLI::App> build_app(Bindings& b) {
  auto app = std::make_unique<CLI::App>(kLongAbout, "qel");
  app->set_version_flag("-V,--version", std::string("qel ") + std::string(kVersion));
  app->footer(kAfterHelp);
  app->require_subcommand(1);
  app->fallthrough();

  app->add_option("-P,--threads", b.threads, "Compression or decompression workers; 0 selects automatically")
      ->type_name("THREADS")
      ->default_str("0")
      ->transform(decimal_validator(std::numeric_limits<uint64_t>::max()));
  app->add_option("--memory-limit", b.memory_limit,
                  "Maximum in-flight codec memory budget; accepts binary size suffixes")
      ->type_name("MEMORY_LIMIT")
      ->default_str("1G")
      ->transform(size_validator());
  app->add_flag("-q,--quiet", b.quiet, "Suppress progress, skip notices, and the dry-run summary");

  // compress
  auto* c = add_command(*app, "compress", "c",
                        "Compress files or create a tar/ZIP archive.\n"
                        "Output (-o), format, level (-l), filters (-i/-E/-e), dry-run (-n)",
                        b.c_inputs, "Input files, or - for a standalone byte stream");
  add_write_args(c, b.c_write);
  b.c_format_opt = c->add_option("--format", b.c_format, "Compression format; inferred from -o when possible")
                       ->type_name("FORMAT")
                       ->check(CLI::IsMember(std::vector<std::string>(kFormatNames.begin(), kFormatNames.end())));
  b.c_level_opt = c->add_option("-l,--level", b.c_level,
                                "Compression level from 1 (fastest) through 9 (smallest); format-specific default")
                      ->type_name("LEVEL")
                      ->transform(decimal_validator(255));
  b.c_output_dir_opt =
      c->add_option("-C,--output-dir", b.c_output_dir, "Put generated files in DIRECTORY")->type_name("OUTPUT_DIR");
  b.c_output_dir_opt->excludes(b.c_write.output_opt);
  c->add_flag("--rm", b.c_rm, "Remove inputs after successful standalone compression; not archive creation");
  c->add_flag("-i,--ignore", b.filters.ignore,
              "Respect .gitignore, .ignore, and .rgignore rules; hidden files remain included")
      ->group("Archive selection");
  add_repeatable(c, "-E,--exclude", b.filters.exclude,
                 "Exclude matching names or root-relative paths, pruning directory subtrees; repeatable", "EXCLUDE");
  add_repeatable(c, "--include", b.filters.include,
                 "Include matching names or root-relative paths; repeatable. Excludes always win", "INCLUDE");
  add_repeatable(c, "-e,--extension", b.filters.extension,
                 "Select extensions (e.g. py); repeatable. Must also match any --include filter", "EXT");
  c->add_flag("-n,--dry-run", b.filters.dry_run,
              "Print selected archive entry names and a summary without writing an archive")
      ->group("Archive selection");
  b.compress = c;

  // decompress
  auto* d = add_command(*app, "decompress", "d",
                        "Decompress files or extract archives; also the default for bare paths.\n"
                        "Output (-o/-C), extraction (-x), overwrite, removal, size limit",
                        b.d_inputs, "Input files, or - for stdin");
  add_write_args(d, b.d_write);
  b.d_output_dir_opt =
      d->add_option("-C,--output-dir", b.d_output_dir, "Put generated files or extracted archive entries in DIRECTORY")
          ->type_name("OUTPUT_DIR");
  b.d_output_dir_opt->excludes(b.d_write.output_opt);
  auto* extract =
      d->add_flag("-x,--extract", b.d_extract, "Force tar or ZIP extraction for stdin or an unusual filename");
  extract->excludes(b.d_write.output_opt);
  extract->excludes("--skip-existing");
  d->add_flag("--rm", b.d_rm, "Remove inputs after successful decoding or extraction");
  b.d_max_opt = add_max_output(d, b.d_max);
  b.decompress = d;

  // list
  auto* l = add_command(*app, "list", "l",
                        "Validate and list codec structure or ZIP entries.\n"
                        "JSON (--json), size limit (--max-output)",
                        b.l_inputs, "Input files to validate and list");
  l->add_flag("--json", b.l_json, "Emit the validated layout as JSON");
  b.l_max_opt = add_max_output(l, b.l_max);
  b.list = l;

  // test
  auto* t = add_command(*app, "test", "",
                        "Fully decode and validate checksums without writing output.\n"
                        "Size limit (--max-output)",
                        b.t_inputs, "Input files, or - for stdin");
  b.t_max_opt = add_max_output(t, b.t_max);
  b.test = t;

  // index
  auto* i = add_command(*app, "index", "",
                        "Build validated, source-bound .qel2i indexes for bzip2 inputs.\n"
                        "Output (-o), overwrite, skip existing, size limit",
                        b.i_inputs, "Bzip2 input files");
  add_write_args(i, b.i_write);
  b.i_max_opt = add_max_output(i, b.i_max);
  b.index = i;

  // help
  auto* h = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h->footer("");
  h->add_option("COMMAND", b.help_topics, "Print help for the subcommand(s)")->expected(0, -1);
  b.help = h;
  return app;
}

WriteArgs write_args(const WriteBinding& w) {
  WriteArgs out;
  if (w.output_opt->count() > 0) out.output = w.output;
  out.force = w.force;
  out.skip_existing = w.skip_existing;
  return out;
}

std::optional<uint64_t> optional_value(const CLI::Option* opt, uint64_t value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  size_t best_distance = 3;
  for (const auto& c : candidates) {
    const size_t d = edit_distance(word, c);
    // A one-letter word is "close" to every other one-letter name; ignore those.
    if (d < best_distance && d < std::min(word.size(), c.size())) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

// Calls `fn` with the root and then with every subcommand.
template <class Fn>
void for_each_app(const CLI::App& app, Fn fn) {
  fn(&app);
  for (const CLI::App* sub : app.get_subcommands({})) fn(sub);
}

// Long option names of the root and every subcommand, with their hyphens.
std::vector<std::string> all_long_options(const CLI::App& app) {
  std::vector<std::string> names;
  for_each_app(app, [&](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
    }
  });
  return names;
}

// Index of the first "--" that ends option parsing (not an option's value), or the size.
size_t end_of_options(const std::vector<std::string>& args) {
  const auto options = value_taking_options();
  bool skip = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (skip) {
      skip = false;
      continue;
    }
    if (w == "--") return i;
    if (w.size() >= 3 && w.compare(0, 2, "--") == 0) {
      const std::string_view name = std::string_view(w).substr(2);
      skip = std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.long_name == name; });
    } else if (w.size() >= 2 && w[0] == '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        const bool takes =
            std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.short_letter == w[k]; });
        if (takes) {
          skip = k + 1 == w.size();
          break;
        }
      }
    }
  }
  return args.size();
}

// The value of a run of ASCII digits; nothing when it would exceed `max`.
std::optional<uint64_t> digits_value(std::string_view digits, uint64_t max) {
  uint64_t value = 0;
  for (const char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

tl::expected<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::unexpected("invalid digit found in " + text::quoted(text));
  }
  const std::optional<uint64_t> value = digits_value(digits, max);
  if (!value) return tl::unexpected("number too large in " + text::quoted(text));
  return *value;
}

tl::expected<uint64_t, std::string> parse_size(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  const std::string_view digits = text.substr(0, n);
  const std::optional<uint64_t> parsed = digits_value(digits, std::numeric_limits<uint64_t>::max());
  if (digits.empty() || !parsed) return tl::unexpected("invalid size " + text::quoted(text));
  const uint64_t value = *parsed;
  const std::string suffix = text::ascii_lower(text.substr(n));
  uint64_t multiplier = 0;
  if (suffix.empty() || suffix == "b") {
    multiplier = 1;
  } else if (suffix == "k" || suffix == "kb" || suffix == "kib") {
    multiplier = uint64_t{1} << 10;
  } else if (suffix == "m" || suffix == "mb" || suffix == "mib") {
    multiplier = uint64_t{1} << 20;
  } else if (suffix == "g" || suffix == "gb" || suffix == "gib") {
    multiplier = uint64_t{1} << 30;
  } else if (suffix == "t" || suffix == "tb" || suffix == "tib") {
    multiplier = uint64_t{1} << 40;
  } else {
    return tl::unexpected("invalid size suffix in " + text::quoted(text));
  }
  if (value != 0 && multiplier > std::numeric_limits<uint64_t>::max() / value) {
    return tl::unexpected("size " + text::quoted(text) + " overflows this platform");
  }
  return value * multiplier;
}

std::vector<ValueOption> value_taking_options() {
  Bindings b;
  const auto app = build_app(b);
  std::vector<ValueOption> out;
  for_each_app(*app, [&](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      if (!opt->nonpositional() || opt->get_items_expected_max() <= 0) continue;
      for (const auto& l : opt->get_lnames()) {
        ValueOption v;
        v.long_name = l;
        if (!opt->get_snames().empty()) v.short_letter = opt->get_snames().front()[0];
        const bool seen = std::any_of(out.begin(), out.end(), [&](const ValueOption& o) {
          return o.long_name == v.long_name && o.short_letter == v.short_letter;
        });
        if (!seen) out.push_back(v);
      }
    }
  });
  return out;
}

std::vector<std::string> subcommand_words() {
  Bindings b;
  const auto app = build_app(b);
  std::vector<std::string> out;
  for (const CLI::App* sub : app->get_subcommands({})) {
    out.push_back(sub->get_name());
    for (const auto& a : sub->get_aliases()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> with_implicit_decompress(std::vector<std::string> args) {
  if (args.size() <= 1) return args;
  const auto options = value_taking_options();
  const auto commands = subcommand_words();
  bool skip = false;
  bool insert = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (skip) {
      skip = false;
      continue;
    }
    const std::string w = text::lossy(args[i]);
    if (w == "-h" || w == "-V" || w == "--help" || w == "--version") {
      insert = false;
      break;
    }
    if (w == "--") break;
    if (w.size() >= 3 && w.compare(0, 2, "--") == 0) {
      const std::string_view name = std::string_view(w).substr(2);
      skip = std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.long_name == name; });
      continue;
    }
    if (w.size() >= 2 && w[0] == '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        const bool takes =
            std::any_of(options.begin(), options.end(), [&](const ValueOption& o) { return o.short_letter == w[k]; });
        if (takes) {
          skip = k + 1 == w.size();
          break;
        }
      }
      continue;
    }
    insert = std::find(commands.begin(), commands.end(), w) == commands.end();
    break;
  }
  if (insert) args.insert(args.begin() + 1, "decompress");
  return args;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Bindings b;
  auto app = build_app(b);
  if (args.size() <= 1) {
    err << app->help();
    return {std::nullopt, 2};
  }
  // Words after a "--" that ends option parsing are inputs of the chosen
  // subcommand; they are kept aside so the parser never sees them.
  const size_t split = end_of_options(args);
  std::vector<std::string> head(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<std::string> tail;
  if (split < args.size()) tail.assign(args.begin() + static_cast<std::ptrdiff_t>(split) + 1, args.end());
  std::reverse(head.begin(), head.end());  // the parser consumes a reversed vector
  try {
    app->parse(head);
    for (const auto& w : tail) {
      if (!text::is_utf8(w)) throw CLI::ValidationError("INPUTS", "input is not valid UTF-8: " + text::quoted(w));
    }
    if (b.help->parsed()) {
      if (b.help_topics.empty()) {
        out << app->get_formatter()->make_help(app.get(), "qel", CLI::AppFormatMode::Normal);
        return {std::nullopt, 0};
      }
      for (const auto& topic : b.help_topics) {
        CLI::App* sub = nullptr;
        for (CLI::App* s : app->get_subcommands({})) {
          const auto& aliases = s->get_aliases();
          if (s->get_name() == topic || std::find(aliases.begin(), aliases.end(), topic) != aliases.end()) {
            sub = s;
          }
        }
        if (sub == nullptr) {
          err << "error: unrecognized subcommand " << text::quoted(topic) << "\n";
          if (auto tip = closest(topic, subcommand_words())) {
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
    const int code = app->exit(e, out, message);
    if (code == 0) return {std::nullopt, 0};
    std::string text = message.str();
    // Suggestions go right after the parser's own error, before its closing hint.
    std::string tips;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      const auto names = all_long_options(*app);
      for (size_t i = 1; i < split; ++i) {
        const std::string& w = args[i];
        if (w.size() < 3 || w.compare(0, 2, "--") != 0) continue;
        const std::string name = w.substr(0, w.find('='));
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (auto tip = closest(name, names)) tips += "  tip: a similar argument exists: '" + *tip + "'\n";
      }
    }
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
