// Helpers shared by the bzip2 encoder tests: compressing in memory and asking the
// reference tools about the result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bzip2/encoder.hpp"
#include "core/output.hpp"
#include "support/test_support.hpp"

namespace qel::bz2_encode::testing {

using Bytes = std::vector<uint8_t>;

// An encoder writing to `writer` with the given workers, level and memory limit.
inline Result<Encoder<output::ByteWriter*>> make_encoder(output::ByteWriter& writer, size_t threads,
                                                         std::optional<uint8_t> level,
                                                         size_t memory_limit = size_t{1} << 30) {
  encode::EncodeOptions opt;
  opt.threads = threads;
  opt.level = level;
  opt.memory_limit = memory_limit;
  return Encoder<output::ByteWriter*>::create(&writer, opt);
}

// Compresses `data` written in pieces of the given sizes (cycled; empty: one write).
inline Result<Bytes> compress(const Bytes& data, std::optional<uint8_t> level, size_t threads,
                              const std::vector<size_t>& pieces = {}, size_t memory_limit = size_t{1} << 30) {
  Bytes out;
  output::VecWriter vw(out);
  auto enc = make_encoder(vw, threads, level, memory_limit);
  if (!enc) return fail(enc.error());
  size_t pos = 0, k = 0;
  while (pos < data.size()) {
    size_t len = pieces.empty() ? data.size() : std::min(pieces[k++ % pieces.size()], data.size() - pos);
    auto w = enc->write_all(std::span<const uint8_t>(data.data() + pos, len));
    if (!w) return fail(error::Error::io(w.error()));
    pos += len;
  }
  auto t = enc->finish();
  if (!t) return fail(t.error());
  if (t->raw_total != data.size() || t->out_total != out.size())
    return fail(error::Error::invalid_configuration("totals disagree with what was written"));
  return out;
}

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

inline int run(const std::string& cmd) { return test_support::run_quiet(cmd); }

// Every case is written to disk and checked in one run per tool: `bzip2 -t`,
// `lbzip2 -t`, and Python's bz2 decoding each back to its original. Returns
// the names of the failing cases, with the tool, one per line (empty: all fine).
struct PeerCase {
  std::string name;
  Bytes compressed;
  Bytes original;
};

inline std::string peer_problems(const std::vector<PeerCase>& cases, const TempDir& dir) {
  std::string files, problems;
  const std::string list = dir.file("cases.txt");
  const auto case_file = [&](size_t i, const char* suffix) {
    return dir.file(std::string("c").append(std::to_string(i)).append(suffix));
  };
  FILE* lf = std::fopen(list.c_str(), "w");
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string c = case_file(i, ".bz2"), o = case_file(i, ".orig");
    write_file(c, cases[i].compressed);
    write_file(o, cases[i].original);
    files += " '" + c + "'";
    std::fprintf(lf, "%s %s\n", c.c_str(), o.c_str());
  }
  std::fclose(lf);
  auto each_tool = [&](const std::string& tool) {
    if (run(tool + files) == 0) return;
    for (size_t i = 0; i < cases.size(); ++i)
      if (run(tool + " '" + case_file(i, ".bz2") + "'") != 0) problems += tool + ": " + cases[i].name + "\n";
  };
  each_tool("bzip2 -t");
  each_tool("lbzip2 -t");
  const std::string script = dir.file("check.py");
  write_file(script, [] {
    const std::string s =
        "import bz2, sys\n"
        "bad = 0\n"
        "for i, line in enumerate(open(sys.argv[1])):\n"
        "    c, o = line.split()\n"
        "    if bz2.decompress(open(c, 'rb').read()) != open(o, 'rb').read():\n"
        "        print(i)\n"
        "        bad = 1\n"
        "sys.exit(bad)\n";
    return Bytes(s.begin(), s.end());
  }());
  FILE* py = ::popen(("python3 '" + script + "' '" + list + "' 2>&1").c_str(), "r");
  char line[256];
  while (py && std::fgets(line, sizeof line, py)) {
    const size_t idx = std::strtoul(line, nullptr, 10);
    problems += "python bz2: " + (idx < cases.size() ? cases[idx].name : std::string(line)) + "\n";
  }
  if (py && ::pclose(py) != 0 && problems.empty()) problems += "python bz2: script failed\n";
  return problems;
}

// Deterministic inputs of the kinds the tests cover.
inline Bytes make_input(const std::string& kind, size_t n, uint32_t seed = 1) {
  Bytes d(n);
  std::mt19937 rng(seed);
  if (kind == "text") {
    static const char* words[] = {"the ", "of ",  "bzip2 ", "block ", "stream ", "encoder ", "\n",
                                  "int ", "x = ", "y;\n",   "{",      "}\n",     "return ",  "while "};
    size_t i = 0;
    while (i < n) {
      for (const char* w = words[rng() % 14]; *w && i < n; ++w) d[i++] = static_cast<uint8_t>(*w);
    }
  } else if (kind == "binary") {  // structured records with small integers and padding
    for (size_t i = 0; i < n; ++i) d[i] = (i % 16 < 4) ? static_cast<uint8_t>(i / 16) : (i % 16 < 8 ? 0 : rng() % 8);
  } else if (kind == "zero") {
  } else if (kind == "periodic") {
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>("periodic!"[i % 9]);
  } else if (kind == "random") {
    for (auto& x : d) x = static_cast<uint8_t>(rng());
  } else if (kind == "runs") {  // runs of every length around the run-length limits
    size_t i = 0;
    uint8_t b = 0;
    while (i < n) {
      const size_t len = 1 + rng() % 300;
      for (size_t k = 0; k < len && i < n; ++k) d[i++] = b;
      b = static_cast<uint8_t>(b + 1 + rng() % 3);
    }
  }
  return d;
}

}  // namespace qel::bz2_encode::testing
