#include "archive/tar_unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/entry_mode.hpp"
#include "archive/name_index.hpp"
#include "archive/path_components.hpp"
#include "core/cleanup.hpp"
#include "core/default_init.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"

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

tl::unexpected<IoError> entry_failed(std::string_view path, int code) {
  return fail_io(IoError::make(
      error::io_kind_from_errno(code),
      fmt::format("failed to unpack `{}`: {}", text::escape_controls(path), IoError::from_errno(code).message())));
}

tl::unexpected<IoError> entry_failed(const Entry& e, int code) { return entry_failed(e.path, code); }

tl::unexpected<IoError> entry_failed(std::string_view path, const IoError& cause) {
  return fail_io(IoError::make(cause.kind(),
                               fmt::format("failed to unpack `{}`: {}", text::escape_controls(path), cause.message())));
}

tl::unexpected<IoError> entry_failed(const Entry& e, const IoError& cause) { return entry_failed(e.path, cause); }

// The archive itself makes the entry impossible: `why` says how.
tl::unexpected<IoError> refused(std::string_view path, std::string_view why) {
  return fail_io(
      IoError::make(IoKind::InvalidData, fmt::format("refusing to unpack `{}`: {}", text::escape_controls(path), why)));
}

tl::unexpected<IoError> outside(const Entry& e) {
  return refused(e.path, "its parent directory lies outside the extraction directory");
}

// Everything below the root was made by earlier entries of the archive: a
// directory with anything in it is one of them used as a directory, which a
// later entry of its name cannot replace.
tl::unexpected<IoError> full_directory(std::string_view path) {
  return refused(path, "the archive made it a directory with entries in it");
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
  // The directory the entry made or met: a later entry may have replaced it.
  dev_t dev;
  ino_t ino;
};

// A directory the unpacking holds open; shared so that a hard link's target
// directory stays open while the cache moves on to the link's own directory.
using DirFd = std::shared_ptr<platform::OwnedFd>;

template <class Create>
bool create_in_scope(Create&& create_once) {
  const cleanup::CreationScope creating;
  return create_once();
}

// Runs `create_once` (a system call that fails with EEXIST rather than follow
// or replace what is there) and, when something other than a directory exists
// at `name` in `dir`, removes it (a link itself, never its target), sets
// `replaced` and tries once more. A directory there is left to the caller:
// `met_directory` is set, and nothing is made.
template <class Create>
IoResult<void> create_fresh(std::string_view path, int dir, const std::string& name, Create&& create_once,
                            bool& replaced, bool& met_directory) {
  if (create_in_scope(create_once)) return {};
  if (errno != EEXIST) return entry_failed(path, errno);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_failed(path, errno);
  if (S_ISDIR(st.st_mode)) {
    met_directory = true;
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return entry_failed(path, errno);
  replaced = true;
  if (create_in_scope(create_once)) return {};
  return entry_failed(path, errno);
}

// An empty directory at `name` gives way to the entry, once nothing is in
// flight that may be on its way into it; one with anything in it stays.
template <class Create>
IoResult<void> replace_empty_directory(std::string_view path, int dir, const std::string& name, Create&& create_once) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return full_directory(path);
    return entry_failed(path, errno);
  }
  if (create_in_scope(create_once)) return {};
  return entry_failed(path, errno);
}

// A file created for an entry, to be written and given its mode and times.
struct NewFile {
  int dir;
  std::string name;
  unsigned mode;
  bool mode_at_once;  // made with its mode, which the mask leaves whole
  Times times;

  bool create(int& fd) const {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_at_once ? mode : 0600);
    return fd >= 0;
  }

  // Sets the mode and times of a file `written` whole, and closes `fd`
  // either way; 0, or the errno of the first call that failed.
  int finish(int fd, bool written) const {
    int code = 0;
    if (written && ((!mode_at_once && ::fchmod(fd, mode) != 0) || ::futimens(fd, times.ts) != 0)) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    return code;
  }
};

// A small file read whole from the archive and written by a worker thread.
struct HandedFile {
  size_t order;      // place in the archive
  DirFd held;        // keeps the parent open; empty for the root
  std::string path;  // as archived, for messages
  NewFile file;
  std::vector<uint8_t, memory::DefaultInitAllocator<uint8_t>> data;

  // Made and written; a directory at its name is left to the unpacking
  // thread (`met_directory`), which alone knows whether something still on
  // its way goes into it.
  IoResult<void> write(bool& met_directory) const {
    int fd = -1;
    bool replaced = false;
    auto created = create_fresh(
        path, file.dir, file.name, [&] { return file.create(fd); }, replaced, met_directory);
    if (!created || met_directory) return created;
    return fill(fd);
  }

  // Writes the data into `fd`, made for this file, and closes it.
  IoResult<void> fill(int fd) const {
    auto written = output::FdWriter(fd).write_all(data);
    const int code = file.finish(fd, bool(written));
    if (!written) return entry_failed(path, written.error());
    if (code != 0) return entry_failed(path, code);
    return {};
  }
};

// Descriptors kept for the parent levels of the last entry: the first levels
// and the last one. A deeper level is opened again from the root when an entry
// needs it, so a tree of any depth never runs out of descriptors.
constexpr size_t kKeptLevels = 64;

// What the unpacking thread and the workers writing its small files share.
struct Handoff {
  std::mutex m;
  std::condition_variable cv;
  size_t batches = 0;  // handed out and not yet written
  size_t bytes = 0;    // file data they hold
  // The failure of the earliest entry that failed, by its place in the archive.
  std::optional<std::pair<size_t, IoError>> failure;
  std::atomic<bool> failed{false};
  // Files that met a directory at their name, for the unpacking thread.
  std::vector<HandedFile> met_directory;
  std::atomic<bool> meeting{false};

  void fail(size_t order, IoError error) {
    const std::lock_guard lock(m);
    if (!failure || order < failure->first) failure.emplace(order, std::move(error));
    failed.store(true, std::memory_order_relaxed);
  }
};

// Files up to this size are read whole and written by the workers; a larger
// one is written on the unpacking thread as it is read.
constexpr uint64_t kHandedFile = kWriteBuffer;
// A batch is handed out at this many files or bytes.
constexpr size_t kBatchFiles = 32;
constexpr size_t kBatchBytes = size_t{1} << 20;
// File data held by batches not yet written, and batches per worker.
constexpr size_t kBytesAhead = size_t{32} << 20;
constexpr size_t kBatchesPerWorker = 4;
// Names in flight before the workers are waited for, which bounds the memory
// that remembering them takes.
constexpr size_t kMaxInFlight = size_t{1} << 16;

class Unpacker {
 public:
  Unpacker(tar::Reader& reader, int root, size_t root_path_size, const SkipFn& skipped, size_t keep_limit,
           unsigned workers)
      : reader_(&reader), root_(root), skipped_(&skipped), keep_limit_(keep_limit) {
    // The staged tree is later moved and removed by path: below the root there
    // is room for what a path may hold, less the root, a separator and the
    // terminating null.
    room_ = root_path_size + 2 < PATH_MAX ? PATH_MAX - root_path_size - 2 : 0;
    root_parent_.fd = root;
    struct stat st;
    if (workers > 0 && ::fstat(root, &st) == 0) {
      identify(root_parent_, st);
      workers_ = workers;
      handoff_ = std::make_shared<Handoff>();
    }
  }

  // After a throw, what was handed out is still being written from this
  // unpacker's descriptors.
  ~Unpacker() {
    if (handoff_) wait_for_batches();
  }

  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Of a failure here and one of a worker, the entry earlier in the archive
  // is reported, as unpacking one entry at a time would have.
  IoResult<void> run() {
    creation_mask_ = creation_mask(root_);
    keeps_archived_bits_ = ::geteuid() == 0;
    auto entries = run_entries();
    wait_for_workers();
    if (handoff_ && handoff_->failure && (entries || handoff_->failure->first <= order_)) {
      return fail_io(std::move(handoff_->failure->second));
    }
    if (!entries) return entries;
    return apply_directories();
  }

 private:
  IoResult<void> run_entries() {
    for (order_ = 0;; ++order_) {
      // A worker failed on an earlier entry: that is the answer.
      if (handoff_ && handoff_->failed.load(std::memory_order_relaxed)) return {};
      // Files a worker left for this thread hold their data until then.
      if (handoff_ && handoff_->meeting.load(std::memory_order_relaxed)) wait_for_workers();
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
          if (auto ok = directory(e, *comps, order_); !ok) return ok;
          break;
        case EntryType::Special:
        case EntryType::Other: skip(e, not_unpacked(e.typeflag)); break;
      }
    }
    return {};
  }

  void skip(const Entry& e, std::string_view reason) const {
    if (*skipped_) (*skipped_)(e.path, reason);
  }

  // A directory entry makes its directory where it stands in the archive, as
  // a missing parent is made, so that a link to it (`lib -> usr/lib`) leads
  // into it for the entries after both. Its mode and time wait for the end,
  // when everything inside exists: a read-only directory still receives what
  // goes in. What the kept entries hold is bounded by `keep_limit_`, as an
  // archive of directory entries alone would otherwise grow without end.
  IoResult<void> directory(const Entry& e, const Components& comps, size_t order) {
    std::string path = joined(comps, comps.size());
    if (path.size() + sizeof(DeferredDir) > keep_limit_ - kept_) return over_keep_limit();
    auto parent = place(e, comps);
    if (!parent) return fail_io(std::move(parent.error()));
    const std::string name(comps.back());
    const auto make = [&] { return ::mkdirat(parent->fd, name.c_str(), 0777) == 0; };
    struct stat st;
    if (!create_in_scope(make)) {
      if (errno != EEXIST) return entry_failed(e, errno);
      // A directory already there is taken as it is; a file or a link, which
      // an earlier entry made, gives way (the link itself, never its target).
      if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_failed(e, errno);
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent->fd, name.c_str(), 0) != 0) return entry_failed(e, errno);
        // A cached parent may have gone through the link.
        forget_parents();
        if (!create_in_scope(make)) return entry_failed(e, errno);
      }
    }
    if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_failed(e, errno);
    // Made through a link, the directory is kept by the path it has, where a
    // later entry that replaces the link leaves it.
    if (parent->via_link) {
      if (auto at = path_below_root(parent->fd)) path = at->empty() ? name : *at + "/" + name;
      if (path.size() + sizeof(DeferredDir) > keep_limit_ - kept_) return over_keep_limit();
    }
    kept_ += path.size() + sizeof(DeferredDir);
    dirs_.push_back(DeferredDir{std::move(path), e.mode, order, Times(e), st.st_dev, st.st_ino});
    return {};
  }

  static tl::unexpected<IoError> over_keep_limit() {
    return fail_io(IoError::make(
        IoKind::Other, "directory entries to set at the end need more than the memory limit allows (--memory-limit)"));
  }

  // The path of the directory `fd` below the root, as the system knows it;
  // nullopt where it cannot tell. What it names is checked at the end.
  std::optional<std::string> path_below_root(int fd) {
    if (!root_path_) root_path_ = platform::descriptor_path(root_).value_or("");
    auto path = platform::descriptor_path(fd);
    if (!path || root_path_->empty()) return std::nullopt;
    if (*path == *root_path_) return std::string();
    if (!path->starts_with(*root_path_ + "/")) return std::nullopt;
    return path->substr(root_path_->size() + 1);
  }

  // The directory that holds an entry's last component, held open; no holder
  // stands for the root. `code` is an errno, or -1 when a level resolves
  // outside the root.
  struct Parent {
    DirFd held;
    int fd = -1;
    int code = 0;
    // Which directory it is, while files are handed out.
    dev_t dev = 0;
    ino_t ino = 0;
    // On failure, the level that failed (its index among the components;
    // kNoLevel when not known) and whether it is a link.
    size_t level = kNoLevel;
    bool link = false;
    // Reached through a link: its path is not the entry's.
    bool via_link = false;
  };
  static constexpr size_t kNoLevel = SIZE_MAX;

  static Parent failed(int code) { return Parent{{}, -1, code}; }

  static void identify(Parent& p, const struct stat& st) {
    p.dev = st.st_dev;
    p.ino = st.st_ino;
  }

  // Whether the components make a path too long for the room below the root.
  bool too_long(const Components& comps) const {
    size_t size = comps.size() - 1;
    for (const auto c : comps) size += c.size();
    return size > room_;
  }

  // The first `count` levels of `comps` opened from the root by the kernel's
  // resolution, which follows links only while they stay below the root.
  Parent open_from_root(const Components& comps, size_t count) {
    // A link may lead anywhere below the root, into a name still in flight.
    wait_for_workers();
    auto opened = platform::open_beneath(root_, joined(comps, count), O_PATH, 0, platform::Beneath::LinksInside);
    if (!opened) {
      const int code = opened.error().os_code().value_or(EIO);
      return failed(code == EXDEV || code == ELOOP ? -1 : code);
    }
    struct stat st;
    if (::fstat(opened->get(), &st) != 0) return failed(errno);
    // Where the kernel cannot resolve below a directory, no link is followed
    // and the last level is opened as the link itself: one that leads
    // nowhere it may go.
    if (S_ISLNK(st.st_mode)) return failed(-1);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    auto held = std::make_shared<platform::OwnedFd>(std::move(*opened));
    const int fd = held->get();
    Parent p{std::move(held), fd};
    identify(p, st);
    return p;
  }

  // The directory that holds the entry's last component, created one level
  // at a time when `create`. Each level is either a real directory inside the
  // one above, reached without following a link, or a link whose target the
  // kernel resolves below the root.
  Parent parent_dir(const Components& comps, bool create) {
    // Entries come grouped by directory: the levels shared with the previous
    // entry's parent are taken from the cache instead of being opened again.
    const size_t levels = comps.size() - 1;
    size_t common = 0;
    while (common < levels && common < levels_.size() && levels_[common].name == comps[common]) ++common;
    levels_.resize(common);
    Parent dir = root_parent_;
    if (common > 0) {
      if (levels_[common - 1].fd) {
        dir.held = levels_[common - 1].fd;
        dir.fd = dir.held->get();
        dir.dev = levels_[common - 1].dev;
        dir.ino = levels_[common - 1].ino;
        dir.via_link = levels_[common - 1].via_link;
      } else {
        dir = open_from_root(comps, common);
        if (dir.code != 0) return dir;
        dir.via_link = true;  // as far as anyone can tell
      }
    }
    for (size_t i = common; i < levels; ++i) {
      const std::string name(comps[i]);
      settle(dir, name);
      Parent next = open_level(dir.fd, name, create);
      bool link = false;
      if (next.code == ENOTDIR || next.code == ELOOP) {
        // A link at this level, or no directory at all: resolved from the root.
        struct stat st;
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          link = true;
          next = open_from_root(comps, i + 1);
        }
      }
      if (next.code != 0) {
        next.level = i;
        next.link = link;
        return next;
      }
      next.via_link = dir.via_link || link;
      dir = std::move(next);
      if (levels_.size() > kKeptLevels) levels_.back().fd.reset();
      levels_.push_back(Level{std::string(name), dir.held, dir.dev, dir.ino, dir.via_link});
    }
    return dir;
  }

  // A directory level opened inside `at` without following a link, made
  // first when `create`.
  Parent open_level(int at, const std::string& name, bool create) const {
    if (create) {
      const cleanup::CreationScope creating;
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
    }
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    auto held = std::make_shared<platform::OwnedFd>(fd);
    Parent p{std::move(held), fd};
    if (workers_ > 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) return failed(errno);
      identify(p, st);
    }
    return p;
  }

  void forget_parents() { levels_.clear(); }

  // The directory where the entry goes, made and checked. A level that is
  // no directory is what earlier entries made of the name: a file, or a link
  // that leads to no directory inside the root.
  IoResult<Parent> place(const Entry& e, const Components& comps) {
    if (too_long(comps)) return entry_failed(e, ENAMETOOLONG);
    Parent p = parent_dir(comps, true);
    if (p.code == -1) return outside(e);
    if (p.level != kNoLevel && (p.code == ENOTDIR || (p.link && p.code == ENOENT))) {
      const std::string level = text::escape_controls(joined(comps, p.level + 1));
      if (p.link) return refused(e.path, fmt::format("the archive made `{}` a link that leads to no directory", level));
      return refused(e.path, fmt::format("the archive made `{}` a file, not a directory", level));
    }
    if (p.code != 0) return entry_failed(e, p.code);
    settle(p, comps.back());
    return p;
  }

  // What an earlier entry made at the name gives way to this one, as the
  // entries were unpacked one after another: a file or a link at once, an
  // empty directory once the files in flight are written (one may be on its
  // way into it). The directory entry's mode and time, kept for the end, then
  // find something else there and are dropped.
  template <class Create>
  IoResult<void> create_fresh(const Entry& e, int dir, const std::string& name, Create&& create_once) {
    bool replaced = false;
    bool met_directory = false;
    auto created = tar_extract::create_fresh(e.path, dir, name, create_once, replaced, met_directory);
    if (created && met_directory) {
      wait_for_workers();
      created = replace_empty_directory(e.path, dir, name, create_once);
    }
    // The removed name may have been a link that a cached parent went through.
    if (replaced) forget_parents();
    return created;
  }

  IoResult<void> file(const Entry& e, const Components& comps) {
    auto parent = place(e, comps);
    if (!parent) return fail_io(std::move(parent.error()));
    // Root keeps the archived bits: the file is made with them at once where
    // the mask takes nothing from them, else made private and given them once
    // written. Anyone else has them reduced as any new file's are, by the
    // umask or a default ACL: the system does that to the mode it is made with.
    const unsigned mode = entry_mode::applied(e.mode, false);
    const bool at_once = !keeps_archived_bits_ || (creation_mask_ && (mode & *creation_mask_) == 0);
    NewFile f{parent->fd, std::string(comps.back()), mode, at_once, Times(e)};
    if (workers_ > 0 && e.size <= kHandedFile) return hand_out(e, std::move(*parent), std::move(f));
    int fd = -1;
    auto created = create_fresh(e, f.dir, f.name, [&] { return f.create(fd); });
    if (!created) return created;
    auto written = write_data(e, fd);
    const int code = f.finish(fd, bool(written));
    if (!written) return written;
    if (code != 0) return entry_failed(e, code);
    return {};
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
      if (auto w = output::FdWriter(fd).write_all(std::span<const uint8_t>(buffer_).first(filled)); !w) {
        return entry_failed(e, w.error());
      }
    }
  }

  // A small file is read whole here and written by a worker, in batches that
  // keep the hand-over cheap. Its name is in flight until the workers are
  // waited for: nothing else is done at that name, or below it, before then.
  IoResult<void> hand_out(const Entry& e, Parent parent, NewFile f) {
    std::string key = in_flight_key(parent, f.name);
    HandedFile job{order_, std::move(parent.held), e.path, std::move(f), {}};
    job.data.resize(e.size);
    size_t filled = 0;
    while (filled < job.data.size()) {
      auto n = reader_->read_data(std::span<uint8_t>(job.data).subspan(filled));
      if (!n) {
        // As when unpacked on this thread: made, then failed by its data.
        int fd = -1;
        if (auto made = create_fresh(e, job.file.dir, job.file.name, [&] { return job.file.create(fd); }); !made) {
          return made;
        }
        job.file.finish(fd, false);
        return entry_failed(e, n.error());
      }
      if (*n == 0) break;
      filled += *n;
    }
    job.data.resize(filled);
    in_flight_.insert(std::move(key));
    batch_bytes_ += filled;
    batch_.push_back(std::move(job));
    if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) submit();
    if (in_flight_.size() >= kMaxInFlight) wait_for_workers();
    return {};
  }

  // Hands the batch being filled to the workers, once they are few enough
  // batches and bytes behind.
  void submit() {
    if (batch_.empty()) return;
    // The workers start one at a time, as batches come: a small archive
    // starts few.
    if (!pool_) {
      auto pool = pipeline::ThreadPool::create(workers_, "qel-unpack", 1);
      if (pool) pool_.emplace(std::move(*pool));
    } else if (!pool_->all_started()) {
      (void)pool_->start_more(1);
    }
    Handoff& h = *handoff_;
    {
      std::unique_lock lock(h.m);
      h.cv.wait(lock,
                [&] { return h.batches == 0 || (h.batches < kBatchesPerWorker * workers_ && h.bytes < kBytesAhead); });
      ++h.batches;
      h.bytes += batch_bytes_;
    }
    auto write_batch = [handoff = handoff_, batch = std::move(batch_), bytes = batch_bytes_]() mutable {
      for (HandedFile& job : batch) {
        IoResult<void> written;
        bool met_directory = false;
        try {
          written = job.write(met_directory);
          if (written && met_directory) {
            const std::lock_guard lock(handoff->m);
            handoff->met_directory.push_back(std::move(job));
            handoff->meeting.store(true, std::memory_order_relaxed);
          }
        } catch (...) {
          written = fail_io(IoError::make(IoKind::Other, "unexpected failure while unpacking tar"));
        }
        if (!written) handoff->fail(job.order, std::move(written.error()));
      }
      batch.clear();
      {
        const std::lock_guard lock(handoff->m);
        --handoff->batches;
        handoff->bytes -= bytes;
      }
      handoff->cv.notify_all();
    };
    // Without a worker the batch is written here.
    if (pool_) {
      pool_->spawn(std::move(write_batch));
    } else {
      write_batch();
    }
    batch_ = {};
    batch_bytes_ = 0;
  }

  // Returns once every file handed out is written (or has failed).
  void wait_for_workers() {
    if (workers_ == 0) return;
    submit();
    wait_for_batches();
    in_flight_.clear();
    write_files_that_met_directories();
  }

  // Files that a worker found a directory at the name of: with nothing in
  // flight any more, an empty one gives way to the file, as it would have to
  // the file unpacked on this thread in its turn.
  void write_files_that_met_directories() {
    std::vector<HandedFile> jobs;
    {
      const std::lock_guard lock(handoff_->m);
      jobs.swap(handoff_->met_directory);
      handoff_->meeting.store(false, std::memory_order_relaxed);
    }
    std::sort(jobs.begin(), jobs.end(), [](const HandedFile& a, const HandedFile& b) { return a.order < b.order; });
    for (const HandedFile& job : jobs) {
      int fd = -1;
      auto written =
          replace_empty_directory(job.path, job.file.dir, job.file.name, [&] { return job.file.create(fd); });
      if (written) written = job.fill(fd);
      if (!written) handoff_->fail(job.order, std::move(written.error()));
    }
  }

  // Returns once no batch handed out is left unwritten.
  void wait_for_batches() {
    std::unique_lock lock(handoff_->m);
    handoff_->cv.wait(lock, [&] { return handoff_->batches == 0; });
  }

  // Waits for the handed-out files when one of them is `name` in `dir`, so
  // that what is done there next meets the file as written.
  void settle(const Parent& dir, std::string_view name) {
    if (!in_flight_.empty() && in_flight_.count(in_flight_key(dir, name)) != 0) wait_for_workers();
  }

  static std::string in_flight_key(const Parent& dir, std::string_view name) {
    std::string key(sizeof dir.dev + sizeof dir.ino, '\0');
    std::memcpy(key.data(), &dir.dev, sizeof dir.dev);
    std::memcpy(key.data() + sizeof dir.dev, &dir.ino, sizeof dir.ino);
    key += name;
    return key;
  }

  IoResult<void> symlink(const Entry& e, const Components& comps) {
    // No system makes a link to nothing.
    if (e.link_target.empty()) return refused(e.path, "its link target is empty");
    auto parent = place(e, comps);
    if (!parent) return fail_io(std::move(parent.error()));
    const std::string name(comps.back());
    auto created = create_fresh(e, parent->fd, name,
                                [&] { return ::symlinkat(e.link_target.c_str(), parent->fd, name.c_str()) == 0; });
    if (!created) return created;
    const Times t(e);
    if (::utimensat(parent->fd, name.c_str(), t.ts, AT_SYMLINK_NOFOLLOW) != 0) return entry_failed(e, errno);
    return {};
  }

  // The target is cleaned like a path and must already be a non-directory
  // inside the root, reached through parents that resolve inside; it is linked
  // as it is (a link to a symbolic link links the link itself).
  IoResult<void> hard_link(const Entry& e, const Components& comps) {
    // The target may be a file still in flight.
    wait_for_workers();
    auto target = clean(e.link_target);
    if (!target || target->empty() || too_long(*target)) return link_refused(e);
    // Held open while the link's own parent is resolved below.
    const Parent tp = parent_dir(*target, false);
    if (tp.code != 0) return link_refused(e);
    const std::string target_name(target->back());
    struct stat st;
    if (::fstatat(tp.fd, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return link_refused(e);
    }
    auto parent = place(e, comps);
    if (!parent) return fail_io(std::move(parent.error()));
    const std::string name(comps.back());
    // Linking a name to itself leaves it as it is.
    if (name == target_name && same_directory(tp.fd, parent->fd)) return {};
    return create_fresh(e, parent->fd, name,
                        [&] { return ::linkat(tp.fd, target_name.c_str(), parent->fd, name.c_str(), 0) == 0; });
  }

  static bool same_directory(int a, int b) {
    if (a == b) return true;
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  // Deepest first, so a directory loses its write permission and takes its
  // time only after everything inside it exists; the last entry for a path
  // wins. A directory that a later entry replaced, itself or a link on its
  // path, is left as that entry made it: nothing is made or changed for it.
  IoResult<void> apply_directories() {
    std::sort(dirs_.begin(), dirs_.end(), [](const DeferredDir& a, const DeferredDir& b) {
      if (a.path != b.path) return a.path > b.path;
      return a.order > b.order;
    });
    dirs_.erase(std::unique(dirs_.begin(), dirs_.end(),
                            [](const DeferredDir& a, const DeferredDir& b) { return a.path == b.path; }),
                dirs_.end());
    for (const auto& d : dirs_) {
      const auto comps = *clean(d.path);
      // Every level was made or met when the entry was.
      const Parent parent = too_long(comps) ? failed(ENAMETOOLONG) : parent_dir(comps, false);
      if (parent.code == -1 || parent.code == ENOENT || parent.code == ENOTDIR) continue;
      if (parent.code != 0) return entry_failed(d.path, parent.code);
      const std::string name(comps.back());
      // A mode taken away from a directory while an interrupt removes the
      // staged tree would stop the removal.
      const cleanup::CreationScope sealing;
      const int fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A link or a file there now, or nothing; a link's target, which may
        // be anywhere, keeps its mode.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        return entry_failed(d.path, errno);
      }
      const platform::OwnedFd held(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) return entry_failed(d.path, errno);
      if (st.st_dev != d.dev || st.st_ino != d.ino) continue;
      // A mode already right is not written again (a directory made with
      // the umask's mode most often has the archived one).
      const unsigned mode = directory_mode(d.mode, st.st_mode);
      const bool same_mode = (st.st_mode & 07777) == mode;
      if ((!same_mode && ::fchmod(fd, mode) != 0) || ::futimens(fd, d.times.ts) != 0) {
        return entry_failed(d.path, errno);
      }
    }
    return {};
  }

  // A parent level of the last entry: its name, and the directory held open
  // (empty past the levels kept open).
  struct Level {
    std::string name;
    DirFd fd;
    dev_t dev;
    ino_t ino;
    bool via_link;
  };

  // The mode of a directory entry's directory, which was made with all bits
  // less what the umask (or a default ACL) took: `made`. Root keeps the
  // archived bits. Anyone else has the umask take from them, as from any new
  // directory's, or keeps of them what a default ACL left. The sticky and
  // set-group-ID bits stay either way, where `tar -x` run by an ordinary
  // user drops them: they grant no one anything, and without its sticky bit
  // a tmp/ stored 1777 extracted under umask 000 would let anyone remove
  // everyone's files.
  unsigned directory_mode(uint32_t archived, mode_t made) const {
    const unsigned bits = entry_mode::applied(archived, true);
    if (keeps_archived_bits_) return bits;
    const unsigned left = creation_mask_ ? 0777 & ~*creation_mask_ : made & 0777;
    return (bits & ~0777u) | (bits & left);
  }

  // The bits a new file's mode may lose below the root: the umask's, or
  // nullopt where a default ACL decides instead (or whether one does is not
  // known).
  static std::optional<unsigned> creation_mask(int root) {
    if (::fgetxattr(root, "system.posix_acl_default", nullptr, 0) >= 0) return std::nullopt;
    if (errno != ENODATA && errno != ENOTSUP) return std::nullopt;
    return platform::process_umask();
  }

  tar::Reader* reader_;
  int root_;
  std::optional<std::string> root_path_;  // as the system knows it, once asked
  Parent root_parent_;
  size_t order_ = 0;  // place in the archive of the entry being unpacked
  std::optional<unsigned> creation_mask_;
  // Root keeps the archived bits; anyone else has the umask take from them.
  bool keeps_archived_bits_ = false;
  size_t room_ = 0;
  const SkipFn* skipped_;
  std::vector<Level> levels_;
  std::vector<DeferredDir> dirs_;
  size_t keep_limit_;
  size_t kept_ = 0;  // bytes the kept directory entries hold
  std::vector<uint8_t> buffer_;
  // Small files go to workers when there are any, started as needed.
  unsigned workers_ = 0;
  std::optional<pipeline::ThreadPool> pool_;
  std::shared_ptr<Handoff> handoff_;
  std::vector<HandedFile> batch_;
  size_t batch_bytes_ = 0;
  // Directory identity and name: the names come from the archive, keyed so
  // that they cannot be chosen to pile into one bucket.
  zip_read::NameSet in_flight_;
};

}  // namespace

IoResult<void> unpack_archive(tar::Reader& reader, int dir, size_t dir_path_size, const SkipFn& skipped,
                              size_t keep_limit, unsigned workers) {
  return Unpacker(reader, dir, dir_path_size, skipped, keep_limit, workers).run();
}

IoResult<void> unpack_archive(tar::Reader& reader, const std::string& dir, const SkipFn& skipped, size_t keep_limit) {
  const auto failed = [&](const char* what, int code) {
    return fail_io(IoError::make(
        error::io_kind_from_errno(code),
        fmt::format("failed to {} `{}`: {}", what, text::escape_controls(dir), IoError::from_errno(code).message())));
  };
  {
    const cleanup::CreationScope creating;
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return failed("create", errno);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed("open", errno);
  const platform::OwnedFd held(fd);
  return unpack_archive(reader, fd, dir.size(), skipped, keep_limit);
}

}  // namespace qel::tar_extract
