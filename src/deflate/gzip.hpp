// Whole-input gzip decoding: member loop, trailers, serial or speculative
// parallel deflate streams, and the structural report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "deflate/blocks.hpp"
#include "deflate/gzip_header.hpp"

namespace qel::gzip {

struct Member {
  std::optional<ByteString> name;
  std::optional<ByteString> comment;
  uint64_t compressed_start = 0;
  uint64_t deflate_start = 0;
  uint64_t compressed_end = 0;  // after the 8-byte trailer
  uint64_t decoded_start = 0;
  uint64_t decoded_bytes = 0;  // full count, not reduced modulo 2^32
  uint32_t expected_crc = 0;
  uint32_t mtime = 0;
  uint8_t extra_flags = 0;
  uint8_t operating_system = 0;
};

struct Report {
  std::vector<Member> members;
  std::vector<GzipBlock> blocks;
  uint64_t source_bytes = 0;
  uint64_t decoded_bytes = 0;
  uint64_t speculative_chunks = 0;
  uint64_t fallback_chunks = 0;
};

// The constants of the parallel decoder. The defaults are the production
// values; tests shrink them to drive every parallel path on small inputs.
struct ParallelTuning {
  static constexpr uint64_t kBudget = uint64_t{8} << 20;

  uint64_t min_parallel_bytes = uint64_t{16} << 20;  // from a stream's start to the end of the input
  uint64_t chunk = uint64_t{512} << 10;              // grid step in bytes
  // The grid step of a stream with at least `large_input_per_worker`
  // compressed bytes per worker left, where the memory limit holds every
  // in-flight job's larger reservation: each chunk costs a search and an
  // input mapping whatever its size, and such a stream has chunks enough to
  // balance the workers with larger ones. The budget and the reservation
  // grow with the step, so that a chunk of highly compressible data still
  // fits its segment (one cut short is finished on the calling thread).
  uint64_t large_chunk = uint64_t{1} << 20;
  uint64_t large_input_per_worker = uint64_t{16} << 20;
  uint64_t search_window = uint64_t{1} << 20;  // bytes searched from a chunk's start
  uint64_t budget = kBudget;                   // output symbols per speculative segment
  // Bytes reserved per job, 16,842,752: the 2-byte symbols of a full budget and
  // 64 KiB more.
  uint64_t reservation = kBudget * sizeof(uint16_t) + (uint64_t{64} << 10);
  uint64_t gap_limit = 65536;  // symbols decoded to bridge a gap before a segment
  // A member after one of at most half this size (too short for the chunks
  // to join it) is decoded on the calling thread up to twice its
  // predecessor's compressed size.
  uint64_t member_head_limit = uint64_t{1} << 20;
  // Inputs with a second member within their first `member_probe` bytes are
  // decoded member by member on the workers: each job takes the members that
  // start in `member_region` bytes of the input, and keeps at most
  // `member_output_cap` decoded bytes (a longer member is decoded by the
  // calling thread, in parallel chunks).
  uint64_t member_probe = uint64_t{4} << 20;
  uint64_t member_region = uint64_t{1} << 20;
  uint64_t member_output_cap = uint64_t{32} << 20;
};

// Decodes a whole gzip input (every member) into `sink` and returns its structure.
Result<Report> decompress_to_sink_with_options_and_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                                            const decode::DecodeOptions& options,
                                                            const decode::ProgressFn& progress);

// Decodes the deflate stream starting at byte `start` of `input`, serially or
// in parallel (depending on the thread count and the bytes left in `input`).
// Used per gzip member; a bare deflate stream (as a ZIP entry holds) is decoded
// with start 0, member 0 and decoded_base 0.
Result<StreamResult> decompress_deflate_stream(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                               uint32_t member, uint64_t decoded_base,
                                               const decode::DecodeOptions& options,
                                               const decode::ProgressFn& progress);

// One deflate stream on the calling thread only.
Result<StreamResult> decompress_deflate_serial_stream(std::span<const uint8_t> input, uint64_t start,
                                                      output::OutputSink& sink, uint32_t member, uint64_t decoded_start,
                                                      const decode::ProgressFn& progress);

class BufferPool;

// Told of each stream's end, in input order; answers with the byte where the
// next stream of the same input starts, or with nothing when none follows.
using NextStream = std::function<Result<std::optional<uint64_t>>(const StreamResult&)>;

namespace detail {
// The same entry points with explicit parallel constants (tests, benchmarks).
Result<Report> decompress_with_tuning(std::span<const uint8_t> input, output::OutputSink& sink,
                                      const decode::DecodeOptions& options, const decode::ProgressFn& progress,
                                      const ParallelTuning& tuning);
// With `next_stream`, every stream's result passes through it and the decoding
// goes on where it answers, as member `member + 1` and so on; the result
// returned is the last stream's.
Result<StreamResult> decompress_deflate_stream_with_tuning(std::span<const uint8_t> input, uint64_t start,
                                                           output::OutputSink& sink, uint32_t member,
                                                           uint64_t decoded_base, const decode::DecodeOptions& options,
                                                           const decode::ProgressFn& progress,
                                                           const ParallelTuning& tuning, BufferPool* pool = nullptr,
                                                           const NextStream* next_stream = nullptr);
}  // namespace detail

}  // namespace qel::gzip
