// Decoding a whole input held in memory into any byte writer, its format taken
// from the caller's request or from its leading bytes (it has no name).
#pragma once

#include <cstdint>
#include <span>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::stream {

// The first error of the format choice, the decoder or the writer is returned;
// a ZIP input has no single decoded stream and is refused.
Result<void> decompress_to_writer(std::span<const uint8_t> input, output::ByteWriter& writer,
                                  const decode::DecodeOptions& options);

}  // namespace qel::stream
