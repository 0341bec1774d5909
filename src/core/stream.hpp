// Recognition of a stream format from leading bytes or from a file name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace qel::stream {

// The format of an input, as detected: the three stream formats, then ZIP. The
// other format enums (the decoder request below, the encoder's output format and
// the command line's compression formats) are numbered from this one.
enum class Format : uint8_t { Bzip2 = 0, Gzip = 1, Lz4 = 2, Zip = 3 };

// The format a caller asks a decoder for: automatic detection first, then each
// stream format one above its Format number.
enum class DecodeFormat : uint8_t {
  Auto = 0,
  Bzip2 = static_cast<uint8_t>(Format::Bzip2) + 1,
  Gzip = static_cast<uint8_t>(Format::Gzip) + 1,
  Lz4 = static_cast<uint8_t>(Format::Lz4) + 1,
};

// The stream format a request names; none for Auto.
constexpr std::optional<Format> requested_format(DecodeFormat requested) {
  if (requested == DecodeFormat::Auto) return std::nullopt;
  return static_cast<Format>(static_cast<uint8_t>(requested) - 1);
}

// The leading bytes that identify each format; the codecs read and write
// their headers with these same constants.
namespace magic {
inline constexpr uint8_t BZIP2[3] = {'B', 'Z', 'h'};  // then the level digit
inline constexpr uint8_t GZIP[2] = {0x1F, 0x8B};
// Little-endian 32-bit words.
inline constexpr uint32_t LZ4_FRAME = 0x184D2204;
inline constexpr uint32_t LZ4_SKIPPABLE_FIRST = 0x184D2A50;  // sixteen skippable-frame magics
inline constexpr uint32_t LZ4_SKIPPABLE_LAST = 0x184D2A5F;
inline constexpr uint32_t ZIP_LOCAL_HEADER = 0x04034B50;
inline constexpr uint32_t ZIP_END_OF_DIRECTORY = 0x06054B50;
inline constexpr uint32_t ZIP_DATA_DESCRIPTOR = 0x08074B50;
}  // namespace magic

// How many leading bytes from_magic looks at (the longest magic above).
inline constexpr size_t MAGIC_PROBE_BYTES = 4;

const char* format_name(Format format);  // "bzip2", "gzip", "lz4", "zip"

std::optional<Format> from_magic(std::span<const uint8_t> bytes);
std::optional<Format> from_path(std::string_view path);

// Magic first, then the name; otherwise UnsupportedFormat naming the input as given.
Result<Format> detect(std::span<const uint8_t> bytes, std::string_view name);

// The last component of a path as the platform splits it: repeated and trailing
// separators and "." components skipped; empty for the root, ".", ".." or "".
std::string_view last_component(std::string_view path);

}  // namespace qel::stream
