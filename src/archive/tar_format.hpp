// The tar header block as the reader and the writer see it: 512 bytes of
// fixed-width fields, written once here.
//
// Numbers are octal text ended by a space or NUL, or base-256 when the first
// byte has its high bit set (GNU, for values that do not fit the octal digits,
// negative ones included: the field then holds the value big-endian in two's
// complement). The checksum is the sum of the block's bytes with its own field
// counted as eight spaces.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::tar {

// Layout of a header block (offsets and widths in bytes).
inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kNameOffset = 0, kNameSize = 100;
inline constexpr size_t kModeOffset = 100, kModeSize = 8;
inline constexpr size_t kUidOffset = 108, kUidSize = 8;
inline constexpr size_t kGidOffset = 116, kGidSize = 8;
inline constexpr size_t kSizeOffset = 124, kSizeSize = 12;
inline constexpr size_t kMtimeOffset = 136, kMtimeSize = 12;
inline constexpr size_t kChecksumOffset = 148, kChecksumSize = 8;
inline constexpr size_t kTypeflagOffset = 156;
inline constexpr size_t kLinkNameOffset = 157, kLinkNameSize = 100;
inline constexpr size_t kMagicOffset = 257, kMagicSize = 6;
// The POSIX magic "ustar\0" (GNU writes "ustar " with a different version):
// only under it do bytes 345..500 hold a prefix of the name.
inline constexpr std::string_view kPosixMagic{"ustar\0", 6};
inline constexpr size_t kPrefixOffset = 345, kPrefixSize = 155;
// The GNU magic and version, eight bytes from kMagicOffset.
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};

// Type flags.
inline constexpr char kTypeFile = '0';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeDirectory = '5';
// GNU records whose data is the next member's whole name or link target,
// NUL-terminated; the record itself is named "././@LongLink".
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr std::string_view kGnuLongLinkName = "././@LongLink";

// An archive ends with two zero blocks.
inline constexpr size_t kEndSize = 2 * kBlockSize;

}  // namespace qel::tar
