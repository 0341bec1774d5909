// bzip2 encoder kernels: the block transform, the whole block encoder and the
// caller-thread feeder (run-length stage and block CRC), per 899,981-byte block.
// Text comes from QEL_BENCH_CORPUS when set (any file), else from a generator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "bz2_encode/block.hpp"
#include "bz2_encode/bwt.hpp"
#include "bz2_encode/bz2_encode.hpp"
#include "bz2_encode/rle1.hpp"
#include "core/output.hpp"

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
  std::vector<uint32_t> scratch;
  for (auto _ : state) {
    auto t = qel::bz2_encode::bwt::transform(block, scratch);
    benchmark::DoNotOptimize(t.orig_ptr);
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

}  // namespace

BENCHMARK_MAIN();
