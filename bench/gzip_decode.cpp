// gzip decoding throughput: qel's decoder on in-memory inputs at several
// thread counts, with zlib's inflate on the same bytes for reference.
//
//   bench_gzip_decode [--benchmark_filter=...]           built-in word-text fixture
//   QEL_GZIP_BENCH_FILE=/tmp/x.gz bench_gzip_decode      a file of your own
//   bench_gzip_decode file IN THREADS [MEMORY_LIMIT]     whole file (mapped) to /dev/null;
//                                                        prints seconds and the chunk counters
//   bench_gzip_decode verify IN THREADS                  serial against THREADS workers: bytes,
//                                                        members and block records must match
// bench/gzip_decode.sh runs the file mode side by side with `pigz -d`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/output.hpp"
#include "core/source.hpp"
#include "decode_support.hpp"
#include "deflate/gzip.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

using qel::bench::CountingSink;

// Compresses the 64 MiB word text in a single deflate call. windowBits 31 (15 + 16) asks zlib for
// a gzip wrapper. The output is sized by deflateBound so Z_FINISH completes in one pass, and
// total_out then trims it to the real length.
Bytes make_fixture() {
  std::string text = qel::bench::word_text();
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, text.size()));
  s.next_in = reinterpret_cast<Bytes::value_type*>(text.data());
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

const Bytes& input() {
  static const Bytes data = [] {
    // When QEL_GZIP_BENCH_FILE is set, that file is read whole. Otherwise the fixture is built;
    // either way it happens once and every benchmark shares the same bytes.
    if (const char* path = std::getenv("QEL_GZIP_BENCH_FILE")) {
      std::ifstream f(path, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    return make_fixture();
  }();
  return data;
}

void BM_qel(benchmark::State& state) {
  const Bytes& in = input();
  qel::decode::DecodeOptions opts;
  // state.range(0) is the thread count (1, 2, 4, 8).
  opts.threads = static_cast<size_t>(state.range(0));
  uint64_t out = 0, spec = 0, fb = 0;
  for (auto _ : state) {
    // A fresh sink per iteration makes out one run's decoded size, which SetBytesProcessed
    // multiplies by the iteration count.
    CountingSink sink;
    auto r = qel::gzip::decompress_to_sink_with_options_and_progress(in, sink, opts, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    out = sink.bytes;
    // The chunk counters are overwritten each iteration, so the reported values come from the last
    // run.
    spec = r->speculative_chunks;
    fb = r->fallback_chunks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(out) * state.iterations());
  state.counters["speculative_chunks"] = static_cast<double>(spec);
  state.counters["fallback_chunks"] = static_cast<double>(fb);
}
// Real time with at least 2 seconds per case, since CPU time of the main thread alone would
// misstate multithreaded runs.
BENCHMARK(BM_qel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_zlib(benchmark::State& state) {
  const Bytes& in = input();
  Bytes buf(1 << 20);
  uint64_t out = 0;
  for (auto _ : state) {
    z_stream s{};
    // windowBits 31 makes inflate expect a gzip header. Output goes into one reused 1 MiB buffer,
    // counted and discarded.
    inflateInit2(&s, 31);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    out = 0;
    int r;
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<uInt>(buf.size());
      r = inflate(&s, Z_NO_FLUSH);
      out += buf.size() - s.avail_out;
      // When a member ends with input left over, inflateReset starts the next one and r is set
      // back to Z_OK so the loop goes on. Concatenated members are therefore all counted.
      if (r == Z_STREAM_END && s.avail_in > 0) inflateReset(&s), r = Z_OK;  // next member
    } while (r == Z_OK);
    inflateEnd(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out) * state.iterations());
}
BENCHMARK(BM_zlib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int file_mode(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s file IN THREADS [MEMORY_LIMIT]\n", argv[0]);
    return 2;
  }
  // The clock starts before the source is opened, so the time includes opening the input and
  // /dev/null as well as decoding.
  const auto t0 = std::chrono::steady_clock::now();
  auto src = qel::source::Source::open(argv[2]);
  if (!src) {
    std::fprintf(stderr, "%s: %s\n", argv[2], src.error().message().c_str());
    return 1;
  }
  // Output goes to a real /dev/null descriptor through FdWriter, so the write calls are part of
  // the timing.
  int fd = ::open("/dev/null", O_WRONLY);
  qel::output::FdWriter writer(fd);
  qel::output::WriterSink sink(writer);
  qel::decode::DecodeOptions opts;
  opts.threads = static_cast<size_t>(std::strtoull(argv[3], nullptr, 10));
  if (argc > 4) opts.memory_limit = static_cast<size_t>(std::strtoull(argv[4], nullptr, 10));
  auto r = qel::gzip::decompress_to_sink_with_options_and_progress(src->bytes(), sink, opts, {});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%.3f s, %llu bytes, speculative_chunks %llu, fallback_chunks %llu\n", secs,
              static_cast<unsigned long long>(r->decoded_bytes), static_cast<unsigned long long>(r->speculative_chunks),
              static_cast<unsigned long long>(r->fallback_chunks));
  return 0;
}

// Sink that keeps a running CRC-32 and count of everything written to it.
class CrcSink : public qel::output::OutputSink {
 public:
  // crc32 with a null buffer returns the initial CRC value to start from.
  uLong crc = crc32(0, nullptr, 0);
  uint64_t bytes = 0;
  qel::IoResult<void> write_borrowed(std::span<const uint8_t> b) override {
    // crc32_z takes a size_t length, so spans of any size go in one call.
    crc = crc32_z(crc, b.data(), b.size());
    bytes += b.size();
    return {};
  }
};

// Decodes IN serially and with THREADS workers and checks that both give the
// same bytes, members and block records: the parallel path's structural
// output on a real corpus, beyond what the tests' small inputs reach.
int verify_mode(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s verify IN THREADS\n", argv[0]);
    return 2;
  }
  auto src = qel::source::Source::open(argv[2]);
  if (!src) {
    std::fprintf(stderr, "%s: %s\n", argv[2], src.error().message().c_str());
    return 1;
  }
  // Each run decodes the same source bytes into its own sink with only the thread count changed,
  // so any difference comes from the parallel path.
  auto run = [&](size_t threads, CrcSink& sink) {
    qel::decode::DecodeOptions opts;
    opts.threads = threads;
    return qel::gzip::decompress_to_sink_with_options_and_progress(src->bytes(), sink, opts, {});
  };
  CrcSink serial_sink, parallel_sink;
  auto serial = run(1, serial_sink);
  auto parallel = run(static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)), parallel_sink);
  if (!serial || !parallel) {
    std::fprintf(stderr, "serial: %s; parallel: %s\n", serial ? "ok" : serial.error().message().c_str(),
                 parallel ? "ok" : parallel.error().message().c_str());
    // Both messages are printed. The exit status is 0 when both runs fail, since they agree, and 1
    // when only one fails.
    return serial.has_value() == parallel.has_value() ? 0 : 1;
  }
  // Compares the sinks' CRC and byte count, the reported decoded size, the block records as a
  // whole and the member count. Members are then compared field by field.
  bool same = serial_sink.crc == parallel_sink.crc && serial_sink.bytes == parallel_sink.bytes &&
              serial->decoded_bytes == parallel->decoded_bytes && serial->blocks == parallel->blocks &&
              serial->members.size() == parallel->members.size();
  // same is part of the loop condition, so the loop stops at the first member that differs.
  for (size_t i = 0; same && i < serial->members.size(); ++i) {
    const auto& a = serial->members[i];
    const auto& b = parallel->members[i];
    same = a.compressed_start == b.compressed_start && a.deflate_start == b.deflate_start &&
           a.compressed_end == b.compressed_end && a.decoded_start == b.decoded_start &&
           a.decoded_bytes == b.decoded_bytes && a.expected_crc == b.expected_crc;
  }
  // The figures shown are the parallel run's; the CRC prints as 8 hex digits.
  std::printf("%s: %llu bytes, crc %08lx, %zu blocks, %zu members, speculative_chunks %llu, fallback_chunks %llu\n",
              same ? "same" : "DIFFERENT", static_cast<unsigned long long>(parallel_sink.bytes), parallel_sink.crc,
              parallel->blocks.size(), parallel->members.size(),
              static_cast<unsigned long long>(parallel->speculative_chunks),
              static_cast<unsigned long long>(parallel->fallback_chunks));
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Only argv[1] picks the mode; anything else is left to Google Benchmark.
  if (argc > 1 && std::strcmp(argv[1], "file") == 0) return file_mode(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "verify") == 0) return verify_mode(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
