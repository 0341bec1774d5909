// Recognition of a stream format from leading bytes or from a file name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace qel::stream {

enum class Format : uint8_t { Bzip2 = 0, Gzip = 1, Lz4 = 2, Zip = 3 };

enum class DecodeFormat : uint8_t { Auto = 0, Bzip2 = 1, Gzip = 2, Lz4 = 3 };

const char* format_name(Format format);  // "bzip2", "gzip", "lz4", "zip"

std::optional<Format> from_magic(std::span<const uint8_t> bytes);
std::optional<Format> from_path(std::string_view path);

// Magic first, then the name; otherwise UnsupportedFormat naming the input as given.
Result<Format> detect(std::span<const uint8_t> bytes, std::string_view name);

// The last component of a path as the platform splits it: repeated and trailing
// separators and "." components skipped; empty for the root, ".", ".." or "".
std::string_view last_component(std::string_view path);

}  // namespace qel::stream
