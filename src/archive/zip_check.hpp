// Checking every entry of a parsed ZIP archive without writing anything: each
// entry is decoded in full into a sink that discards the bytes, so its size and
// CRC-32 are proven against the central directory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/zip_extract.hpp"
#include "archive/zip_validate.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::zip_extract {

// Decodes every entry of `archive` (the bytes `parse` returned `entries` for)
// through the per-entry loop and discards the output. The first failure in list
// order is the result.
Result<void> validate(std::span<const uint8_t> archive, const std::vector<Entry>& entries,
                      const decode::DecodeOptions& options, const ArchiveProgress& progress);

}  // namespace qel::zip_extract
