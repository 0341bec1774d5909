/*
 * Parses command-line numbers. digits_value accumulates decimal digits with an overflow check
 * against a caller's maximum. parse_decimal accepts one optional "+" and then digits only;
 * parse_size takes leading digits, then a case-insensitive binary suffix, and rejects products
 * beyond 64 bits.
 */
#include "cli/values.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "cli/text.hpp"

namespace qel::cli {
namespace {

// The value of a run of ASCII digits; nothing when it would exceed `max`.
std::optional<uint64_t> digits_value(std::string_view digits, uint64_t max) {
  // Callers pass digits only; an empty run gives 0, so each caller rejects emptiness itself.
  uint64_t value = 0;
  for (const char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // value*10+d exceeds max exactly when value > (max-d)/10; with max 255 and value 25, d = 6
    // gives 249/10 = 24 and is refused, while d = 5 gives 25 and yields 255.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

tl::expected<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // "+" alone, a second "+" or a "-" sign fails here as an invalid digit.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::unexpected("invalid digit found in " + text::quoted(text));
  }
  const std::optional<uint64_t> value = digits_value(digits, max);
  if (!value) return tl::unexpected("number too large in " + text::quoted(text));
  return *value;
}

tl::expected<uint64_t, std::string> parse_size(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  const std::string_view digits = text.substr(0, n);
  const std::optional<uint64_t> parsed = digits_value(digits, std::numeric_limits<uint64_t>::max());
  // A missing digit run ("K", "") and a run too large for 64 bits get the same message.
  if (digits.empty() || !parsed) return tl::unexpected("invalid size " + text::quoted(text));
  const uint64_t value = *parsed;
  const std::string suffix = text::ascii_lower(text.substr(n));
  uint64_t multiplier = 0;
  // Every suffix is binary: "k", "kb" and "kib" all mean 1024.
  if (suffix.empty() || suffix == "b") {
    multiplier = 1;
  } else if (suffix == "k" || suffix == "kb" || suffix == "kib") {
    multiplier = uint64_t{1} << 10;
  } else if (suffix == "m" || suffix == "mb" || suffix == "mib") {
    multiplier = uint64_t{1} << 20;
  } else if (suffix == "g" || suffix == "gb" || suffix == "gib") {
    multiplier = uint64_t{1} << 30;
  } else if (suffix == "t" || suffix == "tb" || suffix == "tib") {
    multiplier = uint64_t{1} << 40;
  } else {
    return tl::unexpected("invalid size suffix in " + text::quoted(text));
  }
  // Zero skips the division; "16777216T" is 2^24 times 2^40, and 2^40 exceeds (2^64-1)/2^24, so it
  // is refused.
  if (value != 0 && multiplier > std::numeric_limits<uint64_t>::max() / value) {
    return tl::unexpected("size " + text::quoted(text) + " overflows this platform");
  }
  return value * multiplier;
}

}  // namespace qel::cli
