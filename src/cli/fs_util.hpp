// File-system steps of the program's output rules: temporary files beside the
// destination, the move into place, metadata copying, and standard output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cleanup.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"

namespace qel::cli::fs {

// Reopens closed standard descriptors on /dev/null so that files opened later never
// take their numbers; remembers whether standard output was closed.
void reopen_standard_descriptors();

// True when standard output was closed when the program started: writing decoded
// data there must fail rather than vanish into /dev/null.
bool stdout_was_closed();

// Standard output as a byte writer; fails with "Bad file descriptor" when it was
// closed at start-up, also on flush, so an empty result cannot pass for success.
class StdoutWriter final : public output::ByteWriter {
 public:
  IoResult<size_t> write(output::ByteSpan bytes) override;
  IoResult<void> flush() override;
};

// True when the descriptor is a terminal.
bool is_terminal(int fd);

// An existing output that is a character device or a FIFO (after following
// links): written into directly, like standard output, never replaced.
bool is_stream_output(const std::string& path);

// Opens such an output for writing.
IoResult<platform::OwnedFd> open_stream_output(const std::string& path);

// stat() following links; nullopt when the path cannot be examined.
std::optional<struct stat> stat_path(const std::string& path);

bool exists(const std::string& path);

// Both paths exist and name the same file (device and inode).
bool same_file(const std::string& a, const std::string& b);

// Creates a directory and its missing parents (0777 before the umask).
IoResult<void> create_dirs(const std::string& path);

// Refuses to replace anything but a regular file (after following links).
IoResult<void> check_replaceable(const std::string& path);

IoResult<void> remove_file(const std::string& path);

// A temporary file ".tmp" + six letters or digits, created exclusively with mode
// 0600 in a directory. It is removed unless it has been moved into place, also
// when the program is interrupted.
class TempFile {
 public:
  static IoResult<TempFile> create_in(const std::string& dir);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Moves the file to `destination`; replaces an existing file only when asked.
  // On failure the temporary file is removed.
  IoResult<void> persist(const std::string& destination, bool replace);

  // Copies the modification time and permission bits of `input` onto the file
  // through its descriptor (still valid after the move). Set-user-ID, set-group-ID
  // and sticky bits are copied only when the input belongs to the user running us.
  IoResult<void> copy_metadata(const struct stat& input);

  // Gives the file the mode a newly created file gets (0666 minus the umask), for
  // outputs that have no input file to take their mode from.
  IoResult<void> set_new_file_mode();

 private:
  TempFile(int fd, std::string path, cleanup::Registration registration)
      : fd_(fd), path_(std::move(path)), registration_(std::move(registration)) {}
  int fd_ = -1;
  std::string path_;
  bool persisted_ = false;
  cleanup::Registration registration_;  // removed on an interrupt until moved into place
};

}  // namespace qel::cli::fs
