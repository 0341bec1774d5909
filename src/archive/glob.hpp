// Globs in the syntax of ignore files, used both for the lines of .gitignore,
// .ignore and .rgignore and for the --include, --exclude and --extension filters
// of archive creation.
//
// Syntax (bytes, case-sensitive):
//  - "?" matches one byte other than "/"; "*" any run of bytes without "/";
//  - "[...]" one byte from a set: ranges "a-z", a leading "!" or "^" negates, a
//    "]" right after the opening (or the negation) is literal, "\" escapes the
//    next byte, and "[:alpha:]" and its siblings name ASCII classes; a set never
//    matches "/"; a set that is never closed, or names an unknown class, makes
//    the whole glob match nothing;
//  - "**" between slashes (or at either end) crosses directories: "**/x" is x at
//    any depth, "x/**" everything inside x, "a/**/b" b under a at any depth
//    (also a/b); anywhere else "**" is "*";
//  - "\" makes the next byte literal; a glob that ends in a lone "\" matches
//    nothing;
//  - a trailing "/" restricts the glob to directories and is not part of it;
//  - a glob with a "/" at its start or in its middle is anchored: it is matched
//    against the whole path relative to its base (a leading "/" is dropped);
//    any other glob is matched against the last component (the name) alone.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::glob {

class Glob {
 public:
  // Compiles a pattern; every text is a glob (malformed parts make it match
  // nothing rather than fail).
  static Glob compile(std::string_view pattern);

  // Whether the glob matches the entry at `path` (relative to the glob's base,
  // components joined by single "/", never empty) whose kind is `is_dir`.
  bool matches(std::string_view path, bool is_dir) const;

  const std::string& pattern() const { return pattern_; }
  bool anchored() const { return anchored_; }
  bool directories_only() const { return dir_only_; }

 private:
  enum class Op : uint8_t {
    Byte,     // one given byte
    One,      // "?": one byte other than "/"
    Set,      // "[...]": one byte of sets_[arg], never "/"
    Star,     // "*": loops over bytes other than "/"
    AnyStar,  // "**" crossing directories: loops over every byte
    Fork,     // consumes nothing; continues at the next op and at op `arg`
  };
  struct Step {
    Op op;
    uint8_t byte = 0;
    uint32_t arg = 0;
  };
  // How a match is decided: the general machine, or a shortcut for the
  // common shapes "name" and "*.ext".
  enum class Shape : uint8_t { Never, Literal, Suffix, General };

  bool run(std::string_view text) const;

  std::string pattern_;
  bool anchored_ = false;
  bool dir_only_ = false;
  Shape shape_ = Shape::General;
  std::string literal_;  // Literal: the whole text; Suffix: the text after "*"
  std::vector<Step> steps_;
  std::vector<std::bitset<256>> sets_;
};

}  // namespace qel::glob
