#include "deflate/parallel.hpp"

#include "deflate/inflate_stream.hpp"

namespace qel::gzip {

Result<StreamResult> decode_stream_parallel(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                            uint32_t member, uint64_t decoded_base, size_t threads, size_t memory_limit,
                                            const decode::ProgressFn& progress, const ParallelTuning& tuning) {
  (void)threads;
  (void)memory_limit;
  (void)tuning;
  return decompress_deflate_serial_stream(input, start, sink, member, decoded_base, progress);
}

}  // namespace qel::gzip
