#include "archive/input_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace qel::archive_io {

IoResult<Opened> open_entry(const std::string& path) {
  Opened o;
  o.fd = platform::OwnedFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (o.fd.get() < 0) return fail_io(error::IoError::from_errno(errno));
  if (::fstat(o.fd.get(), &o.status) != 0) return fail_io(error::IoError::from_errno(errno));
  if (!o.regular()) return o;
  const int flags = ::fcntl(o.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(o.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail_io(error::IoError::from_errno(errno));
  }
  return o;
}

tl::expected<size_t, int> read_full(int fd, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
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

}  // namespace qel::archive_io
