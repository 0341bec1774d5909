/*
 * Builds the seek index by checking the memory floor, resolving the thread count, sizing the
 * workers to the memory limit and handing the scan to index_to_sink; build_index does the same
 * with a sink that drops every byte.
 */
#include "bzip2/build_index.hpp"

#include <optional>

#include "bzip2/decode.hpp"

namespace qel::decode {
namespace {

// Both writes return success without keeping anything, so decoding runs to the end while its
// output is thrown away.
class DiscardSink final : public output::OutputSink {
 public:
  IoResult<void> write_borrowed(output::ByteSpan) override { return {}; }
  IoResult<void> write_owned_from(output::Bytes, size_t) override { return {}; }
};

}  // namespace

Result<index::Index> build_index_to_sink(std::span<const uint8_t> data, size_t threads, uint64_t memory_limit,
                                         output::OutputSink& sink, const ProgressFn& progress) {
  // Checked first, so a limit below the floor fails before any thread count is worked out.
  QEL_TRY(check_memory_floor(memory_limit));
  DecodeOptions options;
  options.threads = threads;
  const size_t workers = workers_within(memory_limit, options.resolved_threads());
  return index_to_sink(data, workers, memory_limit, sink, progress);
}

Result<index::Index> build_index(std::span<const uint8_t> data, size_t threads, uint64_t memory_limit) {
  DiscardSink sink;
  return build_index_to_sink(data, threads, memory_limit, sink, {});
}

}  // namespace qel::decode
