// Text of messages and listings: lossy UTF-8 rendering of raw bytes (paths,
// archive names), their escaped and quoted forms, and escapes in JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Renders raw bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);

// Names longer than this many bytes are shortened in messages. It is twice
// PATH_MAX (4096 bytes), so every path the system can open appears whole, and
// so do the paths a little past that limit that fail with "File name too
// long", which their reader wants to see in full; only names far longer than
// any file system takes, which archives can still carry, are cut.
inline constexpr size_t kShownNameLimit = 8192;
// The bytes kept from each end of a shortened name, give or take the rest of
// a character cut there.
inline constexpr size_t kShownNameEnd = 1024;

// Quotes a value for a message: "..." with \" \\ \t \r \n \0 escaped and every
// other character that is not printable written as \u{hex}: the C0 controls,
// DEL, the C1 controls, and the invisible characters that change what a
// terminal shows around them (format characters such as the bidirectional
// overrides and isolates, zero-width characters, the line and paragraph
// separators). No quoted value can start a line of its own, move the
// terminal's cursor or reorder the text around it. Bytes that are not UTF-8
// show as U+FFFD. A value of more than kShownNameLimit bytes shows only its
// first and last kShownNameEnd bytes, cut between characters, with its length
// between them: "start…[1048576 bytes]…end".
std::string quoted(std::string_view value);

// The same escapes and shortening without the quotes, and with '"' and '\\'
// left as they are: a name taken from an archive or the file system shown in
// a message, which can then neither start a line of its own nor send the
// terminal a control sequence. Names with nothing to escape come back as
// their lossy rendering.
std::string escape_controls(std::string_view value);

// The escapes of escape_controls on the whole name, however long: a name in a
// listing on standard output, which carries every name in full.
std::string listed(std::string_view value);

// True for a character that is not printable: one that the forms above write
// as \u{hex} or as \t, \r, \n or \0.
bool escaped(char32_t cp);

// A JSON text (valid UTF-8, as a JSON writer produced it) with every character
// that `escaped` marks written as a \u escape in lower-case hexadecimal, the
// form the JSON library gives the C0 controls, and as a surrogate pair above
// U+FFFF. The document keeps its value, yet shows a terminal nothing it acts
// on. Such characters can only stand inside strings, where the escape means
// the same character.
std::string escape_json_text(std::string_view json);

}  // namespace qel::text
