/*
 * Opens a ZIP archive held whole in memory and reads its central directory into a list of entries.
 * open first finds the directory through the end record, and through the ZIP64 records when a
 * locator sits right before it, and bounds the entry count. It then reads each central header in
 * turn: extra fields are parsed, ZIP64 values replace marked sizes and offsets, and the name is
 * decoded from the Unicode Path field, as UTF-8, or from code page 437. Entries pass through a
 * NameIndex, and data_start later turns an entry's local header offset into the offset of its
 * data. Failures come back as a ReadError of kind Invalid, Unsupported or Io.
 */
#include "archive/zip_read.hpp"

#include <algorithm>
#include <bit>

#include "archive/name_index.hpp"
#include "archive/zip_format.hpp"
#include "core/text.hpp"
#include "deflate/crc32.hpp"

namespace qel::zip_read {

namespace zf = zip_format;

namespace {

using zf::read_u16;
using zf::read_u32;
using zf::read_u64;

// True when `d` holds at least `n` bytes from `at`.
bool has(std::span<const uint8_t> d, uint64_t at, uint64_t n) { return at <= d.size() && d.size() - at >= n; }

// Wraps a message as the error side of any ReadResult, so every parser can return it directly
// whatever its value type.
tl::unexpected<ReadError> invalid(std::string text) {
  return tl::unexpected(ReadError{ReadError::Kind::Invalid, std::move(text)});
}
tl::unexpected<ReadError> unsupported(std::string text) {
  return tl::unexpected(ReadError{ReadError::Kind::Unsupported, std::move(text)});
}

// Where the end of central directory record says the directory is.
struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;  // the directory must end at or before this offset
};

// The end of central directory record is the last thing in the archive, but a
// comment of up to 65,535 bytes may follow it, and the comment may itself hold
// the signature. A record whose comment ends exactly at the end of the archive
// wins; failing that, the last one whose comment fits (bytes were appended).
ReadResult<uint64_t> find_end_record(std::span<const uint8_t> d) {
  const uint64_t n = d.size();
  if (n < zf::eocd::kSize) return invalid("Could not find EOCD");
  const uint64_t last = n - zf::eocd::kSize;
  // The record can start no earlier than the largest comment allows. Example: with n = 100,000,
  // last = 99,978 and first = 34,443.
  const uint64_t first = last > zf::eocd::kMaxComment ? last - zf::eocd::kMaxComment : 0;
  std::optional<uint64_t> fitting;
  bool past_end = false;
  // Counts p down from last to first inclusive; testing with the post-decrement keeps the unsigned
  // index from wrapping when first is 0.
  for (uint64_t p = last + 1; p-- > first;) {
    // The single-byte compare is a cheap filter before the full 32-bit read.
    if (d[p] != static_cast<uint8_t>(zf::eocd::kSignature) || read_u32(d, p) != zf::eocd::kSignature) continue;
    const uint64_t end = p + zf::eocd::kSize + read_u16(d, p + zf::eocd::kCommentLength);
    // A record at n - 22 with a zero comment length gives end == n and is returned at once.
    if (end == n) return p;
    if (end < n) {
      // Scanning backwards, the first fitting record met is the one nearest the end of the data.
      if (!fitting) fitting = p;
    } else {
      // Only chooses the error message when no record fits.
      past_end = true;
    }
  }
  if (fitting) return *fitting;
  if (past_end) return invalid("EOCD comment exceeds file boundary");
  return invalid("Could not find EOCD");
}

// Reads the ZIP64 end record that the locator right before the end record at
// `eocd` points to, and checks it against the end record's own fields.
ReadResult<Directory> read_zip64(std::span<const uint8_t> d, uint64_t eocd, uint64_t locator) {
  namespace loc = zf::zip64_locator;
  namespace z = zf::zip64_eocd;
  // The locator must name disk 0 of a one-disk archive; a disk total of 0 is accepted as well as
  // 1.
  if (read_u32(d, locator + loc::kRecordDisk) != 0 || read_u32(d, locator + loc::kTotalDisks) > 1)
    return unsupported("Support for multi-disk files is not implemented");
  const uint64_t record = read_u64(d, locator + loc::kRecordOffset);
  // The record's 56 fixed bytes must lie wholly before the locator, which also keeps every read of
  // the record inside the data.
  if (record > locator || locator - record < z::kSize) return invalid("Invalid EOCD64 Locator CD offset");
  if (read_u32(d, record) != z::kSignature) return invalid("Could not find EOCD64");
  const uint64_t record_size = read_u64(d, record + z::kRecordSize);
  if (record_size < z::kSize - z::kLeading) return invalid("Low EOCD64 record size");
  // The record may not run past the locator. Example: with the record at 1,000 and the locator at
  // 1,056, the smallest size, 44, ends exactly at the locator.
  if (record_size > locator - record - z::kLeading) return invalid("EOCD64 extends beyond EOCD64 locator");
  if (read_u32(d, record + z::kDiskNumber) != 0 || read_u32(d, record + z::kDirectoryDisk) != 0)
    return unsupported("Multi-disk ZIP files are not supported");
  Directory dir;
  const uint64_t on_disk = read_u64(d, record + z::kEntriesOnDisk);
  dir.entries = read_u64(d, record + z::kEntries);
  dir.size = read_u64(d, record + z::kDirectorySize);
  dir.offset = read_u64(d, record + z::kDirectoryOffset);
  // The central directory must end before the ZIP64 record itself.
  dir.limit = record;
  if (on_disk > dir.entries) return invalid("ZIP64 footer indicates more files on this disk than in the whole archive");
  // A field of the end record holds the marker, the same value, or (as some
  // writers leave it) the value cut to the field's width.
  namespace e = zf::eocd;
  // Example: 70,000 entries cut to 16 bits is 4,464, so an end record holding 4,464 or 0xFFFF
  // agrees.
  const auto agrees16 = [&](uint64_t at, uint64_t value) {
    const uint16_t v = read_u16(d, eocd + at);
    return v == zf::kZip64Marker16 || v == static_cast<uint16_t>(value);
  };
  const auto agrees32 = [&](uint64_t at, uint64_t value) {
    const uint32_t v = read_u32(d, eocd + at);
    return v == zf::kZip64Marker32 || v == static_cast<uint32_t>(value);
  };
  if (!agrees16(e::kEntries, dir.entries) || !agrees16(e::kEntriesOnDisk, on_disk))
    return invalid("Invalid EOCD64: inconsistent number of files");
  if (!agrees32(e::kDirectorySize, dir.size)) return invalid("Invalid EOCD64: inconsistent length");
  if (!agrees32(e::kDirectoryOffset, dir.offset)) return invalid("Invalid EOCD64: inconsistency with Locator data");
  return dir;
}

ReadResult<Directory> read_directory_location(std::span<const uint8_t> d) {
  auto found = find_end_record(d);
  if (!found) return tl::unexpected(std::move(found.error()));
  const uint64_t eocd = *found;
  namespace e = zf::eocd;
  Directory dir;
  // The locator is 20 bytes, so its signature is looked for exactly 20 bytes before the end
  // record; anything else there means a plain archive.
  if (eocd >= zf::zip64_locator::kSize &&
      read_u32(d, eocd - zf::zip64_locator::kSize) == zf::zip64_locator::kSignature) {
    auto z = read_zip64(d, eocd, eocd - zf::zip64_locator::kSize);
    if (!z) return z;
    dir = *z;
  } else {
    // Without a ZIP64 record the marker values are taken as they stand (an
    // archive of exactly 65,535 entries may carry 0xFFFF and nothing else).
    if (read_u16(d, eocd + e::kDiskNumber) != 0 || read_u16(d, eocd + e::kDirectoryDisk) != 0 ||
        read_u16(d, eocd + e::kEntriesOnDisk) != read_u16(d, eocd + e::kEntries))
      return unsupported("Multi-disk ZIP files are not supported");
    dir.entries = read_u16(d, eocd + e::kEntries);
    dir.size = read_u32(d, eocd + e::kDirectorySize);
    dir.offset = read_u32(d, eocd + e::kDirectoryOffset);
    // Without ZIP64 the directory must end before the end record itself.
    dir.limit = eocd;
  }
  // Written as a subtraction so that offset + size cannot overflow; offset 0 with size equal to
  // limit is the largest directory accepted.
  if (dir.offset > dir.limit || dir.size > dir.limit - dir.offset)
    return invalid("Invalid central directory size or offset");
  // Every header takes at least 46 bytes: a larger count cannot be true, and
  // the entry list is reserved for the count.
  if (dir.entries > dir.size / zf::central::kSize || dir.entries > NameIndex::kMaxEntries)
    return invalid("Oversized central directory");
  return dir;
}

// The fields of one central header's extra data that the reader uses.
struct Extras {
  // The first ZIP64 field's bytes; they are applied only after all extra fields are read.
  std::optional<std::span<const uint8_t>> zip64;
  // The first Unicode Path field, checked later against the raw name's CRC.
  std::optional<std::span<const uint8_t>> unicode_path;
  // Set once a valid AES field is seen; read_header requires it for method 99.
  bool aes = false;
  // Every NTFS and extended timestamp field in the order they appear, each with its modification
  // time when it has one.
  std::vector<TimeField> times;
};

ReadResult<std::optional<uint64_t>> parse_ntfs(std::span<const uint8_t> f) {
  namespace x = zf::extra;
  if (f.size() < x::kNtfsReserved) return invalid("NTFS extra field has an unsupported length");
  std::optional<uint64_t> modified;
  uint64_t p = x::kNtfsReserved;
  // p stays at or below f.size(), so the subtraction cannot wrap. One to three trailing bytes
  // leave the loop and fail the length check below.
  while (f.size() - p >= x::kHeaderSize) {
    const uint16_t tag = read_u16(f, p), size = read_u16(f, p + 2);
    p += x::kHeaderSize;
    if (size > f.size() - p) return invalid("Extra field content exceeds declared length");
    // Any attribute other than the times one rejects the whole field.
    if (tag != x::kNtfsTimesTag) return invalid("NTFS extra field has an unsupported attribute tag");
    if (size != x::kNtfsTimesSize) return invalid("NTFS extra field has an unsupported attribute size");
    // Only the first times attribute counts, and its first FILETIME is the modification time.
    if (!modified) modified = read_u64(f, p);
    p += size;
  }
  if (p != f.size()) return invalid("NTFS extra field has an unsupported length");
  // Empty when the field has only its 4 reserved bytes.
  return modified;
}

ReadResult<std::optional<uint64_t>> parse_extended_timestamp(std::span<const uint8_t> f) {
  namespace x = zf::extra;
  if (f.empty()) return invalid("Extended timestamp field is empty");
  const uint8_t flags = f[0];
  const uint64_t times = f.size() - 1;
  const uint64_t flagged = static_cast<uint64_t>(std::popcount(static_cast<unsigned>(flags & x::kTimestampKnownFlags)));
  // Flags 0x03 with 4 time bytes pass (only the modification time stored). Flags 0x01 with 12
  // bytes fail, since 3 times exceed the 1 flagged. Flags 0x02 with no time bytes pass.
  if (times % 4 != 0 || times / 4 > flagged || ((flags & x::kTimestampModified) && times < 4))
    return invalid("Extended timestamp field length does not fit its flags");
  // When bit 0 is set, the modification time is the first stored time, right after the flags byte.
  if (flags & x::kTimestampModified) return std::optional<uint64_t>(read_u32(f, 1));
  return std::optional<uint64_t>();
}

ReadResult<void> check_aes(std::span<const uint8_t> f) {
  namespace x = zf::extra;
  if (f.size() < x::kAesSize) return invalid("AES extra field truncated");
  // Together with the check above, the field must be exactly 7 bytes.
  if (f.size() > x::kAesSize) return invalid("AES extra data field has an unsupported length");
  const uint16_t version = read_u16(f, 0);
  if (version != 1 && version != 2) return invalid("Invalid AES vendor version");
  if (read_u16(f, 2) != x::kAesVendorId) return invalid("Invalid AES vendor");
  if (f[4] < 1 || f[4] > 3) return invalid("Invalid AES encryption strength");
  return {};
}

ReadResult<Extras> parse_extras(std::span<const uint8_t> e) {
  namespace x = zf::extra;
  Extras out;
  uint64_t p = 0;
  // Fewer than four bytes left cannot hold a field: padding some writers add.
  while (e.size() - p >= x::kHeaderSize) {
    const uint16_t tag = read_u16(e, p), size = read_u16(e, p + 2);
    p += x::kHeaderSize;
    // Checked before the subspan, so a field never reaches past the extra data.
    if (size > e.size() - p) return invalid("Extra field content truncated");
    const auto f = e.subspan(p, size);
    p += size;
    switch (tag) {
      case x::kZip64:
        // A repeated ZIP64 or Unicode Path field is ignored: the first one wins.
        if (!out.zip64) out.zip64 = f;
        break;
      case x::kUnicodePath:
        if (!out.unicode_path) out.unicode_path = f;
        break;
      case x::kAes: {
        // Every AES field is validated, and one bad field fails the whole header.
        auto a = check_aes(f);
        if (!a) return tl::unexpected(std::move(a.error()));
        out.aes = true;
        break;
      }
      case x::kNtfs: {
        auto t = parse_ntfs(f);
        if (!t) return tl::unexpected(std::move(t.error()));
        out.times.push_back({TimeField::Kind::Ntfs, *t});
        break;
      }
      case x::kExtendedTimestamp: {
        auto t = parse_extended_timestamp(f);
        if (!t) return tl::unexpected(std::move(t.error()));
        out.times.push_back({TimeField::Kind::ExtendedTimestamp, *t});
        break;
      }
      // Other tags are skipped by their size alone.
      default: break;
    }
  }
  return out;
}

// Replaces the header fields that hold the marker by the ZIP64 field's values,
// which appear in a fixed order and only for the marked fields.
ReadResult<void> apply_zip64(std::span<const uint8_t> f, CentralEntry& entry, uint16_t disk_start) {
  // Only a header field holding the marker takes a value from the ZIP64 field.
  const bool usize = entry.uncompressed_size == zf::kZip64Marker32;
  const bool csize = entry.compressed_size == zf::kZip64Marker32;
  const bool offset = entry.local_header_offset == zf::kZip64Marker32;
  const bool disk = disk_start == zf::kZip64Marker16;
  // 28 bytes hold all four values; a longer field is rejected whatever is marked.
  if (f.size() > zf::extra::kZip64MaxSize) return invalid("ZIP64 extra-data field is the wrong length");
  // Example: uncompressed size and disk start marked need 8 + 4 = 12 bytes.
  const uint64_t need = 8 * (uint64_t{usize} + csize + offset) + 4 * uint64_t{disk};
  if (f.size() < need) return invalid("ZIP64 extra field truncated");
  uint64_t p = 0;
  // p advances only past values that are present, so each later value is read at its offset for
  // this set of marks.
  if (usize) entry.uncompressed_size = read_u64(f, p), p += 8;
  if (csize) entry.compressed_size = read_u64(f, p), p += 8;
  if (offset) entry.local_header_offset = read_u64(f, p), p += 8;
  return {};
}

ReadResult<std::string> decode_name(std::span<const uint8_t> raw, uint16_t flags,
                                    std::optional<std::span<const uint8_t>> unicode_path) {
  const std::string_view raw_view(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (unicode_path) {
    const auto f = *unicode_path;
    // A field shorter than its version byte and CRC is an error even when its version would be
    // ignored.
    if (f.size() < zf::extra::kUnicodePathHeader) return invalid("Extra field content truncated");
    // Version 1 is the only one defined; a field of another version is ignored.
    if (f[0] == 1) {
      // The CRC ties the Unicode name to this header's raw name; a mismatch fails the entry rather
      // than falling back.
      if (read_u32(f, 1) != gzip::Crc32::of(raw).value)
        return invalid("Unicode Path extra field CRC32 does not match the file name");
      const auto name = f.subspan(zf::extra::kUnicodePathHeader);
      std::string utf8(reinterpret_cast<const char*>(name.data()), name.size());
      if (!text::is_utf8(utf8)) return invalid("Invalid UTF-8");
      // A valid version 1 field takes precedence over the UTF-8 flag and the raw name.
      return utf8;
    }
  }
  if (flags & zf::kFlagUtf8) {
    if (!text::is_utf8(raw_view)) return invalid("Invalid UTF-8");
    return std::string(raw_view);
  }
  // Without either, the raw bytes are taken as code page 437.
  return cp437_to_utf8(raw_view);
}

// Reads the central header at `p` (its signature checked) and moves `p` past it.
ReadResult<CentralEntry> read_header(std::span<const uint8_t> d, uint64_t& p) {
  namespace c = zf::central;
  // A fixed header that does not fit is reported as an Io error, not as Invalid.
  if (!has(d, p, c::kSize)) {
    return tl::unexpected(ReadError{ReadError::Kind::Io, "failed to fill whole buffer"});
  }
  const uint64_t name_length = read_u16(d, p + c::kNameLength);
  const uint64_t extra_length = read_u16(d, p + c::kExtraLength);
  const uint64_t comment_length = read_u16(d, p + c::kCommentLength);
  // The three u16 lengths sum to at most 196,605, so the sum cannot overflow. The comment is never
  // read but must still be inside the data.
  if (!has(d, p + c::kSize, name_length + extra_length + comment_length))
    return invalid("Variable-length field extends beyond file boundary");
  CentralEntry entry;
  entry.host_system = static_cast<uint8_t>(read_u16(d, p + c::kVersionMadeBy) >> 8);
  entry.flags = read_u16(d, p + c::kFlags);
  entry.method = read_u16(d, p + c::kMethod);
  entry.crc = read_u32(d, p + c::kCrc);
  entry.compressed_size = read_u32(d, p + c::kCompressedSize);
  entry.uncompressed_size = read_u32(d, p + c::kUncompressedSize);
  entry.external_attributes = read_u32(d, p + c::kExternalAttributes);
  // The sizes and offset may still hold the 32-bit marker here, until apply_zip64 replaces them.
  entry.local_header_offset = read_u32(d, p + c::kLocalHeaderOffset);
  const uint16_t disk_start = read_u16(d, p + c::kDiskStart);
  const auto raw_name = d.subspan(p + c::kSize, name_length);
  auto extras = parse_extras(d.subspan(p + c::kSize + name_length, extra_length));
  if (!extras) return tl::unexpected(std::move(extras.error()));
  // ZIP64 values are applied before the entry is returned, so callers see only the real sizes and
  // offset.
  if (extras->zip64) {
    auto z = apply_zip64(*extras->zip64, entry, disk_start);
    if (!z) return tl::unexpected(std::move(z.error()));
  }
  // Method 99 is accepted only alongside a valid AES field.
  if (entry.method == zf::kMethodAes && !extras->aes) return invalid("AES encryption without AES extra data field");
  auto name = decode_name(raw_name, entry.flags, extras->unicode_path);
  if (!name) return tl::unexpected(std::move(name.error()));
  entry.name = std::move(*name);
  entry.times = std::move(extras->times);
  // p moves only on success, past the name, extra field and comment.
  p += c::kSize + name_length + extra_length + comment_length;
  return entry;
}

// Code points of bytes 0x80 to 0xFF in IBM code page 437.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

bool CentralEntry::encrypted() const { return (flags & zf::kFlagEncrypted) != 0; }

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto b = static_cast<uint8_t>(ch);
    // ASCII bytes pass through unchanged; each high byte maps through the table to a code point.
    if (b < 0x80) {
      out += ch;
      continue;
    }
    const uint32_t cp = kCp437High[b - 0x80];
    // Code points below 0x800 take two UTF-8 bytes, a lead byte 110xxxxx from bits 6 and up.
    // Example: 0xE9 becomes 0xC3 0xA9.
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
    } else {
      // Larger code points take three bytes: the lead byte 1110xxxx, then the middle 6 bits. The
      // final continuation byte added below holds the low 6 bits in both forms.
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

ReadResult<Archive> open(std::span<const uint8_t> data) {
  auto dir = read_directory_location(data);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  Archive archive;
  archive.directory_start = dir->offset;
  archive.entries.reserve(dir->entries);
  // The index is sized for the claimed count, which read_directory_location has already bounded.
  NameIndex names(dir->entries);
  // Lets the index read a kept entry's name by its position in the list.
  const auto name_of = [&](uint32_t k) -> std::string_view { return archive.entries[k].name; };
  // Headers are read back to back from the directory start; read_header moves p past each one.
  uint64_t p = dir->offset;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    // Every header must start with the signature. The message tells a bad directory offset (first
    // header) from a break later in the list.
    if (!has(data, p, 4) || read_u32(data, p) != zf::central::kSignature)
      return invalid(i == 0 ? "Invalid CDFH offset in EOCD" : "Invalid Central Directory header");
    auto entry = read_header(data, p);
    if (!entry) return tl::unexpected(std::move(entry.error()));
    // The index receives the position the entry would take. The entry is appended only when insert
    // returns false, so a skipped entry leaves no gap in positions.
    if (!names.insert(entry->name, static_cast<uint32_t>(archive.entries.size()), name_of))
      archive.entries.push_back(std::move(*entry));
  }
  return archive;
}

ReadResult<uint64_t> data_start(std::span<const uint8_t> data, const CentralEntry& entry) {
  namespace l = zf::local;
  // The offset comes from the central header, already replaced by any ZIP64 value.
  const uint64_t at = entry.local_header_offset;
  if (!has(data, at, l::kSize)) return invalid("Unexpected end of local file header");
  if (read_u32(data, at) != l::kSignature) return invalid("Invalid local file header");
  // The local header's own name and extra lengths decide where the data starts. Example: a header
  // at 0 with an 8-byte name and no extra gives 38.
  return at + l::kSize + read_u16(data, at + l::kNameLength) + read_u16(data, at + l::kExtraLength);
}

}  // namespace qel::zip_read
