// Text of messages: lossy UTF-8 rendering of raw bytes (paths, archive names)
// and the quoted form of a value.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Renders raw bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);

// Quotes a value for a message: "..." with \" \\ \t \r \n \0 escaped and the
// other C0 controls, DEL and the C1 controls written as \u{hex}, so that no
// quoted value can start a line of its own or move the terminal's cursor.
std::string quoted(std::string_view value);

// The same escapes without the quotes, and with '"' and '\\' left as they are:
// a name taken from a file shown in a line-oriented listing, which can then
// neither start a line of its own nor send the terminal a control sequence.
// Names without control characters come back as their lossy rendering.
std::string escape_controls(std::string_view value);

}  // namespace qel::text
