// Unpacks a tar archive into a directory (the staging directory of an
// extraction) with rules that keep every write inside it.
//
// - Paths: a leading root and "." components are dropped; an entry with a ".."
//   component, or whose path ends up empty, is skipped.
// - Parents: missing ones are created one level at a time (0777 before the
//   umask); each one, with links resolved, must lie inside the directory (an
//   absolute link never does: the kernel resolves links below the directory).
//   One that an earlier entry made a file, or a link to no directory, fails
//   the entry.
// - A name used twice ends as the later entry made it (everything below the
//   directory was made by earlier entries): files, links and hard links are
//   created exclusively without following links; a non-directory at the path
//   is unlinked first (a link itself, never its target), an empty directory
//   is removed once the files in flight are written, and a directory with
//   anything in it fails the entry.
// - Files get the header's permission bits and its time as access and
//   modification time (0 becomes 1 second).
// - Symbolic links are created as archived, with the header's time.
// - Hard links must name a non-directory already unpacked inside the directory.
// - A directory entry's directory is made when the entry is met, like a
//   missing parent (a directory already at the path stays as it is; a file
//   or a link there is unlinked first), so that a link to it leads into it
//   for the entries that follow. The header's permission, sticky and
//   set-group-ID bits and its time are applied after everything else,
//   deepest paths first (descending byte order), through a descriptor that
//   never follows a link, to the directory the entry made or met; one a later
//   entry replaced is left alone.
// - Modes (entry_mode.hpp says which bits): a process whose effective user is
//   root applies them as archived; any other has the umask take from the
//   permission bits (or a default ACL, where one decides new files' modes).
// - Devices, FIFOs and unknown types are skipped; nothing is chowned.
// - Each entry skipped, for its path or its type, is told to the caller.
// - What directory entries keep for the end (their names and records) is held
//   within `keep_limit` bytes; past it the unpacking fails, and so does at once
//   a directory entry with a name component longer than a directory can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/tar_reader.hpp"
#include "core/error.hpp"

namespace qel::tar_extract {

// Told of each entry left out: its name as archived and why, as a phrase
// ("FIFOs are not extracted").
using SkipFn = std::function<void(std::string_view path, std::string_view reason)>;

// `dir` is the directory descriptor everything is unpacked below: every
// entry is reached from it one directory descriptor at a time, never by a
// path, so a directory renamed or swapped for a link meanwhile leads nowhere
// else. `dir_path_size` is the length of its path: the tree is later moved and
// removed by path, so an entry whose path would outgrow PATH_MAX fails as too
// long. Archive and safety failures are of kind invalid data, with a message
// that says what in the archive is wrong; failures of the system keep their
// kind, with a message naming the entry. An entry whose path
// ends up empty (the extraction directory itself) is left out without a word.
//
// With `workers`, files of up to 1 MiB are read whole and written by that
// many threads while the calling thread goes on through the archive; what
// comes out is what unpacking one entry at a time gives, and of several
// failures the one of the entry earliest in the archive is reported.
IoResult<void> unpack_archive(tar::Reader& reader, int dir, size_t dir_path_size, const SkipFn& skipped = {},
                              size_t keep_limit = SIZE_MAX, unsigned workers = 0);

// The same into the directory at the path `dir`, created when missing.
IoResult<void> unpack_archive(tar::Reader& reader, const std::string& dir, const SkipFn& skipped = {},
                              size_t keep_limit = SIZE_MAX);

}  // namespace qel::tar_extract
