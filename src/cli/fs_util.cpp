/*
 * Sets up standard descriptors at start-up, writes to standard output only when it was open at
 * start, tests paths with stat, and manages temporary outputs through TempFile. The closed-stdout
 * flag is set only by reopen_standard_descriptors, so StdoutWriter and stdout_was_closed report a
 * closed standard output only if that function ran first. A TempFile is created and registered
 * with the cleanup registry in one step. Both persist and the destructor end that registration
 * through release_after, moving or unlinking the file inside it.
 */
#include "cli/fs_util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/paths.hpp"
#include "cli/text.hpp"
#include "core/cleanup.hpp"
#include "core/platform.hpp"
#include "core/source.hpp"

namespace qel::cli::fs {
namespace {

// Set only by reopen_standard_descriptors; read by StdoutWriter and stdout_was_closed.
bool g_stdout_closed = false;

error::IoError closed_stdout_error() { return error::IoError::from_errno(EBADF); }

}  // namespace

void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when fcntl fails with EBADF; an open descriptor or any
    // other failure leaves it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Descriptors below fd are already open from earlier iterations, so open normally returns fd
    // itself; otherwise the new descriptor is moved onto fd with dup2 and the extra one closed.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
    // Recorded even when /dev/null could not be opened, so writes to standard output still fail
    // afterwards.
    if (fd == 1) g_stdout_closed = true;
  }
}

bool stdout_was_closed() { return g_stdout_closed; }

IoResult<size_t> StdoutWriter::write(output::ByteSpan bytes) {
  if (g_stdout_closed) return fail_io(closed_stdout_error());
  return output::write_fd(1, bytes);
}

IoResult<void> StdoutWriter::flush() {
  if (g_stdout_closed) return fail_io(closed_stdout_error());
  return {};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

// stat follows links, and a path that cannot be examined counts as no stream output.
bool is_stream_output(const std::string& path) {
  const auto st = stat_path(path);
  return st && (S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode));
}

IoResult<platform::OwnedFd> open_stream_output(const std::string& path) {
  for (;;) {
    // There is no O_CREAT or O_TRUNC because the device or FIFO already exists and is written into
    // as it is; O_NOCTTY stops a terminal from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return platform::OwnedFd(fd);
    // Retries only when a signal interrupted the open.
    if (errno != EINTR) return fail_io(error::IoError::from_errno(errno));
  }
}

std::optional<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool exists(const std::string& path) { return stat_path(path).has_value(); }

bool same_file(const std::string& a, const std::string& b) {
  const auto x = stat_path(a);
  const auto y = stat_path(b);
  return x && y && x->st_dev == y->st_dev && x->st_ino == y->st_ino;
}

IoResult<void> create_dirs(const std::string& path) {
  std::error_code ec;
  // An existing directory is not an error for create_directories, so the stat below confirms that
  // the final path really is a directory.
  std::filesystem::create_directories(path, ec);
  if (ec) return fail_io(error::IoError::from_errno(ec.value()));
  const auto st = stat_path(path);
  if (!st) return fail_io(error::IoError::from_errno(errno));
  if (!S_ISDIR(st->st_mode)) return fail_io(error::IoError::from_errno(EEXIST));
  return {};
}

IoResult<void> check_replaceable(const std::string& path) {
  const auto st = stat_path(path);
  // A missing path passes; only an existing file that is not regular is refused.
  if (st && !S_ISREG(st->st_mode)) {
    return fail_io(error::IoError::make(error::IoKind::InvalidInput,
                                        fmt::format("{} is not a regular file", text::escape_controls(path))));
  }
  return {};
}

IoResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail_io(error::IoError::from_errno(errno));
  return {};
}

IoResult<TempFile> TempFile::create_in(const std::string& dir) {
  const std::string pattern = paths::join(dir, ".tmpXXXXXX");
  int fd = -1;
  int code = EEXIST;
  std::string made;
  // Created and registered in one step, so an interrupt never leaves it behind.
  cleanup::Registration registration = cleanup::create_registered_file([&]() -> std::string {
    // mkostemp creates exclusively with mode 0600 and six letters or digits.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // mkostemp overwrites the six X's in place, so each attempt starts from a fresh copy of the
      // pattern.
      std::string name = pattern;
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) {
        made = name;
        return name;
      }
      code = errno;
      // Only a name collision is retried, up to 100 times; any other errno ends the loop and
      // becomes the reported error.
      if (code != EEXIST) break;
    }
    return {};
  });
  if (fd < 0) return fail_io(error::IoError::from_errno(code));
  return TempFile(fd, std::move(made), std::move(registration));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      persisted_(other.persisted_),
      registration_(std::move(other.registration_)) {
  // The moved-from object has no descriptor and counts as persisted, so its destructor neither
  // unlinks nor closes anything.
  other.fd_ = -1;
  other.persisted_ = true;
}

TempFile::~TempFile() {
  // The file was never moved into place, so it is unlinked while the registration ends.
  if (!persisted_ && !path_.empty()) {
    registration_.release_after([&] {
      ::unlink(path_.c_str());
      return true;
    });
  }
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> TempFile::persist(const std::string& destination, bool replace) {
  IoResult<void> moved;
  registration_.release_after([&] {
    if (replace) {
      if (::rename(path_.c_str(), destination.c_str()) != 0) moved = fail_io(error::IoError::from_errno(errno));
    } else {
      moved = platform::rename_noreplace(path_, destination);
    }
    // On a failed move the temporary is unlinked within the same release step.
    if (!moved) ::unlink(path_.c_str());
    return true;
  });
  // Set on failure too, so the destructor does not try to unlink a second time.
  persisted_ = true;
  return moved;
}

IoResult<void> TempFile::copy_metadata(const struct stat& input) {
  // UTIME_OMIT leaves the access time unchanged; only the modification time is set.
  const struct timespec times[2] = {{0, UTIME_OMIT}, input.st_mtim};
  // futimens rejects a nanosecond field outside 0 to 999999999, so such a time is skipped rather
  // than failing the whole copy.
  if (input.st_mtim.tv_nsec >= 0 && input.st_mtim.tv_nsec < 1000000000L) {
    if (::futimens(fd_, times) != 0) return fail_io(error::IoError::from_errno(errno));
  }
  mode_t mode = input.st_mode & 0777;
  // Example: an input with mode 04755 owned by someone else gives 0755; owned by the effective
  // user it stays 04755.
  if (input.st_uid == ::geteuid()) mode |= input.st_mode & 07000;
  if (::fchmod(fd_, mode) != 0) return fail_io(error::IoError::from_errno(errno));
  return {};
}

IoResult<void> TempFile::set_new_file_mode() {
  // Example: a umask of 022 gives 0666 & ~022 = 0644.
  if (::fchmod(fd_, 0666 & ~static_cast<mode_t>(platform::process_umask())) != 0) {
    return fail_io(error::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace qel::cli::fs
