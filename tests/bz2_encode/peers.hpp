// Helpers shared by the bzip2 encoder tests: compressing in memory and asking the
// reference tools about the result.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bz2_encode/bz2_encode.hpp"
#include "core/output.hpp"

namespace qel::bz2_encode::testing {

using Bytes = std::vector<uint8_t>;

// Compresses `data` written in pieces of the given sizes (cycled; empty: one write).
inline Result<Bytes> compress(const Bytes& data, std::optional<uint8_t> level, size_t threads,
                              const std::vector<size_t>& pieces = {}, size_t memory_limit = size_t{1} << 30) {
  Bytes out;
  output::VecWriter vw(out);
  encode::EncodeOptions opt;
  opt.threads = threads;
  opt.level = level;
  opt.memory_limit = memory_limit;
  // The encoder writes through a pointer to `vw`, which appends every compressed byte to `out`, so
  // `out` holds the whole stream once `finish` returns.
  auto enc = Encoder<output::ByteWriter*>::create(&vw, opt);
  if (!enc) return fail(enc.error());
  size_t pos = 0, k = 0;
  while (pos < data.size()) {
    // With no piece sizes the data goes in one write. Otherwise the sizes cycle and each is cut to
    // what remains: 10 bytes with pieces {4} are written as 4, 4, 2.
    size_t len = pieces.empty() ? data.size() : std::min(pieces[k++ % pieces.size()], data.size() - pos);
    auto w = enc->write_all(std::span<const uint8_t>(data.data() + pos, len));
    if (!w) return fail(error::Error::io(w.error()));
    pos += len;
  }
  auto t = enc->finish();
  if (!t) return fail(t.error());
  // The totals from `finish` must match the input length and the bytes that actually reached
  // `out`.
  if (t->raw_total != data.size() || t->out_total != out.size())
    return fail(error::Error::invalid_configuration("totals disagree with what was written"));
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qel-bz2enc-XXXXXX";
    // `mkdtemp` replaces the XXXXXX in `tmpl` and creates the directory.
    path_ = ::mkdtemp(tmpl);
  }
  // The whole directory goes when the object does, including files that `file` paths pointed into.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // For empty data nothing is written, so the file exists with length zero.
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline Bytes read_file(const std::string& path) {
  Bytes d;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty.
  if (!f) return d;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  return d;
}

// Output is discarded and the shell's status is returned, so only zero means success.
inline int run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

// Empty when every peer accepts `compressed` and decodes it back to `original`;
// otherwise the name of the first that did not.
inline std::string peer_problem(const Bytes& compressed, const Bytes& original, const TempDir& dir) {
  const std::string c = dir.file("x.bz2"), o = dir.file("x.orig"), d = dir.file("x.out");
  write_file(c, compressed);
  write_file(o, original);
  if (run("bzip2 -t '" + c + "'") != 0) return "bzip2 -t";
  if (run("lbzip2 -t '" + c + "'") != 0) return "lbzip2 -t";
  if (run("bzip2 -dc '" + c + "' > '" + d + "'") != 0 || read_file(d) != original) return "bzip2 -d";
  // `sys.exit` receives the mismatch flag: it exits 1 when the decompressed bytes differ and 0
  // when they match.
  if (run("python3 -c \"import bz2,sys; sys.exit(bz2.decompress(open('" + c + "','rb').read()) != open('" + o +
          "','rb').read())\"") != 0)
    return "python bz2";
  return "";
}

}  // namespace qel::bz2_encode::testing
