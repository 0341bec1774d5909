// Checking every entry of a parsed ZIP archive without writing anything: each
// entry is decoded in full into a sink that discards the bytes, so its size and
// CRC-32 are proven against the central directory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive/zip_validate.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::zip_extract {

// Called with (position, decoded): compressed bytes accounted so far (the
// archive's length once the last entry is done) and decoded bytes so far.
using ArchiveProgressFn = std::function<void(uint64_t position, uint64_t decoded)>;

// Decodes every entry of `archive` (the bytes `parse` returned `entries` for)
// and discards the output. The first failure in list order is the result.
Result<void> validate(std::span<const uint8_t> archive, const std::vector<Entry>& entries,
                      const decode::DecodeOptions& options, const ArchiveProgressFn& progress);

}  // namespace qel::zip_extract
