/*
 * Works out an input's compression or archive format, and names each format for messages. detect
 * tries the leading bytes first, through from_magic. If they match nothing, it tries the file-name
 * extension, through from_path. from_path takes the last path component from last_component,
 * checks the extension with a local UTF-8 test, and lowercases its ASCII letters before matching.
 */
#include "core/stream.hpp"

#include <fmt/format.h>

#include <string>

#include "core/bytes.hpp"
#include "core/text.hpp"

namespace qel::stream {

const char* format_name(Format format) {
  switch (format) {
    case Format::Bzip2: return "bzip2";
    case Format::Gzip: return "gzip";
    case Format::Lz4: return "lz4";
    case Format::Zip: return "zip";
  }
  // Reached only for a value outside the enum's four members, since the switch has no default.
  return "unknown";
}

std::optional<Format> from_magic(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n >= 3 && b[0] == magic::BZIP2[0] && b[1] == magic::BZIP2[1] && b[2] == magic::BZIP2[2]) return Format::Bzip2;
  if (n >= 2 && b[0] == magic::GZIP[0] && b[1] == magic::GZIP[1]) return Format::Gzip;
  // The bzip2 and gzip magics are shorter, so they are tested before four bytes are required: a
  // two-byte input matching GZIP is Gzip.
  if (n < 4) return std::nullopt;
  const uint32_t word = bytes::load_le32(b.data());
  if (word == magic::LZ4_FRAME || (word >= magic::LZ4_SKIPPABLE_FIRST && word <= magic::LZ4_SKIPPABLE_LAST))
    return Format::Lz4;
  if (word == magic::ZIP_LOCAL_HEADER || word == magic::ZIP_END_OF_DIRECTORY || word == magic::ZIP_DATA_DESCRIPTOR)
    return Format::Zip;
  return std::nullopt;
}

std::string_view last_component(std::string_view path) {
  // Walk components from the end, skipping empty ones and "." (a "." that is the
  // whole path is not a name either).
  size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return {};
    // Searches back from the byte before end. For "a/./", the trailing slash drops end to 3 and
    // the component "." sets end to 2. The next slash drops it to 1, giving "a".
    size_t begin = path.rfind('/', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view comp = path.substr(begin, end - begin);
    if (comp == ".") {
      end = begin;
      continue;
    }
    // ".." names no file, so the result is empty rather than a parent's name.
    if (comp == "..") return {};
    return comp;
  }
  return {};
}

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the lead byte's bit pattern picks the length: C3 A9 gives 2, and a stray continuation
    // byte gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::optional<Format> from_path(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty()) return std::nullopt;
  size_t dot = name.rfind('.');
  // A dot at position 0, as in ".gz", leaves no stem, so it yields no format.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower) {
    // Only ASCII letters are lowered, so "GZ" matches "gz" while other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "gz" || lower == "tgz" || lower == "gzip") return Format::Gzip;
  if (lower == "bz2" || lower == "tbz" || lower == "tbz2" || lower == "bzip2") return Format::Bzip2;
  if (lower == "lz4") return Format::Lz4;
  if (lower == "zip") return Format::Zip;
  return std::nullopt;
}

Result<Format> detect(std::span<const uint8_t> bytes, std::string_view name) {
  // Bytes outrank the name: "x.zip" starting with gzip magic is Gzip.
  if (auto f = from_magic(bytes)) return *f;
  if (auto f = from_path(name)) return *f;
  return fail(error::Error::unsupported_format(
      fmt::format("cannot determine compression format for {}; expected a bzip2, gzip, LZ4, or ZIP extension or magic",
                  text::escape_controls(name))));
}

}  // namespace qel::stream
