// A small deflate bit writer for hand-built streams in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::gzip::test {

class BitWriter {
 public:
  std::vector<uint8_t> bytes;
  uint64_t bits() const { return nbits_; }

  void put(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (nbits_ % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (nbits_ % 8));
      ++nbits_;
    }
  }
  // A Huffman code, most significant bit first.
  void code(uint32_t c, unsigned len) {
    for (unsigned i = len; i-- > 0;) put((c >> i) & 1, 1);
  }
  void align() {
    while (nbits_ % 8) put(0, 1);
  }
  void byte(uint8_t b) { put(b, 8); }

  // Fixed-Huffman literal/length symbol and distance symbol.
  void fixed_symbol(unsigned sym) {
    if (sym < 144)
      code(0x30 + sym, 8);
    else if (sym < 256)
      code(0x190 + (sym - 144), 9);
    else if (sym < 280)
      code(sym - 256, 7);
    else
      code(0xc0 + (sym - 280), 8);
  }
  void fixed_distance(unsigned sym) { code(sym, 5); }

 private:
  uint64_t nbits_ = 0;
};

// Canonical codes for the given lengths.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  unsigned count[16] = {};
  for (auto l : lengths)
    if (l) ++count[l];
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> out(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) out[s] = next[lengths[s]]++;
  return out;
}

// Dynamic block header with a code-length code of 19 five-bit codes (so code
// length symbol s has code s). `cl_symbols` are (symbol, extra value) pairs.
struct DynamicHeader {
  unsigned hlit = 257, hdist = 1;
  std::vector<std::pair<unsigned, unsigned>> cl_symbols;

  void write(BitWriter& w, bool final) const {
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    w.put(hlit - 257, 5);
    w.put(hdist - 1, 5);
    w.put(15, 4);  // 19 code-length code lengths
    for (int i = 0; i < 19; ++i) w.put(5, 3);
    for (auto [sym, extra] : cl_symbols) {
      w.code(sym, 5);
      if (sym == 16) w.put(extra, 2);
      if (sym == 17) w.put(extra, 3);
      if (sym == 18) w.put(extra, 7);
    }
  }
  // Code-length symbols for plain lengths.
  static DynamicHeader from_lengths(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
    DynamicHeader h;
    h.hlit = static_cast<unsigned>(lit.size());
    h.hdist = static_cast<unsigned>(dist.size());
    for (auto l : lit) h.cl_symbols.push_back({l, 0});
    for (auto l : dist) h.cl_symbols.push_back({l, 0});
    return h;
  }
};

}  // namespace qel::gzip::test
