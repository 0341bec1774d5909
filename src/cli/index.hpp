// The validating bzip2 decode of the index command (and of the bzip2 listing): the
// whole input decoded with every block and stream CRC checked, the decoded bytes
// only counted, and the seek index of the input returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bzip2/index.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::cli {

// Always scans the whole input for block and end-of-stream markers, also with one
// thread, because the index needs every block's exact bit range. The decoded total
// is checked against `max_output`; the progress line, labelled `name`, is drawn
// when standard error is a terminal and not `quiet`, and ended before returning.
Result<index::Index> build_index_data(std::span<const uint8_t> data, std::string_view name,
                                      const decode::DecodeOptions& options, std::optional<uint64_t> max_output,
                                      bool quiet);

}  // namespace qel::cli
