// The archive arm of the decompress command: a ZIP archive, or a tar archive
// inside bzip2, gzip or LZ4, extracted through a staging directory into the
// destination.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/source.hpp"

namespace qel::cli {

// Extracts one archive held in memory; `name` ("stdin" for standard input)
// picks the format when the magic does not and labels the progress line. A
// source that changed while it was decoded leaves nothing committed.
Result<void> extract_data(const source::Source& src, std::string_view name, const std::string& destination, bool force,
                          const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet);

// Extracts one input of the decompress command ("-" reads standard input)
// into --output-dir or the current directory, removing the input after
// success under --rm. A failed extraction's message begins with the input's
// name ("stdin" for standard input).
Result<void> extract_input(const std::string& input, const DecompressArgs& args, const decode::DecodeOptions& options,
                           bool quiet);

}  // namespace qel::cli
