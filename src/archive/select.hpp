// Archive input selection: turns the inputs of archive creation into one flat,
// ordered list of entries, each a path on disk and its name in the archive.
//
// Order: inputs in the order given; within one input its root first, then its
// selected paths in path order (component by component, each compared as
// bytes, so "a/b" comes before "a.txt"), every directory before its contents.
// A directory holding a selected path is always listed, even when it did not
// pass the filters itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_entry.hpp"
#include "core/error.hpp"

namespace qel::archive_create {

// The selection filters of archive creation.
struct Filters {
  bool ignore = false;                 // honour .gitignore, .ignore and .rgignore
  std::vector<std::string> exclude;    // globs; a matching directory is pruned
  std::vector<std::string> include;    // globs; one must match when any are given
  std::vector<std::string> extension;  // "py", ".py" and "..py" all select *.py
};

// The identity of a path: absolute, "." components and repeated separators
// dropped, ".." kept, and the parent resolved by the file system while the last
// component is left alone (so a symbolic link stands for itself and a file that
// does not exist yet still has an identity). When the parent cannot be
// resolved the plain absolute form is kept. An empty path is an invalid-input
// error.
IoResult<std::string> entry_path(std::string_view path);

// The name that stands for an input root inside the archive, given the current
// directory `cwd` (only read for an absolute input).
Result<std::string> root_name(std::string_view input, std::string_view cwd);

// Selects the entries of an archive written to `output` ("-" for standard
// output) from `inputs`. The archive itself is never selected; the list is
// never empty on success.
Result<std::vector<zip::PathInput>> select(std::span<const std::string> inputs, const Filters& filters,
                                           std::string_view output);

}  // namespace qel::archive_create
