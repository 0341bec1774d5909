// The bits of an archived mode that extraction applies, tar and ZIP alike.
//
// A file keeps its permission bits alone: set-user-ID and set-group-ID would
// let whoever made the archive hand its owner's or group's rights to anyone
// who runs the file, and the sticky bit means nothing on a file. A directory
// keeps its sticky and set-group-ID bits too, which grant no one anything:
// without the sticky bit a directory that anyone may write (a root file
// system's tmp/, stored 1777) lets anyone remove or rename everyone's files in
// it, and set-group-ID only gives what is made inside the directory's group.
// Set-user-ID means nothing on a directory here and is dropped.
#pragma once

#include <sys/stat.h>

namespace qel::entry_mode {

inline constexpr unsigned kFileBits = 0777;
inline constexpr unsigned kDirectoryBits = 0777 | S_ISVTX | S_ISGID;

inline constexpr unsigned applied(unsigned mode, bool directory) {
  return mode & (directory ? kDirectoryBits : kFileBits);
}

}  // namespace qel::entry_mode
