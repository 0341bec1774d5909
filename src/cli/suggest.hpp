// Suggestions for mistyped names (the closest known name within a small edit
// distance) and for options other compression tools have taught users.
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

struct ValueOption;

// The qel form of a habit from other compression tools ("-d", "-c", "-k", "-9",
// "-p N" ...) among the option words of args[1, end): one "tip:" line without
// indentation or newline, for the first such word; none when there is none.
std::optional<std::string> habit_tip(const std::vector<std::string>& args, size_t end,
                                     const std::vector<ValueOption>& options);

}  // namespace qel::cli
