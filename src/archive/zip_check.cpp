/*
 * Checks every entry by decoding it in full and discarding the bytes. run_entries drives the
 * per-entry loop, and the lambda runs decode_entry into a sink over a NullWriter, so only size,
 * CRC-32 and decoding failures come out.
 */
#include "archive/zip_check.hpp"

#include "archive/zip_decode.hpp"
#include "core/output.hpp"

namespace qel::zip_extract {

Result<void> validate(std::span<const uint8_t> archive, const std::vector<Entry>& entries,
                      const decode::DecodeOptions& options, const ArchiveProgress& progress) {
  return run_entries(entries, options, archive.size(), progress,
                     [archive](const Entry& entry, const decode::DecodeOptions& entry_options,
                               const decode::ProgressFn& entry_progress) -> Result<void> {
                       // One discarding sink per entry: entries run on several threads at once.
                       output::NullWriter discard;
                       output::WriterSink sink(discard);
                       return decode_entry(archive, entry, sink, entry_options, entry_progress);
                     });
}

}  // namespace qel::zip_extract
