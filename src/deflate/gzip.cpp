#include "deflate/gzip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"
#include "core/ordered.hpp"
#include "core/thread_pool.hpp"
#include "deflate/inflate_stream.hpp"
#include "deflate/members.hpp"
#include "deflate/parallel.hpp"

namespace qel::gzip {

namespace {

// True when every byte from `p` to the end is zero (or none is left).
bool only_zeros_from(std::span<const uint8_t> input, uint64_t p) {
  for (uint64_t i = p; i < input.size(); ++i)
    if (input[i] != 0) return false;
  return true;
}

}  // namespace

namespace detail {

Result<StreamResult> decompress_deflate_stream_with_tuning(std::span<const uint8_t> input, uint64_t start,
                                                           output::OutputSink& sink, uint32_t member,
                                                           uint64_t decoded_base, const decode::DecodeOptions& options,
                                                           const decode::ProgressFn& progress,
                                                           const ParallelTuning& tuning, BufferPool* pool,
                                                           const NextStream* next_stream) {
  const size_t threads = options.resolved_threads();
  const uint64_t n = input.size();
  while (true) {
    // Once a parallel run starts it goes on through every stream that
    // follows: its chunks run ahead past each stream's end.
    if (threads > 1 && start <= n && n - start >= tuning.min_parallel_bytes)
      return decode_stream_parallel(input, start, sink, member, decoded_base, threads, options.memory_limit, progress,
                                    tuning, pool, next_stream);
    auto stream = decompress_deflate_serial_stream(input, start, sink, member, decoded_base, progress);
    if (!stream || next_stream == nullptr) return stream;
    auto following = (*next_stream)(*stream);
    if (!following) return fail(std::move(following.error()));
    if (!*following) return stream;
    start = **following;
    ++member;
    decoded_base += stream->decoded_bytes;
  }
}

namespace {

// Bytes a member job may hold: its decoded members, at most the cap, and
// their block records.
uint64_t member_job_reservation(const ParallelTuning& tuning) { return tuning.member_output_cap + (uint64_t{1} << 20); }

// Whether an input is decoded member by member: several threads, input
// enough, a second member near the start, and room in the memory limit for
// a few member jobs beside the chunks of a long member (each gets half).
bool member_by_member(std::span<const uint8_t> input, const Header& first, const decode::DecodeOptions& options,
                      const ParallelTuning& tuning) {
  constexpr uint64_t kFewJobs = 4;
  return options.resolved_threads() > 1 && tuning.member_region > 0 && input.size() >= tuning.min_parallel_bytes &&
         options.memory_limit / 2 >= kFewJobs * member_job_reservation(tuning) &&
         members::later_member_near_start(input, first.deflate_start, tuning.member_probe);
}

// Decodes every member from the one whose `header` begins at byte 0. Workers
// decode the members of each region of the input ahead (members::decode_region);
// the calling thread walks the chain of members from the start, writes each
// one a worker decoded from where the chain is, and decodes any other on its
// own (in parallel chunks when it is long), so that what is written, checked
// and reported is what decoding one member after another gives. `finish`
// checks and records each member and reads the next header into `header`;
// `total` is the decoded count it keeps.
Result<void> decode_member_by_member(std::span<const uint8_t> input, output::OutputSink& sink,
                                     const decode::DecodeOptions& options, const decode::ProgressFn& progress,
                                     const ParallelTuning& tuning, BufferPool& pool, Report& report,
                                     const uint64_t& total, const Result<Header>& header, const NextStream& finish) {
  const uint64_t n = input.size();
  const size_t threads = options.resolved_threads();
  auto built = pipeline::ThreadPool::create(threads, "qel-gzip-member");
  if (!built) return fail(std::move(built.error()));
  auto region_end = [&](uint64_t from) { return from + std::min(tuning.member_region, n - from); };
  std::vector<pipeline::Job<uint64_t>> jobs;
  const uint64_t reserve = member_job_reservation(tuning);
  for (uint64_t from = 0, k = 0; from < n; from = region_end(from), ++k)
    jobs.push_back(pipeline::Job<uint64_t>{from, k, reserve});
  decode::DecodeOptions own = options;
  own.memory_limit = options.memory_limit / 2;

  // Where the next member begins: after the last one recorded.
  auto chain = [&]() -> uint64_t { return report.members.empty() ? 0 : report.members.back().compressed_end; };
  bool done = false;
  // The member at chain() on the calling thread, exactly as the single-run path
  // decodes it.
  auto on_caller = [&]() -> Result<void> {
    bool more = false;
    NextStream once = [&](const StreamResult& stream) -> Result<std::optional<uint64_t>> {
      auto next = finish(stream);
      if (!next) return fail(std::move(next.error()));
      more = next->has_value();
      return std::optional<uint64_t>{};
    };
    auto stream = decompress_deflate_stream_with_tuning(input, header->deflate_start, sink,
                                                        static_cast<uint32_t>(report.members.size()), total, own,
                                                        progress, tuning, &pool, &once);
    if (!stream) return fail(std::move(stream.error()));
    done = !more;
    return {};
  };
  auto commit = [&](const members::Region& region, members::Decoded& member) -> Result<void> {
    QEL_TRY_IO(sink.write_borrowed(
        output::ByteSpan(region.bytes.data() + member.offset, static_cast<size_t>(member.stream.decoded_bytes))));
    for (auto& block : member.stream.blocks) {
      block.member = static_cast<uint32_t>(report.members.size());
      block.decoded_start += total;
    }
    auto next = finish(member.stream);
    if (!next) return fail(std::move(next.error()));
    done = !next->has_value();
    return {};
  };

  return pipeline::run_ordered(
      *built, jobs, own.memory_limit, 2 * static_cast<uint64_t>(threads),
      [&](const uint64_t& from) {
        return members::decode_region(input, from, region_end(from), tuning.member_output_cap, pool);
      },
      [](const members::Region& found) { return members::retained_bytes(found); },
      [&](pipeline::OrderedResults<members::Region>& results) -> Result<void> {
        for (uint64_t k = 0; k < jobs.size() && !done; ++k) {
          auto found = results.take(k);
          if (!found) return fail(std::move(found.error()));
          for (auto& member : found->members) {
            while (!done && chain() < member.start) QEL_TRY(on_caller());
            if (done) break;
            if (member.start == chain()) QEL_TRY(commit(*found, member));
          }
          while (!done && chain() < region_end(jobs[k].item)) QEL_TRY(on_caller());
        }
        return {};
      });
}

}  // namespace

Result<Report> decompress_with_tuning(std::span<const uint8_t> input, output::OutputSink& sink,
                                      const decode::DecodeOptions& options, const decode::ProgressFn& progress,
                                      const ParallelTuning& tuning) {
  auto floor = decode::check_memory_floor(options.memory_limit);
  if (!floor) return fail(std::move(floor.error()));
  const uint64_t n = input.size();
  if (n == 0) return fail(error::Error::invalid_gzip("input contains no gzip members"));
  // One pool for every member: an input of many small members would
  // otherwise map, fault in and unmap fresh buffers for each of them.
  BufferPool pool(spare_pool_bytes(options.resolved_threads(), options.memory_limit, tuning));
  Report report;
  uint64_t p = 0;
  uint64_t total = 0;
  auto header = parse_header(input, p);
  if (!header) return fail(std::move(header.error()));
  // Checks a member's trailer, records it and reads the next member's header.
  NextStream finish = [&](const StreamResult& stream) -> Result<std::optional<uint64_t>> {
    const uint64_t t = (stream.end_bit + 7) / 8;
    if (t > n || n - t < 8) return fail(invalid_at(t, "truncated member trailer"));
    const uint32_t stored_crc = bytes::load_le32(input.data() + t);
    if (stored_crc != stream.crc)
      return fail(
          invalid_at(t, fmt::format("CRC32 mismatch: expected {:08x}, decoded {:08x}", stored_crc, stream.crc)));
    const uint32_t stored_size = bytes::load_le32(input.data() + t + 4);
    const uint32_t size_mod = static_cast<uint32_t>(stream.decoded_bytes);
    if (stored_size != size_mod)
      return fail(invalid_at(t + 4, fmt::format("ISIZE mismatch: expected {}, decoded {}", stored_size, size_mod)));
    if (UINT64_MAX - total < stream.decoded_bytes) return fail(error::Error::invalid_gzip("decoded offset overflow"));
    total += stream.decoded_bytes;
    report.blocks.insert(report.blocks.end(), stream.blocks.begin(), stream.blocks.end());
    Member m;
    m.name = std::move(header->name);
    m.comment = std::move(header->comment);
    m.compressed_start = p;
    m.deflate_start = header->deflate_start;
    m.compressed_end = t + 8;
    m.decoded_start = total - stream.decoded_bytes;
    m.decoded_bytes = stream.decoded_bytes;
    m.expected_crc = stored_crc;
    m.mtime = header->mtime;
    m.extra_flags = header->extra_flags;
    m.operating_system = header->operating_system;
    report.members.push_back(std::move(m));
    if (progress) progress(decode::DecodeProgress{t + 8, total});
    report.speculative_chunks += stream.speculative_chunks;
    report.fallback_chunks += stream.fallback_chunks;
    p = t + 8;
    if (p >= n || only_zeros_from(input, p)) return std::optional<uint64_t>{};
    header = parse_header(input, p);
    if (!header) return fail(std::move(header.error()));
    if (report.members.size() >= (uint64_t{1} << 32)) return fail(error::Error::invalid_gzip("too many gzip members"));
    return std::optional<uint64_t>{header->deflate_start};
  };
  if (member_by_member(input, *header, options, tuning)) {
    auto all = decode_member_by_member(input, sink, options, progress, tuning, pool, report, total, header, finish);
    if (!all) return fail(std::move(all.error()));
  } else {
    auto last = decompress_deflate_stream_with_tuning(input, header->deflate_start, sink, 0, 0, options, progress,
                                                      tuning, &pool, &finish);
    if (!last) return fail(std::move(last.error()));
  }
  if (progress) progress(decode::DecodeProgress{n, total});
  report.source_bytes = n;
  report.decoded_bytes = total;
  return report;
}

}  // namespace detail

Result<Report> decompress_to_sink_with_options_and_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                                            const decode::DecodeOptions& options,
                                                            const decode::ProgressFn& progress) {
  return detail::decompress_with_tuning(input, sink, options, progress, ParallelTuning{});
}

Result<StreamResult> decompress_deflate_stream(std::span<const uint8_t> input, uint64_t start, output::OutputSink& sink,
                                               uint32_t member, uint64_t decoded_base,
                                               const decode::DecodeOptions& options,
                                               const decode::ProgressFn& progress) {
  return detail::decompress_deflate_stream_with_tuning(input, start, sink, member, decoded_base, options, progress,
                                                       ParallelTuning{});
}

}  // namespace qel::gzip
