// The rewrite that makes a bare path mean decompression, and the scan that finds
// where option parsing ends. Both walk the words the way the parser will, skipping
// the values of value-taking options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qel::cli {

// Inserts "decompress" after the program name when the first word that is not an
// option or an option's value is not a subcommand name.
std::vector<std::string> with_implicit_decompress(std::vector<std::string> args);

// Index of the first "--" that ends option parsing (not an option's value), or the
// number of words.
size_t end_of_options(const std::vector<std::string>& args);

}  // namespace qel::cli
