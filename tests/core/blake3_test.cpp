// The BLAKE3 build (compiled from the system's C sources) must agree with b3sum.
#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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
  std::string hex;
  char buf[3];
  for (uint8_t b : out) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

std::string b3sum(const std::filesystem::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(Blake3, MatchesB3sum) {
  char tmpl[] = "/tmp/qel-b3-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::mt19937 rng(1);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{300000}}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto p = dir / ("in" + std::to_string(size));
    std::ofstream(p, std::ios::binary) << data;
    EXPECT_EQ(hex_digest(data), b3sum(p)) << size;
  }
  std::filesystem::remove_all(dir);
}
