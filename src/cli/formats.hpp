// The formats the compress command can write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::cli {

enum class CompressionFormat : uint8_t { Bzip2 = 0, Gzip = 1, Lz4 = 2, TarBzip2 = 3, TarGzip = 4, TarLz4 = 5, Zip = 6 };

inline constexpr std::array<std::string_view, 7> kFormatNames = {"bzip2",    "gzip",    "lz4", "tar-bzip2",
                                                                 "tar-gzip", "tar-lz4", "zip"};
inline constexpr std::array<std::string_view, 7> kFormatExtensions = {".bz2",    ".gz",      ".lz4", ".tar.bz2",
                                                                      ".tar.gz", ".tar.lz4", ".zip"};

constexpr std::string_view format_name(CompressionFormat f) { return kFormatNames[static_cast<size_t>(f)]; }
constexpr std::string_view format_extension(CompressionFormat f) { return kFormatExtensions[static_cast<size_t>(f)]; }
constexpr bool is_archive(CompressionFormat f) { return static_cast<uint8_t>(f) >= 3; }

inline std::optional<CompressionFormat> format_from_name(std::string_view name) {
  for (size_t i = 0; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<CompressionFormat>(i);
  }
  return std::nullopt;
}

}  // namespace qel::cli
