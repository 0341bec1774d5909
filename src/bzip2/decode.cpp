#include "bzip2/decode.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "bzip2/scanner.hpp"
#include "core/ordered.hpp"
#include "core/thread_pool.hpp"

namespace qel {

using error::DecodeError;
using error::Error;

namespace {

tl::unexpected<Error> bad(uint64_t bit, DecodeError cause) { return fail(Error::decode(bit, cause)); }

void report(const decode::ProgressFn& progress, uint64_t consumed, uint64_t decoded) {
  if (progress) progress(decode::DecodeProgress{consumed, decoded});
}

bool is_header(std::span<const uint8_t> in, size_t e) { return format::is_signature(in.data() + e); }

// The level of a stream header's digit, which the caller has checked.
uint8_t level_of(uint8_t digit) { return static_cast<uint8_t>(digit - '0'); }

// The serial decoder's answer for the record at `bit` of a stream of `level`,
// where the speculative walk met `found`: a candidate decoded at the largest
// level that failed or grew past its stream's limits, or a position the scan
// listed no magic at (a record cut short is no magic to it). The walk stops
// there either way, so reading the record once more costs nothing on valid
// input, and the answer does not depend on the thread count.
Error serial_answer(std::span<const uint8_t> input, uint64_t bit, uint8_t level, Error found) {
  if (found.kind() != Error::Kind::Decode) return found;
  if (auto failure = decoder::record_failure(input, bit, level)) return std::move(*failure);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Serial decoding

namespace decoder {

Result<void> decode_serial_with_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                         const decode::ProgressFn& progress) {
  // An empty input holds no stream: refused as the parallel routine refuses it,
  // so the answer never depends on the thread count.
  if (input.empty()) return fail(Error::invalid_stream_header());
  Decoder decoder;
  Bits bits(input, 0);
  const uint64_t total_bits = bits.len_bits();
  uint64_t decoded = 0;
  for (;;) {
    // A stream starts at a byte boundary.
    const uint64_t S = bits.pos;
    if (S >= total_bits) {
      QEL_TRY_IO(sink.flush());
      report(progress, input.size(), decoded);
      return {};
    }
    if (total_bits - S < format::HEADER_BITS) return bad(S, DecodeError::Truncated);
    const size_t e = S / 8;
    if (!is_header(input, e)) return bad(S, DecodeError::InvalidMagic);
    const uint8_t digit = input[e + 3];
    if (!format::is_level_digit(digit)) return bad(S + 24, DecodeError::InvalidLevel);
    const uint8_t level = level_of(digit);
    uint32_t stream_crc = 0;
    bits.pos = S + format::HEADER_BITS;
    for (;;) {
      const uint64_t magic_pos = bits.pos;
      auto magic = bits.magic();
      if (!magic) return fail(magic.error());
      if (*magic == format::BLOCK_MAGIC) {
        // The sink's last buffer, once written out, holds the next block.
        auto out = decoder.block(bits, level, false, 0, sink.reclaim().value_or(output::Bytes()));
        if (!out) return fail(out.error());
        const uint64_t n = out->bytes.size();
        QEL_TRY_IO(sink.write_owned_from(std::move(out->bytes), 0));
        if (decoded > std::numeric_limits<uint64_t>::max() - n)
          return fail(Error::invalid_configuration("decoded offset overflow"));
        decoded += n;
        report(progress, (bits.pos + 7) / 8, decoded);
        stream_crc = crc::fold_stream(stream_crc, out->block_crc);
      } else if (*magic == format::END_MAGIC) {
        auto stored = bits.read(format::CRC_BITS);
        if (!stored) return fail(stored.error());
        if (*stored != stream_crc) return bad(magic_pos, DecodeError::CrcMismatch);
        bits.pos = (bits.pos + 7) & ~uint64_t{7};
        break;
      } else {
        return bad(magic_pos, DecodeError::InvalidMagic);
      }
    }
  }
}

}  // namespace decoder

// ---------------------------------------------------------------------------
// Speculative decoding

namespace decode {

Error offset_overflow() { return Error::invalid_configuration("offset arithmetic overflow"); }

Result<decoder::DecodedCandidate> SerialCandidates::take(uint64_t marker_index) {
  const Marker& m = markers_[marker_index];
  return decoder::decode_candidate(input_, m.bit_offset, m.crc);
}

std::vector<Marker> build_markers(const format::ScanResult& scan) {
  std::vector<Marker> markers;
  markers.reserve(scan.blocks.size() + scan.ends.size());
  for (const auto& b : scan.blocks)
    markers.push_back(Marker{Marker::Kind::Block, b.bit_offset, b.crc, b.orig_ptr, b.randomized});
  for (const auto& e : scan.ends) markers.push_back(Marker{Marker::Kind::End, e.bit_offset, e.crc, 0, false});
  // Both lists are already sorted; a block and an end magic can never share a
  // position, but keep the first of equal positions all the same.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return a.bit_offset < b.bit_offset; });
  markers.erase(std::unique(markers.begin(), markers.end(),
                            [](const Marker& a, const Marker& b) { return a.bit_offset == b.bit_offset; }),
                markers.end());
  return markers;
}

namespace {

// Index of the marker at exactly `bit`, if any.
std::optional<size_t> find_marker(std::span<const Marker> markers, uint64_t bit) {
  auto it = std::lower_bound(markers.begin(), markers.end(), bit,
                             [](const Marker& m, uint64_t b) { return m.bit_offset < b; });
  if (it == markers.end() || it->bit_offset != bit) return std::nullopt;
  return static_cast<size_t>(it - markers.begin());
}

}  // namespace

Result<index::Index> assemble(std::span<const uint8_t> input, output::OutputSink& sink, std::span<const Marker> markers,
                              Candidates& candidates, const ProgressFn& progress, SourceHash hash) {
  std::vector<index::StreamIndex> streams;
  std::vector<index::BlockIndex> blocks;
  const uint64_t len = input.size();
  uint64_t decoded = 0;
  uint64_t e = 0;
  candidates.written(sink);
  for (;;) {
    if (len - e < format::HEADER_BYTES) return bad(8 * e, DecodeError::Truncated);
    if (!is_header(input, e)) return bad(8 * e, DecodeError::InvalidMagic);
    const uint8_t digit = input[e + 3];
    if (!format::is_level_digit(digit)) return bad(8 * e + 24, DecodeError::InvalidLevel);
    if (e > (std::numeric_limits<uint64_t>::max() - format::HEADER_BITS) / 8) return fail(offset_overflow());
    const uint8_t level = level_of(digit);
    uint64_t p = 8 * e + format::HEADER_BITS;
    auto first = find_marker(markers, p);
    if (!first) return fail(serial_answer(input, p, level, Error::decode(p, DecodeError::InvalidMagic)));
    size_t i = *first;
    uint32_t stream_crc = 0;
    const uint64_t first_block = blocks.size();
    const uint64_t stream_start = decoded;
    while (markers[i].is_block()) {
      auto cand = candidates.take(i);
      if (!cand) return fail(serial_answer(input, p, level, std::move(cand.error())));
      if (cand->bwt_len > uint64_t{level} * format::SYMBOLS_PER_LEVEL)
        return fail(serial_answer(input, p, level, Error::decode(p, DecodeError::BlockOverflow)));
      // The block is good whatever follows it: its bytes matched the CRC its
      // own header carries. So it is written before a damaged or missing record
      // after it fails the walk, as the serial decoder writes it before reading
      // that record.
      const auto next = find_marker(markers, cand->end_bit);
      if (next) candidates.discard_before(*next);
      const uint64_t n = cand->decoded_len;
      if (!cand->bytes.empty()) {
        QEL_TRY_IO(sink.write_owned_from(std::move(cand->bytes), 0));
        candidates.written(sink);
      }
      blocks.push_back(index::BlockIndex{p, cand->end_bit, decoded, n, markers[i].crc, streams.size()});
      if (decoded > std::numeric_limits<uint64_t>::max() - n) return fail(offset_overflow());
      decoded += n;
      report(progress, cand->end_bit / 8 + (cand->end_bit % 8 != 0), decoded);
      stream_crc = crc::fold_stream(stream_crc, markers[i].crc);
      if (!next)
        return fail(
            serial_answer(input, cand->end_bit, level, Error::decode(cand->end_bit, DecodeError::InvalidMagic)));
      i = *next;
      p = markers[i].bit_offset;
    }
    const uint64_t q = markers[i].bit_offset;
    if (markers[i].crc != stream_crc) return bad(q, DecodeError::CrcMismatch);
    // The next stream starts at the byte boundary after the end-of-stream record.
    if (q > std::numeric_limits<uint64_t>::max() - (format::END_RECORD_BITS + 7)) return fail(offset_overflow());
    const uint64_t next_e = (q + format::END_RECORD_BITS + 7) / 8;
    streams.push_back(index::StreamIndex{e, level, first_block, blocks.size() - first_block, stream_start,
                                         decoded - stream_start, q, stream_crc});
    if (next_e == len) {
      QEL_TRY_IO(sink.flush());
      report(progress, len, decoded);
      if (hash == SourceHash::Skip) {
        index::Index idx;
        idx.streams = std::move(streams);
        idx.blocks = std::move(blocks);
        idx.source_bytes = len;
        idx.decoded_bytes = decoded;
        return idx;
      }
      return index::Index::make(input, decoded, std::move(streams), std::move(blocks));
    }
    if (next_e > len) return bad(8 * len, DecodeError::Truncated);
    e = next_e;
  }
}

Result<std::shared_ptr<pipeline::ThreadPool>> thread_pool(size_t threads) {
  if (threads < 2) return std::shared_ptr<pipeline::ThreadPool>();
  auto pool = pipeline::ThreadPool::create(threads, "qel");
  if (!pool) return fail(pool.error());
  return std::make_shared<pipeline::ThreadPool>(std::move(*pool));
}

size_t workers_within(uint64_t memory_limit, size_t threads) {
  const uint64_t per_worker = format::MAX_BLOCK_OUTPUT + decoder::DECODER_WORK_BYTES;
  const uint64_t fit = std::max<uint64_t>(1, memory_limit / per_worker);
  return static_cast<size_t>(std::min<uint64_t>(threads, fit));
}

uint64_t job_budget(uint64_t memory_limit, size_t workers) {
  if (workers < 2) return memory_limit;
  return memory_limit - workers * decoder::DECODER_WORK_BYTES;
}

namespace {

// Buffers of written blocks kept for later candidates. An idle buffer is
// charged to the run's budget until a worker takes it (the worker's job
// reservation covers it from then on), and the idle ones together are held to
// `keep` bytes, which leaves room for the next job whatever else is held: a
// buffer kept past that would let idle memory stop the very job the writer
// waits for.
class ChargedBuffers {
 public:
  explicit ChargedBuffers(uint64_t keep) : keep_(keep) {}
  ChargedBuffers(const ChargedBuffers&) = delete;
  ChargedBuffers& operator=(const ChargedBuffers&) = delete;

  // From the consumer's start to its end; buffers are given only meanwhile.
  void attach(pipeline::Budget* budget) {
    std::lock_guard lock(mutex_);
    budget_ = budget;
  }

  output::Bytes take() {
    output::Bytes out;
    pipeline::Budget* budget = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (free_.empty()) return out;
      out = std::move(free_.back());
      free_.pop_back();
      idle_ -= out.capacity();
      budget = budget_;
    }
    if (budget != nullptr) budget->release(out.capacity());
    return out;
  }

  // Keeps the buffers `sink` has finished with, as far as they fit.
  void take_back(output::OutputSink& sink) {
    while (auto back = sink.reclaim()) {
      if (back->capacity() == 0) continue;
      std::lock_guard lock(mutex_);
      if (budget_ == nullptr || idle_ + back->capacity() > keep_) continue;
      idle_ += back->capacity();
      budget_->hold(back->capacity());
      free_.push_back(std::move(*back));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<output::Bytes> free_;
  uint64_t idle_ = 0;
  uint64_t keep_;
  pipeline::Budget* budget_ = nullptr;
};

// Candidates decoded on the pool, taken from the ordered run in chain order.
//
// Besides the prefetched block in its one-slot cache, results that arrive before
// their turn wait in a map with their charges. The walk only moves forward, so
// everything below the last index taken or discarded (the floor) is dead: such a
// result is dropped and its charge returned the moment it arrives. Keeping it
// would hold budget that the next chain block may need, and at a small memory
// limit the walk would wait for a job that can never be granted.
//
// A taken candidate stays charged while it is written, and its buffer while it
// waits for reuse: memory the budget does not see is memory past the limit.
class ParallelCandidates final : public Candidates {
 public:
  using Results = pipeline::OrderedResults<decoder::DecodedCandidate>;

  ParallelCandidates(Results& results, ChargedBuffers& buffers, std::optional<PrefetchedBlock> cached,
                     std::optional<size_t> cached_index)
      : results_(results), buffers_(buffers) {
    if (cached && cached_index) {
      cached_ = std::move(cached->candidate);
      cached_index_ = *cached_index;
    }
    buffers_.attach(&results_.budget());
  }
  ~ParallelCandidates() override {
    buffers_.attach(nullptr);
    results_.budget().release(held_);
  }
  ParallelCandidates(const ParallelCandidates&) = delete;
  ParallelCandidates& operator=(const ParallelCandidates&) = delete;

  Result<decoder::DecodedCandidate> take(uint64_t i) override {
    discard_before(i);
    if (cached_ && cached_index_ == i) {
      decoder::DecodedCandidate c = std::move(*cached_);
      cached_.reset();
      return c;
    }
    uint64_t charge = 0;
    auto out = results_.take_holding(i, charge);
    held_ += charge;
    return out;
  }

  void discard_before(uint64_t j) override {
    if (cached_ && cached_index_ < j) cached_.reset();
    results_.discard_before(j);
  }

  void written(output::OutputSink& sink) override {
    buffers_.take_back(sink);
    results_.budget().release(held_);
    held_ = 0;
  }

 private:
  Results& results_;
  ChargedBuffers& buffers_;
  std::optional<decoder::DecodedCandidate> cached_;
  uint64_t cached_index_ = 0;
  uint64_t held_ = 0;  // charges of taken candidates not yet written
};

Result<index::Index> run_parallel(std::span<const uint8_t> input, pipeline::ThreadPool& pool, uint64_t memory_limit,
                                  std::span<const Marker> markers, std::optional<PrefetchedBlock> prefetched,
                                  std::optional<size_t> prefetched_index, output::OutputSink& sink,
                                  const ProgressFn& progress, SourceHash hash) {
  std::vector<pipeline::Job<CandidateJob>> jobs;
  jobs.reserve(markers.size());
  for (size_t i = 0; i < markers.size(); ++i) {
    if (!markers[i].is_block() || (prefetched_index && *prefetched_index == i)) continue;
    jobs.push_back(
        pipeline::Job<CandidateJob>{CandidateJob{markers[i].bit_offset, markers[i].crc}, i, format::MAX_BLOCK_OUTPUT});
  }
  // Written blocks' buffers come back for later candidates: fresh ones would
  // be zero-filled and faulted in page by page, in every worker. A candidate
  // is charged only its buffer's capacity once done, so the byte limit alone
  // let the workers run a few dozen blocks ahead of the writer, each block
  // past the first few in a fresh buffer; two blocks per worker in flight
  // are enough to cover blocks that take longer than others.
  ChargedBuffers buffers(memory_limit - std::min(memory_limit, format::MAX_BLOCK_OUTPUT));
  const uint64_t cap = 2 * uint64_t{pool.size()} + 2;
  return pipeline::run_ordered(
      pool, jobs, memory_limit, cap,
      [input, &buffers](const CandidateJob& job) {
        return decoder::decode_candidate(input, job.bit_offset, job.crc, buffers.take());
      },
      [](const decoder::DecodedCandidate& c) { return candidate_len(c); },
      [&](ParallelCandidates::Results& results) -> Result<index::Index> {
        ParallelCandidates candidates(results, buffers, std::move(prefetched), prefetched_index);
        return assemble(input, sink, markers, candidates, progress, hash);
      });
}

// True when a block magic directly follows the 4-byte stream header.
bool starts_with_block_at_32(std::span<const uint8_t> in) {
  constexpr size_t magic_bytes = format::MAGIC_BITS / 8;
  if (in.size() < format::HEADER_BYTES + magic_bytes) return false;
  uint64_t magic = 0;
  for (size_t k = 0; k < magic_bytes; ++k) magic = magic << 8 | in[format::HEADER_BYTES + k];
  return magic == format::BLOCK_MAGIC;
}

// The speculative routine, with the scan result when the input was already
// scanned (alongside the first block's decode).
Result<index::Index> speculative(std::span<const uint8_t> input, std::shared_ptr<pipeline::ThreadPool> pool,
                                 uint64_t memory_limit, std::optional<PrefetchedBlock> prefetched,
                                 std::optional<format::ScanResult> scanned, output::OutputSink& sink,
                                 const ProgressFn& progress, SourceHash hash);

}  // namespace

Result<void> decompress_to_sink_with_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                              const DecodeOptions& options, const ProgressFn& progress) {
  QEL_TRY(check_memory_floor(options.memory_limit));
  size_t threads = workers_within(options.memory_limit, options.resolved_threads());
  if (threads <= 1) return decoder::decode_serial_with_progress(input, sink, progress);
  // Before any output: a pool that cannot start must not leave a partial result.
  // An input short enough to be scanned on the calling thread gets a pool
  // only when the scan finds more than two blocks, so a run over many small
  // files starts no threads.
  const bool first_block = starts_with_block_at_32(input);
  const bool scan_on_pool = input.size() > format::SCAN_CHUNK;
  // A block magic right after the header: the header is checked here, as the
  // serial decoder checks it, whichever way the blocks go.
  if (first_block) {
    if (!is_header(input, 0)) return bad(0, DecodeError::InvalidMagic);
    if (!format::is_level_digit(input[3])) return bad(24, DecodeError::InvalidLevel);
  }
  // Such an input is scanned on the calling thread, first. With two blocks at
  // most the serial decoder, which gives what one thread gives, decodes it:
  // a worker costs its start and the scratch it maps, and decoding the first
  // block here before the pool took the second one made the default thread
  // count 5 to 15 percent slower than one. With more, every block goes to a
  // pool of no more workers than blocks at once: with the first decoded here
  // before the others started, three blocks took longer than on one thread.
  if (first_block && !scan_on_pool) {
    QEL_TRY_IO(sink.check_reader());
    format::ScanResult scanned = format::scan_range(input, 0, input.size());
    if (scanned.blocks.size() <= 2) return decoder::decode_serial_with_progress(input, sink, progress);
    threads = std::min<size_t>(threads, scanned.blocks.size());
    auto pool = thread_pool(threads);
    if (!pool) return fail(pool.error());
    auto done = speculative(input, std::move(*pool), job_budget(options.memory_limit, threads), std::nullopt,
                            std::move(scanned), sink, progress, SourceHash::Skip);
    if (!done) return fail(done.error());
    return {};
  }
  Result<std::shared_ptr<pipeline::ThreadPool>> pool = thread_pool(threads);
  if (!pool) return fail(pool.error());

  // Output of a larger input starts after one block's time: the first block is
  // decoded and written on the calling thread while the pool scans the input.
  std::optional<PrefetchedBlock> prefetched;
  std::optional<format::ScanResult> scanned;
  if (first_block) {
    const uint8_t digit = input[3];
    std::optional<format::PoolScan> scan;
    if (scan_on_pool) scan.emplace(input, **pool);
    auto first = decoder::decode_first_candidate(input);
    const uint8_t level = level_of(digit);
    if (!first) return fail(serial_answer(input, format::HEADER_BITS, level, std::move(first.error())));
    if (first->second.bwt_len > uint64_t{level} * format::SYMBOLS_PER_LEVEL)
      return fail(serial_answer(input, format::HEADER_BITS, level,
                                Error::decode(format::HEADER_BITS, DecodeError::BlockOverflow)));
    QEL_TRY_IO(sink.write_owned_from(std::move(first->second.bytes), 0));
    first->second.bytes = {};
    prefetched = PrefetchedBlock{first->first, std::move(first->second)};
    if (scan) {
      auto done = scan->finish([&sink] { return sink.check_reader(); });
      if (!done) return fail(done.error());
      scanned = std::move(*done);
    }
  }
  auto done = speculative(input, std::move(*pool), job_budget(options.memory_limit, threads), std::move(prefetched),
                          std::move(scanned), sink, progress, SourceHash::Skip);
  if (!done) return fail(done.error());
  return {};
}

Result<index::Index> decode_to_sink_impl_with_prefetched(
    std::span<const uint8_t> input, std::shared_ptr<pipeline::ThreadPool> pool, uint64_t memory_limit,
    std::optional<PrefetchedBlock> prefetched, output::OutputSink& sink, const ProgressFn& progress, SourceHash hash) {
  return speculative(input, std::move(pool), memory_limit, std::move(prefetched), std::nullopt, sink, progress, hash);
}

Result<index::Index> index_to_sink(std::span<const uint8_t> input, size_t workers, uint64_t memory_limit,
                                   output::OutputSink& sink, const ProgressFn& progress, SourceHash hash) {
  // An input that one scan chunk holds is scanned on the calling thread
  // anyway; the pool then starts no more workers than there are blocks, and
  // none for one or two blocks: a worker with nothing to do still costs its
  // start and the scratch it maps, many times a small input's decoding, and a
  // fresh worker's block costs more than one on the calling thread, whose
  // scratch is mapped already (two blocks on two workers took a quarter
  // longer than both on the calling thread).
  std::optional<format::ScanResult> scanned;
  if (workers >= 2 && input.size() <= format::SCAN_CHUNK) {
    QEL_TRY_IO(sink.check_reader());
    scanned = format::scan_range(input, 0, input.size());
    workers = scanned->blocks.size() <= 2 ? 1 : std::min<size_t>(workers, scanned->blocks.size());
  }
  auto pool = thread_pool(workers);
  if (!pool) return fail(pool.error());
  return speculative(input, std::move(*pool), job_budget(memory_limit, workers), std::nullopt, std::move(scanned), sink,
                     progress, hash);
}

namespace {

Result<index::Index> speculative(std::span<const uint8_t> input, std::shared_ptr<pipeline::ThreadPool> pool,
                                 uint64_t memory_limit, std::optional<PrefetchedBlock> prefetched,
                                 std::optional<format::ScanResult> scanned, output::OutputSink& sink,
                                 const ProgressFn& progress, SourceHash hash) {
  if (input.size() < format::HEADER_BYTES || !is_header(input, 0) || !format::is_level_digit(input[3]))
    return fail(Error::invalid_stream_header());
  format::ScanResult scan;
  if (scanned) {
    // Scanned while the first block was decoded; the stop checks ran there.
    scan = std::move(*scanned);
  } else {
    QEL_TRY_IO(sink.check_reader());
    if (pool && input.size() > format::SCAN_CHUNK) {
      auto pooled = format::scan_with_pool(input, *pool, [&sink] { return sink.check_reader(); });
      if (!pooled) return fail(pooled.error());
      scan = std::move(*pooled);
    } else {
      scan = format::scan_range(input, 0, input.size());
    }
    QEL_TRY_IO(sink.check_reader());
  }
  scan.headers = {};
  // Only block markers cost decode work, so only they count against the cap: a
  // long run of empty streams is valid input.
  const uint64_t block_markers = scan.blocks.size();
  std::vector<Marker> markers = build_markers(scan);
  scan = {};
  if (block_markers > input.size() / 16 + 64)
    return fail(Error::invalid_configuration("input contains too many speculative markers"));

  std::optional<size_t> prefetched_index;
  if (prefetched) {
    auto at = find_marker(markers, format::HEADER_BITS);
    if (!at || !markers[*at].is_block()) return bad(format::HEADER_BITS, DecodeError::InvalidMagic);
    if (markers[*at].crc != prefetched->crc) return bad(format::HEADER_BITS, DecodeError::InvalidBlock);
    prefetched_index = *at;
  }

  if (!pool) {
    SerialCandidates serial(input, markers);
    if (!prefetched) return assemble(input, sink, markers, serial, progress, hash);
    // Callers pass a prefetched block only with a pool; without one it must still
    // not be decoded and written a second time.
    struct WithFirst final : Candidates {
      SerialCandidates& inner;
      std::optional<decoder::DecodedCandidate> first;
      size_t first_index;
      WithFirst(SerialCandidates& s, decoder::DecodedCandidate c, size_t i)
          : inner(s), first(std::move(c)), first_index(i) {}
      Result<decoder::DecodedCandidate> take(uint64_t i) override {
        if (first && i == first_index) {
          auto c = std::move(*first);
          first.reset();
          return c;
        }
        return inner.take(i);
      }
      void discard_before(uint64_t) override {}
    } candidates(serial, std::move(prefetched->candidate), *prefetched_index);
    return assemble(input, sink, markers, candidates, progress, hash);
  }
  return run_parallel(input, *pool, memory_limit, markers, std::move(prefetched), prefetched_index, sink, progress,
                      hash);
}

}  // namespace

}  // namespace decode
}  // namespace qel
