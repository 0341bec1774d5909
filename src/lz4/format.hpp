#pragma once
// The LZ4 frame format's constants and the location of one data block: what
// the block layer needs to know of a frame, kept below both layers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qel::lz4 {

inline constexpr uint32_t FRAME_MAGIC = 0x184D2204;
inline constexpr uint32_t LEGACY_MAGIC = 0x184C2102;
inline constexpr uint32_t SKIPPABLE_MAGIC_HIGH = 0x184D2A5;  // magic >> 4
inline constexpr uint64_t HISTORY_SIZE = 65536;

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
