#pragma once
// Shared helpers of the LZ4 decoding tests: deterministic inputs, frames
// written by the lz4 tool, hand-built frames and a recording sink.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/output.hpp"
#include "support/test_support.hpp"

namespace qel::lz4::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text-like bytes: words from a small vocabulary, compressible like prose.
inline Bytes text_bytes(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"alpha ", "beta ",  "gamma ", "delta\n", "epsilon ", "zeta ", "eta, ",
                                "theta ", "iota. ", "kappa ", "lambda ", "mu ",      "nu\t",  "xi "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(uint8_t(*p));
    if (rng() % 7 == 0) {
      const uint32_t v = rng() % 100000;
      for (char c : std::to_string(v))
        if (out.size() < n) out.push_back(uint8_t(c));
    }
  }
  return out;
}

// Incompressible bytes: the lz4 tool stores them as raw blocks.
inline Bytes random_bytes(size_t n, uint32_t seed = 7) { return test_support::random_bytes(n, seed); }

// A 20,000-byte random chunk repeated: linked blocks refer to earlier blocks.
inline Bytes repeated_bytes(size_t n) {
  const Bytes chunk = random_bytes(20000, 99);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) out.push_back(chunk[out.size() % chunk.size()]);
  return out;
}

using test_support::have_tool;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Compresses `plain` with the lz4 tool and the given options (file input, so
// --content-size takes effect).
inline Bytes lz4_tool(const Bytes& plain, const std::string& flags) {
  TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "in.lz4";
  write_file(in, plain);
  const std::string cmd = "lz4 -q -f " + flags + " '" + in.string() + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("lz4 failed: " + cmd);
  return read_file(out);
}

inline void put_u32(Bytes& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
inline void put_u64(Bytes& b, uint64_t v) {
  for (int k = 0; k < 8; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes skippable(uint32_t magic, const Bytes& payload) {
  Bytes b;
  put_u32(b, magic);
  put_u32(b, uint32_t(payload.size()));
  append(b, payload);
  return b;
}

// A frame descriptor: magic, FLG, BD, optional content size and HC.
inline Bytes frame_header(uint8_t flg, uint8_t bd, std::optional<uint64_t> content_size = std::nullopt) {
  Bytes b;
  put_u32(b, 0x184D2204);
  b.push_back(flg);
  b.push_back(bd);
  if (content_size) put_u64(b, *content_size);
  const uint32_t h = XXH32(b.data() + 4, b.size() - 4, 0);
  b.push_back(uint8_t(h >> 8));
  return b;
}

// One hand-made block: size word (bit 31 for stored), data, optional checksum.
inline void put_block(Bytes& b, const Bytes& data, bool stored, bool checksum) {
  put_u32(b, uint32_t(data.size()) | (stored ? 0x80000000u : 0u));
  append(b, data);
  if (checksum) put_u32(b, XXH32(data.data(), data.size(), 0));
}

// Records everything a decoder does to its sink, and checks that it happens
// on the thread that created the sink.
class RecordingSink final : public output::OutputSink {
 public:
  struct Write {
    size_t bytes;
    bool owned;
  };
  IoResult<void> write_borrowed(output::ByteSpan bytes) override { return record(bytes, false); }
  IoResult<void> write_owned_from(output::Bytes owned, size_t start) override {
    if (start > owned.size()) return fail_io(output::owned_start_error());
    owned_capacities.push_back(owned.capacity());
    return record(output::ByteSpan(owned).subspan(start), true);
  }
  bool keeps_owned() const override { return keeps; }
  IoResult<void> check_reader() override {
    ++reader_checks;
    if (fail_check_reader) return fail_io(output::broken_pipe_error());
    return {};
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }

  Bytes data;
  std::vector<Write> writes;
  std::vector<size_t> owned_capacities;
  size_t reader_checks = 0;
  size_t flushes = 0;
  bool wrong_thread = false;
  bool fail_check_reader = false;
  bool keeps = false;                   // answers keeps_owned(), as a pipe does
  std::optional<size_t> fail_on_write;  // index of the write that fails

 private:
  IoResult<void> record(output::ByteSpan bytes, bool owned) {
    if (std::this_thread::get_id() != owner_) wrong_thread = true;
    if (fail_on_write && writes.size() == *fail_on_write)
      return fail_io(error::IoError::make(error::IoKind::Other, "sink refused"));
    writes.push_back({bytes.size(), owned});
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace qel::lz4::testing
