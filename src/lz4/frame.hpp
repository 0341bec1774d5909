#pragma once
// LZ4 frame layout: the frame descriptor, skippable frames and the location of
// data blocks. Nothing here decodes or copies data; every function hands back
// absolute byte offsets into the input held in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace qel::lz4 {

inline constexpr uint32_t FRAME_MAGIC = 0x184D2204;
inline constexpr uint32_t LEGACY_MAGIC = 0x184C2102;
inline constexpr uint32_t SKIPPABLE_MAGIC_HIGH = 0x184D2A5;  // magic >> 4
inline constexpr uint64_t HISTORY_SIZE = 65536;

// A parsed frame descriptor.
struct FrameHeader {
  std::optional<uint64_t> content_size;
  uint64_t start = 0;       // offset of the frame's magic
  uint64_t data_start = 0;  // offset of the first block size word
  uint64_t block_max = 0;   // block maximum size in bytes
  bool linked = false;      // blocks may refer to earlier blocks of the frame
  bool block_checksums = false;
  bool content_checksum = false;

  bool operator==(const FrameHeader&) const = default;
};

// One located data block of a frame.
struct BlockLayout {
  std::optional<uint32_t> checksum;  // stored block checksum, when the frame has them
  uint64_t data_start = 0;           // first data byte, just after the size word
  uint64_t data_end = 0;             // just past the data, before any checksum
  bool raw = false;                  // stored block: the data are the decoded bytes

  uint64_t size() const { return data_end - data_start; }
  bool operator==(const BlockLayout&) const = default;
};

// Little-endian u32 at `position`; `field` names the value in the error.
Result<uint32_t> read_u32(std::span<const uint8_t> input, uint64_t position, std::string_view field);

// Reads the descriptor following the frame magic at `position`.
Result<FrameHeader> parse_frame_header(std::span<const uint8_t> input, uint64_t position);

// Steps over the skippable frame whose magic is at `position`; returns the
// offset just past it.
Result<uint64_t> skip_frame(std::span<const uint8_t> input, uint64_t position);

// Locates the block whose size word is at `position` and moves `position`
// past the word, the data and the block checksum. An empty optional is the
// end mark (only its size word is consumed).
Result<std::optional<BlockLayout>> next_block(std::span<const uint8_t> input, uint64_t& position,
                                              const FrameHeader& header);

// Builds the InvalidLz4 error for a text.
error::Error invalid(std::string message);

}  // namespace qel::lz4
