// The directory walker of archive selection: lists one root on the calling
// thread, with glob filters and, on request, ignore files.
//
// Rules of a walk:
//  - symbolic links are reported as themselves and never followed, the root
//    included; hidden entries are walked like any other;
//  - the root directory itself is never reported; a root that is not a
//    directory is reported under its own file name when it passes the filters;
//  - an entry is left out, and a directory not descended into, when the ignore
//    files (see ignore.hpp) ignore it or it matches an exclude glob;
//  - an entry that is not left out is reported when it matches an include glob
//    (if any are given) and an extension glob (if any are given); include and
//    extension globs never stop the descent;
//  - globs are matched against the root-relative path (glob::Glob matches
//    anchored globs against the whole path and the others against the name);
//  - every kind of entry is reported, in path order (children of a directory
//    by byte order of their names, each directory before its contents);
//  - a directory that cannot be listed, or an ignore file that cannot be read,
//    ends the walk with a configuration error naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/glob.hpp"
#include "core/error.hpp"

namespace qel::walk {

enum class Kind : uint8_t { File, Directory, Symlink, Other };

struct Settings {
  bool ignore_files = false;  // honour .gitignore, .ignore and .rgignore
  std::vector<glob::Glob> include;
  std::vector<glob::Glob> exclude;
  std::vector<glob::Glob> extension;
};

// Receives each reported entry: its path relative to the root (components
// joined by "/") and its kind. An error ends the walk and is returned by it.
using Report = std::function<Result<void>(std::string_view path, Kind kind)>;

// Walks `root` (a path without a trailing separator). An lstat failure on the
// root is an Io error; other failures are configuration errors whose text names
// the path.
Result<void> walk(const std::string& root, const Settings& settings, const Report& report);

}  // namespace qel::walk
