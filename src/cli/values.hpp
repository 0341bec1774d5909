// Value parsers of the command line: strict unsigned decimals and sizes with a
// binary suffix. Each error is the message shown after the option's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace qel::cli {

// A size with an optional binary suffix ("512K", "1G"); the error is the message.
tl::expected<uint64_t, std::string> parse_size(std::string_view text);

// A plain unsigned decimal number with an optional leading "+", at most `max`.
tl::expected<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max);

}  // namespace qel::cli
