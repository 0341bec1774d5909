/*
 * Resolves the format to decode with by trying sources in a fixed priority and returning the first
 * that answers: an explicit request, then the magic bytes, then, for named input, the extension.
 * When none answers, the result is an unsupported-format error.
 */
#include "entry/format_select.hpp"

#include <fmt/format.h>

#include <string>

#include "core/text.hpp"

namespace qel::stream {

Result<Format> detect_bytes(DecodeFormat requested, std::span<const uint8_t> data) {
  if (auto f = requested_format(requested)) return *f;
  if (auto f = from_magic(data)) return *f;
  return fail(error::Error::unsupported_format(
      "cannot determine compression format; expected bzip2, gzip, or LZ4 magic, or an explicit DecodeFormat"));
}

// The name is tried last, so magic bytes that match a format win over a misleading extension.
Result<Format> detect_path(DecodeFormat requested, std::string_view path, std::span<const uint8_t> data) {
  if (auto f = requested_format(requested)) return *f;
  if (auto f = from_magic(data)) return *f;
  if (auto f = from_path(path)) return *f;
  // Control characters in the path are escaped before it goes into the error text.
  return fail(error::Error::unsupported_format(
      fmt::format("cannot determine compression format for {}; expected a bzip2, gzip, LZ4, or ZIP extension or magic",
                  text::escape_controls(path))));
}

}  // namespace qel::stream
