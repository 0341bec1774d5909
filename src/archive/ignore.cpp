/*
 * Parses ignore-file lines into glob rules and decides which rule governs a path.
 * RuleSet::add_file appends one rule per pattern line. RuleSet::decide asks one directory's rules
 * from the last line back. Stack::ignored asks the pushed directories from the deepest up and
 * stops at the first that decides.
 */
#include "archive/ignore.hpp"

#include <utility>

namespace qel::ignore {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Drops the run of unescaped spaces at the end of a line. A backslash escapes
// the byte after it, so "a\ " keeps its space; a line ending in a lone
// backslash is left as it is.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t cut = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
      continue;
    }
    if (line[i] == '\\') {
      if (++i >= line.size()) return line;
    }
    cut = std::string_view::npos;
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

void RuleSet::add_file(std::string_view contents) {
  if (contents.substr(0, kUtf8Bom.size()) == kUtf8Bom) contents.remove_prefix(kUtf8Bom.size());
  while (!contents.empty()) {
    const size_t nl = contents.find('\n');
    std::string_view line = contents.substr(0, nl);
    contents.remove_prefix(nl == std::string_view::npos ? contents.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Comments and empty lines are skipped before trimming; a line of spaces alone, or a bare "!",
    // turns empty below and is skipped there.
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    bool reinclude = false;
    if (!line.empty() && line.front() == '!') {
      reinclude = true;
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    rules_.push_back(Rule{glob::Glob::compile(line), reinclude});
  }
}

std::optional<bool> RuleSet::decide(std::string_view path, bool is_dir) const {
  // Scans from the last rule, so the last matching line wins.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->glob.matches(path, is_dir)) return !it->reinclude;
  }
  return std::nullopt;
}

void Stack::push(std::string dir, RuleSet rules) { frames_.push_back(Frame{std::move(dir), std::move(rules)}); }

void Stack::pop() { frames_.pop_back(); }

bool Stack::ignored(std::string_view path, bool is_dir) const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    std::string_view below = path;
    // Each frame's rules see the path relative to their directory, "src/a.c" being asked as "a.c"
    // under "src"; the path must begin with the frame's dir and a "/".
    if (!it->dir.empty()) below.remove_prefix(it->dir.size() + 1);
    if (std::optional<bool> d = it->rules.decide(below, is_dir)) return *d;
  }
  return false;
}

}  // namespace qel::ignore
