#include "deflate/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "core/staged.hpp"
#include "deflate/boundary_search.hpp"
#include "deflate/inflate_stream.hpp"
#include "deflate/resolve.hpp"
#include "deflate/segment.hpp"

namespace qel::gzip {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && UINT64_MAX / a < b ? UINT64_MAX : a * b; }
uint64_t bits_of(uint64_t bytes) { return sat_mul(bytes, 8); }
uint64_t round_up8(uint64_t bit) { return (bit + 7) & ~uint64_t{7}; }

using Window = std::vector<uint8_t>;

// Compressed bytes of a stream decoded before its workers start.
constexpr uint64_t kFirstPiece = uint64_t{64} << 10;

// Segments with fewer markers than this are resolved on the calling thread.
constexpr size_t kInlineResolveSymbols = size_t{1} << 20;

// State of one stream's in-order assembly on the calling thread.
struct Assembly {
  std::span<const uint8_t> input;
  output::OutputSink& sink;
  const decode::ProgressFn& progress;
  uint32_t member;
  SegmentCommitter committer;
  Window window;     // the 32 KiB (or less, at the stream's start) before `end`
  uint64_t end = 0;  // bit after the last committed or submitted segment
  bool final = false;
  uint64_t speculative = 0;
  uint64_t fallback = 0;
  std::vector<uint64_t> recent_starts{};  // true block starts of the latest segment, ascending

  // Decodes from `end` on the calling thread with the known window, writing
  // straight to the sink, up to the first dynamic block that ends at or beyond
  // `stop_bit` (or the final block). No symbol budget applies: the window is
  // known, so memory stays bounded by the serial decoder's buffer.
  Result<void> decode_here(uint64_t stop_bit) {
    Emitter em(sink, window);
    auto out =
        inflate_blocks(input, end, em, member, committer.decoded_base() + committer.committed(), progress, stop_bit);
    if (!out) return fail(std::move(out.error()));
    auto w = em.window();
    window.assign(w.begin(), w.end());
    recent_starts.clear();
    for (const auto& b : out->blocks) recent_starts.push_back(b.compressed_start_bit);
    final = out->final;
    end = final ? round_up8(out->end_bit) : out->end_bit;
    return committer.absorb(em.crc(), std::move(out->blocks), end);
  }
};

// A segment that starts at a known true block boundary before `end` (the
// previous segment went on through stored or fixed blocks, or ended with a
// dynamic block that starts inside this chunk) holds the exact bytes from
// `end` on, provided `end` is one of its block ends and its plain part
// already covers it: everything after the cut is then plain bytes. Cuts the
// segment down to that part.
bool trim_to(Segment& seg, uint64_t end, const std::vector<uint64_t>& true_starts) {
  if (!std::binary_search(true_starts.begin(), true_starts.end(), seg.start_bit)) return false;
  size_t j = 0;
  while (j < seg.blocks.size() && seg.blocks[j].compressed_end_bit != end) ++j;
  if (j + 1 >= seg.blocks.size() || seg.blocks[j].final) return false;
  const uint64_t cut = seg.blocks[j].decoded_start + seg.blocks[j].decoded_bytes;
  if (cut < seg.markers.size() || seg.plain_start == 0) return false;
  seg.plain_start += cut - seg.markers.size();
  seg.markers.set_size(0);
  seg.blocks.erase(seg.blocks.begin(), seg.blocks.begin() + static_cast<std::ptrdiff_t>(j + 1));
  for (auto& b : seg.blocks) b.decoded_start -= cut;
  seg.crc = Crc32::of(seg.plain.data() + seg.plain_start, seg.plain.size() - seg.plain_start);
  seg.start_bit = end;
  return true;
}

}  // namespace

uint64_t spare_pool_bytes(size_t threads, uint64_t memory_limit, const ParallelTuning& tuning) {
  return std::min<uint64_t>(sat_mul(sat_mul(sat_add(threads, 2), 2), tuning.reservation), memory_limit / 4);
}

Result<StreamResult> decode_stream_parallel(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                            uint32_t member, uint64_t decoded_base, size_t threads, size_t memory_limit,
                                            const decode::ProgressFn& progress, const ParallelTuning& tuning,
                                            BufferPool* shared_pool, const NextStream* next_stream) {
  const uint64_t n = input.size();
  const uint64_t s = start;
  // Declared before everything that holds its buffers.
  std::optional<BufferPool> own_pool;
  if (shared_pool == nullptr) shared_pool = &own_pool.emplace(spare_pool_bytes(threads, memory_limit, tuning));
  BufferPool& pool = *shared_pool;
  // Large inputs decoded with 3 to 32 threads use 2.4 to 2.9 blocks per
  // worker slot of the in-flight limit (threads + 2); blocks past the
  // reserved ones are mapped on their own.
  pool.reserve_blocks(static_cast<size_t>(std::min<uint64_t>(sat_mul(3, sat_add(threads, 2)), 4096)));
  StreamResult result;
  Assembly as{input, sink, progress, member, SegmentCommitter(sink, result.blocks, progress, decoded_base, member),
              {},    0,    false,    0,      0};
  // The first piece has no unknown history: it is decoded straight to the
  // sink, so a stream that ends there (a small member) starts no workers. The
  // chunks follow it: a whole first chunk decoded here held every committed
  // byte back behind it, and a highly compressible start expands many times
  // over (the corpus's first 512 KiB to 8 MiB), long enough for the workers to
  // fill every in-flight slot and wait. Only its first block is decoded before
  // the workers start (a member of one block ends there); the consumer decodes
  // the rest while the workers already take the first chunks, whose grid does
  // not depend on where the piece ends. A stream that still ends inside the
  // piece ends that run at once and goes on as if it had ended here.
  as.end = bits_of(s);
  uint64_t grid = sat_add(s, std::min(tuning.chunk, kFirstPiece));
  if (auto r = as.decode_here(as.end + 1); !r) return fail(std::move(r.error()));
  bool piece_pending = !as.final;

  auto close_stream = [&] {
    result.end_bit = as.end;
    result.decoded_bytes = as.committer.committed();
    result.crc = as.committer.crc().value;
    result.speculative_chunks = as.speculative;
    result.fallback_chunks = as.fallback;
  };
  // Hands the stream that ended on and starts the next one, if any, with its
  // first piece decoded here: it begins with no history, so the same holds as
  // at the first stream's start. `rest_here` decodes all of it here instead
  // (too little input left to pay for starting workers). The chunks of a run
  // already under way serve the new stream as they would have served the old
  // one: a segment joins only where the new stream's own decoding reaches its
  // start, a true block boundary of the new stream, and its markers resolve
  // against the new stream's window alone.
  uint64_t stream_start = s;
  auto next_member = [&](bool rest_here) -> Result<bool> {
    close_stream();
    if (next_stream == nullptr) return false;
    auto following = (*next_stream)(result);
    if (!following) return fail(std::move(following.error()));
    if (!*following) return false;
    const uint64_t at = **following;
    decoded_base = sat_add(decoded_base, result.decoded_bytes);
    ++member;
    result = StreamResult{};
    as.member = member;
    as.committer = SegmentCommitter(sink, result.blocks, progress, decoded_base, member);
    as.window.clear();
    as.recent_starts.clear();
    as.end = bits_of(at);
    as.final = false;
    as.speculative = 0;
    as.fallback = 0;
    // Members of one file tend to be alike in size. After a member too short
    // for any chunk to join it, the next one is decoded here up to twice that
    // length: the chunks would be refused and the joins tried in vain.
    const uint64_t before = at > stream_start ? at - stream_start : 0;
    const uint64_t head = sat_mul(2, before) <= tuning.member_head_limit ? sat_mul(2, before) : 0;
    stream_start = at;
    grid = sat_add(at, std::max(std::min(tuning.chunk, kFirstPiece), head));
    const bool whole = rest_here && (at > n || n - at < tuning.min_parallel_bytes);
    auto r = as.decode_here(whole ? UINT64_MAX : bits_of(std::min(n, grid)));
    if (!r) return fail(std::move(r.error()));
    return true;
  };
  for (bool rerun = true; rerun;) {
    rerun = false;
    while (as.final) {
      auto more = next_member(true);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return result;
    }

    std::vector<pipeline::Job<GzipJob>> jobs;
    const uint64_t workers = threads;
    // The last chunks are granted about together, and the stream is done
    // when the slowest of them (and its resolution) is: over the last chunk
    // per worker the grid steps half as far, and over the last half of that
    // a quarter as far, so that the others idle far less long at the end.
    // Only where there are enough chunks for it to pay for the extra
    // searches.
    const uint64_t left = n - std::min(n, grid);
    const uint64_t larger = tuning.chunk != 0 ? tuning.large_chunk / tuning.chunk : 1;
    const uint64_t scale = larger > 1 && left / std::max<uint64_t>(workers, 1) >= tuning.large_input_per_worker &&
                                   sat_mul(sat_add(workers, 2), sat_mul(tuning.reservation, larger)) <= memory_limit
                               ? larger
                               : 1;
    const uint64_t chunk = tuning.chunk * scale;
    const uint64_t budget = sat_mul(tuning.budget, scale);
    const uint64_t reservation = sat_mul(tuning.reservation, scale);
    const uint64_t tail = sat_mul(workers, chunk);
    const bool many_chunks = chunk >= 4 && left > sat_mul(3, tail);
    const uint64_t taper_from = many_chunks ? n - tail : UINT64_MAX;
    const uint64_t last_wave_from = many_chunks ? n - tail / 2 : UINT64_MAX;
    // A stream's start is often far more compressible than the rest (the
    // corpus's first 512 KiB expand to 8 MiB, sixteen times a later chunk),
    // and nothing is committed past the first chunk until it is in: the other
    // workers fill their in-flight slots and wait. Over the first chunk per
    // worker the grid steps a quarter as far.
    const uint64_t fine_to = many_chunks ? sat_add(grid, sat_mul(workers, chunk / 4)) : 0;
    for (uint64_t k = 1, c = grid; c < n; ++k) {
      const uint64_t step = c < fine_to || c >= last_wave_from ? chunk / 4 : c >= taper_from ? chunk / 2 : chunk;
      GzipJob g;
      g.search_start_bit = bits_of(c);
      g.search_end_bit = bits_of(std::min(sat_add(c, tuning.search_window), n));
      g.decode_end_bit = bits_of(std::min(sat_add(c, step), n));
      g.budget = budget;
      jobs.push_back(pipeline::Job<GzipJob>{g, k, reservation});
      c = sat_add(c, step);
    }
    const uint64_t limit = std::min<uint64_t>(sat_mul(sat_add(workers, 2), reservation), memory_limit);
    // Segments decode to very different sizes (a chunk can expand eight times
    // more than its neighbour), so the workers need room to run past a slow
    // one: twice the workers and two more in flight, with the byte limit still
    // bounding what finished segments hold until they are committed.
    const uint64_t cap = sat_mul(2, sat_add(workers, 2));
    std::atomic<bool> stop{false};

    auto primary = [&](const GzipJob& job) { return run_gzip_job(input, job, &stop, &pool); };
    // Counted by the memory a segment's buffers really hold: mapped blocks
    // fault in whole huge pages, and a segment that switched to plain bytes
    // early still holds its first marker block.
    static_assert(sizeof(GzipBlock) == 40, "a block record is counted as 40 bytes");
    auto retained = [](const Segment& seg) -> uint64_t {
      return seg.plain.footprint() + seg.markers.footprint() + sizeof(GzipBlock) * seg.blocks.capacity();
    };
    auto stage = [&pool](ResolveTask&& task) { return resolve_segment(std::move(task.segment), task.window, &pool); };

    auto consume = [&](pipeline::StagedResults<Segment, ResolveTask, ResolvedSegment>& results) -> Result<bool> {
      struct StopOnExit {
        std::atomic<bool>& flag;
        ~StopOnExit() { flag.store(true, std::memory_order_relaxed); }
      } stop_on_exit{stop};
      if (piece_pending) {
        piece_pending = false;
        if (as.end < bits_of(std::min(n, grid))) {
          auto r = as.decode_here(bits_of(std::min(n, grid)));
          if (!r) return fail(std::move(r.error()));
        }
        if (as.final) {
          // Not worth the chunks already under way: a file of members this
          // small would keep the workers busy with chunks none can join.
          rerun = true;
          return true;
        }
      }
      uint64_t next_job = 1;
      uint64_t submitted = 0, taken = 0;
      // Resolved segments waiting to be committed no longer count against the
      // budget, so how many may wait is bounded by the memory limit as well as
      // by the worker count: another quarter of the limit, about one
      // reservation each.
      const uint64_t max_pending =
          std::max<uint64_t>(1, std::min<uint64_t>(workers > 1 ? workers - 1 : 1, memory_limit / 4 / reservation));

      auto take_one = [&]() -> Result<void> {
        auto q = results.take_stage(taken++);
        if (!q) return fail(std::move(q.error()));
        return as.committer.commit(std::move(*q));
      };
      auto drain = [&]() -> Result<void> {
        while (taken < submitted) {
          auto r = take_one();
          if (!r) return r;
        }
        return {};
      };
      // Queues `seg` for resolution against the current window and moves the
      // window past it.
      auto submit = [&](Segment seg, uint64_t charge) -> Result<void> {
        auto next_window = successor_window(seg, as.window);
        if (!next_window) {
          results.budget().retire(charge);
          return fail(std::move(next_window.error()));
        }
        as.end = seg.end_bit;
        as.final = seg.final;
        as.recent_starts.clear();
        for (const auto& b : seg.blocks) as.recent_starts.push_back(b.compressed_start_bit);
        if (taken == submitted && seg.markers.size() < kInlineResolveSymbols) {
          // Mostly plain segments resolve in far less time than a hand-off
          // to a busy worker would take; nothing is waiting ahead of them.
          auto resolved = resolve_segment(std::move(seg), as.window, &pool);
          results.budget().retire(charge);
          as.window = std::move(*next_window);
          if (!resolved) return fail(std::move(resolved.error()));
          return as.committer.commit(std::move(*resolved));
        }
        auto r = results.submit(submitted++, charge, ResolveTask{std::move(seg), std::move(as.window)});
        as.window = std::move(*next_window);
        if (!r) return r;
        while (submitted - taken > max_pending) {
          auto t = take_one();
          if (!t) return t;
        }
        return {};
      };

      while (true) {
        if (as.final) {
          // The stream's result is whole only once its last segments are in.
          auto d = drain();
          if (!d) return fail(std::move(d.error()));
          auto more = next_member(false);
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
          continue;
        }
        if (next_job > jobs.size()) {
          // No chunk is left to join: whatever follows (the end of a
          // truncated stream, most likely) is decoded here, with the serial
          // decoder's own errors.
          auto d = drain();
          if (!d) return fail(std::move(d.error()));
          auto r = as.decode_here(UINT64_MAX);
          if (!r) return fail(std::move(r.error()));
          continue;
        }
        const uint64_t index = next_job++;
        const uint64_t chunk_end = jobs[index - 1].item.decode_end_bit;
        // A segment cut short by its budget is kept; the rest of its chunk is
        // decoded here with the window it leaves, so the next chunk's
        // segment still joins.
        auto accepted = [&](bool cut) -> Result<void> {
          ++as.speculative;
          if (!cut || as.final) return {};
          auto d = drain();
          if (!d) return d;
          return as.decode_here(chunk_end);
        };
        // Commits a segment that joins where the last one ended.
        auto join = [&](Segment&& joining, uint64_t joining_charge) -> Result<void> {
          const bool cut = joining.cut;
          auto r = submit(std::move(joining), joining_charge);
          if (r) r = accepted(cut);
          return r;
        };
        // Resolved segments hold their blocks until committed: those done
        // already go out before the wait for the next segment, so that the
        // blocks serve the segments started meanwhile instead of fresh ones.
        while (taken < submitted && results.stage_ready(taken)) {
          auto t = take_one();
          if (!t) return fail(std::move(t.error()));
        }
        auto taken_primary = results.take_primary(index);
        if (!taken_primary) return fail(std::move(taken_primary.error()));
        uint64_t charge = taken_primary->charge;
        Result<Segment>& seg = taken_primary->result;
        // Markers are resolved only against a full window: with less history
        // (a stream whose first chunk decoded to under 32 KiB) a corrupt
        // reference must fail exactly as the serial decoder reports it.
        const bool full_window = as.window.size() == deflate::WINDOW_SIZE;
        if (seg && seg->start_bit >= chunk_end && index < jobs.size()) {
          // Nothing of this chunk's own stretch is in the segment (a block
          // longer than the step spans it): the next chunk's search finds the
          // same first boundary, and that segment goes on further. Joining
          // this one, most often a single block, would leave the next one
          // starting before the end, where it joins only if its plain part
          // already covers the cut.
          results.budget().retire(charge);
          continue;
        }
        if (seg && full_window &&
            (seg->start_bit == as.end || (seg->start_bit < as.end && trim_to(*seg, as.end, as.recent_starts)))) {
          if (auto r = join(std::move(*seg), charge); !r) return fail(std::move(r.error()));
          continue;
        }
        if (seg && full_window && seg->start_bit > as.end) {
          // Bridge the gap (often a few empty marker blocks) with the known
          // window; the segment is exact if the gap ends right at its start.
          SegmentOptions opt;
          opt.has_window = true;
          opt.window = as.window;
          opt.speculative = false;
          opt.budget = tuning.gap_limit;
          opt.stop = SegmentStop::AfterAnyBlock;
          opt.pool = &pool;
          auto gap = decode_segment_with(input, as.end, seg->start_bit, opt);
          if (gap && (gap->final || gap->end_bit == seg->start_bit)) {
            const bool ends_stream = gap->final;
            auto r = submit(std::move(*gap), 0);
            if (!r) {
              results.budget().retire(charge);
              return fail(std::move(r.error()));
            }
            if (ends_stream) {
              results.budget().retire(charge);
              continue;
            }
            r = join(std::move(*seg), charge);
            if (!r) return fail(std::move(r.error()));
            continue;
          }
        }
        if (seg && seg->start_bit > as.end && seg->start_bit < chunk_end) {
          // A gap too long to bridge in memory, most often from a member's
          // start to the first segment found in it: decoded here, straight to
          // the sink. Where that decoding ends exactly at the segment's start,
          // the start is a true block boundary and the segment joins.
          auto r = drain();
          if (r) r = as.decode_here(seg->start_bit);
          if (!r) {
            results.budget().retire(charge);
            return fail(std::move(r.error()));
          }
          ++as.fallback;
          if (!as.final && as.end == seg->start_bit && as.window.size() == deflate::WINDOW_SIZE) {
            r = join(std::move(*seg), charge);
            if (!r) return fail(std::move(r.error()));
            continue;
          }
          results.budget().retire(charge);
          if (as.final || as.end >= chunk_end) continue;
          r = as.decode_here(chunk_end);
          if (!r) return fail(std::move(r.error()));
          continue;
        }
        // Refused: decode this chunk here from where the last segment ended.
        results.budget().retire(charge);
        if (as.end >= chunk_end) {
          // The last segment already ran past the whole chunk (through a
          // long stretch of stored or fixed blocks). Nothing of it is left to
          // decode, and decoding on from there here would only carry the end
          // past the point where the next chunk's segment joins.
          continue;
        }
        auto d = drain();
        if (!d) return fail(std::move(d.error()));
        auto r = as.decode_here(chunk_end);
        if (!r) return fail(std::move(r.error()));
        ++as.fallback;
      }
      auto d = drain();
      if (!d) return fail(std::move(d.error()));
      return true;
    };

    auto run = pipeline::run_staged_ordered<ResolveTask>(jobs, limit, cap, static_cast<size_t>(workers), primary,
                                                         retained, stage, consume);
    if (!run) return fail(std::move(run.error()));
  }

  close_stream();
  return result;
}

}  // namespace qel::gzip
