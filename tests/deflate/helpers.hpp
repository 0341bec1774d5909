// Shared helpers of the deflate tests: zlib-made inputs and collecting sinks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/output.hpp"

namespace qel::gzip::test {

using Bytes = std::vector<uint8_t>;

// Raw deflate (or gzip with window_bits 31) through zlib, optionally flushing every `flush_every` bytes.
inline Bytes zlib_compress(const Bytes& data, int level = 6, int strategy = Z_DEFAULT_STRATEGY, int window_bits = -15,
                           int mem_level = 9, size_t flush_every = 0, int flush_mode = Z_SYNC_FLUSH) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, window_bits, mem_level, strategy);
  Bytes out(deflateBound(&s, data.size()) + 64 + (flush_every ? 16 * (data.size() / flush_every + 1) : 0));
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  do {
    size_t take = flush_every ? std::min(flush_every, data.size() - pos) : data.size() - pos;
    s.next_in = const_cast<uint8_t*>(data.data() + pos);
    s.avail_in = static_cast<uInt>(take);
    pos += take;
    int mode = pos >= data.size() ? Z_FINISH : (flush_every ? flush_mode : Z_NO_FLUSH);
    while (true) {
      int r = ::deflate(&s, mode);
      if (mode == Z_FINISH ? r == Z_STREAM_END : s.avail_in == 0) break;
      if (s.avail_out == 0) {
        size_t used = out.size();
        out.resize(out.size() * 2);
        s.next_out = out.data() + used;
        s.avail_out = static_cast<uInt>(out.size() - used);
      }
    }
  } while (pos < data.size());
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(r());
  return b;
}

// Word-like text: compresses about 3:1 with long and short matches.
inline Bytes words(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<std::string> vocab;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    int len = 2 + r() % 9;
    for (int j = 0; j < len; ++j) w += "etaoinshrdlucmfwypvbgkqjxz"[r() % 26];
    vocab.push_back(w);
  }
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const std::string& w = vocab[r() % vocab.size()];
    b.insert(b.end(), w.begin(), w.end());
    b.push_back(r() % 13 == 0 ? '\n' : ' ');
  }
  b.resize(n);
  return b;
}

// Little-endian u32.
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A gzip member around raw deflate data.
inline Bytes gzip_member(const Bytes& data, const Bytes& deflate_body) {
  static constexpr uint8_t kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  // Sized first and copied into: gcc 12 warns wrongly about the memmove of an
  // insert after the header at -O3.
  Bytes m(sizeof kHeader + deflate_body.size());
  std::copy(std::begin(kHeader), std::end(kHeader), m.begin());
  std::copy(deflate_body.begin(), deflate_body.end(), m.begin() + sizeof kHeader);
  put32(m, static_cast<uint32_t>(crc32_z(0, data.data(), data.size())));
  put32(m, static_cast<uint32_t>(data.size()));
  return m;
}

// Raw deflate (level 6) of `data` that refers to `dictionary` as to bytes
// before its start: a preset dictionary, which a gzip member cannot announce.
inline Bytes deflate_with_dictionary(const Bytes& data, const Bytes& dictionary, int mem_level) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY);
  deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size()));
  Bytes raw(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  ::deflate(&z, Z_FINISH);
  raw.resize(z.total_out);
  deflateEnd(&z);
  return raw;
}

// One gzip member of `data` compressed by zlib with the given parameters.
inline Bytes member_of(const Bytes& data, int level = 6, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY) {
  return gzip_member(data, zlib_compress(data, level, strategy, -15, mem_level));
}

// Gzip members appended one after another: the file, the text it holds and
// where each member starts.
struct Members {
  Bytes text, gz;
  std::vector<size_t> starts;
  void add(const Bytes& piece, int level = 6, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY) {
    starts.push_back(gz.size());
    const Bytes m = member_of(piece, level, mem_level, strategy);
    text.insert(text.end(), piece.begin(), piece.end());
    gz.insert(gz.end(), m.begin(), m.end());
  }
};

// Collects everything written; can fail after a number of bytes.
class CollectSink : public output::OutputSink {
 public:
  Bytes data;
  size_t writes = 0;
  size_t empty_writes = 0;
  size_t fail_after = SIZE_MAX;
  IoResult<void> write_borrowed(std::span<const uint8_t> bytes) override {
    if (data.size() + bytes.size() > fail_after)
      return fail_io(error::IoError::make(error::IoKind::Other, "sink full"));
    ++writes;
    if (bytes.empty()) ++empty_writes;
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> write_owned_from(Bytes owned, size_t start) override {
    if (start > owned.size()) return fail_io(output::owned_start_error());
    return write_borrowed(std::span<const uint8_t>(owned).subspan(start));
  }
};

}  // namespace qel::gzip::test
