// The BLAKE3 build (compiled from the system's C sources), and the library's
// hashing through it, must agree with b3sum; the first hashes of a process may
// be made from several threads at once.
#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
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

// `options` go before the file name; standard input comes from `input`.
std::string b3sum(const std::filesystem::path& p, const std::string& options = "", const std::string& input = "") {
  std::string command = "b3sum --no-names " + options + " '" + p.string() + "'";
  if (!input.empty()) command += " < '" + input + "'";
  std::string out = qel::test_support::run_capture(command).value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Hashes made by `count` threads started at once, plain and keyed by turns:
// how many came out as they do on one thread.
size_t hash_at_once(size_t count) {
  const std::string data(5000, 'q');
  qel::digest::Key key{};
  key[0] = 1;
  std::barrier start(static_cast<std::ptrdiff_t>(count));
  std::vector<std::array<uint8_t, 32>> got(count);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2 == 0) {
        qel::digest::blake3(bytes_of(data), got[i]);
      } else {
        qel::digest::blake3_keyed(key, bytes_of(data), got[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::array<uint8_t, 32> plain{}, keyed{};
  qel::digest::blake3(bytes_of(data), plain);
  qel::digest::blake3_keyed(key, bytes_of(data), keyed);
  size_t same = 0;
  for (size_t i = 0; i < count; ++i) same += got[i] == (i % 2 == 0 ? plain : keyed);
  return same;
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

// The library's own hashing, plain and keyed, against b3sum.
TEST(Blake3, LibraryHashesMatchB3sum) {
  const qel::test_support::TempDir dir("qel-b3");
  std::mt19937 rng(2);
  qel::digest::Key key{};
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  const auto key_file = dir / "key";
  qel::test_support::write_file(key_file, std::string(key.begin(), key.end()));
  for (size_t size : {size_t{0}, size_t{1025}, size_t{300000}}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const auto p = dir / ("in" + std::to_string(size));
    qel::test_support::write_file(p, data);
    std::array<uint8_t, 32> plain{}, keyed{};
    qel::digest::blake3(bytes_of(data), plain);
    qel::digest::blake3_keyed(key, bytes_of(data), keyed);
    EXPECT_EQ(qel::test_support::hex(plain), b3sum(p)) << size;
    EXPECT_EQ(qel::test_support::hex(keyed), b3sum(p, "--keyed", key_file.string())) << size;
    // A shorter output is the start of the longer one.
    std::array<uint8_t, 8> first{};
    qel::digest::blake3(bytes_of(data), first);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), plain.begin())) << size;
  }
}

// The hash library picks its code for the processor on first use and keeps
// the choice in a global: threads that make a process's first hashes side by
// side must not race on it. In a child process started afresh (not forked
// from this one, which may have hashed already); under the thread sanitizer a
// race there is reported and fails the child.
TEST(Blake3, FirstHashesOfAProcessFromSeveralThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kThreads = 4;
  EXPECT_EXIT(std::exit(hash_at_once(kThreads) == kThreads ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
