// Opening and reading a selected file for an archive. Selection and writing
// happen at different moments, so an entry may have been replaced in between:
// a file is opened without following a link and without blocking (a FIFO
// swapped in can never hang the run), and its kind is checked on the open
// descriptor, not on the path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace qel::archive_io
