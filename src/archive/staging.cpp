#include "archive/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace qel::archive_extract {

using error::Error;
using error::IoError;
using error::IoKind;

namespace {

// Set by fault_injection::BeforeEntryRename.
std::atomic<const std::function<void(const std::string&)>*> before_entry_rename{nullptr};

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

// The last component of `path` (trailing separators ignored).
std::string file_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

// Where the staging directory goes when the destination does not exist.
std::string parent_or_dot(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return ".";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

Result<struct stat> lstat_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  return st;
}

Result<void> chmod_path(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return os_error(errno);
  return {};
}

bool lacks_owner_access(const struct stat& st) { return (st.st_mode & kOwnerAll) != kOwnerAll; }

// Runs `body` while the staged directory has the owner's rwx bits, which Linux
// needs to list it and to take children out of it; the bits are restored after.
template <class F>
Result<void> with_owner_access(const std::string& dir, const struct stat& st, F&& body) {
  if (!lacks_owner_access(st)) return body();
  const mode_t mode = st.st_mode & 07777;
  QEL_TRY(chmod_path(dir, mode | kOwnerAll));
  auto result = body();
  auto restored = chmod_path(dir, mode);
  if (!result) return result;
  return restored;
}

// Renames a staged path to a target that must not exist. On Linux moving a
// directory to another parent rewrites its "..", which needs write permission
// on the directory itself: a staged directory without the owner's rwx bits gets
// them for the move, and its own bits back afterwards through a descriptor
// opened before the move (the target name is in the user's tree).
Result<void> move_into_place(const std::string& staged, const struct stat& st, const std::string& target) {
  if (const auto* before = before_entry_rename.load(std::memory_order_acquire)) (*before)(target);
  if (!S_ISDIR(st.st_mode) || !lacks_owner_access(st)) {
    QEL_TRY_IO(platform::rename_noreplace(staged, target));
    return {};
  }
  const mode_t mode = st.st_mode & 07777;
  QEL_TRY(chmod_path(staged, mode | kOwnerAll));
  const int fd = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto moved = platform::rename_noreplace(staged, target);
  const int restored = ::fchmod(fd, mode) == 0 ? 0 : errno;
  ::close(fd);
  QEL_TRY_IO(std::move(moved));
  if (restored != 0) return os_error(restored);
  return {};
}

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
    fd_ = std::move(other.fd_);
    registration_ = std::move(other.registration_);
    other.path_.clear();
  }
  return *this;
}

void Staging::release() {
  if (path_.empty()) return;
  cleanup::remove_tree(path_);
  registration_.release();
  path_.clear();
  fd_ = platform::OwnedFd();
}

Result<Staging> staging(const std::string& destination) {
  return create_staging(destination, [](std::span<uint8_t> out) { return platform::fill_random(out); });
}

Result<Staging> create_staging(const std::string& destination,
                               const std::function<IoResult<void>(std::span<uint8_t>)>& random) {
  auto meta = path_metadata(destination);
  if (!meta) return fail(std::move(meta.error()));
  std::string base;
  if (*meta) {
    if (!S_ISDIR((*meta)->st_mode)) {
      return fail(
          Error::io(IoError::make(IoKind::NotADirectory, text::escape_controls(destination) + " is not a directory")));
    }
    base = destination;
  } else {
    base = parent_or_dot(destination);
  }
  QEL_TRY(create_ancestors(base));
  auto abs = absolute(base);
  if (!abs) return fail(std::move(abs.error()));
  base = std::move(*abs);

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
    int code = 0;
    auto registration = cleanup::create_registered(cleanup::Kind::Directory, [&]() -> std::string {
      if (::mkdir(path.c_str(), 0700) == 0) return path;
      code = errno;
      return {};
    });
    if (registration.active()) {
      // Opened at once and checked to be the directory just made (ours, owner
      // only, empty): a name swapped in between is refused, not used.
      platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        const int opened = errno;
        // What is at the name now may be somebody else's: it is left alone.
        registration.release();
        return fail(Error::io(with_path(IoError::from_errno(opened), path)));
      }
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || st.st_nlink != 2) {
        registration.release();
        return fail(Error::io(
            with_path(IoError::make(IoKind::Other, "the temporary directory was replaced while it was made"), path)));
      }
      return Staging(std::move(path), std::move(fd), std::move(registration));
    }
    if (code == EEXIST || code == EADDRINUSE) continue;
    return fail(Error::io(with_path(IoError::from_errno(code), path)));
  }
  return fail(Error::io(with_path(IoError::make(IoKind::AlreadyExists, "too many temporary files exist"), base)));
}

Result<void> commit(const std::string& staging_dir, const std::string& destination, bool force) {
  const cleanup::CreationScope whole_commit;
  auto meta = path_metadata(destination);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta && ::mkdir(destination.c_str(), 0777) != 0) return os_error(errno);
  auto kids = children(staging_dir);
  if (!kids) return fail(std::move(kids.error()));
  for (const auto& child : *kids) QEL_TRY(preflight(child, join(destination, file_name(child)), force));
  for (const auto& child : *kids) QEL_TRY(commit_entry(child, join(destination, file_name(child)), force));
  return {};
}

Result<void> preflight(const std::string& staged, const std::string& target, bool force) {
  auto target_meta = path_metadata(target);
  if (!target_meta) return fail(std::move(target_meta.error()));
  if (!*target_meta) return {};
  auto staged_meta = lstat_path(staged);
  if (!staged_meta) return fail(std::move(staged_meta.error()));
  const bool target_dir = S_ISDIR((*target_meta)->st_mode);
  if (target_dir && S_ISDIR(staged_meta->st_mode)) {
    return with_owner_access(staged, *staged_meta, [&]() -> Result<void> {
      auto kids = children(staged);
      if (!kids) return fail(std::move(kids.error()));
      for (const auto& child : *kids) QEL_TRY(preflight(child, join(target, file_name(child)), force));
      return {};
    });
  }
  if (target_dir) return refuse_directory(target);
  if (!force) return already_exists(target);
  return {};
}

Result<void> commit_entry(const std::string& staged, const std::string& target, bool force) {
  auto staged_meta = lstat_path(staged);
  if (!staged_meta) return fail(std::move(staged_meta.error()));
  auto target_meta = path_metadata(target);
  if (!target_meta) return fail(std::move(target_meta.error()));
  if (!*target_meta) return move_into_place(staged, *staged_meta, target);
  const bool target_dir = S_ISDIR((*target_meta)->st_mode);
  if (target_dir && S_ISDIR(staged_meta->st_mode)) {
    QEL_TRY(chmod_path(staged, (staged_meta->st_mode & 07777) | kOwnerAll));
    auto kids = children(staged);
    if (!kids) return fail(std::move(kids.error()));
    for (const auto& child : *kids) QEL_TRY(commit_entry(child, join(target, file_name(child)), force));
    if (::rmdir(staged.c_str()) != 0) return os_error(errno);
    return {};
  }
  if (target_dir) return refuse_directory(target);
  if (!force) return already_exists(target);
  // unlink removes a symbolic link itself, never what it points to.
  if (::unlink(target.c_str()) != 0) return os_error(errno);
  return move_into_place(staged, *staged_meta, target);
}

Result<std::vector<std::string>> children(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return os_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return os_error(code);
  std::sort(names.begin(), names.end());
  for (auto& name : names) name = join(dir, name);
  return names;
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

}  // namespace qel::fault_injection
