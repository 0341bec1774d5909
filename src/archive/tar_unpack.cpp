#include "archive/tar_unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "archive/path_components.hpp"
#include "core/cleanup.hpp"
#include "core/text.hpp"

namespace qel::tar_extract {

using error::IoError;
using error::IoKind;
using tar::Entry;
using tar::EntryType;

namespace {

// File data goes to the disk in writes of up to this many bytes.
constexpr size_t kWriteBuffer = size_t{1} << 20;

using Components = std::vector<std::string_view>;

// The components of an archived path with the root and "." dropped; nullopt
// when a ".." makes the entry one to skip.
std::optional<Components> clean(std::string_view path) {
  Components out;
  const bool kept = archive_path::for_each_component(path, [&](std::string_view c) {
    if (c == "..") return false;
    out.push_back(c);
    return true;
  });
  if (!kept) return std::nullopt;
  return out;
}

std::string joined(const Components& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

tl::unexpected<IoError> entry_failed(const Entry& e, int code) {
  return fail_io(IoError::make(
      error::io_kind_from_errno(code),
      fmt::format("failed to unpack `{}`: {}", text::escape_controls(e.path), IoError::from_errno(code).message())));
}

tl::unexpected<IoError> entry_failed(const Entry& e, const IoError& cause) {
  return fail_io(IoError::make(
      cause.kind(), fmt::format("failed to unpack `{}`: {}", text::escape_controls(e.path), cause.message())));
}

tl::unexpected<IoError> outside(const Entry& e) {
  return fail_io(
      IoError::make(IoKind::InvalidData,
                    fmt::format("refusing to unpack `{}`: its parent directory lies outside the extraction directory",
                                text::escape_controls(e.path))));
}

tl::unexpected<IoError> link_refused(const Entry& e) {
  return fail_io(IoError::make(
      IoKind::InvalidData,
      fmt::format(
          "refusing hard link `{}` to `{}`: the target must be a file already unpacked inside the extraction directory",
          text::escape_controls(e.path), text::escape_controls(e.link_target))));
}

// Access and modification time of a file or link; 0 is applied as 1 second.
struct Times {
  timespec ts[2];
  explicit Times(const Entry& e) {
    timespec t{static_cast<time_t>(e.mtime), static_cast<long>(e.mtime_nsec)};
    if (t.tv_sec == 0 && t.tv_nsec == 0) t.tv_sec = 1;
    ts[0] = ts[1] = t;
  }
};

// Why an entry of a kind that is never unpacked is left out.
std::string not_unpacked(char typeflag) {
  switch (typeflag) {
    case '3': return "character devices are not extracted";
    case '4': return "block devices are not extracted";
    case '6': return "FIFOs are not extracted";
    default: return fmt::format("entries of type {} are not extracted", text::quoted(std::string_view(&typeflag, 1)));
  }
}

struct DeferredDir {
  std::string path;  // cleaned, components joined by '/'
  uint32_t mode;
  size_t order;  // place in the archive
  Times times;
};

class Unpacker {
 public:
  Unpacker(tar::Reader& reader, std::string root, const SkipFn& skipped, size_t keep_limit)
      : reader_(&reader), root_(std::move(root)), skipped_(&skipped), keep_limit_(keep_limit) {}

  IoResult<void> run() {
    if (!make_dir(root_) && errno != EEXIST) {
      const int code = errno;
      return fail_io(IoError::make(
          error::io_kind_from_errno(code),
          fmt::format("failed to create `{}`: {}", text::escape_controls(root_), IoError::from_errno(code).message())));
    }
    for (size_t order = 0;; ++order) {
      auto next = reader_->next();
      if (!next) return fail_io(std::move(next.error()));
      if (!*next) break;
      const Entry& e = **next;
      auto comps = clean(e.path);
      // What is not unpacked has its data skipped by the next call to next().
      if (!comps) {
        skip(e, "its name has a \"..\" component");
        continue;
      }
      if (comps->empty()) continue;
      switch (e.type) {
        case EntryType::File:
          if (auto ok = file(e, *comps); !ok) return ok;
          break;
        case EntryType::Symlink:
          if (auto ok = symlink(e, *comps); !ok) return ok;
          break;
        case EntryType::HardLink:
          if (auto ok = hard_link(e, *comps); !ok) return ok;
          break;
        case EntryType::Directory:
          if (auto ok = defer_directory(e, *comps, order); !ok) return ok;
          break;
        case EntryType::Special:
        case EntryType::Other: skip(e, not_unpacked(e.typeflag)); break;
      }
    }
    return apply_directories();
  }

 private:
  void skip(const Entry& e, std::string_view reason) const {
    if (*skipped_) (*skipped_)(e.path, reason);
  }

  // A directory entry is kept to the end, when its mode and time are applied;
  // what the kept entries hold is bounded by `keep_limit_`, as an archive of
  // directory entries alone would otherwise grow without end. A name with a
  // component no directory can have fails now rather than at the end.
  IoResult<void> defer_directory(const Entry& e, const Components& comps, size_t order) {
    for (const auto c : comps) {
      if (c.size() > NAME_MAX) return entry_failed(e, ENAMETOOLONG);
    }
    std::string path = joined(comps, comps.size());
    const size_t cost = path.size() + sizeof(DeferredDir);
    if (cost > keep_limit_ - kept_) {
      return fail_io(IoError::make(IoKind::Other,
                                   "directory entries to set at the end need more than the memory limit allows "
                                   "(--memory-limit)"));
    }
    kept_ += cost;
    dirs_.push_back(DeferredDir{std::move(path), e.mode, order, Times(e)});
    return {};
  }

  // The resolved directory that holds the entry's last component, created one
  // level at a time when `create`. Each level is either a real directory below
  // a resolved one, or a link whose resolved target lies inside the root.
  // `code` is an errno, or -1 when a level resolves outside the root.
  struct Parent {
    std::string dir;
    int code = 0;
  };

  Parent parent_dir(const Components& comps, bool create) {
    // Entries come grouped by directory: the levels shared with the previous
    // entry's parent are taken from the cache instead of being walked again.
    const size_t levels = comps.size() - 1;
    size_t common = 0;
    while (common < levels && common < cached_names_.size() && cached_names_[common] == comps[common]) ++common;
    cached_names_.resize(common);
    cached_dirs_.resize(common);
    std::string dir = common ? cached_dirs_.back() : root_;
    for (size_t i = common; i < levels; ++i) {
      std::string next = dir + "/";
      next += comps[i];
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return Parent{{}, errno};
        if (make_dir(next)) {
          dir = std::move(next);
          remember(comps[i], dir);
          continue;
        }
        if (errno != EEXIST || ::lstat(next.c_str(), &st) != 0) return Parent{{}, errno};
      }
      if (S_ISDIR(st.st_mode)) {
        dir = std::move(next);
      } else if (S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(next.c_str(), nullptr);
        if (resolved == nullptr) return Parent{{}, errno};
        std::string r(resolved);
        std::free(resolved);
        if (!inside(r, root_)) return Parent{{}, -1};
        if (::stat(r.c_str(), &st) != 0) return Parent{{}, errno};
        if (!S_ISDIR(st.st_mode)) return Parent{{}, ENOTDIR};
        dir = std::move(r);
      } else {
        return Parent{{}, ENOTDIR};
      }
      remember(comps[i], dir);
    }
    return Parent{std::move(dir)};
  }

  // mkdir in a creation scope; errno tells why when false.
  static bool make_dir(const std::string& path) {
    const cleanup::CreationScope creating;
    return ::mkdir(path.c_str(), 0777) == 0;
  }

  void remember(std::string_view name, const std::string& dir) {
    cached_names_.emplace_back(name);
    cached_dirs_.push_back(dir);
  }

  void forget_parents() {
    cached_names_.clear();
    cached_dirs_.clear();
  }

  // The path where the entry goes, its parent made and checked.
  IoResult<std::string> place(const Entry& e, const Components& comps) {
    Parent p = parent_dir(comps, true);
    if (p.code == -1) return outside(e);
    if (p.code != 0) return entry_failed(e, p.code);
    std::string path = std::move(p.dir) + "/";
    path += comps.back();
    return path;
  }

  // Runs `create` (a system call that fails with EEXIST rather than follow or
  // replace what is there) and, when something exists at the path, unlinks it
  // (a link itself, never its target) and tries once more. A directory there
  // is never replaced.
  template <class Create>
  IoResult<void> create_fresh(const Entry& e, const std::string& path, Create&& create_once) {
    const auto create = [&] {
      const cleanup::CreationScope creating;
      return create_once();
    };
    if (create()) return {};
    if (errno != EEXIST) return entry_failed(e, errno);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return entry_failed(e, errno);
    if (S_ISDIR(st.st_mode)) return entry_failed(e, EISDIR);
    if (::unlink(path.c_str()) != 0) return entry_failed(e, errno);
    // The removed name may have been a link that a cached parent went through.
    forget_parents();
    if (create()) return {};
    return entry_failed(e, errno);
  }

  IoResult<void> file(const Entry& e, const Components& comps) {
    auto path = place(e, comps);
    if (!path) return fail_io(std::move(path.error()));
    int fd = -1;
    auto created = create_fresh(e, *path, [&] {
      fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return fd >= 0;
    });
    if (!created) return created;
    auto written = write_data(e, fd);
    if (written) {
      const Times t(e);
      if (::fchmod(fd, e.mode & 0777) != 0 || ::futimens(fd, t.ts) != 0) written = entry_failed(e, errno);
    }
    if (::close(fd) != 0 && written) written = entry_failed(e, errno);
    return written;
  }

  IoResult<void> write_data(const Entry& e, int fd) {
    if (buffer_.empty()) buffer_.resize(kWriteBuffer);
    for (;;) {
      size_t filled = 0;
      while (filled < buffer_.size()) {
        auto n = reader_->read_data(std::span<uint8_t>(buffer_).subspan(filled));
        if (!n) return entry_failed(e, n.error());
        if (*n == 0) break;
        filled += *n;
      }
      if (filled == 0) return {};
      for (size_t done = 0; done < filled;) {
        const ssize_t w = ::write(fd, buffer_.data() + done, filled - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return entry_failed(e, errno);
        }
        done += static_cast<size_t>(w);
      }
    }
  }

  IoResult<void> symlink(const Entry& e, const Components& comps) {
    auto path = place(e, comps);
    if (!path) return fail_io(std::move(path.error()));
    auto created = create_fresh(e, *path, [&] { return ::symlink(e.link_target.c_str(), path->c_str()) == 0; });
    if (!created) return created;
    const Times t(e);
    if (::utimensat(AT_FDCWD, path->c_str(), t.ts, AT_SYMLINK_NOFOLLOW) != 0) return entry_failed(e, errno);
    return {};
  }

  // The target is cleaned like a path and must already be a non-directory
  // inside the root, reached through parents that resolve inside; it is linked
  // as it is (a link to a symbolic link links the link itself).
  IoResult<void> hard_link(const Entry& e, const Components& comps) {
    auto target = clean(e.link_target);
    if (!target || target->empty()) return link_refused(e);
    Parent tp = parent_dir(*target, false);
    if (tp.code != 0) return link_refused(e);
    std::string target_path = std::move(tp.dir) + "/";
    target_path += target->back();
    struct stat st;
    if (::lstat(target_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return link_refused(e);
    auto path = place(e, comps);
    if (!path) return fail_io(std::move(path.error()));
    if (*path == target_path) return {};
    return create_fresh(e, *path,
                        [&] { return ::linkat(AT_FDCWD, target_path.c_str(), AT_FDCWD, path->c_str(), 0) == 0; });
  }

  // Deepest first, so a directory loses its write permission and takes its
  // time only after everything inside it exists; the last entry for a path
  // wins.
  IoResult<void> apply_directories() {
    std::sort(dirs_.begin(), dirs_.end(), [](const DeferredDir& a, const DeferredDir& b) {
      if (a.path != b.path) return a.path > b.path;
      return a.order > b.order;
    });
    dirs_.erase(std::unique(dirs_.begin(), dirs_.end(),
                            [](const DeferredDir& a, const DeferredDir& b) { return a.path == b.path; }),
                dirs_.end());
    for (const auto& d : dirs_) {
      Entry e;
      e.path = d.path;
      const auto comps = *clean(d.path);
      auto path = place(e, comps);
      if (!path) return fail_io(std::move(path.error()));
      // A mode taken away from a directory while an interrupt removes the
      // staged tree would stop the removal.
      const cleanup::CreationScope sealing;
      if (!make_dir(*path)) {
        if (errno != EEXIST) return entry_failed(e, errno);
        struct stat st;
        if (::lstat(path->c_str(), &st) != 0) return entry_failed(e, errno);
        // A link already at the path stays as it is: its target, which may be
        // anywhere, keeps its mode.
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISDIR(st.st_mode)) return entry_failed(e, EEXIST);
      }
      const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return entry_failed(e, errno);
      const int code = ::fchmod(fd, d.mode & 0777) == 0 && ::futimens(fd, d.times.ts) == 0 ? 0 : errno;
      ::close(fd);
      if (code != 0) return entry_failed(e, code);
    }
    return {};
  }

  tar::Reader* reader_;
  std::string root_;
  const SkipFn* skipped_;
  // The parent levels of the last entry: names and resolved directories.
  std::vector<std::string> cached_names_;
  std::vector<std::string> cached_dirs_;
  std::vector<DeferredDir> dirs_;
  size_t keep_limit_;
  size_t kept_ = 0;  // bytes the kept directory entries hold
  std::vector<uint8_t> buffer_;
};

}  // namespace

IoResult<void> unpack_archive(tar::Reader& reader, const std::string& dir, const SkipFn& skipped, size_t keep_limit) {
  return Unpacker(reader, dir, skipped, keep_limit).run();
}

}  // namespace qel::tar_extract
