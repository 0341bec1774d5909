// Serial against parallel gzip decoding at several thread counts, with the
// parallel decoder's constants shrunk so that small inputs take every path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "deflate/gzip.hpp"
#include "deflate/helpers.hpp"

namespace qel::gzip::test {

inline ParallelTuning small_tuning() {
  ParallelTuning t;
  t.min_parallel_bytes = 16384;
  t.chunk = 4096;
  t.search_window = 8192;
  t.budget = 262144;
  t.reservation = 4 * 262144;
  t.gap_limit = 65536;
  // Every member of a test input runs its own workers, in the chunks of one
  // run: none is decoded whole by a worker.
  t.member_head_limit = 0;
  t.member_probe = 0;
  return t;
}

// small_tuning with members decoded whole by workers, from regions of 16 KiB,
// up to 256 KiB of output per region.
inline ParallelTuning member_tuning() {
  ParallelTuning t = small_tuning();
  t.member_probe = 1 << 20;
  t.member_region = 16 << 10;
  t.member_output_cap = 256 << 10;
  return t;
}

struct Outcome {
  Bytes data;
  Result<Report> report;
  std::vector<decode::DecodeProgress> progress;
};

inline Outcome decode_with(const Bytes& input, size_t threads, const ParallelTuning& tuning = small_tuning(),
                           size_t memory_limit = size_t{1} << 30) {
  CollectSink sink;
  decode::DecodeOptions opts;
  opts.threads = threads;
  opts.memory_limit = memory_limit;
  std::vector<decode::DecodeProgress> seen;
  decode::ProgressFn progress = [&](decode::DecodeProgress p) { seen.push_back(p); };
  auto r = detail::decompress_with_tuning(input, sink, opts, progress, tuning);
  return Outcome{std::move(sink.data), std::move(r), std::move(seen)};
}

inline std::string error_text(const Result<Report>& r) { return r ? "ok" : r.error().message(); }

inline void expect_same_report(const Report& a, const Report& b, const std::string& what) {
  EXPECT_EQ(a.source_bytes, b.source_bytes) << what;
  EXPECT_EQ(a.decoded_bytes, b.decoded_bytes) << what;
  ASSERT_EQ(a.members.size(), b.members.size()) << what;
  for (size_t i = 0; i < a.members.size(); ++i) {
    EXPECT_EQ(a.members[i].compressed_end, b.members[i].compressed_end) << what;
    EXPECT_EQ(a.members[i].decoded_bytes, b.members[i].decoded_bytes) << what;
    EXPECT_EQ(a.members[i].expected_crc, b.members[i].expected_crc) << what;
  }
  ASSERT_EQ(a.blocks.size(), b.blocks.size()) << what;
  for (size_t i = 0; i < a.blocks.size(); ++i) ASSERT_EQ(a.blocks[i], b.blocks[i]) << what << " block " << i;
}

// Decodes at 1, 2, 3 and 8 threads: the same bytes, the same structure (the
// chunk counters aside) or the same error text. Returns the chunk counters
// summed over the parallel runs.
inline std::pair<uint64_t, uint64_t> check_all_thread_counts(const Bytes& input, const std::string& what,
                                                             const Bytes* expected = nullptr,
                                                             const ParallelTuning& tuning = small_tuning()) {
  Outcome serial = decode_with(input, 1, tuning);
  if (expected) {
    EXPECT_TRUE(serial.report) << what << ": " << error_text(serial.report);
    EXPECT_EQ(serial.data, *expected) << what;
  }
  if (serial.report) {
    EXPECT_EQ(serial.report->speculative_chunks, 0u);
    EXPECT_EQ(serial.report->fallback_chunks, 0u);
  }
  uint64_t spec = 0, fallback = 0;
  for (size_t t : {2, 3, 8}) {
    Outcome par = decode_with(input, t, tuning);
    std::string label = what + " threads " + std::to_string(t);
    EXPECT_EQ(error_text(par.report), error_text(serial.report)) << label;
    if (serial.report && par.report) {
      EXPECT_EQ(par.data, serial.data) << label;
      expect_same_report(*serial.report, *par.report, label);
      spec += par.report->speculative_chunks;
      fallback += par.report->fallback_chunks;
      EXPECT_FALSE(par.progress.empty());
      if (par.progress.empty()) continue;
      for (size_t i = 1; i < par.progress.size(); ++i) {
        EXPECT_LE(par.progress[i - 1].consumed, par.progress[i].consumed) << label;
        EXPECT_LE(par.progress[i - 1].decoded, par.progress[i].decoded) << label;
      }
      EXPECT_EQ(par.progress.back().consumed, input.size()) << label;
      EXPECT_EQ(par.progress.back().decoded, par.report->decoded_bytes) << label;
    }
  }
  return {spec, fallback};
}

}  // namespace qel::gzip::test
