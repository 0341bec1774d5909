// Small text helpers of the command line: lossy UTF-8 rendering of raw paths (shared
// with the library), quoting of user values in messages, and ASCII-only case folding.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace qel::cli::text {

using qel::text::is_utf8;
using qel::text::lossy;

// Quotes a value for a message: "..." with \" \\ \t \r \n \0 escaped and other
// control characters written as \u{hex}.
std::string quoted(std::string_view value);

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view value);

}  // namespace qel::cli::text
