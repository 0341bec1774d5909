// LZ4 decoding throughput: qel's frame decoder on a file mapped read-only,
// decoding into a counting sink, at one thread, the default worker count and
// eight threads, next to `lz4 -d -c FILE > /dev/null` on the same file.
//
//   QEL_LZ4_BENCH_FILE=/tmp/corpus.lz4 bench_lz4_decode
// Without the variable a 64 MiB word-text fixture is written to /tmp with
// `lz4 -1`. bench/lz4_decode.sh builds a >= 200 MB corpus and prints ratios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/output.hpp"
#include "core/source.hpp"
#include "decode_support.hpp"
#include "lz4/decoder.hpp"

namespace {

using qel::bench::CountingSink;

// CPU seconds of this process (all its threads), and of its waited-for children.
double process_cpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double children_cpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

const std::string& bench_file() {
  static const std::string path = [] {
    if (const char* env = std::getenv("QEL_LZ4_BENCH_FILE")) return std::string(env);
    const std::string plain = "/tmp/qel-lz4-bench-words";
    const std::string packed = plain + ".lz4";
    const std::string text = qel::bench::word_text();
    std::ofstream(plain, std::ios::binary).write(text.data(), std::streamsize(text.size()));
    const std::string cmd = "lz4 -q -f -1 " + plain + " " + packed;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "lz4 failed\n");
    return packed;
  }();
  return path;
}

void BM_qel_decode(benchmark::State& state) {
  qel::decode::DecodeOptions options;
  options.threads = size_t(state.range(0));
  uint64_t decoded = 0;
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    auto source = qel::source::Source::open(bench_file());
    if (!source) {
      state.SkipWithError("cannot open the bench file");
      return;
    }
    CountingSink sink;
    auto r = qel::lz4::decompress_to_sink_with_options_and_progress(source->bytes(), sink, options, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    decoded = sink.bytes;
  }
  state.SetBytesProcessed(int64_t(decoded) * state.iterations());
  // All threads' CPU per run: on a busy machine, where a session's threads
  // share one slice of the processors, this still compares the work done.
  state.counters["cpu_ms"] = (process_cpu() - cpu0) * 1e3 / double(state.iterations());
  state.counters["workers"] = double(qel::lz4::worker_threads(options.threads));
}
BENCHMARK(BM_qel_decode)->ArgName("threads")->Arg(1)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_lz4_tool(benchmark::State& state) {
  const std::string cmd = "lz4 -q -d -c " + bench_file() + " > /dev/null";
  uint64_t decoded = 0;
  {
    auto source = qel::source::Source::open(bench_file());
    CountingSink sink;
    if (source) (void)qel::lz4::decompress_to_sink_with_options_and_progress(source->bytes(), sink, {}, {});
    decoded = sink.bytes;
  }
  const double cpu0 = children_cpu();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("lz4 -d failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(decoded) * state.iterations());
  state.counters["cpu_ms"] = (children_cpu() - cpu0) * 1e3 / double(state.iterations());
}
BENCHMARK(BM_lz4_tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
