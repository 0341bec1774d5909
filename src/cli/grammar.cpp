/*
 * Builds the CLI11 parser for qel and derives word lists from the options it registers. build_app
 * binds every option to a field of Bindings, so parsing writes straight into that struct. Numeric
 * and size options go through rewriting validators, which replace the text with plain decimal
 * before CLI11 converts it. The root holds the global options, requires one subcommand and falls
 * through, so root options are still accepted after the subcommand word. The four query functions
 * walk the root and its subcommands through for_each_app and read names and value counts from the
 * registered options.
 */
#include "cli/grammar.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>

#include "cli/text.hpp"
#include "cli/values.hpp"

namespace qel::cli {
namespace {

constexpr const char* kLongAbout =
    "Parallel compression and decompression for bzip2, gzip, and LZ4, plus compressed-tar and ZIP archives. A path "
    "without a command defaults to decompression.";

// Set on the root before any subcommand is added; add_command clears the footer on each
// subcommand, so the examples print only with the root help.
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

// Validators rewrite the accepted text into plain decimal so that the parser's own
// conversion (which would accept octal, hex and negative wrap-around) sees only that.
template <class Parse>
CLI::Validator rewriting_validator(const std::string& name, Parse parse) {
  // The callback gets the value by reference. An empty returned string tells CLI11 the value is
  // accepted, and a non-empty one is the error message.
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        tl::expected<uint64_t, std::string> parsed = parse(value);
        if (!parsed) return parsed.error();
        // Whatever parse returned, for example 1024, is stored back as the text "1024", so CLI11
        // converts only plain decimal.
        value = std::to_string(*parsed);
        return {};
      },
      "", name);
}

// max is handed to parse_decimal: 255 for the level and the full uint64_t range for the thread
// count.
CLI::Validator decimal_validator(uint64_t max) {
  return rewriting_validator("decimal", [max](const std::string& value) { return parse_decimal(value, max); });
}

CLI::Validator size_validator() {
  return rewriting_validator("size", [](const std::string& value) -> tl::expected<uint64_t, std::string> {
    // Text that is not valid UTF-8 is refused before parse_size sees it.
    if (!text::is_utf8(value)) return tl::unexpected("invalid UTF-8 in value " + text::quoted(value));
    return parse_size(value);
  });
}

CLI::Validator utf8_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Attached with check, not transform, and never assigned to, so input paths reach Bindings
        // exactly as given.
        if (!text::is_utf8(value)) return "input is not valid UTF-8: " + text::quoted(value);
        return {};
      },
      "", "utf8");
}

void add_write_args(CLI::App* sub, WriteBinding& w) {
  // The Option pointer is kept so that -C and -x can be made to exclude -o later.
  w.output_opt = sub->add_option("-o,--output", w.output, "Write to PATH or stdout (-)")->type_name("OUTPUT");
  auto* force = sub->add_flag("-f,--force", w.force, "Replace existing output files or archive entries");
  auto* skip =
      sub->add_flag("--skip-existing", w.skip_existing, "Skip existing output files; unavailable during extraction");
  // CLI11 reports a parse error when both -f and --skip-existing appear.
  force->excludes(skip);
}

CLI::Option* add_inputs(CLI::App* sub, std::vector<std::string>& inputs, const std::string& help) {
  // expected(0, -1) accepts any number of inputs, including none.
  return sub->add_option("INPUTS", inputs, help)->type_name("INPUTS")->expected(0, -1)->check(utf8_validator());
}

// A subcommand with its short alias (none when empty), no footer of its own, and
// its INPUTS.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& alias, const std::string& about,
                      std::vector<std::string>& inputs, const std::string& inputs_help) {
  auto* sub = app.add_subcommand(name, about);
  // test and index pass an empty alias and so get none.
  if (!alias.empty()) sub->alias(alias);
  sub->footer("");
  add_inputs(sub, inputs, inputs_help);
  return sub;
}

CLI::Option* add_max_output(CLI::App* sub, uint64_t& value) {
  // transform rather than check, so the rewritten decimal text is what gets converted into value.
  return sub->add_option("--max-output", value, kMaxOutputHelp)->type_name("MAX_OUTPUT")->transform(size_validator());
}

CLI::Option* add_repeatable(CLI::App* sub, const std::string& names, std::vector<std::string>& values,
                            const std::string& help, const std::string& value_name) {
  // Each occurrence takes exactly one value and no extra words, so -E a b gives one pattern, "a";
  // TakeAll keeps the values of every occurrence.
  return sub->add_option(names, values, help)
      ->type_name(value_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Archive selection");
}

// Calls `fn` with the root and then with every subcommand.
template <class Fn>
void for_each_app(const CLI::App& app, Fn fn) {
  fn(&app);
  // Visits only the direct subcommands. An empty filter makes get_subcommands return all of them.
  for (const CLI::App* sub : app.get_subcommands({})) fn(sub);
}

}  // namespace

std::unique_ptr<CLI::App> build_app(Bindings& b) {
  auto app = std::make_unique<CLI::App>(kLongAbout, "qel");
  app->set_version_flag("-V,--version", std::string("qel ") + std::string(kVersion));
  app->footer(kAfterHelp);
  // A command line with no subcommand word fails to parse here.
  app->require_subcommand(1);
  // Lets root options such as -P, --memory-limit or -q appear after the subcommand word.
  app->fallthrough();

  // default_str only sets the text shown in help; the stored default is the initial value in
  // Bindings.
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
  // Accepts only the names in kFormatNames, in the spelling used there, for example tar-gzip.
  b.c_format_opt = c->add_option("--format", b.c_format, "Compression format; inferred from -o when possible")
                       ->type_name("FORMAT")
                       ->check(CLI::IsMember(std::vector<std::string>(kFormatNames.begin(), kFormatNames.end())));
  // decimal_validator(255) bounds the level to values that fit in a byte.
  b.c_level_opt = c->add_option("-l,--level", b.c_level,
                                "Compression level from 1 (fastest) through 9 (smallest); format-specific default")
                      ->type_name("LEVEL")
                      ->transform(decimal_validator(255));
  b.c_output_dir_opt =
      c->add_option("-C,--output-dir", b.c_output_dir, "Put generated files in DIRECTORY")->type_name("OUTPUT_DIR");
  // In compress, -C and -o cannot be combined.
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
  // -x cannot be combined with -o or --skip-existing. The latter is named by string because
  // add_write_args returns no pointer to it.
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
  // Added directly instead of through add_command, so help gets no INPUTS, only a list of command
  // names, and no alias.
  h->footer("");
  h->add_option("COMMAND", b.help_topics, "Print help for the subcommand(s)")->expected(0, -1);
  b.help = h;
  return app;
}

// Collects every long name, flags included, without removing duplicates, so --output is listed
// once for each of compress, decompress and index.
std::vector<std::string> all_long_options(const CLI::App& app) {
  std::vector<std::string> names;
  for_each_app(app, [&](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
    }
  });
  return names;
}

std::vector<ValueOption> value_taking_options(const CLI::App& app) {
  std::vector<ValueOption> out;
  for_each_app(app, [&](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      // Positional options are skipped; an option whose maximum item count is above zero takes a
      // value.
      if (!opt->nonpositional() || opt->get_items_expected_max() <= 0) continue;
      for (const auto& l : opt->get_lnames()) {
        ValueOption v;
        v.long_name = l;
        // Keeps the first letter of the first short name (CLI11 stores it without the hyphen); an
        // option with no short name keeps 0.
        if (!opt->get_snames().empty()) v.short_letter = opt->get_snames().front()[0];
        // --output/-o appears in compress, decompress and index, and -C in two commands; this
        // check keeps one entry for each pair of long name and letter.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const ValueOption& o) {
          return o.long_name == v.long_name && o.short_letter == v.short_letter;
        });
        if (!seen) out.push_back(v);
      }
    }
  });
  return out;
}

std::vector<std::string> flag_long_names(const CLI::App& app) {
  std::vector<std::string> out;
  for_each_app(app, [&](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      // The opposite test: non-positional options that take no value, such as --force or --json,
      // count as flags.
      if (!opt->nonpositional() || opt->get_items_expected_max() > 0) continue;
      for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
    }
  });
  return out;
}

std::vector<std::string> subcommand_words(const CLI::App& app) {
  std::vector<std::string> out;
  // Each name is followed by its aliases, for example compress, c, decompress, d.
  for (const CLI::App* sub : app.get_subcommands({})) {
    out.push_back(sub->get_name());
    for (const auto& a : sub->get_aliases()) out.push_back(a);
  }
  return out;
}

}  // namespace qel::cli
