// gzip encoder benchmarks.
//
//   bench_gzip_encode                       Google Benchmark: segment encoder
//                                           throughput per level on seeded text
//   bench_gzip_encode file IN OUT THREADS LEVEL MEMORY_LIMIT
//                                           compresses IN into the gzip file OUT
//                                           (reading 128 KiB at a time, as the
//                                           compress command does), for timing
//                                           and peak-memory runs of
//                                           bench/gzip_encode.sh
//   bench_gzip_encode verify GZ ORIGINAL THREADS
//                                           decodes GZ with our gzip decoder
//                                           and compares it with ORIGINAL
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/output.hpp"
#include "core/source.hpp"
#include "deflate/encoder.hpp"
#include "deflate/gzip.hpp"
#include "encode_driver.hpp"

namespace {

using qel::bench::seeded_text;

void BM_EncodeSegment(benchmark::State& state) {
  const auto level = static_cast<uint8_t>(state.range(0));
  constexpr size_t history = qel::deflate::WINDOW_SIZE;
  // The input is 1 MiB plus WINDOW_SIZE bytes, and WINDOW_SIZE goes in as the second argument of
  // encode_segment. The throughput counts only the 1 MiB per iteration.
  std::vector<uint8_t> input = seeded_text((1 << 20) + history);
  for (auto _ : state) {
    auto seg = qel::deflate_encode::encode_segment(input, history, level);
    benchmark::DoNotOptimize(seg.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
// Levels 1, 6 and 9.
BENCHMARK(BM_EncodeSegment)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

int compress_file(const char* in_path, const char* out_path, size_t threads, int level, size_t limit) {
  // The shared driver does the reading, timing and finish. This lambda appends the worker count,
  // segment size and the totals from finish to its stderr line.
  return qel::bench::compress_file<qel::gzip::Encoder>(
      in_path, out_path, threads, level, limit, [](qel::gzip::Encoder& enc, const qel::deflate_encode::Finished& fin) {
        std::fprintf(stderr, "workers %zu segment %llu in %llu out %llu\n", enc.deflate().workers(),
                     static_cast<unsigned long long>(enc.deflate().segment_size()),
                     static_cast<unsigned long long>(fin.total_in), static_cast<unsigned long long>(fin.total_out));
      });
}

int verify(const char* gz_path, const char* original_path, size_t threads) {
  auto gz = qel::source::Source::open(gz_path);
  auto original = qel::source::Source::open(original_path);
  if (!gz || !original) {
    std::fprintf(stderr, "cannot open inputs\n");
    return 1;
  }
  // Checks each piece against the original at the running offset. A piece that runs past the
  // original's end or has different bytes clears equal, yet pos still advances. With a 10-byte
  // original and two 6-byte pieces, the second check sees 6 + 6 > 10 and clears equal; the &&
  // skips the memcmp, and pos ends at 12.
  struct CompareSink final : qel::output::OutputSink {
    std::span<const uint8_t> want;
    uint64_t pos = 0;
    bool equal = true;
    qel::IoResult<void> write_borrowed(qel::output::ByteSpan b) override {
      if (pos + b.size() > want.size() || std::memcmp(want.data() + pos, b.data(), b.size()) != 0) equal = false;
      pos += b.size();
      return {};
    }
  } sink;
  sink.want = original->bytes();
  qel::decode::DecodeOptions options;
  options.threads = threads;
  auto report = qel::gzip::decompress_to_sink_with_options_and_progress(gz->bytes(), sink, options, {});
  if (!report) {
    std::fprintf(stderr, "decode failed: %s\n", report.error().message().c_str());
    return 1;
  }
  // Both checks are needed, since output shorter than the original passes every piece check as a
  // matching prefix.
  bool ok = sink.equal && sink.pos == sink.want.size();
  std::fprintf(stderr, "%s: %llu bytes, %llu speculative and %llu fallback chunks\n", ok ? "identical" : "DIFFERENT",
               static_cast<unsigned long long>(sink.pos), static_cast<unsigned long long>(report->speculative_chunks),
               static_cast<unsigned long long>(report->fallback_chunks));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // file needs exactly 7 arguments and verify exactly 5; any other count falls through to Google
  // Benchmark. LEVEL goes through atoi, the sizes through strtoull.
  if (argc == 7 && std::string(argv[1]) == "file") {
    return compress_file(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]),
                         std::strtoull(argv[6], nullptr, 10));
  }
  if (argc == 5 && std::string(argv[1]) == "verify")
    return verify(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
