// Suggestions for mistyped names: the closest known name within a small edit
// distance.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Levenshtein distance between two byte strings.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word` (at most two edits, and fewer edits than
// either is long), if any.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace qel::cli
