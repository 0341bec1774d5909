// Seeded inputs and reference-tool helpers shared by the encoder tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/encode.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"
#include "support/test_support.hpp"

namespace qel::test {

using Bytes = std::vector<uint8_t>;

using test_support::random_bytes;

// The options of one encoder run.
inline encode::EncodeOptions opts(size_t threads, size_t limit, std::optional<uint8_t> level) {
  encode::EncodeOptions o;
  o.threads = threads;
  o.memory_limit = limit;
  o.level = level;
  return o;
}

// Word salad over a small vocabulary: compresses like prose.
inline Bytes text_bytes(size_t n, uint64_t seed) {
  static const char* words[] = {"the",      "quick",    "brown",   "fox",    "jumps",    "over",   "lazy",
                                "dog",      "stream",   "segment", "block",  "window",   "match",  "huffman",
                                "literal",  "distance", "code",    "length", "parallel", "worker", "qel",
                                "compress", "\n",       "of",      "and",    "a"};
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    for (const char* c = w; *c; ++c) out.push_back(static_cast<uint8_t>(*c));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Structured binary: little-endian counters, small deltas and a few random runs.
inline Bytes binary_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  uint32_t counter = static_cast<uint32_t>(seed);
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0:
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(counter >> (8 * k)));
        counter += static_cast<uint32_t>(rng() % 7);
        break;
      case 1: out.push_back(static_cast<uint8_t>(rng() % 3)); break;
      case 2: {
        size_t run = rng() % 40;
        uint8_t b = static_cast<uint8_t>(rng());
        out.insert(out.end(), run, b);
        break;
      }
      default: out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

inline Bytes make_input(const std::string& kind, size_t n, uint64_t seed = 7) {
  if (kind == "text") return text_bytes(n, seed);
  if (kind == "binary") return binary_bytes(n, seed);
  return random_bytes(n, seed);
}

// Raw inflate with zlib, optionally primed with a dictionary; nullopt on error.
inline std::optional<Bytes> zlib_inflate_raw(const Bytes& in, const Bytes* dictionary = nullptr) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
  if (dictionary && !dictionary->empty())
    inflateSetDictionary(&s, dictionary->data(), static_cast<uInt>(dictionary->size()));
  Bytes out;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  uint8_t buf[65536];
  while (rc == Z_OK) {
    s.next_out = buf;
    s.avail_out = sizeof(buf);
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - s.avail_out));
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A scratch directory for this test process, removed when it exits.
inline std::filesystem::path temp_dir() { return test_support::process_dir(); }

using test_support::have_tool;
using test_support::read_file;
using test_support::write_file;

// Options an encoder must refuse with exactly `message`, before writing anything.
struct Refusal {
  std::optional<uint8_t> level;
  size_t limit;
  const char* message;
};

template <class Encoder>
void expect_refusals(std::initializer_list<Refusal> refusals) {
  for (const Refusal& r : refusals) {
    Bytes out;
    output::VecWriter w(out);
    auto e = Encoder::create(w, opts(1, r.limit, r.level));
    ASSERT_FALSE(e) << r.message;
    EXPECT_EQ(e.error().message(), r.message);
    EXPECT_TRUE(out.empty());
  }
}

// What an Encoder writes (to `writer`, or returned) when `input` arrives in
// writes of `chunk` bytes and the encoder is then finished.
template <class Encoder>
Result<Bytes> encode_in_writes(const Bytes& input, const encode::EncodeOptions& options, size_t chunk,
                               output::ByteWriter* writer = nullptr) {
  Bytes out;
  output::VecWriter vw(out);
  auto enc = Encoder::create(writer ? *writer : vw, options);
  if (!enc) return fail(enc.error());
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    auto w = enc->write_all(std::span(input).subspan(pos, std::min(chunk, input.size() - pos)));
    if (!w) return fail(error::Error::io(w.error()));
  }
  auto fin = enc->finish();
  if (!fin) return fail(fin.error());
  return out;
}

// Fails its n-th write (counting from 1; 0: none) with the OS error
// `write_error`, and every flush with `flush_error` when `fail_flush` is set.
class FailingWriter : public output::ByteWriter {
 public:
  FailingWriter(int fail_write, bool fail_flush, int write_error, int flush_error)
      : fail_write_(fail_write), fail_flush_(fail_flush), write_error_(write_error), flush_error_(flush_error) {}
  IoResult<size_t> write(output::ByteSpan b) override {
    if (++writes == fail_write_) return fail_io(error::IoError::from_errno(write_error_));
    return b.size();
  }
  IoResult<void> flush() override {
    if (fail_flush_) return fail_io(error::IoError::from_errno(flush_error_));
    return {};
  }
  int writes = 0;

 private:
  int fail_write_;
  bool fail_flush_;
  int write_error_;
  int flush_error_;
};

// Runs a shell command with its diagnostics silenced; true when it exits with
// status 0. The command redirects its own standard output if it wants it.
inline bool run(const std::string& cmd) {
  int rc = std::system(("{ " + cmd + "; } 2>/dev/null").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Runs `tool` on a file holding `compressed` and returns its standard output
// as bytes (for example "gzip -dc"), or nullopt when the tool fails.
inline std::optional<Bytes> tool_decode(const std::string& tool, const Bytes& compressed, const std::string& suffix) {
  static int counter = 0;
  auto in = temp_dir() / ("in" + std::to_string(counter) + suffix);
  auto out = temp_dir() / ("out" + std::to_string(counter++));
  write_file(in, compressed);
  bool ok = run(tool + " '" + in.string() + "' > '" + out.string() + "'");
  Bytes result = read_file(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  if (!ok) return std::nullopt;
  return result;
}

inline bool tool_accepts(const std::string& tool, const Bytes& compressed, const std::string& suffix) {
  return tool_decode(tool, compressed, suffix).has_value();
}

// Threads of this process whose kernel name is `prefix`, a dash and a number:
// an encoder's pool workers, not its other threads (an LZ4 hasher).
inline size_t workers_alive(const std::string& prefix) {
  return test_support::live_threads_where([&](const std::string& name) {
    return name.size() > prefix.size() + 1 && name.compare(0, prefix.size() + 1, prefix + "-") == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  });
}

// A read that fails while an encoder takes a file surfaces as the I/O error
// of the read, at once or from a worker, and nothing waits forever: the file
// at `path` is opened for writing only, so every read of it fails with EBADF.
// `create(writer)` makes the encoder; some bytes are written first or none.
// Once the finish has failed, none of the encoder's workers (named from
// `thread_prefix`) is left to read the file, which the caller then closes.
template <class Create>
void expect_failed_file_read(const std::filesystem::path& path, Create create, const std::string& thread_prefix) {
  const std::string first = platform::kernel_thread_name(thread_prefix + "-0");
  const std::string kernel_prefix = first.substr(0, first.rfind('-'));
  for (size_t written : {size_t{0}, size_t{10}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes out;
    output::VecWriter w(out);
    auto enc = create(w);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_all(Bytes(written, 'x')));
    auto fin = enc->finish_from_file(fd, 0, {});
    EXPECT_EQ(workers_alive(kernel_prefix), 0u) << "workers still running after the failed finish";
    ::close(fd);
    ASSERT_FALSE(fin);
    ASSERT_EQ(fin.error().kind(), error::Error::Kind::Io) << fin.error().message();
    EXPECT_EQ(fin.error().io_error()->os_code(), EBADF) << fin.error().message();
  }
}

}  // namespace qel::test
