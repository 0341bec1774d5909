// Shared helpers of the bzip2 decoding tests: a recording sink, decoding at a
// chosen thread count and memory limit, temporary files and the reference tools.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bzip2/decode.hpp"
#include "core/output.hpp"
#include "support/test_support.hpp"

namespace qel::bzip2_test {

using Bytes = std::vector<uint8_t>;

// Collects what a decoder writes, the flushes and every progress report.
class RecordingSink final : public output::OutputSink {
 public:
  IoResult<void> write_borrowed(output::ByteSpan b) override {
    data.insert(data.end(), b.begin(), b.end());
    ++writes;
    return {};
  }
  IoResult<void> write_owned_from(output::Bytes b, size_t start) override {
    if (start > b.size()) return fail_io(output::owned_start_error());
    data.insert(data.end(), b.begin() + start, b.end());
    ++writes;
    return {};
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
  Bytes data;
  size_t writes = 0;
  size_t flushes = 0;
};

struct Outcome {
  Result<void> result;
  Bytes data;
  std::vector<decode::DecodeProgress> progress;
  size_t flushes = 0;
};

inline constexpr size_t kMinLimit = 46620004;
inline constexpr size_t kDefaultLimit = size_t{1} << 30;

inline Outcome decode_with(const Bytes& input, size_t threads, size_t limit = kDefaultLimit) {
  RecordingSink sink;
  Outcome o;
  decode::DecodeOptions opt;
  opt.threads = threads;
  opt.memory_limit = limit;
  o.result = decode::decompress_to_sink_with_progress(input, sink, opt,
                                                      [&](decode::DecodeProgress p) { o.progress.push_back(p); });
  o.data = std::move(sink.data);
  o.flushes = sink.flushes;
  return o;
}

// "kind@bit" for Decode errors, the message for the rest: one string to compare.
inline std::string describe(const Result<void>& r) {
  if (r) return "ok";
  const auto& e = r.error();
  if (e.kind() == error::Error::Kind::Decode)
    return std::string(error::decode_error_name(e.decode_error())) + "@" + std::to_string(e.bit_offset());
  return e.message();
}
template <class T>
std::string describe(const Result<T>& r) {
  if (r) return "ok";
  return describe(Result<void>(tl::unexpected(r.error())));
}

inline std::string decode_desc(error::DecodeError k, uint64_t bit) {
  return std::string(error::decode_error_name(k)) + "@" + std::to_string(bit);
}

using test_support::read_file;
using test_support::run_capture;
using test_support::TempDir;
using test_support::Watchdog;
using test_support::write_file;

inline bool run(const std::string& cmd) { return test_support::run_quiet(cmd) == 0; }

// Mixed test data: text-like lines, binary noise and long runs (which exercise the
// initial run-length stage), reproducible from the seed.
inline Bytes sample_data(size_t size, uint32_t seed) {
  static const char* words[] = {"bzip2", "block",  "stream", "magic", "the", "of",   "and",
                                "qel",   "decode", "index",  "crc",   "run", "zero", "tree"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    switch (rng() % 8) {
      case 0: {  // noise
        size_t n = 1 + rng() % 300;
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
        break;
      }
      case 1: {  // a run
        size_t n = 1 + rng() % 600;
        out.insert(out.end(), n, static_cast<uint8_t>(rng()));
        break;
      }
      default: {  // a line of words and numbers
        size_t n = 3 + rng() % 12;
        for (size_t i = 0; i < n; ++i) {
          std::string w = (rng() % 4 == 0) ? std::to_string(rng() % 100000) : words[rng() % 14];
          out.insert(out.end(), w.begin(), w.end());
          out.push_back(' ');
        }
        out.push_back('\n');
      }
    }
  }
  out.resize(size);
  return out;
}

// Compresses a file with a shell pipeline reading `in`, for example "bzip2 -9 -c";
// nothing when the tool fails. The output is kept for later test processes.
inline Bytes compress_with(const TempDir& dir, const std::string& tool, const Bytes& data, const std::string& tag) {
  const std::string key =
      tool + " < " + std::to_string(data.size()) + " bytes " + std::to_string(test_support::digest(data));
  return test_support::kept_fixture(key,
                                    [&]() -> std::optional<Bytes> {
                                      const std::string in = dir.file(tag + ".in"), out = dir.file(tag + ".bz2");
                                      write_file(in, data);
                                      if (!run(tool + " < '" + in + "' > '" + out + "'")) return std::nullopt;
                                      return read_file(out);
                                    })
      .value_or(Bytes{});
}

}  // namespace qel::bzip2_test
