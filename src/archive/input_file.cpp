/*
 * Opens a selected entry and reads it, failing if it changed size after it was sized. open_entry
 * opens without following a link and without blocking, then runs fstat on the descriptor; only a
 * regular file has blocking restored. read_full retries interrupted reads and stops at end of
 * file. read_exactly and read_to_end compare its count with the expected size. A test seam
 * publishes a callback through an atomic pointer, and read_full runs it before reading.
 */
#include "archive/input_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/text.hpp"

namespace qel::archive_io {
namespace {

// Set by fault_injection::BeforeArchivedRead.
std::atomic<const std::function<void(int)>*> before_archived_read{nullptr};

}  // namespace

IoResult<Opened> open_entry(const std::string& path) {
  Opened o;
  o.fd = platform::OwnedFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (o.fd.get() < 0) return fail_io(error::IoError::from_errno(errno));
  if (::fstat(o.fd.get(), &o.status) != 0) return fail_io(error::IoError::from_errno(errno));
  // Any other kind comes back still non-blocking, and the caller refuses it through regular().
  if (!o.regular()) return o;
  // The current flags are read first so that only O_NONBLOCK is cleared, and every other flag is
  // kept.
  const int flags = ::fcntl(o.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(o.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail_io(error::IoError::from_errno(errno));
  }
  return o;
}

tl::expected<size_t, int> read_full(int fd, uint8_t* buf, size_t len) {
  // This acquire load pairs with the seam's release store, so the callback is seen fully
  // constructed.
  if (const auto* before = before_archived_read.load(std::memory_order_acquire)) (*before)(fd);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      // End of file ends the loop, and the short count goes back to the caller.
      break;
    } else if (errno != EINTR) {
      return tl::unexpected(errno);
    }
  }
  return got;
}

error::Error changed_size(const std::string& path) {
  return error::Error::io(error::IoError::make(
      error::IoKind::Other, fmt::format("{} changed size while it was read", text::escape_controls(path))));
}

Result<void> read_exactly(int fd, uint8_t* buf, size_t len, const std::string& path) {
  auto got = read_full(fd, buf, len);
  if (!got) return fail(error::Error::io(error::IoError::from_errno(got.error())));
  if (*got != len) return fail(changed_size(path));
  return {};
}

Result<void> read_to_end(int fd, const std::string& path) {
  uint8_t probe;
  // For example, a file sized and read at 10 bytes gives 0 here. If it has grown to 11, this read
  // gives 1 and the call fails.
  auto more = read_full(fd, &probe, 1);
  if (!more) return fail(error::Error::io(error::IoError::from_errno(more.error())));
  if (*more != 0) return fail(changed_size(path));
  return {};
}

}  // namespace qel::archive_io

namespace qel::fault_injection {

BeforeArchivedRead::BeforeArchivedRead(std::function<void(int)> before) : before_(std::move(before)) {
  // This stores the member's address, so the seam must outlive every read that may load it. The
  // destructor clears the pointer.
  archive_io::before_archived_read.store(&before_, std::memory_order_release);
}

BeforeArchivedRead::~BeforeArchivedRead() {
  archive_io::before_archived_read.store(nullptr, std::memory_order_release);
}

}  // namespace qel::fault_injection
