#include "deflate/boundary_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "core/stream.hpp"

namespace qel::gzip {

namespace {

// Symbols the first block of a candidate may produce: noise decoded as a block
// yields long random copies. Encoders end a block after at most 16,384 codes
// at their usual settings, each copying at most 258 bytes, so highly
// compressible text has real blocks of 1-4 MiB: a smaller cap refused those
// boundaries, and every chunk that started with one was decoded again on the
// calling thread.
constexpr uint64_t kFirstBlockBudget = uint64_t{16384} * deflate::MAX_MATCH;

// Whether a candidate's code-length code can be real: non-empty, not
// oversubscribed, and complete unless it has a single code. With Kraft sums scaled to 2^7 that is: sum ==
// 128, or exactly one nonzero length (whose sum is at most 64). The partial
// checks of the length-by-length walk cannot fail when the total is in range,
// since every term is non-negative.
// Table: for 4 packed 3-bit lengths, the Kraft sum (low 16 bits) and the
// number of nonzero lengths (high 16 bits).
const std::array<uint32_t, 4096>& kraft_table() {
  static const std::array<uint32_t, 4096> table = [] {
    std::array<uint32_t, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) {
      uint32_t sum = 0, nonzero = 0;
      for (unsigned i = 0; i < 4; ++i) {
        unsigned l = (v >> (3 * i)) & 7;
        if (l) sum += 1u << (7 - l), ++nonzero;
      }
      t[v] = sum | nonzero << 16;
    }
    return t;
  }();
  return table;
}

bool code_length_code_ok(uint64_t lengths, unsigned count) {
  const auto& t = kraft_table();
  lengths &= (uint64_t{1} << (3 * count)) - 1;
  uint32_t acc = t[lengths & 0xfff] + t[(lengths >> 12) & 0xfff] + t[(lengths >> 24) & 0xfff] +
                 t[(lengths >> 36) & 0xfff] + t[(lengths >> 48) & 0xfff];
  const uint32_t sum = acc & 0xffff, nonzero = acc >> 16;
  return sum == 128 || nonzero == 1;
}

}  // namespace

bool dynamic_header_may_be_complete(const BitCursor& probe, uint64_t p) {
  using namespace deflate;
  const uint64_t bits = probe.bit_length();
  const uint64_t fields = probe.peek_at(p);
  const unsigned nlit = static_cast<unsigned>(fields & 31) + FIRST_LENGTH_SYMBOL;
  const unsigned ndist = static_cast<unsigned>((fields >> HLIT_BITS) & 31) + 1;
  const unsigned ncl = static_cast<unsigned>((fields >> (HLIT_BITS + HDIST_BITS)) & 15) + MIN_CODE_LENGTH_CODES;
  p += HLIT_BITS + HDIST_BITS + HCLEN_BITS;
  const uint64_t packed = probe.peek_at(p);
  p += uint64_t{CODE_LENGTH_BITS} * ncl;
  std::array<uint8_t, CODE_LENGTH_SYMBOLS> cl{};
  std::array<unsigned, 8> count{};
  for (unsigned i = 0; i < ncl; ++i) {
    const unsigned len = static_cast<unsigned>(packed >> (CODE_LENGTH_BITS * i)) & 7;
    cl[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(len);
    ++count[len];
  }
  // Canonical codes as Huffman::make assigns them, into entries of symbol
  // (low 5 bits) and code length (high 3; 0 where no code reaches).
  count[0] = 0;
  std::array<unsigned, 8> next{};
  for (unsigned len = 1, code = 0; len < 8; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::array<uint8_t, 128> table{};
  for (unsigned s = 0; s < CODE_LENGTH_SYMBOLS; ++s) {
    const unsigned len = cl[s];
    if (len == 0) continue;
    const unsigned rev = reverse_bits(next[len]++, len);
    if (next[len] > (1u << len)) return false;  // oversubscribed
    for (unsigned i = rev; i < 128; i += 1u << len) table[i] = static_cast<uint8_t>(s | len << 5);
  }
  HeaderKraftSums kraft(nlit);
  bool has_end = false;
  auto add = [&](unsigned at, unsigned len) {
    has_end |= at == END_OF_BLOCK;
    return kraft.add(at, len);
  };
  const unsigned total = nlit + ndist;
  unsigned n = 0, previous = 0;
  while (n < total) {
    // A code and its repeat bits take at most 14 bits; near the end of the
    // input the full reading decides.
    if (p + 14 > bits) return true;
    const uint64_t w = probe.peek_at(p);
    const unsigned e = table[w & 127];
    const unsigned len = e >> 5, sym = e & 31;
    if (len == 0) return false;
    p += len;
    if (sym < 16) {
      if (sym != 0 && !add(n, sym)) return false;
      previous = sym;
      ++n;
      continue;
    }
    unsigned fill = 0, repeat;
    if (sym == 16) {
      if (n == 0) return false;
      repeat = 3 + static_cast<unsigned>((w >> len) & 3);
      p += 2;
      fill = previous;
    } else if (sym == 17) {
      repeat = 3 + static_cast<unsigned>((w >> len) & 7);
      p += 3;
    } else {
      repeat = 11 + static_cast<unsigned>((w >> len) & 127);
      p += 7;
    }
    if (n + repeat > total) return false;
    if (fill != 0)
      for (unsigned i = 0; i < repeat; ++i)
        if (!add(n + i, fill)) return false;
    n += repeat;
    previous = fill;
  }
  return has_end && kraft.complete();
}

namespace {

// Whether a deflate stream may end at `end_bit` (a byte boundary): at the end
// of the input (a ZIP entry), or followed by a gzip trailer and then the end,
// another member or zero padding to the end. The final block of a compressed
// file stored inside the stream (a .gz in a tar) is followed by the rest of
// the archive instead.
bool plausible_stream_end(std::span<const uint8_t> input, uint64_t end_bit) {
  const uint64_t t = end_bit / 8;
  const uint64_t n = input.size();
  if (t == n) return true;
  if (t + deflate::GZIP_TRAILER_BYTES > n) return false;
  const uint64_t next = t + deflate::GZIP_TRAILER_BYTES;
  if (next + 2 <= n && input[next] == stream::magic::GZIP[0] && input[next + 1] == stream::magic::GZIP[1]) return true;
  return std::all_of(input.begin() + static_cast<std::ptrdiff_t>(next), input.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

Result<Segment> run_gzip_job(std::span<const uint8_t> input, const GzipJob& job, const std::atomic<bool>* cancel,
                             BufferPool* pool) {
  const uint64_t bits = uint64_t{input.size()} * 8;
  const uint64_t w = std::min(bits, job.search_end_bit);
  BitCursor probe(input, 0);
  // Block starts inside chains that already failed, ascending. Compressed
  // data stored inside the stream (an archive of .gz files) holds long runs
  // of real blocks that end in a failure where the stored bytes stop; without
  // this, every block of such a run would be decoded again to the same end.
  std::vector<uint64_t> doomed, chain;
  size_t next_doomed = 0;
  auto none = [&]() -> Result<Segment> {
    return fail(
        invalid_bit(job.search_start_bit, "no decodable dynamic DEFLATE boundary found near the parallel grid point"));
  };
  // The cheap part of a dynamic block header, tested on kStride positions at
  // once: BFINAL 0, BTYPE 2, and HLIT and HDIST at most 29 (286 literal/length
  // and 30 distance codes; a larger value has its four high bits set). Bit i of
  // `m` says whether the kCounted bits from base + i pass. `word` holds at least
  // 57 valid bits, and kStride + kCounted are needed.
  constexpr uint64_t kCounted = deflate::BLOCK_HEADER_BITS + deflate::HLIT_BITS + deflate::HDIST_BITS;
  constexpr uint64_t kStride = 44;
  static_assert(kStride + kCounted <= 57);
  for (uint64_t base = job.search_start_bit; base + kCounted < w; base += kStride) {
    if (cancel && ((base - job.search_start_bit) & 0x3ffff) < kStride && cancel->load(std::memory_order_relaxed))
      return none();
    const uint64_t byte = base >> 3;
    const uint64_t word =
        (byte + 8 <= input.size() ? load_le64(input.data() + byte) : probe.peek_at(byte * 8)) >> (base & 7);
    uint64_t m = ~word & ~(word >> 1) & (word >> 2) & ~((word >> 4) & (word >> 5) & (word >> 6) & (word >> 7)) &
                 ~((word >> 9) & (word >> 10) & (word >> 11) & (word >> 12));
    const uint64_t span = std::min(kStride, w - kCounted - base);
    m &= (uint64_t{1} << span) - 1;
    for (; m != 0; m &= m - 1) {
      const uint64_t L = base + static_cast<uint64_t>(std::countr_zero(m));
      const uint64_t v = word >> (L - base);
      if (L + deflate::DYNAMIC_HEADER_MAX_BITS > bits) return none();  // so does every later candidate
      const unsigned hclen = static_cast<unsigned>((v >> kCounted) & 15) + deflate::MIN_CODE_LENGTH_CODES;
      if (!code_length_code_ok(probe.peek_at(L + kCounted + deflate::HCLEN_BITS), hclen)) continue;
      if (!dynamic_header_may_be_complete(probe, L + deflate::BLOCK_HEADER_BITS)) continue;
      while (next_doomed < doomed.size() && doomed[next_doomed] < L) ++next_doomed;
      if (next_doomed < doomed.size() && doomed[next_doomed] == L) continue;
      BitCursor cur(input, L + 3);
      auto tables = dynamic_tables(cur, true);
      if (!tables) continue;
      // Encoders write complete codes (a lone distance code aside); incomplete
      // ones at a candidate almost always mean noise, and decoding noise is the
      // costly part of the search. Skipping a real boundary only costs speed:
      // a segment is used only where it joins its predecessor.
      if (!tables->literal.complete() || !(tables->distance.complete() || tables->distance.code_count() <= 1)) continue;
      SegmentOptions opt;
      opt.speculative = true;
      opt.budget = job.budget;
      bool over_budget = false;
      opt.budget_exceeded = &over_budget;
      opt.cut_at_budget = true;
      // Noise decoded as a block yields long random copies: a first block far
      // larger than encoders write is dropped early instead of decoded to the end.
      opt.first_block_budget = kFirstBlockBudget;
      opt.first_tables = &*tables;
      opt.stop = SegmentStop::BeforeDynamicBlock;
      opt.pool = pool;
      opt.cancel = cancel;
      opt.first_symbol_bit = cur.position();
      chain.clear();
      opt.failed_chain = &chain;
      auto seg = decode_segment_with(input, L, job.decode_end_bit, opt);
      if (seg && seg->final && !plausible_stream_end(input, seg->end_bit)) {
        // Not where this stream ends, so not one of its block boundaries (such a
        // segment would be refused and its chunk decoded again on the calling
        // thread). Its later blocks lead to the same final block.
        for (size_t i = 1; i < seg->blocks.size(); ++i)
          if (seg->blocks[i].kind == 2) chain.push_back(seg->blocks[i].compressed_start_bit);
        seg = fail(invalid_bit(L, "final block does not end the stream"));
      }
      if (seg) return seg;
      // A boundary that decodes past the budget is most likely the true one;
      // the others in the window would run into the same wall.
      if (over_budget) return fail(std::move(seg.error()));
      if (!chain.empty()) {
        doomed.erase(doomed.begin(), doomed.begin() + static_cast<std::ptrdiff_t>(next_doomed));
        next_doomed = 0;
        doomed.insert(doomed.end(), chain.begin(), chain.end());
        std::sort(doomed.begin(), doomed.end());
      }
    }
  }
  return none();
}

}  // namespace qel::gzip
