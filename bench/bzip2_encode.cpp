// bzip2 encoder kernels: the block transform, the whole block encoder and the
// caller-thread feeder (run-length stage and block CRC), per 899,981-byte block,
// and the peak heap of one block job per block byte. Text comes from
// QEL_BENCH_CORPUS when set (any file), else from a generator.
//
//   bench_bzip2_encode [google-benchmark flags]
//   bench_bzip2_encode file IN OUT THREADS LEVEL MEMORY_LIMIT   (used by bzip2_encode.sh)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "bzip2/block_encoder.hpp"
#include "bzip2/bwt.hpp"
#include "bzip2/encoder.hpp"
#include "bzip2/rle1_encoder.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"
#include "encode_driver.hpp"

// Heap accounting for the peak-memory figure: every allocation carries its size
// in a 16-byte header.
static std::atomic<int64_t> g_heap{0}, g_peak{0};

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  const int64_t now = g_heap.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_heap.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t kBlock = 899981;

const std::vector<uint8_t>& corpus() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d;
    if (const char* path = std::getenv("QEL_BENCH_CORPUS")) {
      std::ifstream in(path, std::ios::binary);
      d.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (d.size() < 8 * kBlock) {
      std::mt19937 rng(1);
      const char* words[] = {"the ", "quick ", "brown ",  "fox ", "jumps ", "over ",   "lazy ", "dog ",
                             "\n",   "int ",   "return ", "{ ",   "} ",     "static ", "void ", "0x1f, "};
      d.clear();
      while (d.size() < 8 * kBlock) {
        const char* w = words[rng() % 16];
        while (*w) d.push_back(static_cast<uint8_t>(*w++));
      }
    }
    return d;
  }();
  return data;
}

std::vector<uint8_t> make_block(int kind) {
  std::vector<uint8_t> b(kBlock);
  std::mt19937 rng(kind);
  switch (kind) {
    case 0: {  // text from the middle of the corpus
      const auto& c = corpus();
      const size_t off = (c.size() / 2) - (c.size() / 2) % 4096;
      std::copy(c.begin() + off, c.begin() + off + kBlock, b.begin());
      break;
    }
    case 1:
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      break;
    case 2: break;  // all zero
    default:
      for (size_t i = 0; i < kBlock; ++i) b[i] = static_cast<uint8_t>("abcdefg"[i % 7]);
      break;
  }
  return b;
}

const char* kKinds[] = {"text", "random", "zero", "periodic"};

void BM_Transform(benchmark::State& state) {
  const auto block = make_block(static_cast<int>(state.range(0)));
  qel::bz2_encode::bwt::Workspace ws;
  for (auto _ : state) {
    const uint32_t orig = qel::bz2_encode::bwt::transform_into(block, ws);
    benchmark::DoNotOptimize(orig);
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Transform)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_EncodeBlock(benchmark::State& state) {
  const auto block = make_block(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = qel::bz2_encode::encode_block(block, block.size(), 0x12345678u);
    benchmark::DoNotOptimize(e.bit_len);
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_EncodeBlock)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The caller-thread stage alone: run-length grouping and block CRCs, with the
// filled blocks dropped instead of encoded.
void BM_Feeder(benchmark::State& state) {
  const auto& c = corpus();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint64_t blocks = 0;
    qel::bz2_encode::rle1::Packer packer(899981, [&](qel::bz2_encode::rle1::FilledBlock fb) -> qel::Result<void> {
      blocks += fb.raw_len > 0;
      return {};
    });
    for (size_t pos = 0; pos < c.size(); pos += piece)
      (void)packer.write(std::span<const uint8_t>(c.data() + pos, std::min(piece, c.size() - pos)));
    (void)packer.finish();
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
}
BENCHMARK(BM_Feeder)->Arg(131072)->Unit(benchmark::kMillisecond);

// Peak heap while one block is encoded, per byte of block (first call on a
// thread). The arrays of a mebibyte and more (suffix array, doubled block,
// symbols) are mapped outside the heap and not counted here; the peak RSS rows
// of bzip2_encode.sh cover them.
void BM_BlockPeakHeap(benchmark::State& state) {
  const auto block = make_block(static_cast<int>(state.range(0)));
  double per_byte = 0;
  for (auto _ : state) {
    std::thread t([&] {
      const int64_t before = g_heap.load();
      g_peak.store(before);
      auto e = qel::bz2_encode::encode_block(block, block.size(), 0);
      benchmark::DoNotOptimize(e.bit_len);
      per_byte = static_cast<double>(g_peak.load() - before + static_cast<int64_t>(kBlock)) / kBlock;
    });
    t.join();
  }
  state.counters["peak_bytes_per_block_byte"] = per_byte;  // the input block itself included
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_BlockPeakHeap)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

int compress_file(char** argv) {
  const int in = ::open(argv[2], O_RDONLY);
  const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 2;
  qel::encode::EncodeOptions opt;
  opt.threads = std::strtoull(argv[4], nullptr, 10);
  opt.level = static_cast<uint8_t>(std::strtoul(argv[5], nullptr, 10));
  opt.memory_limit = std::strtoull(argv[6], nullptr, 10);
  qel::output::FdWriter fw(out);
  auto enc = qel::bz2_encode::Encoder<qel::output::ByteWriter*>::create(&fw, opt);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "workers %zu\n", enc->workers());
  if (!qel::bench::feed(in, *enc)) return 1;
  auto t = enc->finish();
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message().c_str());
    return 1;
  }
  ::close(in);
  ::close(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whole-file timings stand for the program, which tunes its allocator first.
  if (argc > 1 && std::strcmp(argv[1], "file") == 0) qel::platform::tune_allocator();
  if (argc == 7 && std::strcmp(argv[1], "file") == 0) return compress_file(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
