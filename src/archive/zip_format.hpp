// The records of a ZIP archive as PKWARE's APPNOTE lays them out, named once:
// signatures, fixed sizes and the offsets of the fields this program reads or
// writes. Every multi-byte field is little-endian.
//
// An archive is a sequence of entries, each a local file header followed by
// the entry's (compressed) data, and at the end the central directory: one
// central file header per entry, then, for ZIP64 archives, the ZIP64 end of
// central directory record and its locator, and last the end of central
// directory record with an optional comment of up to 65,535 bytes.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes.hpp"

namespace qel::zip_format {

// Little-endian field readers; the caller has checked that the bytes are there.
inline uint16_t read_u16(std::span<const uint8_t> d, uint64_t at) { return bytes::load_le16(d.data() + at); }
inline uint32_t read_u32(std::span<const uint8_t> d, uint64_t at) { return bytes::load_le32(d.data() + at); }
inline uint64_t read_u64(std::span<const uint8_t> d, uint64_t at) { return bytes::load_le64(d.data() + at); }

// Local file header: 30 fixed bytes, then the file name and the extra field.
namespace local {
inline constexpr uint32_t kSignature = 0x04034B50;  // "PK\3\4"
inline constexpr uint64_t kSize = 30;
inline constexpr uint64_t kVersionNeeded = 4;  // u16
inline constexpr uint64_t kFlags = 6;          // u16
inline constexpr uint64_t kMethod = 8;         // u16
inline constexpr uint64_t kDosTime = 10;       // u16
inline constexpr uint64_t kDosDate = 12;       // u16
inline constexpr uint64_t kCrc = 14;           // u32
inline constexpr uint64_t kCompressedSize = 18;
inline constexpr uint64_t kUncompressedSize = 22;
inline constexpr uint64_t kNameLength = 26;   // u16
inline constexpr uint64_t kExtraLength = 28;  // u16
}  // namespace local

// Central directory file header: 46 fixed bytes, then the file name, the extra
// field and the file comment.
namespace central {
inline constexpr uint32_t kSignature = 0x02014B50;  // "PK\1\2"
inline constexpr uint64_t kSize = 46;
inline constexpr uint64_t kVersionMadeBy = 4;        // u16: high byte is the host system
inline constexpr uint64_t kVersionNeeded = 6;        // u16
inline constexpr uint64_t kFlags = 8;                // u16
inline constexpr uint64_t kMethod = 10;              // u16
inline constexpr uint64_t kDosTime = 12;             // u16
inline constexpr uint64_t kDosDate = 14;             // u16
inline constexpr uint64_t kCrc = 16;                 // u32
inline constexpr uint64_t kCompressedSize = 20;      // u32, 0xFFFFFFFF: in the ZIP64 field
inline constexpr uint64_t kUncompressedSize = 24;    // u32, 0xFFFFFFFF: in the ZIP64 field
inline constexpr uint64_t kNameLength = 28;          // u16
inline constexpr uint64_t kExtraLength = 30;         // u16
inline constexpr uint64_t kCommentLength = 32;       // u16
inline constexpr uint64_t kDiskStart = 34;           // u16, 0xFFFF: in the ZIP64 field
inline constexpr uint64_t kInternalAttributes = 36;  // u16
inline constexpr uint64_t kExternalAttributes = 38;  // u32: Unix mode in the high half
inline constexpr uint64_t kLocalHeaderOffset = 42;   // u32, 0xFFFFFFFF: in the ZIP64 field
}  // namespace central

// End of central directory record: 22 fixed bytes, then the archive comment.
namespace eocd {
inline constexpr uint32_t kSignature = 0x06054B50;  // "PK\5\6"
inline constexpr uint64_t kSize = 22;
inline constexpr uint64_t kMaxComment = 65535;
inline constexpr uint64_t kDiskNumber = 4;        // u16
inline constexpr uint64_t kDirectoryDisk = 6;     // u16
inline constexpr uint64_t kEntriesOnDisk = 8;     // u16, 0xFFFF: in the ZIP64 record
inline constexpr uint64_t kEntries = 10;          // u16, 0xFFFF: in the ZIP64 record
inline constexpr uint64_t kDirectorySize = 12;    // u32, 0xFFFFFFFF: in the ZIP64 record
inline constexpr uint64_t kDirectoryOffset = 16;  // u32, 0xFFFFFFFF: in the ZIP64 record
inline constexpr uint64_t kCommentLength = 20;    // u16
}  // namespace eocd

// ZIP64 end of central directory locator: 20 bytes, right before the end of
// central directory record.
namespace zip64_locator {
inline constexpr uint32_t kSignature = 0x07064B50;  // "PK\6\7"
inline constexpr uint64_t kSize = 20;
inline constexpr uint64_t kRecordDisk = 4;    // u32
inline constexpr uint64_t kRecordOffset = 8;  // u64
inline constexpr uint64_t kTotalDisks = 16;   // u32
}  // namespace zip64_locator

// ZIP64 end of central directory record: 56 fixed bytes (the size field counts
// everything after its own 12 leading bytes), then an extensible data sector.
namespace zip64_eocd {
inline constexpr uint32_t kSignature = 0x06064B50;  // "PK\6\6"
inline constexpr uint64_t kSize = 56;
inline constexpr uint64_t kLeading = 12;          // signature and the size field itself
inline constexpr uint64_t kRecordSize = 4;        // u64
inline constexpr uint64_t kVersionMadeBy = 12;    // u16
inline constexpr uint64_t kVersionNeeded = 14;    // u16
inline constexpr uint64_t kDiskNumber = 16;       // u32
inline constexpr uint64_t kDirectoryDisk = 20;    // u32
inline constexpr uint64_t kEntriesOnDisk = 24;    // u64
inline constexpr uint64_t kEntries = 32;          // u64
inline constexpr uint64_t kDirectorySize = 40;    // u64
inline constexpr uint64_t kDirectoryOffset = 48;  // u64
}  // namespace zip64_eocd

// Data descriptor after an entry's data when flag bit 3 is set: signature,
// CRC-32 and both sizes (4 bytes each, or 8 in ZIP64 archives).
namespace descriptor {
inline constexpr uint32_t kSignature = 0x08074B50;  // "PK\7\x08"
}

// Digital signature record that may follow the central directory.
namespace digital_signature {
inline constexpr uint32_t kSignature = 0x05054B50;  // "PK\5\5"
}

// Values a 16- or 32-bit field holds when the real value is in a ZIP64 record.
inline constexpr uint16_t kZip64Marker16 = 0xFFFF;
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;

// General-purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;       // bit 0
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;  // bit 3
inline constexpr uint16_t kFlagUtf8 = 0x0800;            // bit 11: name and comment are UTF-8

// Compression methods.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodAes = 99;  // WinZip AES: the real method is in the AES field

// Host systems (high byte of "version made by").
inline constexpr uint8_t kHostDos = 0;
inline constexpr uint8_t kHostUnix = 3;

// External attributes: MS-DOS bits in the low byte.
inline constexpr uint32_t kDosReadOnly = 0x01;
inline constexpr uint32_t kDosDirectory = 0x10;

// Extra fields: a sequence of (tag u16, size u16, size bytes of data).
namespace extra {
inline constexpr uint64_t kHeaderSize = 4;

// ZIP64 extended information: u64 uncompressed size, u64 compressed size, u64
// local header offset and u32 disk start, each present only when the header
// field it replaces holds the marker, in that order.
inline constexpr uint16_t kZip64 = 0x0001;
inline constexpr uint64_t kZip64MaxSize = 28;

// NTFS times: 4 reserved bytes, then attributes (tag u16, size u16, data);
// attribute 1 holds three u64 FILETIMEs (modification, access, creation), in
// 100-nanosecond units since 1601-01-01 UTC.
inline constexpr uint16_t kNtfs = 0x000A;
inline constexpr uint64_t kNtfsReserved = 4;
inline constexpr uint16_t kNtfsTimesTag = 0x0001;
inline constexpr uint64_t kNtfsTimesSize = 24;

// Extended timestamp: a flags byte (bit 0 modification, bit 1 access, bit 2
// creation time), then u32 Unix times in that order. The central directory
// usually carries only the modification time whatever the flags say.
inline constexpr uint16_t kExtendedTimestamp = 0x5455;
inline constexpr uint8_t kTimestampModified = 0x01;
inline constexpr uint8_t kTimestampKnownFlags = 0x07;

// Unicode Path: version byte (1), CRC-32 of the header's raw file name, then
// the name in UTF-8.
inline constexpr uint16_t kUnicodePath = 0x7075;
inline constexpr uint64_t kUnicodePathHeader = 5;

// WinZip AES: u16 vendor version (1 or 2), the vendor id "AE", a strength byte
// (1 to 3: 128, 192 or 256 bits) and the u16 compression method of the data.
inline constexpr uint16_t kAes = 0x9901;
inline constexpr uint64_t kAesSize = 7;
inline constexpr uint16_t kAesVendorId = 0x4541;  // "AE"
}  // namespace extra

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

}  // namespace qel::zip_format
