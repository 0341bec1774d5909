// The test command: every input decoded completely, with every check of its
// format, and the decoded bytes thrown away. Success is silent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "archive/zip_validate.hpp"
#include "cli/args.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::cli {

// Tests one input held in memory; `name` is its path or "stdin", used for the
// format by extension when the magic gives none, the progress label and messages.
Result<void> test_data(std::span<const uint8_t> data, std::string_view name, const decode::DecodeOptions& options,
                       std::optional<uint64_t> max_output, bool quiet);

// The ZIP check shared by the test and list commands: the archive's structure
// (with the declared total held against `max_output` before anything is
// decoded), then every entry decoded and checked, under one progress line.
Result<zip_extract::Report> check_zip_data(std::span<const uint8_t> data, std::string_view name,
                                           const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                           bool quiet);

Result<void> run_test(const TestArgs& args, const decode::DecodeOptions& options, bool quiet);

}  // namespace qel::cli
