// The compressed-tar writer: one member per selected entry, with GNU headers,
// compressed as one bzip2, gzip or LZ4 stream.
//
// A GNU header is one 512-byte block: name (100 bytes), mode (8), uid (8), gid
// (8), size (12), mtime (12), checksum (8), type flag (1), link name (100),
// magic "ustar  \0" (8), owner and group names (32 each), device numbers (8
// each), then GNU fields this writer leaves zero. Numbers are octal digits
// ending in NUL; one too large for its field (or negative) is written in
// base 256: the first byte has its high bit set and the field's bytes hold
// the value big-endian in two's complement. A name or link target longer than
// its field goes first into a member "././@LongLink" of type 'L' (name) or
// 'K' (link target) whose data is the whole text and a NUL. File data follows
// its header, padded with zeros to a whole block; the archive ends with two
// zero blocks and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip_entry.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::tar_write {

inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kEndSize = 2 * kBlockSize;

// Header fields: offset and width.
inline constexpr size_t kNameAt = 0, kNameLen = 100;
inline constexpr size_t kModeAt = 100, kModeLen = 8;
inline constexpr size_t kUidAt = 108, kUidLen = 8;
inline constexpr size_t kGidAt = 116, kGidLen = 8;
inline constexpr size_t kSizeAt = 124, kSizeLen = 12;
inline constexpr size_t kMtimeAt = 136, kMtimeLen = 12;
inline constexpr size_t kChecksumAt = 148, kChecksumLen = 8;
inline constexpr size_t kTypeAt = 156;
inline constexpr size_t kLinkAt = 157, kLinkLen = 100;
inline constexpr size_t kMagicAt = 257;
inline constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

inline constexpr char kTypeFile = '0';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeLongName = 'L';
inline constexpr char kTypeLongLink = 'K';
inline constexpr const char* kLongLinkName = "././@LongLink";

using Block = std::array<uint8_t, kBlockSize>;

// What one header says.
struct Member {
  std::string name;  // a directory's ends with "/"
  char type = kTypeFile;
  uint32_t mode = 0;  // permission bits, setuid, setgid and sticky
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;  // bytes of data after the header
  int64_t mtime = 0;
  std::string link;  // symbolic link target
};

// The header blocks of a member: any long-name records, then its own header.
std::vector<uint8_t> headers(const Member& member);

// Appends the entry at `input.source` (not following a link) as a member named
// `input.name`, with its data. A file's data is exactly the size its header
// gives: a file that grew is cut there, one that shrank is an I/O error. Any
// failure is an I/O error.
Result<void> append(output::ByteWriter& out, const zip::PathInput& input);

// The two zero blocks that end an archive.
Result<void> finish(output::ByteWriter& out);

// Writes the whole compressed archive of `entries`, in list order, into
// `writer`, through the stream encoder of `format`.
Result<void> write_archive(output::ByteWriter& writer, encode::EncodeFormat format,
                           const std::vector<zip::PathInput>& entries, const encode::EncodeOptions& options);

}  // namespace qel::tar_write
