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
#include "encode_driver.hpp"
#include "lz4/encoder.hpp"

namespace {

using qel::bench::seeded_text;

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
  return qel::bench::compress_file<qel::lz4_encode::Encoder>(
      in_path, out_path, threads, level, limit,
      [](qel::lz4_encode::Encoder& enc, const qel::lz4_encode::Finished& fin) {
        std::fprintf(stderr, "workers %zu block %llu in %llu out %llu\n", enc.workers(),
                     static_cast<unsigned long long>(enc.block_size()),
                     static_cast<unsigned long long>(fin.input_bytes),
                     static_cast<unsigned long long>(fin.output_bytes));
      });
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
