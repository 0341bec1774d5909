#pragma once
// The LZ4 frame format's constants and the location of one data block: what
// the block layer needs to know of a frame, kept below both layers.
//
// A frame is the 4-byte magic, a descriptor (FLG, BD, an optional 8-byte
// content size, an optional 4-byte dictionary ID, and one byte of header
// checksum: the second byte of the xxHash32 of the descriptor), the data blocks
// each behind a 4-byte little-endian size word whose high bit marks a stored
// (uncompressed) block, a zero word, and an optional 4-byte xxHash32 of the
// content. A block may carry a 4-byte xxHash32 of its data after the data.
// Skippable frames (a magic of 0x184D2A50 to 0x184D2A5F, a 4-byte length and
// that many bytes) may stand between frames. All numbers are little-endian.
//
// A compressed block is a series of sequences: a token whose high nibble is
// the literal count and low nibble the match length - 4 (15 in either means
// that bytes follow, each adding up to 255 more), the literals, a 2-byte match
// offset of 1 to 65,535, and the extra match-length bytes. The last sequence
// has literals only.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace qel::lz4 {

inline constexpr uint32_t FRAME_MAGIC = stream::magic::LZ4_FRAME;
inline constexpr uint32_t LEGACY_MAGIC = 0x184C2102;
inline constexpr uint32_t SKIPPABLE_MAGIC_HIGH = stream::magic::LZ4_SKIPPABLE_FIRST >> 4;  // magic >> 4
static_assert(stream::magic::LZ4_SKIPPABLE_LAST >> 4 == SKIPPABLE_MAGIC_HIGH);

// FLG, the descriptor's first byte.
inline constexpr uint8_t FLG_VERSION_MASK = 0xC0;
inline constexpr uint8_t FLG_VERSION_01 = 0x40;
inline constexpr uint8_t FLG_BLOCK_INDEPENDENCE = 0x20;
inline constexpr uint8_t FLG_BLOCK_CHECKSUM = 0x10;
inline constexpr uint8_t FLG_CONTENT_SIZE = 0x08;
inline constexpr uint8_t FLG_CONTENT_CHECKSUM = 0x04;
inline constexpr uint8_t FLG_RESERVED = 0x02;
inline constexpr uint8_t FLG_DICTIONARY_ID = 0x01;

// BD, the second byte: bits 4-6 name the block maximum size, codes 4 to 7 for
// 64 KiB, 256 KiB, 1 MiB and 4 MiB; the other bits are reserved.
inline constexpr uint8_t BD_RESERVED = 0x8F;
inline constexpr unsigned BD_BLOCK_MAX_SHIFT = 4;
inline constexpr unsigned MIN_BLOCK_CODE = 4;
inline constexpr unsigned MAX_BLOCK_CODE = 7;
constexpr uint64_t block_max_of_code(unsigned code) { return uint64_t{1} << (8 + 2 * code); }
constexpr uint8_t block_descriptor(unsigned code) { return static_cast<uint8_t>(code << BD_BLOCK_MAX_SHIFT); }
static_assert(block_max_of_code(MIN_BLOCK_CODE) == 64 * 1024 && block_max_of_code(MAX_BLOCK_CODE) == 4 * 1024 * 1024);

// The block size word.
inline constexpr uint32_t BLOCK_STORED_FLAG = 0x80000000u;
inline constexpr uint32_t BLOCK_SIZE_MASK = 0x7FFFFFFFu;

// Sequences.
inline constexpr unsigned TOKEN_NIBBLE_MAX = 15;  // a nibble of 15: extension bytes follow
inline constexpr unsigned MIN_MATCH = 4;
inline constexpr uint64_t MAX_OFFSET = 65535;
// The last 5 bytes of a block are literals, and no match starts within the
// last 12 bytes.
inline constexpr uint64_t LAST_LITERALS = 5;
inline constexpr uint64_t MATCH_START_END = 12;
// The bytes of earlier blocks a decoder keeps for linked blocks: 64 KiB, as far
// back as any offset reaches.
inline constexpr uint64_t HISTORY_SIZE = MAX_OFFSET + 1;

// One located data block of a frame.
struct BlockLayout {
  std::optional<uint32_t> checksum;  // stored block checksum, when the frame has them
  uint64_t data_start = 0;           // first data byte, just after the size word
  uint64_t data_end = 0;             // just past the data, before any checksum
  bool raw = false;                  // stored block: the data are the decoded bytes

  uint64_t size() const { return data_end - data_start; }
  bool operator==(const BlockLayout&) const = default;
};

// Builds the InvalidLz4 error for a text.
error::Error invalid(std::string message);

}  // namespace qel::lz4
