// Ignore-file rules: the lines of ".gitignore", ".ignore" and ".rgignore" and how
// the files of a tree combine.
//
// A file is read line by line (a leading UTF-8 byte-order mark and a CR before
// each LF are dropped): empty lines and lines starting with "#" say nothing;
// trailing spaces are dropped up to the last one escaped with "\" (if any); a
// leading "!" turns the rest into a re-inclusion; "\#" and "\!" start a
// pattern with a literal "#" or "!". The pattern itself is a glob::Glob whose
// base is the directory holding the file.
//
// Which rule decides: the last matching line of a directory's files, read in
// the order .gitignore, .ignore, .rgignore (a later file overrides an earlier
// one); a directory deeper in the tree overrides a shallower one. A path under
// an ignored directory is never looked at (the walker does not descend), so a
// re-inclusion cannot bring back anything inside an ignored directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/glob.hpp"

namespace qel::ignore {

// The ignore files of a directory, from the lowest precedence to the highest.
inline constexpr std::array<std::string_view, 3> kFileNames = {".gitignore", ".ignore", ".rgignore"};

struct Rule {
  glob::Glob glob;
  bool reinclude = false;  // the line began with "!"
};

// The rules of one directory's ignore files, in reading order.
class RuleSet {
 public:
  // Appends the rules of one file's contents.
  void add_file(std::string_view contents);

  bool empty() const { return rules_.empty(); }
  const std::vector<Rule>& rules() const { return rules_; }

  // For a path relative to the directory: true when the deciding rule ignores
  // it, false when it re-includes it, nullopt when no rule matches.
  std::optional<bool> decide(std::string_view path, bool is_dir) const;

 private:
  std::vector<Rule> rules_;
};

// The rule sets of the directories from a walk's root down to the directory
// being listed.
class Stack {
 public:
  // `dir` is the directory's path relative to the root ("" for the root).
  void push(std::string dir, RuleSet rules);
  void pop();
  size_t depth() const { return frames_.size(); }

  // Whether the entry at `path` (relative to the root, inside the directory of
  // the last push) is ignored.
  bool ignored(std::string_view path, bool is_dir) const;

 private:
  struct Frame {
    std::string dir;
    RuleSet rules;
  };
  std::vector<Frame> frames_;
};

}  // namespace qel::ignore
