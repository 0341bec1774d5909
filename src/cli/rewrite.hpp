// The rewrite that makes a bare path mean decompression, and the scan that finds
// where option parsing ends. Both walk the words the way the parser will, skipping
// the values of value-taking options.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Inserts "decompress" after the program name when the first word that is not an
// option or an option's value is not a subcommand name.
std::vector<std::string> with_implicit_decompress(std::vector<std::string> args);

struct ValueOption;

// Whether an option word takes the next word as its value: a long name that is
// exactly a value-taking option's (the "=value" form takes nothing), or a short
// cluster whose first value-taking letter is its last character.
bool takes_next_word(std::string_view word, const std::vector<ValueOption>& options);

// Index of the first "--" that ends option parsing (not an option's value), or the
// number of words.
size_t end_of_options(const std::vector<std::string>& args, const std::vector<ValueOption>& options);

}  // namespace qel::cli
