// Opening and reading a selected file for an archive. Selection and writing
// happen at different moments, so an entry may have been replaced in between:
// a file is opened without following a link and without blocking (a FIFO
// swapped in can never hang the run), and its kind is checked on the open
// descriptor, not on the path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "core/error.hpp"
#include "core/platform.hpp"

namespace qel::archive_io {

// An opened entry and what fstat says of it. `fd` reads blocking when the
// entry is a regular file; for any other kind the caller refuses it.
struct Opened {
  platform::OwnedFd fd;
  struct stat status {};
  bool regular() const { return S_ISREG(status.st_mode); }
};

// Opens `path` for reading as described above; the error is the errno of the
// failed call.
IoResult<Opened> open_entry(const std::string& path);

// Reads until `len` bytes are in `buf` or the file ends; the number read, or
// the errno of a failed read (interrupted reads are retried).
tl::expected<size_t, int> read_full(int fd, uint8_t* buf, size_t len);

// "{} changed size while it was read": what a file that grew or shrank between
// being sized and being read fails with, naming it.
error::Error changed_size(const std::string& path);

// Reads exactly `len` bytes of the file at `path`, open as `fd`, into `buf`:
// a file that ends sooner changed size while it was read.
Result<void> read_exactly(int fd, uint8_t* buf, size_t len, const std::string& path);

// Succeeds when the file at `path`, open as `fd`, has no byte left: after
// every byte of its selected size is read, one more means it grew.
Result<void> read_to_end(int fd, const std::string& path);

}  // namespace qel::archive_io

namespace qel::fault_injection {

// Test seam: while alive, `before` runs with the descriptor before every read
// of a file being archived (each archive_io::read_full), as another process
// that truncates or extends the file while it is archived would. For all
// threads; seams do not nest.
class BeforeArchivedRead {
 public:
  explicit BeforeArchivedRead(std::function<void(int fd)> before);
  ~BeforeArchivedRead();
  BeforeArchivedRead(const BeforeArchivedRead&) = delete;
  BeforeArchivedRead& operator=(const BeforeArchivedRead&) = delete;

 private:
  std::function<void(int fd)> before_;
};

}  // namespace qel::fault_injection
