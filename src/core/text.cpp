#include "core/text.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace qel::text {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or the length of the
// maximal invalid prefix (at least 1) as a negative number.
int sequence_length(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<size_t>(n)));
      bytes.remove_prefix(static_cast<size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<size_t>(-n));
    }
  }
  return out;
}

namespace {

// Characters with no glyph of their own that change what a terminal shows
// around them: the format characters (soft hyphen, zero-width characters, the
// bidirectional embeddings, overrides and isolates that reorder a line, tag
// characters) and the line and paragraph separators. Ascending, inclusive.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// The code point of the well-formed sequence of `n` bytes at the start of `s`.
char32_t decode(std::string_view s, int n) {
  const auto b = [&](int i) { return static_cast<char32_t>(static_cast<uint8_t>(s[static_cast<size_t>(i)])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Appends `text` (valid UTF-8) with every character that `escaped` marks
// written as an escape, and with '"' and '\\' escaped too when `quote` is set.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  while (!text.empty()) {
    const int n = sequence_length(text);
    const char32_t cp = decode(text, n);
    switch (cp) {
      case '"': out += quote ? "\\\"" : "\""; break;
      case '\\': out += quote ? "\\\\" : "\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (!escaped(cp)) {
          out.append(text.substr(0, static_cast<size_t>(n)));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Where the character holding byte `at` of `s` starts: `at` itself, or up to
// three continuation bytes before it.
size_t character_start(std::string_view s, size_t at) {
  for (int back = 0; back < 3 && at > 0 && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

// The escaped form of `value`, quoted when `quote` is set, with a value of
// more than `limit` bytes shortened to its two ends and its length. The cuts
// are made in the raw bytes, before escaping, so no escape is ever split.
std::string shown(std::string_view value, bool quote, size_t limit) {
  std::string out = quote ? "\"" : "";
  if (value.size() <= limit) {
    append_escaped(out, lossy(value), quote);
  } else {
    append_escaped(out, lossy(value.substr(0, character_start(value, kShownNameEnd))), quote);
    out += "\u2026[" + std::to_string(value.size()) + " bytes]\u2026";
    append_escaped(out, lossy(value.substr(character_start(value, value.size() - kShownNameEnd))), quote);
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

bool escaped(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const auto& [lo, hi] : kInvisible) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

std::string quoted(std::string_view value) { return shown(value, true, kShownNameLimit); }

std::string escape_controls(std::string_view value) { return shown(value, false, kShownNameLimit); }

std::string listed(std::string_view value) { return shown(value, false, std::string_view::npos); }

std::string escape_json_text(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  while (!json.empty()) {
    // Runs of ASCII other than DEL pass as they are: the writer escaped the C0
    // controls itself, and the rest of ASCII is printable.
    size_t plain = 0;
    while (plain < json.size() && static_cast<uint8_t>(json[plain]) < 0x7F) ++plain;
    out.append(json.substr(0, plain));
    json.remove_prefix(plain);
    if (json.empty()) break;
    const int n = sequence_length(json);
    if (n < 0) {  // not what a writer of JSON gives; shown as everywhere else
      out.append("\xEF\xBF\xBD");
      json.remove_prefix(static_cast<size_t>(-n));
      continue;
    }
    const char32_t cp = decode(json, n);
    if (!escaped(cp)) {
      out.append(json.substr(0, static_cast<size_t>(n)));
    } else {
      char buf[16];
      if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        const unsigned v = static_cast<unsigned>(cp) - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      }
      out += buf;
    }
    json.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qel::text
