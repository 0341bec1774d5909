// ZIP entries and their preparation in memory: what the ZIP writer knows of a
// selected path (kind, size, mode, time, ZIP name), and an entry read whole,
// checksummed and compressed ready to be written in one piece.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/encode.hpp"
#include "core/error.hpp"

namespace qel::zip {

// Compression methods of a ZIP entry's data.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

// Content is compressed in segments of this size, each primed with up to one
// deflate window of the content before it.
inline constexpr uint64_t kSegmentSize = 1048576;

// Level used when the options give none.
inline constexpr uint8_t kDefaultLevel = 6;

// Memory a preparation job reserves: a file holds its content and its
// compressed output at once, plus the segment encoder's working space; a
// directory or link holds its target and a little bookkeeping.
inline constexpr uint64_t kFileReserveExtra = 8388608;
inline constexpr uint64_t kSmallReserveExtra = 1024;

// One selected archive entry: where it is on disk and its name in the archive
// (a relative path of plain components joined by "/").
struct PathInput {
  std::string source;
  std::string name;
};

struct Entry {
  enum class Kind : uint8_t { File = 0, Directory = 1, Symlink = 2 };

  std::string source;      // path on disk
  std::string name;        // ZIP name: UTF-8, "/" between components, "/" after a directory
  bool has_mtime = false;  // whether mtime holds a time
  uint32_t mtime = 0;      // whole seconds since 1970-01-01 00:00:00 UTC
  uint64_t size = 0;       // file: its lstat size; directory: 0; link: length of its target
  uint32_t mode = 0;       // file type and permission bits (setuid, setgid, sticky included)
  Kind kind = Kind::File;
};

struct Prepared {
  Entry entry;
  std::vector<uint8_t> data;       // deflate stream (method 8) or the content itself (method 0)
  uint64_t uncompressed_size = 0;  // bytes of content actually read
  uint32_t crc = 0;                // CRC-32 of the content
  uint16_t method = kMethodStored;
};

// The entry for a selected path, looked at without following links. Fails with
// the lstat or readlink I/O error, or a ZIP error for an unsupported kind or a
// name that is not UTF-8, unsafe or empty.
Result<Entry> entry(const PathInput& input);

// The target of the symbolic link at `path`, as bytes.
IoResult<std::vector<uint8_t>> symlink_bytes(const std::string& path);

// Reads and compresses an entry. A file whose kind or size differs from the
// entry's, or changes while it is read, is refused (never archived with sizes
// that do not match its data). Stored unless deflate is strictly shorter.
Result<Prepared> prepare(Entry entry, uint8_t level);

// The budget reservation of preparing `entry`.
uint64_t reservation(const Entry& entry);

// Hands the consumer each entry prepared, in list order. With one thread (a
// thread count of 0 means one per processor) or fewer than two entries the
// entries are prepared one after the other on the calling thread; otherwise on
// a pool "qel-zip-encode" under the memory limit, while the calling thread
// consumes. The bytes handed over never depend on the thread count. The first
// failure, of a preparation or of the consumer, ends the run with that error.
Result<void> prepare_entries(std::vector<Entry> entries, const encode::EncodeOptions& options,
                             const std::function<Result<void>(Prepared)>& consume);

}  // namespace qel::zip
