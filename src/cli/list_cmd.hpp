// The list command: each input is decoded and validated completely, then its
// structure is printed (text at once per input, JSON once every input passed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cli/args.hpp"
#include "cli/listing.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::cli {

// A whole gzip or LZ4 input decoded with every check into a discarding sink
// under the --max-output limit and the progress line labelled `name`; the
// decoder's report is the result.
Result<gzip::Report> build_gzip_report_data(std::span<const uint8_t> data, std::string_view name,
                                            const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                            bool quiet);
Result<Lz4Listing> build_lz4_report_data(std::span<const uint8_t> data, std::string_view name,
                                         const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                         bool quiet);

// The listing of one input of any format.
Result<Listing> build_listing(std::span<const uint8_t> data, std::string_view name,
                              const decode::DecodeOptions& options, std::optional<uint64_t> max_output, bool quiet);

Result<void> run_list(const ListArgs& args, const decode::DecodeOptions& options, bool quiet);

}  // namespace qel::cli
