// UTF-8 checks and lossy rendering of raw byte strings (paths, names), shared by
// the archive code and the command line.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// truncated sequences).
bool is_utf8(std::string_view bytes);

// Renders raw bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace qel::text
