#include "archive/zip_check.hpp"

#include <algorithm>

#include "archive/zip_decode.hpp"
#include "core/output.hpp"

namespace qel::zip_extract {

Result<void> validate(std::span<const uint8_t> archive, const std::vector<Entry>& entries,
                      const decode::DecodeOptions& options, const ArchiveProgressFn& progress) {
  output::NullWriter discard;
  output::WriterSink sink(discard);
  uint64_t consumed = 0;
  uint64_t decoded = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const decode::ProgressFn entry_progress = [&](decode::DecodeProgress p) {
      if (progress) progress(consumed + std::min(p.consumed, entry.compressed_bytes), decoded + p.decoded);
    };
    QEL_TRY(decode_entry(archive, entry, sink, options, entry_progress));
    consumed += entry.compressed_bytes;
    decoded += entry.decoded_bytes;
    if (progress) progress(i + 1 == entries.size() ? archive.size() : consumed, decoded);
  }
  return {};
}

}  // namespace qel::zip_extract
