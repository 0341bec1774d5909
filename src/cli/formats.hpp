// The formats the compress command can write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/encode.hpp"

namespace qel::cli {

// The three stream formats keep the numbers of encode::EncodeFormat (and so of
// stream::Format); the archive formats follow: a tar archive compressed with
// each stream format, in the same order, then ZIP.
inline constexpr uint8_t kStreamFormatCount = 3;
enum class CompressionFormat : uint8_t {
  Bzip2 = static_cast<uint8_t>(encode::EncodeFormat::Bzip2),
  Gzip = static_cast<uint8_t>(encode::EncodeFormat::Gzip),
  Lz4 = static_cast<uint8_t>(encode::EncodeFormat::Lz4),
  TarBzip2 = kStreamFormatCount + Bzip2,
  TarGzip = kStreamFormatCount + Gzip,
  TarLz4 = kStreamFormatCount + Lz4,
  Zip = TarLz4 + 1,
};

inline constexpr std::array<std::string_view, 7> kFormatNames = {"bzip2",    "gzip",    "lz4", "tar-bzip2",
                                                                 "tar-gzip", "tar-lz4", "zip"};
inline constexpr std::array<std::string_view, 7> kFormatExtensions = {".bz2",    ".gz",      ".lz4", ".tar.bz2",
                                                                      ".tar.gz", ".tar.lz4", ".zip"};
static_assert(static_cast<size_t>(CompressionFormat::Zip) + 1 == kFormatNames.size());

constexpr std::string_view format_name(CompressionFormat f) { return kFormatNames[static_cast<size_t>(f)]; }
constexpr std::string_view format_extension(CompressionFormat f) { return kFormatExtensions[static_cast<size_t>(f)]; }
constexpr bool is_archive(CompressionFormat f) { return static_cast<uint8_t>(f) >= kStreamFormatCount; }

// The stream encoding of a format: the format itself, or the compression of a
// tar archive; none for ZIP, whose entries are compressed one by one.
constexpr std::optional<encode::EncodeFormat> stream_encoding(CompressionFormat f) {
  if (f == CompressionFormat::Zip) return std::nullopt;
  return static_cast<encode::EncodeFormat>(static_cast<uint8_t>(f) % kStreamFormatCount);
}

inline std::optional<CompressionFormat> format_from_name(std::string_view name) {
  for (size_t i = 0; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<CompressionFormat>(i);
  }
  return std::nullopt;
}

}  // namespace qel::cli
