/*
 * Walks a directory tree through descriptors opened relative to their parent and reports each
 * entry to a callback. walk lstats the root and either reports it alone or opens it and calls
 * directory. directory lists and sorts the children, pushes any ignore rules and passes the
 * listing to children_of. child_entry filters each child, reports it and recurses into directory
 * for a subdirectory. One rel_ string gains a component before each child and loses it after,
 * while ignores_ holds the rule sets of directories on the current path.
 */
#include "archive/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "archive/ignore.hpp"
#include "core/text.hpp"

namespace qel::walk {
namespace {

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

// The kind from a directory entry's type, when the file system gives one.
std::optional<Kind> kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Directory;
    case DT_LNK: return Kind::Symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return Kind::Other;
  }
}

// The walker's failure: a configuration error naming what could not be read.
error::Error cannot_read(std::string_view what, const std::string& path, int code) {
  return error::Error::invalid_configuration(fmt::format("cannot read {} {}: {}", what, text::escape_controls(path),
                                                         error::IoError::from_errno(code).message()));
}

bool any_matches(const std::vector<glob::Glob>& globs, std::string_view path, bool is_dir) {
  return std::any_of(globs.begin(), globs.end(), [&](const glob::Glob& g) { return g.matches(path, is_dir); });
}

// Whether an entry is left out (and, for a directory, not descended into).
bool excluded(const Settings& settings, std::string_view path, bool is_dir) {
  return any_matches(settings.exclude, path, is_dir);
}

// Whether an entry that is not left out is reported.
bool selected(const Settings& settings, std::string_view path, bool is_dir) {
  if (!settings.include.empty() && !any_matches(settings.include, path, is_dir)) return false;
  if (!settings.extension.empty() && !any_matches(settings.extension, path, is_dir)) return false;
  return true;
}

class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  // closedir also closes the descriptor that fdopendir took over.
  ~DirCloser() { ::closedir(d_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

struct Child {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(const std::string& root, const Settings& settings, const Report& report)
      : root_(root), settings_(settings), report_(report) {}

  // Lists the directory open at `fd` (taking it over), whose path relative to
  // the root is rel_.
  Result<void> directory(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // fdopendir failed, so the descriptor is still this function's to close.
      const int code = errno;
      ::close(fd);
      return fail(unreadable("directory", code));
    }
    DirCloser closer(dir);
    std::vector<Child> children;
    for (;;) {
      // readdir returns null both at the end and on error; only a cleared errno tells them apart.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return fail(unreadable("directory", errno));
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      children.push_back(Child{std::string(name), e->d_type});
    }
    // Byte order of names gives the reporting order and lets read_ignore_files binary-search the
    // list.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });

    bool pushed = false;
    // Rules are read before any child is visited so they apply to this directory's own entries;
    // the pop below happens even when a child failed.
    if (settings_.ignore_files) {
      auto rules = read_ignore_files(::dirfd(dir), children);
      if (!rules) return fail(std::move(rules.error()));
      if (!rules->empty()) {
        ignores_.push(rel_, std::move(*rules));
        pushed = true;
      }
    }
    Result<void> r = children_of(::dirfd(dir), children);
    if (pushed) ignores_.pop();
    return r;
  }

  Result<void> non_directory_root(Kind kind) {
    const size_t slash = root_.rfind('/');
    // A root "docs/a.txt" is reported as "a.txt"; a root with no slash is reported as given.
    // Ignore files play no part here.
    rel_ = slash == std::string::npos ? root_ : root_.substr(slash + 1);
    const bool is_dir = false;
    if (excluded(settings_, rel_, is_dir) || !selected(settings_, rel_, is_dir)) return {};
    return report_(rel_, kind);
  }

 private:
  Result<void> children_of(int dir_fd, const std::vector<Child>& children) {
    const size_t base = rel_.size();
    for (const Child& child : children) {
      // No slash at the root level: rel_ "src" and child "main.c" give "src/main.c", then resize
      // restores "src".
      if (base > 0) rel_ += '/';
      rel_ += child.name;
      Result<void> r = child_entry(dir_fd, child);
      rel_.resize(base);
      if (!r) return r;
    }
    return {};
  }

  Result<void> child_entry(int dir_fd, const Child& child) {
    std::optional<Kind> kind = kind_of_dirent(child.type);
    // Only entries whose type the listing left unknown cost an fstatat, which does not follow
    // links.
    if (!kind) {
      struct stat st;
      if (::fstatat(dir_fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(unreadable("entry", errno));
      }
      kind = kind_of_mode(st.st_mode);
    }
    const bool is_dir = *kind == Kind::Directory;
    // A directory that is ignored or excluded is not opened; one that only fails include or
    // extension globs is still descended.
    if (settings_.ignore_files && ignores_.ignored(rel_, is_dir)) return {};
    if (excluded(settings_, rel_, is_dir)) return {};
    // Reported before its contents, so each directory precedes its children.
    if (selected(settings_, rel_, is_dir)) QEL_TRY(report_(rel_, *kind));
    if (!is_dir) return {};
    // O_NOFOLLOW and O_DIRECTORY make a directory replaced by a link or a file since the listing
    // fail to open, rather than be followed.
    const int fd = ::openat(dir_fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(unreadable("directory", errno));
    return directory(fd);
  }

  // The rules of the ignore files among `children` (the listing of the
  // directory open at dir_fd). A link or special file in an ignore file's place
  // is not read.
  Result<ignore::RuleSet> read_ignore_files(int dir_fd, const std::vector<Child>& children) {
    ignore::RuleSet rules;
    for (std::string_view file : ignore::kFileNames) {
      // The binary search relies on children being sorted by name in directory.
      auto it = std::lower_bound(children.begin(), children.end(), file,
                                 [](const Child& c, std::string_view n) { return c.name < n; });
      if (it == children.end() || it->name != file) continue;
      if (it->type != DT_REG && it->type != DT_UNKNOWN) continue;
      const int fd = ::openat(dir_fd, it->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        // ELOOP means the name is a link, which is skipped, not an error.
        if (errno == ELOOP) continue;
        return fail(unreadable_file(file, errno));
      }
      std::string contents;
      struct stat st;
      int code = 0;
      if (::fstat(fd, &st) != 0) {
        code = errno;
      } else if (S_ISREG(st.st_mode)) {
        char buf[16384];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) {
            contents.append(buf, static_cast<size_t>(n));
          } else if (n == 0) {
            break;
          } else if (errno != EINTR) {
            code = errno;
            break;
          }
        }
      }
      ::close(fd);
      if (code != 0) return fail(unreadable_file(file, code));
      rules.add_file(contents);
    }
    return rules;
  }

  std::string path_of(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ + "/" + std::string(rel);
  }

  error::Error unreadable(std::string_view what, int code) const { return cannot_read(what, path_of(rel_), code); }

  error::Error unreadable_file(std::string_view name, int code) const {
    std::string rel = rel_.empty() ? std::string(name) : rel_ + "/" + std::string(name);
    return cannot_read("ignore file", path_of(rel), code);
  }

  const std::string& root_;
  const Settings& settings_;
  const Report& report_;
  // Path of the entry being visited, relative to the root; children_of restores it after each
  // child.
  std::string rel_;
  ignore::Stack ignores_;
};

}  // namespace

Result<void> walk(const std::string& root, const Settings& settings, const Report& report) {
  struct stat st;
  // lstat rather than stat, so a root that is a link is reported as a Symlink, not followed.
  if (::lstat(root.c_str(), &st) != 0) return fail(error::Error::io(error::IoError::from_errno(errno)));
  Walker walker(root, settings, report);
  if (!S_ISDIR(st.st_mode)) return walker.non_directory_root(kind_of_mode(st.st_mode));
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(cannot_read("directory", root, errno));
  return walker.directory(fd);
}

}  // namespace qel::walk
