#include "entry/format_select.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::stream {
namespace {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subsequence.
std::string lossy(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
      out += s[i++];
      continue;
    }
    int need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      need = 2;
    } else if (b0 == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3, hi = 0x8F;
    }
    size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= static_cast<size_t>(need); ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, static_cast<size_t>(need) + 1));
      i += static_cast<size_t>(need) + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<size_t>(k, 1);
    }
  }
  return out;
}

}  // namespace

Result<Format> detect_bytes(DecodeFormat requested, std::span<const uint8_t> data) {
  if (auto f = requested_format(requested)) return *f;
  if (auto f = from_magic(data)) return *f;
  return fail(error::Error::unsupported_format(
      "cannot determine compression format; expected bzip2, gzip, or LZ4 magic, or an explicit DecodeFormat"));
}

Result<Format> detect_path(DecodeFormat requested, std::string_view path, std::span<const uint8_t> data) {
  if (auto f = requested_format(requested)) return *f;
  if (auto f = from_magic(data)) return *f;
  if (auto f = from_path(path)) return *f;
  return fail(error::Error::unsupported_format(
      fmt::format("cannot determine compression format for {}; expected a bzip2, gzip, LZ4, or ZIP extension or magic",
                  lossy(path))));
}

}  // namespace qel::stream
