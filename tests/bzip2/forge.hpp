// A small bzip2 block writer for tests: builds blocks field by field from a chosen
// symbol sequence, so that every malformation, edge case and crafted layout can be
// produced exactly. It also holds a deliberately naive reference decoder of the
// symbol stages, used to compute the CRC a forged block must carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bzip2/crc.hpp"

namespace qel::bzip2_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kBlockMagic = 0x314159265359ull;
inline constexpr uint64_t kEndMagic = 0x177245385090ull;

class BitWriter {
 public:
  void put(uint64_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) bit(i < 64 ? (value >> i) & 1 : 0);
  }
  void bit(unsigned b) {
    acc_ = static_cast<uint8_t>((acc_ << 1) | (b & 1));
    if (++n_ == 8) {
      bytes_.push_back(acc_);
      acc_ = 0;
      n_ = 0;
    }
  }
  uint64_t bit_pos() const { return bytes_.size() * 8 + n_; }
  void append_bytes(const Bytes& b) {
    for (uint8_t x : b) put(x, 8);
  }
  // Pads the last byte with zero bits.
  Bytes finish() {
    Bytes out = bytes_;
    if (n_) out.push_back(static_cast<uint8_t>(acc_ << (8 - n_)));
    return out;
  }

 private:
  Bytes bytes_;
  uint8_t acc_ = 0;
  unsigned n_ = 0;
};

// Every field of one block after its magic.
struct BlockSpec {
  std::optional<uint32_t> crc;  // absent: the CRC of what the block decodes to
  bool randomized = false;
  uint32_t orig_ptr = 0;
  std::vector<uint8_t> in_use;  // bytes in use, increasing
  unsigned n_groups = 2;
  std::optional<unsigned> n_selectors;                    // absent: exactly as many as needed
  std::vector<uint8_t> selectors;                         // table per group (absent entries: 0)
  std::vector<std::vector<uint8_t>> lengths;              // per table; empty: equal lengths
  std::vector<uint16_t> symbols;                          // including the end-of-block symbol
  std::optional<unsigned> start_length_override;          // writes this 5-bit start for table 0
  std::optional<std::vector<unsigned>> raw_selectors;     // unary numbers written as they are
  std::vector<std::pair<uint32_t, unsigned>> extra_bits;  // (value, width) after the symbols
};

// Where the fields of a written block ended up.
struct Layout {
  uint64_t magic = 0;
  uint64_t after_n_groups = 0;
  uint64_t after_n_selectors = 0;
  uint64_t after_selectors = 0;
  std::vector<uint64_t> after_table;  // after each table's code lengths
  std::vector<uint64_t> symbol_end;   // after each symbol's code
  uint64_t end = 0;
};

inline unsigned alpha_size(const BlockSpec& s) { return static_cast<unsigned>(s.in_use.size()) + 2; }

inline std::vector<uint8_t> equal_lengths(unsigned alpha) {
  unsigned len = 1;
  while ((1u << len) < alpha) ++len;
  return std::vector<uint8_t>(alpha, static_cast<uint8_t>(len));
}

// Canonical codes: by length, then symbol number.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size());
  uint32_t code = 0;
  for (unsigned len = 1; len <= 20; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

// Symbols -> bytes before the initial run-length stage is undone; empty optional
// when the symbol stages themselves fail.
inline std::optional<Bytes> reference_bwt_output(const BlockSpec& s) {
  std::vector<uint8_t> mtf = s.in_use;
  Bytes last;
  uint64_t run = 0;
  unsigned k = 0;
  const unsigned eob = static_cast<unsigned>(s.in_use.size()) + 1;
  for (uint16_t sym : s.symbols) {
    if (mtf.empty() || sym > eob) return std::nullopt;
    if (sym <= 1) {
      run += uint64_t{sym + 1u} << k;
      ++k;
      if (run > 900000) return std::nullopt;
      continue;
    }
    if (run) last.insert(last.end(), run, mtf[0]);
    run = 0;
    k = 0;
    if (sym == eob) break;
    uint8_t b = mtf[sym - 1];
    mtf.erase(mtf.begin() + (sym - 1));
    mtf.insert(mtf.begin(), b);
    last.push_back(b);
  }
  const size_t n = last.size();
  if (n == 0 || s.orig_ptr >= n) return std::nullopt;
  // Successor links, then the forward walk from the origin.
  std::vector<uint32_t> start(256, 0);
  for (uint8_t b : last) ++start[b];
  uint32_t sum = 0;
  for (auto& c : start) {
    uint32_t t = c;
    c = sum;
    sum += t;
  }
  std::vector<uint32_t> link(n);
  for (uint32_t i = 0; i < n; ++i) link[start[last[i]]++] = i;
  Bytes out;
  uint32_t t = link[s.orig_ptr];
  for (size_t i = 0; i < n; ++i) {
    out.push_back(last[t]);
    t = link[t];
  }
  return out;
}

inline Bytes undo_initial_runs(const Bytes& raw) {
  Bytes out;
  int run = 0, prev = -1;
  for (uint8_t c : raw) {
    if (run == 4) {
      out.insert(out.end(), c, static_cast<uint8_t>(prev));
      run = 0;
      prev = -1;
    } else {
      out.push_back(c);
      run = (prev == c) ? run + 1 : 1;
      prev = c;
    }
  }
  return out;
}

inline std::optional<Bytes> reference_decode(const BlockSpec& s) {
  auto raw = reference_bwt_output(s);
  if (!raw) return std::nullopt;
  return undo_initial_runs(*raw);
}

// Writes the block (magic included); returns the CRC field written.
inline uint32_t write_block(BitWriter& w, const BlockSpec& s, Layout* layout = nullptr) {
  Layout scratch;
  Layout& lay = layout ? *layout : scratch;
  lay = Layout{};
  lay.magic = w.bit_pos();
  uint32_t crc = 0;
  if (s.crc) {
    crc = *s.crc;
  } else {
    auto out = reference_decode(s);
    crc = out ? crc::bzip2(*out) : 0;
  }
  w.put(kBlockMagic, 48);
  w.put(crc, 32);
  w.bit(s.randomized);
  w.put(s.orig_ptr, 24);
  uint16_t groups = 0;
  for (uint8_t b : s.in_use) groups |= static_cast<uint16_t>(0x8000u >> (b / 16));
  w.put(groups, 16);
  for (unsigned g = 0; g < 16; ++g) {
    if (!(groups & (0x8000u >> g))) continue;
    uint16_t map = 0;
    for (uint8_t b : s.in_use)
      if (b / 16 == g) map |= static_cast<uint16_t>(0x8000u >> (b % 16));
    w.put(map, 16);
  }
  w.put(s.n_groups, 3);
  lay.after_n_groups = w.bit_pos();
  const unsigned needed = static_cast<unsigned>((s.symbols.size() + 49) / 50);
  const unsigned n_sel = s.n_selectors.value_or(std::max(1u, needed));
  w.put(n_sel, 15);
  lay.after_n_selectors = w.bit_pos();
  std::vector<uint8_t> list(s.n_groups);
  std::iota(list.begin(), list.end(), 0);
  for (unsigned i = 0; s.raw_selectors && i < s.raw_selectors->size(); ++i) {
    for (unsigned b = 0; b < (*s.raw_selectors)[i]; ++b) w.bit(1);
    w.bit(0);
  }
  for (unsigned i = 0; !s.raw_selectors && i < n_sel; ++i) {
    uint8_t want = i < s.selectors.size() ? s.selectors[i] : 0;
    auto it = std::find(list.begin(), list.end(), want);
    unsigned j = static_cast<unsigned>(it - list.begin());
    for (unsigned b = 0; b < j; ++b) w.bit(1);
    w.bit(0);
    list.erase(it);
    list.insert(list.begin(), want);
  }
  lay.after_selectors = w.bit_pos();
  const unsigned alpha = alpha_size(s);
  std::vector<std::vector<uint8_t>> lengths = s.lengths;
  if (lengths.empty()) lengths.assign(s.n_groups, equal_lengths(alpha));
  for (unsigned t = 0; t < s.n_groups && t < lengths.size(); ++t) {
    int cur = lengths[t][0];
    if (t == 0 && s.start_length_override) cur = static_cast<int>(*s.start_length_override);
    w.put(static_cast<unsigned>(cur), 5);
    for (unsigned sym = 0; sym < alpha && sym < lengths[t].size(); ++sym) {
      while (cur < lengths[t][sym]) w.put(0b10, 2), ++cur;
      while (cur > lengths[t][sym]) w.put(0b11, 2), --cur;
      w.bit(0);
    }
    lay.after_table.push_back(w.bit_pos());
  }
  std::vector<std::vector<uint32_t>> codes;
  for (auto& l : lengths) codes.push_back(canonical_codes(l));
  for (size_t i = 0; i < s.symbols.size(); ++i) {
    unsigned sel = (i / 50) < s.selectors.size() ? s.selectors[i / 50] : 0;
    uint16_t sym = s.symbols[i];
    if (sel >= codes.size() || sym >= codes[sel].size()) continue;
    w.put(codes[sel][sym], lengths[sel][sym]);
    lay.symbol_end.push_back(w.bit_pos());
  }
  for (auto [v, n] : s.extra_bits) w.put(v, n);
  lay.end = w.bit_pos();
  return crc;
}

// Symbols for a given last column (the move-to-front and run stages).
inline std::vector<uint16_t> symbols_for(const Bytes& last, const std::vector<uint8_t>& in_use) {
  std::vector<uint8_t> mtf = in_use;
  std::vector<uint16_t> out;
  uint64_t run = 0;
  auto flush = [&] {
    while (run > 0) {
      if (run & 1) {
        out.push_back(0);
        run = (run - 1) / 2;
      } else {
        out.push_back(1);
        run = (run - 2) / 2;
      }
    }
  };
  for (uint8_t b : last) {
    auto it = std::find(mtf.begin(), mtf.end(), b);
    unsigned idx = static_cast<unsigned>(it - mtf.begin());
    if (idx == 0) {
      ++run;
      continue;
    }
    flush();
    out.push_back(static_cast<uint16_t>(idx + 1));
    mtf.erase(it);
    mtf.insert(mtf.begin(), b);
  }
  flush();
  out.push_back(static_cast<uint16_t>(in_use.size() + 1));
  return out;
}

// A valid block whose stage before the initial run-length stage is exactly `raw`
// (naive rotation sort: keep `raw` small).
inline BlockSpec block_for_raw(const Bytes& raw) {
  const size_t n = raw.size();
  std::vector<uint32_t> rot(n);
  std::iota(rot.begin(), rot.end(), 0);
  std::sort(rot.begin(), rot.end(), [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < n; ++k) {
      uint8_t x = raw[(a + k) % n], y = raw[(b + k) % n];
      if (x != y) return x < y;
    }
    return false;
  });
  Bytes last(n);
  BlockSpec s;
  for (size_t i = 0; i < n; ++i) {
    last[i] = raw[(rot[i] + n - 1) % n];
    if (rot[i] == 0) s.orig_ptr = static_cast<uint32_t>(i);
  }
  std::vector<bool> used(256);
  for (uint8_t b : raw) used[b] = true;
  for (unsigned b = 0; b < 256; ++b)
    if (used[b]) s.in_use.push_back(static_cast<uint8_t>(b));
  s.symbols = symbols_for(last, s.in_use);
  return s;
}

// Stream framing around already written blocks.
struct StreamWriter {
  BitWriter w;
  uint32_t combined = 0;
  explicit StreamWriter(char level = '9') {
    w.put('B', 8);
    w.put('Z', 8);
    w.put('h', 8);
    w.put(static_cast<uint8_t>(level), 8);
  }
  uint64_t add(const BlockSpec& s, Layout* layout = nullptr) {
    uint64_t at = w.bit_pos();
    uint32_t crc = write_block(w, s, layout);
    combined = crc::fold_stream(combined, crc);
    return at;
  }
  Bytes finish(std::optional<uint32_t> stream_crc = std::nullopt) {
    w.put(kEndMagic, 48);
    w.put(stream_crc.value_or(combined), 32);
    return w.finish();
  }
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 14-byte stream without blocks.
inline Bytes empty_stream(char level = '9') { return StreamWriter(level).finish(); }

}  // namespace qel::bzip2_test
