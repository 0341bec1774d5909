// Path rules of the command line. Paths are raw byte strings; these helpers work
// on the bytes themselves because std::filesystem's filename/extension/equality
// differ from what users of the program expect (trailing separators, "a.", "a/./b").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/formats.hpp"

namespace qel::cli::paths {

// The last normal component of a path: trailing separators and "." components do
// not count; the root, ".." and an empty path have none.
std::optional<std::string_view> last_component(std::string_view path);

// The extension of a file name: the text after its last dot, unless that dot is the
// first character. An empty or non-UTF-8 extension counts as none.
std::optional<std::string_view> extension_of(std::string_view name);

// Component-wise equality: repeated separators, a trailing separator and "."
// components other than a leading one do not count. Nothing is resolved.
bool same_path(std::string_view a, std::string_view b);

// The directory a temporary file for `output` is created in ("." when none).
std::string parent_dir(std::string_view output);

// Joins a directory and a name the way a shell user expects ("dir/name").
std::string join(std::string_view dir, std::string_view name);

// Output name for decompressing `input` (beside the input).
std::string default_output(std::string_view input);

// Output name for compressing `input` into `format`, optionally inside `dir`.
std::string compressed_output(std::string_view input, const std::optional<std::string>& dir, CompressionFormat format);

// The format implied by an output file name, if any (tar forms win over plain ones).
std::optional<CompressionFormat> format_from_output_name(std::string_view output);

}  // namespace qel::cli::paths
