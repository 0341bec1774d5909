// Shared by the decoder benchmarks: a sink that only counts what it is given,
// and the word text their built-in fixtures compress.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/output.hpp"

namespace qel::bench {

// Owned buffers take the base path, which counts them through write_borrowed
// and hands them back for reuse as the program's own sinks do.
class CountingSink : public output::OutputSink {
 public:
  uint64_t bytes = 0;
  IoResult<void> write_borrowed(std::span<const uint8_t> b) override {
    bytes += b.size();
    return {};
  }
};

// 64 MiB of seeded words over a 3,000-word vocabulary, one line break in 13.
inline std::string word_text() {
  std::mt19937 r(1);
  std::vector<std::string> vocab;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int len = 2 + r() % 9;
    for (int j = 0; j < len; ++j) w += "etaoinshrdlucmfwypvbgkqjxz"[r() % 26];
    vocab.push_back(w);
  }
  std::string text;
  while (text.size() < (64u << 20)) text += vocab[r() % vocab.size()] + (r() % 13 ? " " : "\n");
  return text;
}

}  // namespace qel::bench
