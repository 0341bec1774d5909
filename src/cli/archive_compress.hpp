// The compress command for tar and ZIP archives: one archive of every selected
// entry of all inputs, or with --dry-run only the list of those entries.
#pragma once

#include "cli/args.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"

namespace qel::cli {

Result<void> compress_archive(const CompressArgs& args, CompressionFormat format, const encode::EncodeOptions& options,
                              bool quiet);

}  // namespace qel::cli
