#pragma once
// LZ4 frame layout: the frame descriptor, skippable frames and the location of
// data blocks. Nothing here decodes or copies data; every function hands back
// absolute byte offsets into the input held in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "lz4/format.hpp"

namespace qel::lz4 {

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

// Little-endian u32 at `position`; `field` names the value in the error.
// `fd`, when not negative, is the file `input` maps: the word is then read
// from it with pread, as next_block does.
Result<uint32_t> read_u32(std::span<const uint8_t> input, uint64_t position, std::string_view field, int fd = -1);

// Reads the descriptor following the frame magic at `position`.
Result<FrameHeader> parse_frame_header(std::span<const uint8_t> input, uint64_t position);

// Steps over the skippable frame whose magic is at `position`; returns the
// offset just past it.
Result<uint64_t> skip_frame(std::span<const uint8_t> input, uint64_t position);

// Locates the block whose size word is at `position` and moves `position`
// past the word, the data and the block checksum. An empty optional is the
// end mark (only its size word is consumed). `fd`, when not negative, is the
// file `input` maps: the size word and the block checksum are then read from
// it with pread (the mapping when a read comes back short), since on a
// virtual machine the first touch of a mapped page costs a hundred times as
// much as a small read, and a walk over the size words of large blocks
// touches a fresh page at every one.
Result<std::optional<BlockLayout>> next_block(std::span<const uint8_t> input, uint64_t& position,
                                              const FrameHeader& header, int fd = -1);

}  // namespace qel::lz4
