// Picking the format to decode a named input with: the caller's request, then the
// input's leading bytes, then the extension of its name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace qel::stream {

// An explicit request decides alone; Auto looks at the magic, then at the name.
// Zip is a valid result here; callers that need one byte stream refuse it.
Result<Format> detect_path(DecodeFormat requested, std::string_view path, std::span<const uint8_t> data);

// The same for input that has no name: an explicit request, else the magic.
Result<Format> detect_bytes(DecodeFormat requested, std::span<const uint8_t> data);

}  // namespace qel::stream
