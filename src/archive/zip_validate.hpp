// A ZIP archive read and checked as a whole before anything is decoded: the
// central directory, every entry's local header, name, compressed range and
// declared size, and the entries' layout against each other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/zip_read.hpp"
#include "core/error.hpp"

namespace qel::zip_extract {

enum class EntryKind : uint8_t {
  File = 0,
  Directory = 1,  // the name ends in '/' or '\'
  Symlink = 2,    // not a directory by name, and a Unix mode with 0o120000 set
};

// A point in time relative to 1970-01-01 00:00:00 UTC.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;  // 0 to 999,999,999

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Entry {
  std::string path;  // safe and relative: never empty, no "." or "..", joined with '/'
  std::optional<uint32_t> mode;
  // The mode is the default of an entry with DOS attributes only, not bits
  // the archive chose: the umask reduces it as it does any new file's.
  bool default_mode = false;
  std::optional<Timestamp> modified;
  uint64_t compressed_bytes = 0;
  uint64_t decoded_bytes = 0;  // as declared by the central directory
  uint64_t data_start = 0;
  uint64_t data_end = 0;  // data_start + compressed_bytes, inside the archive
  uint16_t compression_method = 0;
  uint32_t expected_crc = 0;
  EntryKind kind = EntryKind::File;
};

struct Report {
  std::vector<Entry> entries;  // central-directory order
  uint64_t source_bytes = 0;
  uint64_t decoded_bytes = 0;  // sum over the entries
};

// Reads and checks the whole archive. `max_output` bounds the sum of the
// declared sizes. Every failure is InvalidZip; nothing is decoded.
Result<Report> parse(std::span<const uint8_t> data, std::optional<uint64_t> max_output);

// A reader failure as InvalidZip.
error::Error zip_error(const zip_read::ReadError& failure);

// No two entries with one path, no file or link where another entry needs a
// directory, no two entries sharing compressed bytes.
Result<void> validate_layout(const std::vector<Entry>& entries);

// The Unix mode from the external attributes and the host system.
std::optional<uint32_t> entry_mode(uint32_t external_attributes, uint8_t host_system);

// Whether entry_mode is a default made up from DOS attributes alone.
bool is_default_mode(uint32_t external_attributes, uint8_t host_system);

// The modification time of the first time field that gives one.
std::optional<Timestamp> entry_modified(const std::vector<zip_read::TimeField>& times);

}  // namespace qel::zip_extract
