// ZIP reading through the library, timed inside the process:
//
//   bench_zip_read parse ARCHIVE              reads and checks the whole archive;
//                                            prints seconds and the entry count
//   bench_zip_read decode ARCHIVE THREADS    also decodes every entry into /dev/null
//                                            with THREADS threads each
//
// The archive is mapped as the program maps its inputs. bench/zip_read.sh runs
// both side by side with unzip.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/zip_decode.hpp"
#include "core/output.hpp"
#include "core/source.hpp"

namespace {

int run(const char* mode, const char* path, size_t threads) {
  const auto t0 = std::chrono::steady_clock::now();
  auto src = qel::source::Source::open(path);
  if (!src) {
    std::fprintf(stderr, "%s: %s\n", path, src.error().message().c_str());
    return 1;
  }
  auto report = qel::zip_extract::parse(src->bytes(), std::nullopt);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().message().c_str());
    return 1;
  }
  uint64_t decoded = 0;
  if (std::strcmp(mode, "decode") == 0) {
    const int fd = ::open("/dev/null", O_WRONLY);
    qel::output::FdWriter writer(fd);
    qel::output::WriterSink sink(writer);
    qel::decode::DecodeOptions options;
    options.threads = threads;
    for (const auto& e : report->entries) {
      auto r = qel::zip_extract::decode_entry(src->bytes(), e, sink, options, {});
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
      decoded += e.decoded_bytes;
    }
    ::close(fd);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f s, %zu entries, %llu bytes decoded\n", secs, report->entries.size(),
              static_cast<unsigned long long>(decoded));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "parse") == 0) return run("parse", argv[2], 1);
  if (argc >= 4 && std::strcmp(argv[1], "decode") == 0)
    return run("decode", argv[2], static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)));
  std::fprintf(stderr, "usage: %s parse ARCHIVE | decode ARCHIVE THREADS\n", argv[0]);
  return 2;
}
