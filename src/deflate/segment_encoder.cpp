#include "deflate/segment_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <queue>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/bytes.hpp"
#include "core/platform.hpp"
#include "deflate/format.hpp"
#include "lz77/check.hpp"
#include "lz77/matchfinder.hpp"

namespace qel::deflate_encode {

namespace {

using deflate::CODE_LENGTH_ORDER;
using deflate::CODE_LENGTH_SYMBOLS;
using deflate::DIST_BASE;
using deflate::DIST_EXTRA;
using deflate::DIST_SYMBOLS;
using deflate::END_OF_BLOCK;
using deflate::FIRST_LENGTH_SYMBOL;
using deflate::LENGTH_BASE;
using deflate::LENGTH_EXTRA;
using deflate::LITLEN_SYMBOLS;
using deflate::MAX_CODE_BITS;
using deflate::MAX_MATCH;
using deflate::MIN_MATCH;
using deflate::STORED_MAX;
using deflate::WINDOW_SIZE;

// The code-length code's lengths are limited to 7 bits by their 3-bit fields.
constexpr unsigned kMaxCodeLengthBits = 7;

struct SymbolTables {
  std::array<uint8_t, MAX_MATCH + 1> length_symbol{};  // length -> index 0..28
  std::array<uint8_t, 512> dist_symbol{};              // see dist_symbol()
  SymbolTables() {
    // Later symbols overwrite earlier ones, so 258 ends up with its own.
    for (unsigned s = 0; s < LENGTH_BASE.size(); ++s) {
      unsigned end = std::min(MAX_MATCH + 1, LENGTH_BASE[s] + (1u << LENGTH_EXTRA[s]));
      for (unsigned l = LENGTH_BASE[s]; l < end; ++l) length_symbol[l] = static_cast<uint8_t>(s);
    }
    for (unsigned s = 0; s < DIST_SYMBOLS; ++s) {
      unsigned lo = DIST_BASE[s] - 1;
      unsigned hi = lo + (1u << DIST_EXTRA[s]);
      for (unsigned d = lo; d < hi; ++d) {
        if (d < 256)
          dist_symbol[d] = static_cast<uint8_t>(s);
        else
          dist_symbol[256 + (d >> 7)] = static_cast<uint8_t>(s);
      }
    }
  }
};

const SymbolTables& tables() {
  static const SymbolTables t;
  return t;
}

inline unsigned dist_symbol(const SymbolTables& t, unsigned distance) {
  unsigned d = distance - 1;
  return d < 256 ? t.dist_symbol[d] : t.dist_symbol[256 + (d >> 7)];
}

struct Frequencies {
  std::array<uint32_t, LITLEN_SYMBOLS> litlen{};
  std::array<uint32_t, DIST_SYMBOLS> dist{};
  uint64_t extra_bits = 0;
};

// The counts with the end-of-block symbol and the extra bits added.
Frequencies completed(Frequencies f) {
  f.litlen[END_OF_BLOCK] = 1;
  f.extra_bits = 0;
  for (unsigned s = 0; s < LENGTH_EXTRA.size(); ++s)
    f.extra_bits += uint64_t{f.litlen[FIRST_LENGTH_SYMBOL + s]} * LENGTH_EXTRA[s];
  for (unsigned s = 0; s < DIST_SYMBOLS; ++s) f.extra_bits += uint64_t{f.dist[s]} * DIST_EXTRA[s];
  return f;
}

Frequencies count(std::span<const Token> tokens) {
  const SymbolTables& t = tables();
  Frequencies f;
  for (Token tok : tokens) {
    if (tok.kind() == 0) {
      ++f.litlen[tok.literal()];
    } else {
      ++f.litlen[FIRST_LENGTH_SYMBOL + t.length_symbol[tok.length()]];
      ++f.dist[dist_symbol(t, tok.distance())];
    }
  }
  return completed(f);
}

std::array<uint8_t, deflate::FIXED_LITLEN_SYMBOLS> fixed_litlen_lengths() {
  std::array<uint8_t, deflate::FIXED_LITLEN_SYMBOLS> l{};
  for (unsigned s = 0; s < l.size(); ++s) l[s] = deflate::fixed_litlen_length(s);
  return l;
}

// Bytes of a Huffman candidate of `bits` bits followed by its sync boundary.
uint64_t with_sync(uint64_t bits) { return (bits + deflate::BLOCK_HEADER_BITS + 7) / 8 + 4; }

uint64_t stored_size(uint64_t n) { return n + 5 * ((n + STORED_MAX - 1) / STORED_MAX); }

struct DynamicPlan {
  std::vector<uint8_t> litlen_len;   // LITLEN_SYMBOLS
  std::vector<uint8_t> dist_len;     // DIST_SYMBOLS
  std::vector<uint8_t> codelen_len;  // CODE_LENGTH_SYMBOLS
  unsigned hlit = 0, hdist = 0, hclen = 0;
  uint64_t bits = 0;  // whole block including header and end-of-block, without sync
};

DynamicPlan plan_dynamic(const Frequencies& f) {
  DynamicPlan p;
  std::array<uint32_t, LITLEN_SYMBOLS> lf = f.litlen;
  std::array<uint32_t, DIST_SYMBOLS> df = f.dist;
  ensure_two(lf);
  ensure_two(df);
  p.litlen_len = huffman_lengths(lf, MAX_CODE_BITS);
  p.dist_len = huffman_lengths(df, MAX_CODE_BITS);
  p.hlit = FIRST_LENGTH_SYMBOL;
  for (unsigned s = LITLEN_SYMBOLS; s-- > 0;) {
    if (p.litlen_len[s] != 0) {
      p.hlit = std::max(p.hlit, s + 1);
      break;
    }
  }
  for (unsigned s = DIST_SYMBOLS; s-- > 0;) {
    if (p.dist_len[s] != 0) {
      p.hdist = s + 1;
      break;
    }
  }
  std::array<uint32_t, CODE_LENGTH_SYMBOLS> cf{};
  for (unsigned s = 0; s < p.hlit; ++s) ++cf[p.litlen_len[s]];
  for (unsigned s = 0; s < p.hdist; ++s) ++cf[p.dist_len[s]];
  std::array<uint32_t, CODE_LENGTH_SYMBOLS> cf_real = cf;
  ensure_two(cf);
  p.codelen_len = huffman_lengths(cf, kMaxCodeLengthBits);
  p.hclen = deflate::MIN_CODE_LENGTH_CODES;
  for (unsigned i = CODE_LENGTH_SYMBOLS; i-- > 0;) {
    if (p.codelen_len[CODE_LENGTH_ORDER[i]] != 0) {
      p.hclen = std::max(p.hclen, i + 1);
      break;
    }
  }
  uint64_t bits = deflate::BLOCK_HEADER_BITS + deflate::HLIT_BITS + deflate::HDIST_BITS + deflate::HCLEN_BITS +
                  deflate::CODE_LENGTH_BITS * uint64_t{p.hclen};
  for (unsigned v = 0; v < CODE_LENGTH_SYMBOLS; ++v) bits += uint64_t{cf_real[v]} * p.codelen_len[v];
  for (unsigned s = 0; s < LITLEN_SYMBOLS; ++s) bits += uint64_t{f.litlen[s]} * p.litlen_len[s];
  for (unsigned s = 0; s < DIST_SYMBOLS; ++s) bits += uint64_t{f.dist[s]} * p.dist_len[s];
  p.bits = bits + f.extra_bits;
  return p;
}

uint64_t fixed_bits(const Frequencies& f) {
  static const auto fl = fixed_litlen_lengths();
  uint64_t bits = deflate::BLOCK_HEADER_BITS + f.extra_bits;
  for (unsigned s = 0; s < LITLEN_SYMBOLS; ++s) bits += uint64_t{f.litlen[s]} * fl[s];
  for (unsigned s = 0; s < DIST_SYMBOLS; ++s) bits += uint64_t{f.dist[s]} * deflate::FIXED_DIST_LENGTH;
  return bits;
}

// Writes the tokens and the end-of-block code with the given code tables.
// Each length's code and extra bits are put together once per block, and a
// match leaves in one put.
void put_tokens(LsbWriter& w, std::span<const Token> tokens, const uint16_t* lcode, const uint8_t* llen,
                const uint16_t* dcode, const uint8_t* dlen) {
  const SymbolTables& t = tables();
  struct Code {
    uint32_t bits = 0;
    uint32_t count = 0;
  };
  std::array<Code, MAX_MATCH + 1> lengths;
  for (unsigned length = MIN_MATCH; length <= MAX_MATCH; ++length) {
    const unsigned ls = t.length_symbol[length];
    const unsigned sym = FIRST_LENGTH_SYMBOL + ls;
    lengths[length] = {lcode[sym] | ((length - LENGTH_BASE[ls]) << llen[sym]), uint32_t{llen[sym]} + LENGTH_EXTRA[ls]};
  }
  struct DistCode {
    uint32_t code = 0;
    uint16_t code_bits = 0;
    uint16_t count = 0;  // with the extra bits
    uint32_t base = 0;
  };
  std::array<DistCode, DIST_SYMBOLS> dists;
  for (unsigned s = 0; s < DIST_SYMBOLS; ++s)
    dists[s] = {dcode[s], dlen[s], static_cast<uint16_t>(dlen[s] + DIST_EXTRA[s]), DIST_BASE[s]};
  auto put = [&](auto& sink, Token tok) {
    if (tok.kind() == 0) {
      unsigned b = tok.literal();
      sink.put(lcode[b], llen[b]);
    } else {
      const Code lc = lengths[tok.length()];
      const unsigned distance = tok.distance();
      const DistCode& dc = dists[dist_symbol(t, distance)];
      const uint64_t dbits = dc.code | (uint64_t{distance - dc.base} << dc.code_bits);
      sink.put(lc.bits | (dbits << lc.count), lc.count + dc.count);
    }
  };
  // A token takes at most 48 bits; runs of tokens that surely fit go without
  // a room test each, the last few (in a buffer of the exact size) with it.
  constexpr size_t kTokenBytes = 6;
  constexpr size_t kMinRun = 64;
  size_t i = 0;
  while (i < tokens.size()) {
    const size_t fit = w.room() / kTokenBytes;
    if (fit >= kMinRun) {
      const size_t end = i + std::min(fit, tokens.size() - i);
      LsbWriter::Run r = w.run();
      for (; i < end; ++i) put(r, tokens[i]);
      w.end_run(r);
    } else {
      const size_t end = i + std::min(kMinRun, tokens.size() - i);
      for (; i < end; ++i) put(w, tokens[i]);
    }
  }
  w.put(lcode[END_OF_BLOCK], llen[END_OF_BLOCK]);
}

void write_fixed_into(LsbWriter& w, std::span<const Token> tokens) {
  static const auto fl = fixed_litlen_lengths();
  static const auto fc = huffman_codes(fl, MAX_CODE_BITS);
  static const std::array<uint8_t, DIST_SYMBOLS> dl = [] {
    std::array<uint8_t, DIST_SYMBOLS> a{};
    a.fill(deflate::FIXED_DIST_LENGTH);
    return a;
  }();
  static const auto dc = huffman_codes(dl, MAX_CODE_BITS);
  w.put(deflate::BTYPE_FIXED << 1, deflate::BLOCK_HEADER_BITS);  // BFINAL 0, BTYPE 01
  put_tokens(w, tokens, fc.data(), fl.data(), dc.data(), dl.data());
  sync_boundary(w);
}

void write_dynamic_into(LsbWriter& w, std::span<const Token> tokens, const DynamicPlan& p) {
  auto lc = huffman_codes(p.litlen_len, MAX_CODE_BITS);
  auto dc = huffman_codes(p.dist_len, MAX_CODE_BITS);
  auto cc = huffman_codes(p.codelen_len, kMaxCodeLengthBits);
  w.put(deflate::BTYPE_DYNAMIC << 1, deflate::BLOCK_HEADER_BITS);  // BFINAL 0, BTYPE 10
  w.put(p.hlit - FIRST_LENGTH_SYMBOL, deflate::HLIT_BITS);
  w.put(p.hdist - 1, deflate::HDIST_BITS);
  w.put(p.hclen - deflate::MIN_CODE_LENGTH_CODES, deflate::HCLEN_BITS);
  for (unsigned i = 0; i < p.hclen; ++i) w.put(p.codelen_len[CODE_LENGTH_ORDER[i]], deflate::CODE_LENGTH_BITS);
  for (unsigned s = 0; s < p.hlit; ++s) {
    unsigned v = p.litlen_len[s];
    w.put(cc[v], p.codelen_len[v]);
  }
  for (unsigned s = 0; s < p.hdist; ++s) {
    unsigned v = p.dist_len[s];
    w.put(cc[v], p.codelen_len[v]);
  }
  put_tokens(w, tokens, lc.data(), p.litlen_len.data(), dc.data(), p.dist_len.data());
  sync_boundary(w);
}

void write_stored_into(std::vector<uint8_t>& out, std::span<const uint8_t> seg) {
  size_t off = 0;
  while (off < seg.size()) {
    size_t len = std::min<size_t>(STORED_MAX, seg.size() - off);
    uint16_t l = static_cast<uint16_t>(len);
    uint8_t hdr[5] = {0};
    bytes::store_le16(hdr + 1, l);
    bytes::store_le16(hdr + 3, static_cast<uint16_t>(~l));
    out.insert(out.end(), hdr, hdr + 5);
    out.insert(out.end(), seg.begin() + off, seg.begin() + off + len);
    off += len;
  }
}

}  // namespace

// ---- LsbWriter -----------------------------------------------------------

LsbWriter::LsbWriter(size_t expected_bytes) {
  // A segment's output is fresh memory (half a megabyte and more): faulted in
  // at once before it is cleared, rather than a page at a time.
  platform::resize_prefaulted(bytes_, expected_bytes + kSlack);
}

void LsbWriter::grow() { bytes_.resize(std::max<size_t>(bytes_.size() * 2, 64)); }

void LsbWriter::drain_bits() {
  while (bitcount_ >= 8) {
    if (pos_ + kSlack > bytes_.size()) grow();
    bytes_[pos_++] = static_cast<uint8_t>(bitbuf_);
    bitbuf_ >>= 8;
    bitcount_ -= 8;
  }
}

void LsbWriter::put_bytes(std::span<const uint8_t> data) {
  align();
  drain_bits();
  if (pos_ + data.size() + kSlack > bytes_.size())
    bytes_.resize(std::max(bytes_.size() * 2, pos_ + data.size() + kSlack));
  std::memcpy(bytes_.data() + pos_, data.data(), data.size());
  pos_ += data.size();
}

std::vector<uint8_t> LsbWriter::take() {
  QEL_ENCODE_CHECK((bitcount_ & 7) == 0);
  drain_bits();
  bytes_.resize(pos_);
  pos_ = 0;
  return std::move(bytes_);
}

// ---- Huffman -------------------------------------------------------------

void ensure_two(std::span<uint32_t> f) {
  size_t nonzero = 0, index = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != 0) {
      ++nonzero;
      index = i;
    }
  }
  if (nonzero == 0) {
    f[0] = 1;
    f[1] = 1;
  } else if (nonzero == 1) {
    if (index != 0)
      f[0] = 1;
    else
      f[1] = 1;
  }
}

std::vector<uint8_t> huffman_lengths(std::span<const uint32_t> frequencies, unsigned max_bits) {
  const size_t n = frequencies.size();
  std::vector<uint64_t> freq(frequencies.begin(), frequencies.end());
  std::vector<uint8_t> lengths(n, 0);
  std::vector<uint32_t> parent(2 * n + 1);
  std::vector<uint32_t> depth(2 * n + 1);
  using Entry = std::pair<uint64_t, uint32_t>;  // (frequency, node index)
  for (;;) {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (size_t s = 0; s < n; ++s)
      if (freq[s] != 0) queue.emplace(freq[s], static_cast<uint32_t>(s));
    std::fill(lengths.begin(), lengths.end(), 0);
    if (queue.empty()) return lengths;
    if (queue.size() == 1) {
      lengths[queue.top().second] = 1;
      return lengths;
    }
    uint32_t next = static_cast<uint32_t>(n);
    while (queue.size() >= 2) {
      Entry a = queue.top();
      queue.pop();
      Entry b = queue.top();
      queue.pop();
      parent[a.second] = next;
      parent[b.second] = next;
      queue.emplace(a.first + b.first, next);
      ++next;
    }
    // Parents always have higher indexes than their children, so one pass
    // from the root downwards fixes every depth.
    uint32_t root = next - 1;
    depth[root] = 0;
    unsigned longest = 0;
    for (uint32_t i = root; i-- > 0;) {
      if (i < n && freq[i] == 0) continue;
      depth[i] = depth[parent[i]] + 1;
      if (i < n) {
        lengths[i] = static_cast<uint8_t>(std::min<uint32_t>(depth[i], 255));
        longest = std::max<unsigned>(longest, depth[i]);
      }
    }
    if (longest <= max_bits) return lengths;
    for (auto& f : freq)
      if (f != 0) f -= f / 2;
  }
}

std::vector<uint16_t> huffman_codes(std::span<const uint8_t> lengths, unsigned max_bits) {
  std::vector<uint32_t> count(max_bits + 1, 0);
  for (uint8_t l : lengths) {
    QEL_ENCODE_CHECK(l <= max_bits);
    if (l) ++count[l];
  }
  std::vector<uint32_t> next(max_bits + 2, 0);
  uint32_t code = 0;
  for (unsigned bits = 1; bits <= max_bits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    unsigned l = lengths[s];
    if (l == 0) continue;
    uint32_t c = next[l]++;
    uint32_t r = 0;
    for (unsigned i = 0; i < l; ++i) r |= ((c >> i) & 1u) << (l - 1 - i);
    codes[s] = static_cast<uint16_t>(r);
  }
  return codes;
}

// ---- Blocks ----------------------------------------------------------------

std::vector<uint8_t> final_block() { return {0x01, 0x00, 0x00, 0xFF, 0xFF}; }

void sync_boundary(LsbWriter& w) {
  w.put(0, 3);
  w.align();
  w.put(0x0000, 16);
  w.put(0xFFFF, 16);
}

uint32_t chain_depth(uint8_t level) {
  static constexpr uint32_t kDepth[9] = {4, 8, 16, 32, 48, 64, 96, 192, 384};
  QEL_ENCODE_CHECK(level >= 1 && level <= 9);
  return kDepth[level - 1];
}

std::vector<Token> tokenize(std::span<const uint8_t> in, uint64_t h, uint8_t level) {
  Workspace ws;
  tokenize(in, h, level, ws);
  ws.tokens.resize(ws.token_count);
  return std::move(ws.tokens);
}

void tokenize(std::span<const uint8_t> in, uint64_t h, uint8_t level, Workspace& ws) {
  const uint32_t depth = chain_depth(level);
  const uint64_t n = in.size();
  QEL_ENCODE_CHECK(h <= n);
  std::vector<Token>& tokens = ws.tokens;
  // The list is fresh memory the first time a workspace is used: mapped in
  // one call rather than by a fault on each of its pages as it is cleared.
  if (tokens.size() < n - h) platform::resize_prefaulted(tokens, n - h);
  // The tokens are only read back once the segment is tokenized: stored
  // around the caches, they do not push out the chain tables and window that
  // every search reads.
  Token* const out = tokens.data();
  size_t count = 0;
  auto emit = [&](Token tok) {
#if defined(__SSE2__)
    _mm_stream_si32(reinterpret_cast<int*>(out + count), static_cast<int>(tok.raw()));
#else
    out[count] = tok;
#endif
    ++count;
  };
  // The symbols are counted here, while the token's parts are at hand, rather
  // than in a second pass over the whole list.
  const SymbolTables& t = tables();
  ws.litlen.fill(0);
  ws.dist.fill(0);
  auto literal = [&](uint8_t b) {
    emit(Token::literal_byte(b));
    ++ws.litlen[b];
  };
  matchfinder::NarrowHashChain& chain = ws.chain;
  chain.reset(n);
  chain.insert_range(in, h > WINDOW_SIZE ? h - WINDOW_SIZE : 0, h);
  const bool lookahead = level > 3;
  // A look-ahead that found a longer match at m + 1 has walked the first
  // depth / 2 candidates of the search that m + 1 then gets; that search goes
  // on from where the look-ahead stopped instead of walking them again.
  matchfinder::NarrowHashChain::Search ahead;
  bool resume = false;
  // Each position's hash is computed once, for its prefetch, search and
  // insert.
  uint64_t m = h;
  uint32_t hash_m = chain.hash_at(in, m);
  while (m < n) {
    // m + 1 is searched next after a literal, and looked ahead to after a match.
    const uint32_t hash_next = chain.hash_at(in, m + 1);
    chain.prefetch(hash_next);
    matchfinder::Match found = resume ? chain.resume(in, m, MAX_MATCH, ahead, depth - depth / 2)
                                      : chain.search(in, m, hash_m, MAX_MATCH, MIN_MATCH, depth).match;
    resume = false;
    chain.insert(in, m, hash_m);
    if (found.length == 0) {
      literal(in[m]);
      ++m;
      hash_m = hash_next;
      continue;
    }
    // Only a match at m + 1 at least two bytes longer matters, so the look-ahead
    // asks for nothing shorter: same answer, fewer candidates measured.
    if (lookahead && m + 1 < n && found.length + 2 <= MAX_MATCH) {
      ahead = chain.search(in, m + 1, hash_next, MAX_MATCH, found.length + 2, depth / 2);
      if (ahead.match.length > found.length + 1) {
        literal(in[m]);
        resume = true;
        ++m;
        hash_m = hash_next;
        continue;
      }
    }
    emit(Token::match(static_cast<uint32_t>(found.length), static_cast<uint32_t>(found.distance)));
    ++ws.litlen[FIRST_LENGTH_SYMBOL + t.length_symbol[found.length]];
    ++ws.dist[dist_symbol(t, static_cast<unsigned>(found.distance))];
    hash_m = chain.hash_at(in, m + found.length);
    chain.prefetch(hash_m);
    chain.insert(in, m + 1, hash_next);
    chain.insert_range(in, m + 2, m + found.length);
    m += found.length;
  }
#if defined(__SSE2__)
  // Streaming stores are ordered only by a fence.
  _mm_sfence();
#endif
  ws.token_count = count;
}

CandidateSizes candidate_sizes(std::span<const Token> tokens, uint64_t segment_len) {
  Frequencies f = count(tokens);
  CandidateSizes s;
  s.fixed = with_sync(fixed_bits(f));
  s.dynamic = with_sync(plan_dynamic(f).bits);
  s.stored = stored_size(segment_len);
  return s;
}

std::vector<uint8_t> write_fixed(std::span<const Token> tokens) {
  LsbWriter w;
  write_fixed_into(w, tokens);
  return w.take();
}

std::vector<uint8_t> write_dynamic(std::span<const Token> tokens) {
  LsbWriter w;
  write_dynamic_into(w, tokens, plan_dynamic(count(tokens)));
  return w.take();
}

std::vector<uint8_t> write_stored(std::span<const uint8_t> segment) {
  std::vector<uint8_t> out;
  out.reserve(stored_size(segment.size()));
  write_stored_into(out, segment);
  return out;
}

Segment encode_segment(std::vector<uint8_t> input, uint64_t history_len, uint8_t level) {
  Workspace ws;
  return encode_segment(std::move(input), history_len, level, ws);
}

Segment encode_segment(std::vector<uint8_t> input, uint64_t history_len, uint8_t level, Workspace& ws) {
  Segment result = encode_segment(std::span<const uint8_t>(input), history_len, level, ws);
  // The emptied input goes back with the result, so the encoder can fill its
  // next segment without fresh pages.
  input.clear();
  result.spare = std::move(input);
  return result;
}

Segment encode_segment(std::span<const uint8_t> all, uint64_t history_len, uint8_t level, Workspace& ws) {
  QEL_ENCODE_CHECK(level >= 1 && level <= 9);
  QEL_ENCODE_CHECK(history_len <= all.size());
  std::span<const uint8_t> seg = all.subspan(history_len);
  Segment result;
  result.crc = Crc32::of(seg);
  result.input_len = seg.size();

  tokenize(all, history_len, level, ws);
  std::span<const Token> tokens(ws.tokens.data(), ws.token_count);
  Frequencies counted;
  counted.litlen = ws.litlen;
  counted.dist = ws.dist;
  const Frequencies f = completed(counted);
  const uint64_t fixed = with_sync(fixed_bits(f));
  DynamicPlan plan = plan_dynamic(f);
  const uint64_t dynamic = with_sync(plan.bits);
  const uint64_t stored = stored_size(seg.size());

  // Only the winning candidate is written, into a buffer of its exact size.
  const bool use_dynamic = dynamic < fixed;
  const uint64_t huffman = use_dynamic ? dynamic : fixed;
  if (huffman < stored) {
    LsbWriter w(huffman);
    if (use_dynamic)
      write_dynamic_into(w, tokens, plan);
    else
      write_fixed_into(w, tokens);
    result.bytes = w.take();
    QEL_ENCODE_CHECK(result.bytes.size() == huffman);
  } else {
    result.bytes.reserve(stored);
    platform::prefault_writable(result.bytes.data(), result.bytes.capacity());
    write_stored_into(result.bytes, seg);
    QEL_ENCODE_CHECK(result.bytes.size() == stored);
  }
  return result;
}

// ---- Options -----------------------------------------------------------------

Result<uint64_t> segment_size(uint64_t memory_limit) {
  for (uint64_t size = kMaxSegment; size >= kMinSegment; size /= 2) {
    if (segment_reservation(size) <= memory_limit) return size;
  }
  return fail(error::Error::invalid_configuration(
      fmt::format("compression memory limit must be at least {} bytes", kMinMemoryLimit)));
}

Result<encode::EncodeOptions> validate_options(const encode::EncodeOptions& options) {
  if (options.level && (*options.level < 1 || *options.level > 9))
    return fail(error::Error::invalid_configuration(encode::kLevelRangeMessage));
  if (options.memory_limit == 0)
    return fail(error::Error::invalid_configuration("compression memory limit must be greater than zero"));
  if (options.memory_limit < kMinMemoryLimit)
    return fail(error::Error::invalid_configuration(
        fmt::format("compression memory limit must be at least {} bytes", kMinMemoryLimit)));
  return options;
}

}  // namespace qel::deflate_encode
