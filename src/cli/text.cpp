/*
 * Folds ASCII A to Z to lower case; every other byte, including UTF-8, is kept.
 */
#include "cli/text.hpp"

namespace qel::cli::text {

std::string ascii_lower(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qel::cli::text
