// Small text helpers of the command line: the message texts shared with the
// library (lossy UTF-8, quoting) and ASCII-only case folding.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace qel::cli::text {

using qel::text::escape_controls;
using qel::text::escape_json_text;
using qel::text::is_utf8;
using qel::text::listed;
using qel::text::lossy;
using qel::text::quoted;

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view value);

}  // namespace qel::cli::text
