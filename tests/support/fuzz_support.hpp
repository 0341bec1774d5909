// What the fuzz targets share with the tests that replay their findings: a sink
// that digests what it receives and stops inputs that expand without end, the
// check that fails a fuzz run, and the inputs that once failed a target.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::fuzz {

// Keeps a CRC-32 and the count of the bytes written to it and refuses anything
// past `cap` bytes with an I/O error: a few bytes of compressed input can
// decode to gigabytes, which would only slow the fuzzer down.
class DigestSink final : public output::OutputSink {
 public:
  static constexpr uint64_t kDefaultCap = uint64_t{64} << 20;

  explicit DigestSink(uint64_t cap = kDefaultCap) : cap_(cap) {}
  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    if (bytes.size() > cap_ - count) {
      capped = true;
      return fail_io(error::IoError::make(error::IoKind::Other, "fuzz output cap reached"));
    }
    crc = static_cast<uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
    count += bytes.size();
    return {};
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }

  uint32_t crc = 0;
  uint64_t count = 0;
  uint64_t flushes = 0;
  bool capped = false;

 private:
  uint64_t cap_;
};

// A broken invariant: the fuzz target stops the run with the description (the
// input is kept as a crash), the replaying test reports it as a failure.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Progress that never goes backwards.
struct ProgressCheck {
  decode::DecodeProgress last;
  bool seen = false;
  decode::ProgressFn fn() {
    return [this](decode::DecodeProgress p) {
      check(p.consumed >= last.consumed && p.decoded >= last.decoded, "progress went backwards");
      last = p;
      seen = true;
    };
  }
};

// One decode of a fuzz input: where it wrote, its progress, and whether it succeeded.
struct DecodeRun {
  DigestSink sink;
  ProgressCheck progress;
  bool ok = false;

  // A success flushed `flushes` times and reported progress up to the last
  // byte it wrote.
  void check_success(uint64_t flushes) const {
    if (!ok) return;
    check(sink.flushes == flushes, "a successful decode flushed an unexpected number of times");
    check(progress.seen && progress.last.decoded == sink.count, "the final progress is not the bytes written");
  }
};

// Two decodes of one input that both succeeded wrote the same bytes.
inline void check_same_bytes(const DecodeRun& a, const DecodeRun& b) {
  if (a.ok && b.ok)
    check(a.sink.count == b.sink.count && a.sink.crc == b.sink.crc, "two decodes wrote different bytes");
}

// The inputs kept in tests/<dir>/<folder> after a fuzz target failed on them.
inline std::vector<std::filesystem::path> fixture_files(const std::string& dir,
                                                        const std::string& folder = "fixtures") {
  std::vector<std::filesystem::path> out;
  const char* root = std::getenv("QEL_SOURCE_DIR");
  if (root == nullptr) return out;
  const auto fixtures = std::filesystem::path(root) / "tests" / dir / folder;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures, ec))
    if (entry.is_regular_file()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qel::fuzz
