// The ZIP central-directory reader over an archive held in memory: finds the
// end of central directory record (and the ZIP64 records), reads every central
// file header with its name and extra fields, and finds where an entry's data
// starts from its local header. It checks the records' own consistency only;
// what an archive must satisfy to be extracted is the validator's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace qel::zip_read {

// A reader failure: the kind decides how it is shown ("i/o error", "invalid
// Zip archive", "unsupported Zip archive"), the text is the reader's own.
struct ReadError {
  enum class Kind : uint8_t { Io, Invalid, Unsupported };
  Kind kind = Kind::Invalid;
  std::string text;
};

template <class T>
using ReadResult = tl::expected<T, ReadError>;

// One time-bearing extra field of a central header, in the order met.
struct TimeField {
  enum class Kind : uint8_t { Ntfs, ExtendedTimestamp };
  Kind kind = Kind::Ntfs;
  // Ntfs: the modification FILETIME; ExtendedTimestamp: the Unix seconds, when
  // the field carries a modification time.
  std::optional<uint64_t> modified;
};

// One central file header, its ZIP64 values applied.
struct CentralEntry {
  std::string name;  // decoded to UTF-8 (UTF-8 flag, code page 437 or Unicode Path)
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint32_t external_attributes = 0;
  uint8_t host_system = 0;
  std::vector<TimeField> times;

  bool encrypted() const;
};

struct Archive {
  uint64_t directory_start = 0;  // absolute offset of the first central header
  // One entry per distinct name, in central-directory order: of headers that
  // share a name only the first is kept, so the count can be lower than the
  // number of headers.
  std::vector<CentralEntry> entries;
};

// Reads the whole central directory of `data`.
ReadResult<Archive> open(std::span<const uint8_t> data);

// Offset of the first byte of the entry's data: after its local header's fixed
// part, file name and extra field. Nothing else of the local header is read.
ReadResult<uint64_t> data_start(std::span<const uint8_t> data, const CentralEntry& entry);

// Code page 437 to UTF-8 (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view raw);

}  // namespace qel::zip_read
