// Whole-input bzip2 decoding: the serial stream decoder, and the speculative
// parallel decoder (scan for magics, decode every block candidate on the pool,
// walk the true chain in order) that also builds the seek index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "bzip2/decoder.hpp"
#include "bzip2/format.hpp"
#include "bzip2/index.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/thread_pool.hpp"

namespace qel::decoder {

// Decodes every stream of `input` block after block on the calling thread, handing
// each block to the sink as soon as it is decoded; flushes the sink at the end.
// Progress: once per block and once at the end.
Result<void> decode_serial_with_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                         const decode::ProgressFn& progress);

}  // namespace qel::decoder

namespace qel::decode {

// One speculative position found by the scan.
struct Marker {
  enum class Kind : uint8_t { Block, End };
  Kind kind = Kind::Block;
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
  uint32_t orig_ptr = 0;    // Block only
  bool randomized = false;  // Block only
  bool is_block() const { return kind == Kind::Block; }
  friend bool operator==(const Marker&, const Marker&) = default;
};

struct CandidateJob {
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
};

// The first block, decoded and written before the scan: its stored CRC and the
// candidate with empty `bytes`.
struct PrefetchedBlock {
  uint32_t crc = 0;
  decoder::DecodedCandidate candidate;
};

// Where the assembly gets decoded candidates from.
class Candidates {
 public:
  virtual ~Candidates() = default;
  // The candidate of block marker `marker_index`, or the error its decode gave.
  virtual Result<decoder::DecodedCandidate> take(uint64_t marker_index) = 0;
  // Gives up every candidate held for a lower marker index.
  virtual void discard_before(uint64_t marker_index) = 0;
  // Called before the first write to `sink` and after each: the buffers the
  // sink has finished with may be filled again.
  virtual void written(output::OutputSink& /*sink*/) {}
};

// Decodes on the calling thread, only when asked: with it only chain blocks are
// ever decoded.
class SerialCandidates final : public Candidates {
 public:
  SerialCandidates(std::span<const uint8_t> input, std::span<const Marker> markers)
      : input_(input), markers_(markers) {}
  Result<decoder::DecodedCandidate> take(uint64_t marker_index) override;
  void discard_before(uint64_t) override {}

 private:
  std::span<const uint8_t> input_;
  std::span<const Marker> markers_;
};

// Whether the assembly computes the source digest. Plain decompression drops the
// index, so hashing the whole input there would be wasted work.
enum class SourceHash : uint8_t { Compute, Skip };

// Entry point of bzip2 decoding: the memory floor, then serial decoding with one
// thread, or the speculative routine with a pool. The index is dropped.
Result<void> decompress_to_sink_with_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                              const DecodeOptions& options, const ProgressFn& progress);

// The speculative routine: header check, scan, markers, candidate jobs (or
// on-demand decoding without a pool) and assembly. A prefetched block is only
// passed together with a pool.
Result<index::Index> decode_to_sink_impl_with_prefetched(std::span<const uint8_t> input,
                                                         std::shared_ptr<pipeline::ThreadPool> pool,
                                                         uint64_t memory_limit,
                                                         std::optional<PrefetchedBlock> prefetched,
                                                         output::OutputSink& sink, const ProgressFn& progress,
                                                         SourceHash hash = SourceHash::Compute);

// The same for the index builders: header check, scan,
// markers, candidate jobs on a pool of `workers` (or on-demand decoding on the
// calling thread when there is one worker, or at most one block in a short
// input) and assembly. `memory_limit` is the whole limit; the workers' buffers
// are taken out of it here.
Result<index::Index> index_to_sink(std::span<const uint8_t> input, size_t workers, uint64_t memory_limit,
                                   output::OutputSink& sink, const ProgressFn& progress,
                                   SourceHash hash = SourceHash::Compute);

// The in-order walk over streams and blocks, on the calling thread.
Result<index::Index> assemble(std::span<const uint8_t> input, output::OutputSink& sink, std::span<const Marker> markers,
                              Candidates& candidates, const ProgressFn& progress,
                              SourceHash hash = SourceHash::Compute);

// Scan results as one sorted marker list without duplicates.
std::vector<Marker> build_markers(const format::ScanResult& scan);

// No pool (null) below 2 threads; otherwise a pool of exactly `threads` workers
// named "qel-{i}".
Result<std::shared_ptr<pipeline::ThreadPool>> thread_pool(size_t threads);

// The workers a memory limit allows: each keeps a block decoder's buffers
// (decoder::DECODER_WORK_BYTES) for as long as the pool lives, next to the
// candidate it decodes, so at most limit / (candidate + buffers) of them, and
// never fewer than one (which decodes without a pool).
size_t workers_within(uint64_t memory_limit, size_t threads);

// What is left of the limit for candidate reservations once `workers` workers
// hold their buffers (the whole limit without a pool).
uint64_t job_budget(uint64_t memory_limit, size_t workers);

// Bytes a finished candidate keeps charged: its whole buffer, which may be a
// reused one somewhat larger than the block.
inline uint64_t candidate_len(const decoder::DecodedCandidate& c) { return c.bytes.capacity(); }

error::Error offset_overflow();

}  // namespace qel::decode
