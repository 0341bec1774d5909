// The staging directory of an extraction and the commit that moves the staged
// tree into the destination.
//
// An archive is extracted whole into a fresh hidden directory beside its final
// place; only when that succeeded is the staged tree moved into the destination,
// in two passes over it: a preflight that finds every conflict and changes
// nothing, then the commit that renames paths into place and merges directories.
// The destination's own path is followed once, when the extraction begins;
// below it metadata is always read without following symbolic links: a link
// is never a directory there, whatever it points to. Every failure is an Io
// error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cleanup.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace qel::archive_extract {

// The destination of an extraction, its path followed once, when the
// extraction begins, through whatever links the user's path holds (as `cd`
// follows them), and held from then on: an existing directory is the one
// held, whatever is renamed later; one that does not exist yet is made, at
// the commit, in the directory held as its parent.
struct Destination {
  // As the user gave it: for messages only.
  std::string path;
  // The directory, when it existed.
  platform::OwnedFd dir;
  // Else the directory it is to be made in, and its name there.
  platform::OwnedFd parent;
  std::string name;

  bool exists() const { return dir.get() >= 0; }
  // Where the staging directory goes: the destination itself, or its parent.
  int staging_parent() const { return exists() ? dir.get() : parent.get(); }
};

// Owns the staging directory: releasing the handle removes it with everything
// still inside (after a commit only the empty directory is left).
class Staging {
 public:
  Staging(Staging&& other) noexcept
      : path_(std::move(other.path_)),
        destination_(std::move(other.destination_)),
        name_(std::move(other.name_)),
        fd_(std::move(other.fd_)),
        registration_(std::move(other.registration_)) {
    other.path_.clear();
  }
  Staging& operator=(Staging&& other) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { release(); }

  // Absolute path of the staging directory.
  const std::string& path() const { return path_; }

  // The directory, opened once when it was made: everything below it is
  // reached from here, never by its path again, so a path swapped for a link
  // meanwhile leads nowhere.
  int fd() const { return fd_.get(); }

  // The destination it was made for, as held since.
  const Destination& destination() const { return destination_; }

  // Removes the directory now, its contents through the held descriptor and
  // its name, from the parent's held descriptor, only while that still leads
  // to it; what cannot be removed that way stays. Idempotent.
  void release();

 private:
  friend Result<Staging> create_staging(const std::string&, const std::function<IoResult<void>(std::span<uint8_t>)>&);
  Staging(std::string path, Destination destination, std::string name, platform::OwnedFd fd,
          cleanup::Registration registration)
      : path_(std::move(path)),
        destination_(std::move(destination)),
        name_(std::move(name)),
        fd_(std::move(fd)),
        registration_(std::move(registration)) {}
  std::string path_;
  // Holds the directory it was made in (Destination::staging_parent); its
  // name there.
  Destination destination_;
  std::string name_;
  platform::OwnedFd fd_;
  // An interrupted program removes the directory too.
  cleanup::Registration registration_;
};

// Follows the destination's path and holds it (see Destination), creating the
// missing ancestors of one that does not exist; then creates ".tmp" and six
// random letters or digits (mode 0700) inside it when it is a directory, else
// inside its parent ("." for a bare name). A path that ends in a link leading
// nowhere, or in anything but a directory, is refused.
Result<Staging> staging(const std::string& destination);

// The same with the random bytes taken from `random` (tests exhaust the names).
Result<Staging> create_staging(const std::string& destination,
                               const std::function<IoResult<void>(std::span<uint8_t>)>& random);

// Makes a destination that did not exist (one level, in its held parent, no
// link followed: a name taken there meanwhile fails the commit with nothing
// moved, and so does a directory there that is not the one just made), runs
// the preflight over every child of the staging directory in name order, then
// commits them in the same order. The preflight changes nothing and proves
// the commit possible: beside the conflict rules, every directory of the
// destination that an entry goes into must be writable by us and on the
// staging directory's mount. Both trees are walked through directory
// descriptors without following a link, from the destination held since the
// staging directory was made: its path is never followed again, and a
// directory merged on both sides that is no longer the one the preflight saw
// fails the commit, nothing written through it. With `force` a non-directory
// is replaced only as the new entry takes its name. All of it runs in one
// creation scope: an interrupt lets a commit that has begun finish, and one
// not yet begun never begins.
Result<void> commit(const Staging& staging, bool force);

// The same with the staging directory opened by its path, and the
// destination's path followed here.
Result<void> commit(const std::string& staging_dir, const std::string& destination, bool force);

// The entries of a directory as full paths, in byte order of their names.
Result<std::vector<std::string>> children(const std::string& dir);

// lstat of a path; nullopt when it does not exist.
Result<std::optional<struct stat>> path_metadata(const std::string& path);

// `dir` joined with one name ("dir/name"; a trailing separator of `dir` is kept single).
std::string join(const std::string& dir, const std::string& name);

}  // namespace qel::archive_extract

namespace qel::fault_injection {

// Test seam: while alive, `before` runs with the target path right before a
// staged entry is renamed into place, after every check of the target, as
// another process that takes the name in between would. For all threads;
// seams do not nest.
class BeforeEntryRename {
 public:
  explicit BeforeEntryRename(std::function<void(const std::string&)> before);
  ~BeforeEntryRename();
  BeforeEntryRename(const BeforeEntryRename&) = delete;
  BeforeEntryRename& operator=(const BeforeEntryRename&) = delete;

 private:
  std::function<void(const std::string&)> before_;
};

// Test seam: while alive, `after` runs with the destination's path right
// after the commit made a destination that did not exist, before it is
// opened, as another process that swaps the name in between would. For all
// threads; seams do not nest.
class AfterDestinationMade {
 public:
  explicit AfterDestinationMade(std::function<void(const std::string&)> after);
  ~AfterDestinationMade();
  AfterDestinationMade(const AfterDestinationMade&) = delete;
  AfterDestinationMade& operator=(const AfterDestinationMade&) = delete;

 private:
  std::function<void(const std::string&)> after_;
};

}  // namespace qel::fault_injection
