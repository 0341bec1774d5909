// LZ4 frame encoder benchmarks.
//
//   bench_lz4_encode                       Google Benchmark: block encoder
//                                           throughput per level on seeded text
//   bench_lz4_encode file IN OUT THREADS LEVEL MEMORY_LIMIT
//                                           compresses IN into the LZ4 frame OUT
//                                           (reading 128 KiB at a time, as the
//                                           compress command does), for timing
//                                           and peak-memory runs of
//                                           bench/lz4_encode.sh
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/output.hpp"
#include "lz4_encode/encoder.hpp"

namespace {

std::vector<uint8_t> seeded_text(size_t n) {
  static const char* words[] = {"alpha ",   "beta ", "gamma ",      "delta\n", "segment ", "window ",
                                "deflate ", "0123 ", "{ x = y; } ", "return ", "stream ",  "the "};
  std::mt19937_64 rng(42);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const char* w = words[rng() % 12];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
  }
  out.resize(n);
  return out;
}

void BM_EncodeBlock(benchmark::State& state) {
  const auto level = static_cast<uint8_t>(state.range(0));
  std::vector<uint8_t> input = seeded_text(4 << 20);
  for (auto _ : state) {
    auto block = qel::lz4_encode::encode_block(qel::lz4_encode::BlockBuffer(input.begin(), input.end()), level);
    benchmark::DoNotOptimize(block.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_EncodeBlock)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

int compress_file(const char* in_path, const char* out_path, size_t threads, int level, size_t limit) {
  int in = open(in_path, O_RDONLY);
  int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  qel::output::FdWriter writer(out);
  qel::encode::EncodeOptions options;
  options.threads = threads;
  options.level = static_cast<uint8_t>(level);
  options.memory_limit = limit;
  auto enc = qel::lz4_encode::Encoder::create(writer, options);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().message().c_str());
    return 1;
  }
  std::vector<uint8_t> buf(131072);
  timespec wall0, cpu0;
  clock_gettime(CLOCK_MONOTONIC, &wall0);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    auto w = enc->write_all(std::span(buf.data(), static_cast<size_t>(n)));
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().message().c_str());
      return 1;
    }
  }
  auto fin = enc->finish();
  if (!fin) {
    std::fprintf(stderr, "%s\n", fin.error().message().c_str());
    return 1;
  }
  timespec wall1, cpu1;
  clock_gettime(CLOCK_MONOTONIC, &wall1);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  auto secs = [](timespec a, timespec b) { return double(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9; };
  std::fprintf(stderr, "wall %.3f s, calling thread cpu %.3f s; ", secs(wall0, wall1), secs(cpu0, cpu1));
  std::fprintf(stderr, "workers %zu block %llu in %llu out %llu\n", enc->workers(),
               static_cast<unsigned long long>(enc->block_size()), static_cast<unsigned long long>(fin->input_bytes),
               static_cast<unsigned long long>(fin->output_bytes));
  close(in);
  close(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "file") {
    return compress_file(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]),
                         std::strtoull(argv[6], nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
