// bzip2 decoding kernels: one block decode (symbol stages, inverse transform,
// run-length stage, CRC) and the magic scan, over a bzip2 file given in
// QEL_BENCH_BZ2 (else a generated one), and a whole-file mode used by
// bzip2_decode.sh to time qel side by side with the reference tools.
//
//   bench_bzip2_decode [google-benchmark flags]
//   bench_bzip2_decode file IN THREADS [MEMORY_LIMIT]   (decodes IN to nowhere, prints seconds)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bzip2/decode.hpp"
#include "bzip2/decoder.hpp"
#include "bzip2/scanner.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"

namespace {

// Opens at the end so tellg gives the file size, sizes the buffer once, then rewinds and reads the
// whole file in one call. A path that cannot be opened yields an empty vector.
std::vector<uint8_t> read_all(const char* path) {
  std::vector<uint8_t> out;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return out;
  out.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// A bzip2 file: QEL_BENCH_BZ2, or text-like data compressed with `bzip2 -9`.
const std::vector<uint8_t>& compressed() {
  // Built once on the first call and shared by every benchmark. With QEL_BENCH_BZ2 set, that file
  // is used as is. Otherwise at least 3,600,000 bytes (4 × 900,000) of seeded words are written to
  // a temporary file and compressed by the external bzip2 command.
  static const std::vector<uint8_t> data = [] {
    if (const char* path = std::getenv("QEL_BENCH_BZ2")) return read_all(path);
    // Seed 1 gives the same word sequence on every run, so generated inputs match from run to run.
    std::mt19937 rng(1);
    const char* words[] = {"the ", "quick ", "brown ",  "fox ", "jumps ", "over ",   "lazy ", "dog ",
                           "\n",   "int ",   "return ", "{ ",   "} ",     "static ", "void ", "0x1f, "};
    std::string text;
    while (text.size() < 4 * 900000) text += words[rng() % 16];
    // mkstemp creates a unique file and fills in the XXXXXX. The descriptor is closed at once
    // because the text is then written through an ofstream under the same name.
    char tmpl[] = "/tmp/qel-bench-bz2-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    const std::string raw = tmpl, packed = raw + ".bz2";
    std::ofstream(raw, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    std::vector<uint8_t> out;
    // bzip2 -f replaces raw with raw.bz2. If the command fails, out stays empty; both temporary
    // names are removed either way.
    if (std::system(("bzip2 -9 -f '" + raw + "'").c_str()) == 0) out = read_all(packed.c_str());
    std::remove(raw.c_str());
    std::remove(packed.c_str());
    return out;
  }();
  return data;
}

// Scans the whole buffer for block candidates. Each candidate carries the bit offset and CRC that
// decode_candidate takes.
std::vector<qel::format::BlockCandidate> blocks() {
  auto scan = qel::format::scan_range(compressed(), 0, compressed().size());
  return scan.blocks;
}

void BM_BlockDecode(benchmark::State& state) {
  const auto& in = compressed();
  const auto cands = blocks();
  if (cands.empty()) {
    state.SkipWithError("no bzip2 input");
    return;
  }
  // k walks the candidates in order and wraps. With 4 candidates, iterations 0 to 5 decode blocks
  // 0, 1, 2, 3, 0, 1.
  size_t k = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto& c = cands[k++ % cands.size()];
    auto r = qel::decoder::decode_candidate(in, c.bit_offset, c.crc);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Throughput counts decoded bytes, not compressed ones.
    bytes += r->decoded_len;
    benchmark::DoNotOptimize(r->bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BlockDecode)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  const auto& in = compressed();
  for (auto _ : state) {
    auto r = qel::format::scan_range(in, 0, in.size());
    benchmark::DoNotOptimize(r.blocks.data());
  }
  // Throughput is the compressed size scanned per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

void BM_WholeFile(benchmark::State& state) {
  const auto& in = compressed();
  // A NullWriter drops the output, so only decoding is timed. state.range(0) is the thread count
  // from the Arg list (1, 2, 8).
  qel::output::NullWriter null;
  qel::output::WriterSink sink(null);
  qel::decode::DecodeOptions opt;
  opt.threads = static_cast<size_t>(state.range(0));
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint64_t decoded = 0;
    // The callback overwrites decoded on each report, so after the call it holds the last reported
    // total.
    auto r = qel::decode::decompress_to_sink_with_progress(in, sink, opt,
                                                           [&](qel::decode::DecodeProgress p) { decoded = p.decoded; });
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    bytes += decoded;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Real time rather than CPU time, since the main thread's CPU would not show the work of the other
// threads.
BENCHMARK(BM_WholeFile)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// argv[2] is the input, argv[3] the thread count and the optional argv[4] the memory limit. The
// last two go through strtoull, so a non-number becomes 0.
int file_mode(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s file IN THREADS [MEMORY_LIMIT]\n", argv[0]);
    return 2;
  }
  const auto in = read_all(argv[2]);
  qel::decode::DecodeOptions opt;
  opt.threads = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) opt.memory_limit = std::strtoull(argv[4], nullptr, 10);
  qel::output::NullWriter null;
  qel::output::WriterSink sink(null);
  // The clock starts after the file is already in memory, so the printed seconds cover decoding
  // alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = qel::decode::decompress_to_sink_with_progress(in, sink, opt, {});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whole-file timings stand for the program, which tunes its allocator first.
  if (argc > 1 && std::strcmp(argv[1], "file") == 0) qel::platform::tune_allocator();
  // Any first argument other than "file" falls through to Google Benchmark, which reads its own
  // flags from argv.
  if (argc > 1 && std::string(argv[1]) == "file") return file_mode(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
