#include "archive/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace qel::archive_extract {

using error::Error;
using error::IoError;
using error::IoKind;

namespace {

// Set by fault_injection::BeforeEntryRename and AfterDestinationMade.
std::atomic<const std::function<void(const std::string&)>*> before_entry_rename{nullptr};
std::atomic<const std::function<void(const std::string&)>*> after_destination_made{nullptr};

// Staging names: ".tmp" and six characters from these 62.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kNameRandomChars = 6;
constexpr uint32_t kNameAttempts = 65536;
constexpr mode_t kOwnerAll = S_IRWXU;

tl::unexpected<Error> os_error(int code) { return fail(Error::io(IoError::from_errno(code))); }

// "{error} at path {quoted path}", keeping the error's kind.
IoError with_path(const IoError& e, const std::string& path) {
  return IoError::make(e.kind(), e.message() + " at path " + text::quoted(path));
}

tl::unexpected<Error> refuse_directory(const std::string& target) {
  return fail(
      Error::io(IoError::make(IoKind::AlreadyExists, "refusing to replace directory " + text::escape_controls(target) +
                                                         " with an archive entry")));
}

tl::unexpected<Error> already_exists(const std::string& target) {
  return fail(
      Error::io(IoError::make(IoKind::AlreadyExists, text::escape_controls(target) + " already exists (use --force)")));
}

// A path cut at its last component, trailing separators left out: the
// directory it names a child of ("." for a bare name) and the child's name.
struct LastComponent {
  std::string parent;
  std::string name;
};

LastComponent split_last(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {".", {}};
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return {".", path.substr(0, end + 1)};
  std::string name = path.substr(slash + 1, end - slash);
  const size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return {"/", std::move(name)};
  return {path.substr(0, parent_end + 1), std::move(name)};
}

tl::unexpected<Error> failed_at(int code, const std::string& path) {
  return fail(Error::io(with_path(IoError::from_errno(code), path)));
}

tl::unexpected<Error> failed_at(const IoError& e, const std::string& path) {
  return fail(Error::io(with_path(e, path)));
}

// A directory of the destination that is not the one the preflight checked
// (a link now, another directory, or gone): nothing is written through it.
tl::unexpected<Error> replaced(const std::string& path) {
  return fail(Error::io(IoError::make(
      IoKind::Other, text::escape_controls(path) + " was replaced while the archive was moved into place")));
}

tl::unexpected<Error> appeared(const std::string& path) {
  return fail(Error::io(IoError::make(IoKind::AlreadyExists, text::escape_controls(path) +
                                                                 " appeared while the archive was extracted; nothing "
                                                                 "was moved into it")));
}

tl::unexpected<Error> replaced_while_made(const std::string& path) {
  return fail(Error::io(
      with_path(IoError::make(IoKind::Other, "the temporary directory was replaced while it was made"), path)));
}

bool lacks_owner_access(mode_t mode) { return (mode & kOwnerAll) != kOwnerAll; }

// Opens the staged directory `name` below `dir` (of mode `mode`) for
// listing and taking entries out, after giving it the owner's rwx bits, which
// Linux needs for both. The staging tree is the owner's alone, so the change
// of mode by name cannot be led elsewhere.
Result<platform::OwnedFd> open_staged_dir(int dir, const std::string& name, mode_t mode) {
  if (lacks_owner_access(mode) && ::fchmodat(dir, name.c_str(), (mode & 07777) | kOwnerAll, 0) != 0) {
    return os_error(errno);
  }
  platform::OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

// Opens the destination's directory `name` below `dir` without following a
// link, and only if it is still the directory (device and inode) the
// preflight saw. O_PATH: merging needs to search it, not to list it.
Result<platform::OwnedFd> open_target_dir(int dir, const std::string& name, const std::string& path, dev_t dev,
                                          ino_t ino) {
  platform::OwnedFd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return replaced(path);
    return failed_at(errno, path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed_at(errno, path);
  if (st.st_dev != dev || st.st_ino != ino) return replaced(path);
  return fd;
}

void before_rename(const std::string& target) {
  if (const auto* before = before_entry_rename.load(std::memory_order_acquire)) (*before)(target);
}

// Runs `step`, which moves the staged entry `name` of `dir` to another
// directory. On Linux moving a directory to another parent rewrites its "..",
// which needs write permission on the directory itself: a staged directory
// without the owner's rwx bits gets them for the move, and its own bits back
// afterwards through a descriptor opened before the move (the name is in the
// user's tree by then).
template <class F>
Result<void> moving_staged(int dir, const std::string& name, mode_t mode, F&& step) {
  if (!S_ISDIR(mode) || !lacks_owner_access(mode)) return step();
  auto fd = open_staged_dir(dir, name, mode);
  if (!fd) return fail(std::move(fd.error()));
  auto moved = step();
  const int restored = ::fchmod(fd->get(), mode & 07777) == 0 ? 0 : errno;
  if (!moved) return moved;
  if (restored != 0) return os_error(restored);
  return {};
}

// What the preflight found for one staged entry: the commit does exactly what
// was proved possible, or stops.
struct Planned {
  enum class Action : uint8_t {
    Move,     // nothing at the target
    Replace,  // a non-directory at the target, and force
    Merge,    // directories on both sides
  };
  std::string name;
  Action action = Action::Move;
  mode_t staged_mode = 0;
  // Merge: the destination's directory as the preflight saw it.
  dev_t target_dev = 0;
  ino_t target_ino = 0;
  std::vector<Planned> children;
};

// One commit: the staged tree below a directory descriptor moved into a
// destination held by another, both walked one directory at a time through
// descriptors and no link ever followed. Paths serve the messages only.
class Committer {
 public:
  Committer(int staging, std::string staging_path, bool force)
      : staging_(staging), staging_path_(std::move(staging_path)), force_(force) {}

  Result<void> run(const Destination& destination) {
    const std::string& path = destination.path;
    platform::OwnedFd made;
    if (!destination.exists()) {
      auto dir = make_destination(destination);
      if (!dir) return fail(std::move(dir.error()));
      made = std::move(*dir);
    }
    // Everything below is reached from the descriptor held since the start.
    const int dest = destination.exists() ? destination.dir.get() : made.get();
    if (::fstat(staging_, &staging_stat_) != 0) return failed_at(errno, staging_path_);
    staging_mount_ = platform::mount_id(staging_);
    auto plan = preflight(staging_, staging_path_, dest, path);
    if (!plan) return fail(std::move(plan.error()));
    return apply(staging_, staging_path_, dest, path, *plan);
  }

 private:
  // Makes the destination in its held parent and opens it, checked to be the
  // directory just made (a directory, ours, empty): the parent's other
  // writers may have taken the name meanwhile, or swap it in between.
  static Result<platform::OwnedFd> make_destination(const Destination& destination) {
    const std::string& path = destination.path;
    const char* name = destination.name.c_str();
    if (::mkdirat(destination.parent.get(), name, 0777) != 0) {
      if (errno == EEXIST) return appeared(path);
      return failed_at(errno, path);
    }
    if (const auto* after = after_destination_made.load(std::memory_order_acquire)) (*after)(path);
    platform::OwnedFd dir(::openat(destination.parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return replaced(path);
      return failed_at(errno, path);
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return failed_at(errno, path);
    auto names = platform::directory_names(dir.get());
    if (!names) return failed_at(names.error(), path);
    // What is there may be somebody else's: nothing goes into it.
    if (st.st_uid != ::geteuid() || !names->empty()) return replaced(path);
    return dir;
  }

  // Checks the staged directory `from` against the destination's directory
  // `into` without changing anything there; the first conflict in name
  // order, depth first, fails it.
  Result<std::vector<Planned>> preflight(int from, const std::string& from_path, int into,
                                         const std::string& into_path) {
    auto names = platform::directory_names(from);
    if (!names) return failed_at(names.error(), from_path);
    bool into_checked = false;
    std::vector<Planned> plan(names->size());
    for (size_t i = 0; i < plan.size(); ++i) {
      Planned& p = plan[i];
      p.name = std::move((*names)[i]);
      const std::string target = join(into_path, p.name);
      struct stat staged;
      if (::fstatat(from, p.name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed_at(errno, join(from_path, p.name));
      }
      p.staged_mode = staged.st_mode;
      struct stat existing;
      if (::fstatat(into, p.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failed_at(errno, target);
        p.action = Planned::Action::Move;
      } else if (S_ISDIR(existing.st_mode) && S_ISDIR(p.staged_mode)) {
        p.action = Planned::Action::Merge;
        p.target_dev = existing.st_dev;
        p.target_ino = existing.st_ino;
        QEL_TRY(preflight_merge(from, join(from_path, p.name), into, target, p));
        continue;
      } else if (S_ISDIR(existing.st_mode)) {
        return refuse_directory(target);
      } else if (!force_) {
        return already_exists(target);
      } else {
        p.action = Planned::Action::Replace;
      }
      if (!into_checked) QEL_TRY(check_writable_here(into, into_path, target));
      into_checked = true;
    }
    return plan;
  }

  Result<void> preflight_merge(int from, const std::string& staged_path, int into, const std::string& target,
                               Planned& p) {
    auto sub_into = open_target_dir(into, p.name, target, p.target_dev, p.target_ino);
    if (!sub_into) return fail(std::move(sub_into.error()));
    auto sub_from = open_staged_dir(from, p.name, p.staged_mode);
    if (!sub_from) return failed_at(*sub_from.error().io_error(), staged_path);
    auto children = preflight(sub_from->get(), staged_path, sub_into->get(), target);
    // Nothing may change before the commit: the staged directory's mode too.
    const int restored =
        lacks_owner_access(p.staged_mode) && ::fchmod(sub_from->get(), p.staged_mode & 07777) != 0 ? errno : 0;
    if (!children) return fail(std::move(children.error()));
    if (restored != 0) return failed_at(restored, staged_path);
    p.children = std::move(*children);
    return {};
  }

  // Whether entries can be renamed into the destination's directory `into`:
  // it must be writable by us and on the staging directory's mount, else the
  // rename would fail halfway through the commit.
  Result<void> check_writable_here(int into, const std::string& into_path, const std::string& target) {
    if (auto writable = platform::writable_directory(into); !writable) {
      return fail(
          Error::io(IoError::make(writable.error().kind(), "cannot move " + text::escape_controls(target) +
                                                               " into place: " + text::escape_controls(into_path) +
                                                               " is not writable: " + writable.error().message())));
    }
    struct stat st;
    if (::fstat(into, &st) != 0) return failed_at(errno, into_path);
    const auto mount = platform::mount_id(into);
    if (st.st_dev != staging_stat_.st_dev || (mount && staging_mount_ && *mount != *staging_mount_)) {
      return fail(Error::io(IoError::make(error::io_kind_from_errno(EXDEV),
                                          "cannot move " + text::escape_controls(target) +
                                              " into place: " + text::escape_controls(into_path) +
                                              " is on another file system than the temporary directory")));
    }
    return {};
  }

  Result<void> apply(int from, const std::string& from_path, int into, const std::string& into_path,
                     const std::vector<Planned>& plan) {
    for (const Planned& p : plan) {
      const std::string target = join(into_path, p.name);
      switch (p.action) {
        case Planned::Action::Move: QEL_TRY(move_into_place(from, p, into, target)); break;
        case Planned::Action::Replace: QEL_TRY(replace(from, from_path, p, into, target)); break;
        case Planned::Action::Merge: {
          const std::string staged_path = join(from_path, p.name);
          auto sub_into = open_target_dir(into, p.name, target, p.target_dev, p.target_ino);
          if (!sub_into) return fail(std::move(sub_into.error()));
          auto sub_from = open_staged_dir(from, p.name, p.staged_mode);
          if (!sub_from) return failed_at(*sub_from.error().io_error(), staged_path);
          QEL_TRY(apply(sub_from->get(), staged_path, sub_into->get(), target, p.children));
          if (::unlinkat(from, p.name.c_str(), AT_REMOVEDIR) != 0) return failed_at(errno, staged_path);
          break;
        }
      }
    }
    return {};
  }

  // Renames a staged entry to a target that must not exist: a name taken
  // since the preflight is never replaced.
  Result<void> move_into_place(int from, const Planned& p, int into, const std::string& target) {
    before_rename(target);
    return moving_staged(from, p.name, p.staged_mode, [&]() -> Result<void> {
      auto moved = platform::rename_noreplace_at(from, p.name, into, p.name);
      if (!moved) return failed_at(moved.error(), target);
      return {};
    });
  }

  // Replaces a non-directory at the target. The old entry goes only as the
  // new one takes its name: a file by a rename over it (which fails on a
  // directory put there meanwhile), a directory by swapping the two names and
  // then removing the old entry from the staging directory.
  Result<void> replace(int from, const std::string& from_path, const Planned& p, int into, const std::string& target) {
    before_rename(target);
    if (!S_ISDIR(p.staged_mode)) {
      if (::renameat(from, p.name.c_str(), into, p.name.c_str()) != 0) return failed_at(errno, target);
      return {};
    }
    return moving_staged(from, p.name, p.staged_mode, [&]() -> Result<void> {
      auto swapped = platform::rename_exchange_at(from, p.name, into, p.name);
      if (!swapped) {
        const int code = swapped.error().os_code().value_or(0);
        if (code == ENOENT) {
          // The old entry went meanwhile: the name is free, and stays somebody
          // else's if it is taken again.
          auto moved = platform::rename_noreplace_at(from, p.name, into, p.name);
          if (!moved) return failed_at(moved.error(), target);
          return {};
        }
        if (code != EINVAL) return failed_at(swapped.error(), target);
        // A file system that cannot swap: the preflight found the directory
        // writable, so the unlink (which never removes a directory) and the
        // rename after it are expected to succeed.
        if (::unlinkat(into, p.name.c_str(), 0) != 0) return failed_at(errno, target);
        auto moved = platform::rename_noreplace_at(from, p.name, into, p.name);
        if (!moved) return failed_at(moved.error(), target);
        return {};
      }
      struct stat old;
      const std::string staged_path = join(from_path, p.name);
      if (::fstatat(from, p.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return failed_at(errno, staged_path);
      if (S_ISDIR(old.st_mode)) {
        // A directory took the name after the preflight: it goes back.
        auto back = platform::rename_exchange_at(from, p.name, into, p.name);
        if (!back) return failed_at(back.error(), target);
        return refuse_directory(target);
      }
      if (::unlinkat(from, p.name.c_str(), 0) != 0) return failed_at(errno, staged_path);
      return {};
    });
  }

  int staging_;
  std::string staging_path_;
  bool force_;
  struct stat staging_stat_ {};
  std::optional<uint64_t> staging_mount_;
};

Result<void> create_ancestors(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  return {};
}

Result<std::string> absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return os_error(ec.value());
  if (dir == ".") return cwd.native();
  return join(cwd.native(), dir);
}

tl::unexpected<Error> not_a_directory(const std::string& path) {
  return fail(Error::io(IoError::make(IoKind::NotADirectory, text::escape_controls(path) + " is not a directory")));
}

// Follows the destination's path, the one time it is followed, and holds what
// it leads to. `base` is set to the path of the directory the staging
// directory goes into.
Result<Destination> hold_destination(const std::string& path, std::string& base) {
  Destination destination;
  destination.path = path;
  auto meta = path_metadata(path);
  if (!meta) return fail(std::move(meta.error()));
  if (*meta) {
    destination.dir = platform::OwnedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (destination.exists()) {
      base = path;
      return destination;
    }
    if (errno == ENOTDIR) return not_a_directory(path);
    if (errno == ENOENT && S_ISLNK((*meta)->st_mode)) {
      return fail(
          Error::io(IoError::make(IoKind::NotFound, text::escape_controls(path) + " is a symbolic link to nothing")));
    }
    return failed_at(errno, path);
  }
  // Not there yet: made at the commit, in its parent, which is made now.
  auto [parent, name] = split_last(path);
  base = std::move(parent);
  destination.name = std::move(name);
  if (destination.name.empty()) return failed_at(ENOENT, path);
  QEL_TRY(create_ancestors(base));
  destination.parent = platform::OwnedFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (destination.parent.get() < 0) return failed_at(errno, base);
  if (destination.name == "." || destination.name == "..") {
    // These name a directory that exists once its parent does.
    destination.dir = platform::OwnedFd(
        ::openat(destination.parent.get(), destination.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!destination.exists()) return failed_at(errno, path);
    destination.parent = platform::OwnedFd();
    base = path;
  }
  return destination;
}

}  // namespace

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    destination_ = std::move(other.destination_);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    registration_ = std::move(other.registration_);
    other.path_.clear();
  }
  return *this;
}

void Staging::release() {
  if (path_.empty()) return;
  // Never by path: the destination's other writers may have swapped the name.
  (void)cleanup::remove_held_directory(destination_.staging_parent(), name_, fd_.get());
  registration_.release();
  path_.clear();
  destination_ = Destination();
  fd_ = platform::OwnedFd();
}

Result<Staging> staging(const std::string& destination) {
  return create_staging(destination, [](std::span<uint8_t> out) { return platform::fill_random(out); });
}

Result<Staging> create_staging(const std::string& destination,
                               const std::function<IoResult<void>(std::span<uint8_t>)>& random) {
  std::string base;
  auto held = hold_destination(destination, base);
  if (!held) return fail(std::move(held.error()));
  auto abs = absolute(base);
  if (!abs) return fail(std::move(abs.error()));
  base = std::move(*abs);

  // The staging directory is made, opened and removed relative to the
  // directory held.
  const int parent = held->staging_parent();
  uint8_t bytes[32];
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = ".tmp";
    while (name.size() < 4 + kNameRandomChars) {
      QEL_TRY_IO(random(bytes));
      for (uint8_t b : bytes) {
        // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
        if (b >= 248 || name.size() == 4 + kNameRandomChars) continue;
        name += kNameAlphabet[b % kNameAlphabet.size()];
      }
    }
    std::string path = join(base, name);
    // Owner only: staged files sit here with their archive modes not yet applied.
    cleanup::Registration registration;
    platform::OwnedFd fd;
    const int code = cleanup::make_registered_directory(parent, name, 0700, registration, fd);
    if (code == 0) {
      // Checked to be the directory just made (ours, owner only, empty): a
      // name swapped in between is refused, not used.
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) {
        const int failed = errno;
        registration.release();
        return failed_at(failed, path);
      }
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || st.st_nlink != 2) {
        // What is there may be somebody else's: it is left alone.
        registration.release();
        return replaced_while_made(path);
      }
      return Staging(std::move(path), std::move(*held), std::move(name), std::move(fd), std::move(registration));
    }
    if (code == EEXIST || code == EADDRINUSE) continue;
    // Made, and then no directory at the name: somebody swapped it.
    if (code == ENOTDIR || code == ELOOP) return replaced_while_made(path);
    return failed_at(code, path);
  }
  return fail(Error::io(with_path(IoError::make(IoKind::AlreadyExists, "too many temporary files exist"), base)));
}

Result<void> commit(const Staging& staging, bool force) {
  const cleanup::CreationScope whole_commit;
  return Committer(staging.fd(), staging.path(), force).run(staging.destination());
}

Result<void> commit(const std::string& staging_dir, const std::string& destination, bool force) {
  std::string base;
  auto held = hold_destination(destination, base);
  if (!held) return fail(std::move(held.error()));
  const cleanup::CreationScope whole_commit;
  platform::OwnedFd fd(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failed_at(errno, staging_dir);
  return Committer(fd.get(), staging_dir, force).run(*held);
}

Result<std::vector<std::string>> children(const std::string& dir) {
  platform::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  auto names = platform::directory_names(fd.get());
  if (!names) return fail(Error::io(std::move(names.error())));
  for (auto& name : *names) name = join(dir, name);
  return std::move(*names);
}

Result<std::optional<struct stat>> path_metadata(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return os_error(errno);
}

}  // namespace qel::archive_extract

namespace qel::fault_injection {

BeforeEntryRename::BeforeEntryRename(std::function<void(const std::string&)> before) : before_(std::move(before)) {
  archive_extract::before_entry_rename.store(&before_, std::memory_order_release);
}

BeforeEntryRename::~BeforeEntryRename() {
  archive_extract::before_entry_rename.store(nullptr, std::memory_order_release);
}

AfterDestinationMade::AfterDestinationMade(std::function<void(const std::string&)> after) : after_(std::move(after)) {
  archive_extract::after_destination_made.store(&after_, std::memory_order_release);
}

AfterDestinationMade::~AfterDestinationMade() {
  archive_extract::after_destination_made.store(nullptr, std::memory_order_release);
}

}  // namespace qel::fault_injection
