// Shared by the encoder benchmarks: seeded text for the kernel benchmarks, and
// the "file" mode that compresses a file 128 KiB at a time, as the compress
// command reads, timing the whole run and the calling thread's CPU.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "core/encode.hpp"
#include "core/output.hpp"

namespace qel::bench {

inline std::vector<uint8_t> seeded_text(size_t n) {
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

// Reads `in` to its end in 128 KiB pieces, as the compress command reads, and
// writes them to `enc`; false, with the message on stderr, when either fails.
template <class Encoder>
bool feed(int in, Encoder& enc) {
  std::vector<uint8_t> buf(131072);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      std::perror("read");
      return false;
    }
    if (n == 0) return true;
    auto w = enc.write_all(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().message().c_str());
      return false;
    }
  }
}

// Encoder: has static create(ByteWriter&, const EncodeOptions&) -> Result<Encoder>,
// write_all and finish. `report(encoder, finished)` prints the rest of the line.
template <class Encoder, class Report>
int compress_file(const char* in_path, const char* out_path, size_t threads, int level, size_t limit, Report report) {
  int in = open(in_path, O_RDONLY);
  int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  output::FdWriter writer(out);
  encode::EncodeOptions options;
  options.threads = threads;
  options.level = static_cast<uint8_t>(level);
  options.memory_limit = limit;
  auto enc = Encoder::create(writer, options);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().message().c_str());
    return 1;
  }
  timespec wall0, cpu0;
  clock_gettime(CLOCK_MONOTONIC, &wall0);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  if (!feed(in, *enc)) return 1;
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
  report(*enc, *fin);
  close(in);
  close(out);
  return 0;
}

}  // namespace qel::bench
