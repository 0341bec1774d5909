// The BLAKE3 build (compiled from the system's C sources) must agree with b3sum.
#include <blake3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/test_support.hpp"

namespace {

std::string hex_digest(const std::string& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Feed in uneven pieces: the streaming path must match the one-shot tool.
  size_t off = 0, step = 1;
  while (off < data.size()) {
    size_t n = std::min(step, data.size() - off);
    blake3_hasher_update(&h, data.data() + off, n);
    off += n;
    step = step * 3 + 1;
  }
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return qel::test_support::hex(out);
}

std::string b3sum(const std::filesystem::path& p) {
  std::string out = qel::test_support::run_capture("b3sum --no-names '" + p.string() + "'").value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(Blake3, MatchesB3sum) {
  const qel::test_support::TempDir dir("qel-b3");
  std::mt19937 rng(1);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{300000}}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const auto p = dir / ("in" + std::to_string(size));
    qel::test_support::write_file(p, data);
    EXPECT_EQ(hex_digest(data), b3sum(p)) << size;
  }
}
