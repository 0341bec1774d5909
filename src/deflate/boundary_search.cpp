#include "deflate/boundary_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.hpp"
#include "core/platform.hpp"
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

// Whether a candidate's code-length code is complete: its Kraft sum, scaled
// to 2^7, is 128. A valid code may also be a single code, but every code
// length it yields is then the same, and no literal/length code of 257 to 286
// equal lengths is complete, which the search requires of a boundary.
// Table: the Kraft sum of 5 packed 3-bit lengths, held at 129 once past 128:
// such a part already overfills the code, and held there it fits a byte, so
// the 19 lengths take 4 lookups in a table of 32 KiB.
constexpr unsigned kKraftFields = 5;
constexpr unsigned kKraftIndexBits = deflate::CODE_LENGTH_BITS * kKraftFields;
constexpr unsigned kKraftOverfull = 129;

// Each entry is its lowest length's part added to the entry of the lengths
// above it, which comes earlier: a few steps per entry, so that every
// compiler's limit on compile-time evaluation allows the whole table. Held at
// 129, the sum stays exact below it, since no part is negative.
constexpr std::array<uint8_t, size_t{1} << kKraftIndexBits> kKraftSums = [] {
  std::array<uint8_t, size_t{1} << kKraftIndexBits> t{};
  for (unsigned v = 1; v < t.size(); ++v) {
    const unsigned l = v & 7;
    const unsigned part = l ? 1u << (7 - l) : 0;
    t[v] = static_cast<uint8_t>(std::min(part + t[v >> deflate::CODE_LENGTH_BITS], kKraftOverfull));
  }
  return t;
}();

// The bits of the code-length code's lengths, by HCLEN.
constexpr std::array<uint64_t, 16> kLengthBits = [] {
  std::array<uint64_t, 16> m{};
  for (unsigned h = 0; h < 16; ++h)
    m[h] = (uint64_t{1} << (deflate::CODE_LENGTH_BITS * (h + deflate::MIN_CODE_LENGTH_CODES))) - 1;
  return m;
}();
static_assert(4 * kKraftIndexBits >= deflate::CODE_LENGTH_BITS * deflate::CODE_LENGTH_SYMBOLS);

bool code_length_code_complete(uint64_t lengths, unsigned hclen) {
  const auto& t = kKraftSums;
  constexpr uint64_t kIndex = (uint64_t{1} << kKraftIndexBits) - 1;
  lengths &= kLengthBits[hclen];
  const unsigned sum = unsigned{t[lengths & kIndex]} + t[(lengths >> kKraftIndexBits) & kIndex] +
                       t[(lengths >> (2 * kKraftIndexBits)) & kIndex] + t[lengths >> (3 * kKraftIndexBits)];
  return sum == 128;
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
  // A code of up to 4 bits repeats every 16 entries: it is written once into
  // the first 16 and copied to the rest by words, rather than in up to 64
  // single entries. The codes do not overlap unless oversubscribed, so the
  // copies are merged into the longer codes' entries.
  constexpr unsigned kPeriodBits = 4;
  std::array<uint8_t, 128> table{};
  std::array<uint8_t, 1u << kPeriodBits> head{};
  for (unsigned s = 0; s < CODE_LENGTH_SYMBOLS; ++s) {
    const unsigned len = cl[s];
    if (len == 0) continue;
    const unsigned rev = reverse_bits(next[len]++, len);
    if (next[len] > (1u << len)) return false;  // oversubscribed
    const auto e = static_cast<uint8_t>(s | len << 5);
    if (len <= kPeriodBits)
      for (unsigned i = rev; i < head.size(); i += 1u << len) head[i] = e;
    else
      for (unsigned i = rev; i < table.size(); i += 1u << len) table[i] = e;
  }
  const uint64_t head_low = load_le64(head.data()), head_high = load_le64(head.data() + 8);
  for (unsigned i = 0; i < table.size(); i += head.size()) {
    bytes::store_le64(table.data() + i, load_le64(table.data() + i) | head_low);
    bytes::store_le64(table.data() + i + 8, load_le64(table.data() + i + 8) | head_high);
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

// The cheap part of a dynamic block header, tested on kStride positions at
// once: BFINAL 0, BTYPE 2, and HLIT and HDIST at most 29 (286 literal/length
// and 30 distance codes; a larger value has its four high bits set). Bit i of
// the result says whether the kCounted bits from bit i of `word` pass.
constexpr uint64_t kCounted = deflate::BLOCK_HEADER_BITS + deflate::HLIT_BITS + deflate::HDIST_BITS;
// A candidate's HCLEN is read from the same word, so a stride leaves it room.
constexpr uint64_t kStride = 48;
static_assert(kStride - 1 + kCounted + deflate::HCLEN_BITS <= 64);

uint64_t header_starts(uint64_t word) {
  const uint64_t pairs = word & (word >> 1);
  return ~(word | (word >> 1)) & (word >> 2) & ~((pairs >> 4) & (pairs >> 6)) & ~((pairs >> 9) & (pairs >> 11));
}

// The first bit in [from, stop) where the cheap part of a dynamic header holds
// and its code-length code is complete, or `stop`. Nearly every bit of a
// search is looked at here and nowhere else, so the scan stays in a function
// of its own whose few values live in registers; in the search loop they were
// reloaded from the stack at each candidate.
[[gnu::noinline]] uint64_t next_complete_header(const uint8_t* data, uint64_t from, uint64_t stop) {
  // The word starts at a byte, so a candidate's lengths are found from the
  // word's byte and the candidate's offset in it alone.
  static_assert(kStride % 8 == 0);
  constexpr unsigned kLengthsAt = kCounted + deflate::HCLEN_BITS;
  for (uint64_t base = from & ~uint64_t{7}; base < stop; base += kStride) {
    const uint8_t* at = data + base / 8;
    const uint64_t word = load_le64(at);
    const uint64_t hclens = word >> kCounted;
    uint64_t m = header_starts(word) & ((uint64_t{1} << std::min(kStride, stop - base)) - 1);
    if (base < from) m &= ~uint64_t{0} << (from - base);
    for (; m != 0; m &= m - 1) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(m));
      const unsigned hclen = static_cast<unsigned>(hclens >> i) & 15;
      const uint64_t lengths = load_le64(at + (i + kLengthsAt) / 8) >> ((i + kLengthsAt) & 7);
      if (code_length_code_complete(lengths, hclen)) return base + i;
    }
  }
  return stop;
}

// Whether a dynamic block header whose code-length code is complete and whose
// codes may be complete starts at `p`, BFINAL either way.
bool dynamic_header_at(const BitCursor& probe, uint64_t p) {
  if (p + deflate::DYNAMIC_HEADER_MAX_BITS > probe.bit_length()) return false;
  const uint64_t v = probe.peek_at(p);
  const uint64_t hlit = (v >> deflate::BLOCK_HEADER_BITS) & 31, hdist = (v >> (kCounted - deflate::HDIST_BITS)) & 31;
  if (((v >> 1) & 3) != deflate::BTYPE_DYNAMIC || hlit > 29 || hdist > 29) return false;
  const unsigned hclen = static_cast<unsigned>(v >> kCounted) & 15;
  return code_length_code_complete(probe.peek_at(p + kCounted + deflate::HCLEN_BITS), hclen) &&
         dynamic_header_may_be_complete(probe, p + deflate::BLOCK_HEADER_BITS);
}

// LEN and NLEN of a stored block: two little-endian 16-bit words, the second
// the complement of the first, at the byte boundary after the block's 3
// header bits.
constexpr uint64_t kStoredLengthBytes = 4;
// Bytes before a search's start in which a stored block that covers the start
// can begin.
constexpr uint64_t kStoredReach = deflate::STORED_MAX + kStoredLengthBytes;

bool stored_lengths_at(std::span<const uint8_t> input, uint64_t byte) {
  return byte + kStoredLengthBytes <= input.size() &&
         (bytes::load_le16(input.data() + byte) ^ bytes::load_le16(input.data() + byte + 2)) == 0xffff;
}

// Byte offsets k in [from, to) whose LEN/NLEN pair holds, as a bit mask from
// `from`; at most 31 offsets per call, the count returned in `scanned`.
uint32_t stored_length_pairs(std::span<const uint8_t> input, uint64_t from, uint64_t to, uint64_t& scanned) {
  constexpr uint64_t kAtOnce = 31;
#if defined(__SSE2__)
  if (from + kAtOnce <= to && from + 34 <= input.size()) {
    const uint8_t* d = input.data() + from;
    auto complements = [](const uint8_t* q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_xor_si128(a, b), _mm_set1_epi8(-1))));
    };
    const uint32_t ones = complements(d) | complements(d + 16) << 16;
    scanned = kAtOnce;
    return ones & (ones >> 1) & 0x7fffffff;
  }
#endif
  scanned = std::min(kAtOnce, to - from);
  uint32_t hits = 0;
  for (uint64_t k = 0; k < scanned; ++k) hits |= uint32_t{stored_lengths_at(input, from + k)} << k;
  return hits;
}

// A stored block found ahead of the search: the bits in [from, to) are its
// header and bytes (or the tail of the block before it, which ends where the
// stored one starts), so no block starts there but the stored one; `to` is
// where the next block starts.
struct StoredSpan {
  uint64_t from;
  uint64_t to;
};

// The first stored block whose LEN word sits at a byte in [first, last) and
// that ends after bit `after`, if it is real: a non-final stored header (three
// zero bits) ends within the 8 bits before the byte boundary, and the block it
// claims is followed by another stored block or by a dynamic header that may
// be complete. Noise passes LEN/NLEN once in 64 KiB; with the check of what
// follows, skipping a stretch of real blocks for it is far less likely than a
// noise candidate decoding.
std::optional<StoredSpan> stored_block_in(std::span<const uint8_t> input, const BitCursor& probe, uint64_t first,
                                          uint64_t last, uint64_t after) {
  const uint64_t bits = probe.bit_length();
  for (uint64_t k = first; k < last;) {
    uint64_t scanned = 0;
    uint32_t hits = stored_length_pairs(input, k, last, scanned);
    for (; hits != 0; hits &= hits - 1) {
      const uint64_t b = k + static_cast<uint64_t>(std::countr_zero(hits));
      if (b * 8 < 10) continue;
      // Header bits may start 3 to 10 bits before LEN (up to 7 bits pad the
      // header to the byte): a run of three zero bits starting in that reach.
      const uint64_t reach = ~probe.peek_at(b * 8 - 10);
      const uint64_t zeros = reach & (reach >> 1) & (reach >> 2) & 0xff;
      if (zeros == 0) continue;
      const uint64_t end = (b + kStoredLengthBytes + bytes::load_le16(input.data() + b)) * 8;
      if (end <= after || end + deflate::BLOCK_HEADER_BITS > bits) continue;
      const bool followed = ((probe.peek_at(end) >> 1) & 3) == deflate::BTYPE_STORED
                                ? stored_lengths_at(input, end / 8 + 1)
                                : dynamic_header_at(probe, end);
      if (!followed) continue;
      return StoredSpan{b * 8 - 10 + static_cast<uint64_t>(std::countr_zero(zeros)), end};
    }
    k += scanned;
  }
  return std::nullopt;
}

// Bits of the search between two looks for stored blocks ahead and for a
// cancellation: a search mostly ends within a block or two of its start.
constexpr uint64_t kLookahead = uint64_t{1} << 13;

}  // namespace

Result<Segment> run_gzip_job(std::span<const uint8_t> input, const GzipJob& job, const std::atomic<bool>* cancel,
                             BufferPool* pool) {
  {
    // The job's compressed bytes, with the stretch before them that the
    // look for stored blocks reads and some past the chunk's end where its
    // segment stops, are mapped in one call: a fault every few pages as the
    // search and the decoding reach them costs more.
    constexpr uint64_t kPastEnd = uint64_t{64} << 10;
    const uint64_t from =
        std::min<uint64_t>(input.size(), job.search_start_bit / 8 - std::min(job.search_start_bit / 8, kStoredReach));
    const uint64_t to = std::min<uint64_t>(input.size(), job.decode_end_bit / 8 + kPastEnd);
    if (to > from) platform::prefault_readable(input.data() + from, to - from);
  }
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
  // Decodes from a candidate that passed the header checks: the segment to
  // return, an error that ends the search, or nothing to go on with the next.
  auto decode_from = [&](uint64_t L) -> std::optional<Result<Segment>> {
    while (next_doomed < doomed.size() && doomed[next_doomed] < L) ++next_doomed;
    if (next_doomed < doomed.size() && doomed[next_doomed] == L) return std::nullopt;
    BitCursor cur(input, L + 3);
    auto tables = dynamic_tables(cur, true);
    if (!tables) return std::nullopt;
    // Encoders write complete codes (a lone distance code aside); incomplete
    // ones at a candidate almost always mean noise, and decoding noise is the
    // costly part of the search. Skipping a real boundary only costs speed:
    // a segment is used only where it joins its predecessor.
    if (!tables->literal.complete() || !(tables->distance.complete() || tables->distance.code_count() <= 1))
      return std::nullopt;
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
    return std::nullopt;
  };

  // Candidates start before `end`: their first kCounted bits lie in the
  // window, and their longest code-length list in the input (a later one's
  // does not either).
  if (w <= kCounted || bits < deflate::DYNAMIC_HEADER_MAX_BITS) return none();
  const uint64_t end = std::min(w - kCounted, bits - deflate::DYNAMIC_HEADER_MAX_BITS + 1);
  const uint8_t* data = input.data();
  uint64_t pos = job.search_start_bit;
  // A search that starts inside a stored block goes on where it ends.
  const uint64_t first_ahead = (pos + 7) / 8;
  if (const auto around =
          stored_block_in(input, probe, first_ahead - std::min(first_ahead, kStoredReach), first_ahead, pos))
    pos = around->to;
  while (pos < end) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return none();
    // A stored block ahead is stepped over whole: its bytes are no block
    // starts, and the next block starts where it ends. Searching its bytes
    // bit by bit cost most of a search that met a run of them (incompressible
    // data), and found the blocks of compressed files stored in it.
    const uint64_t horizon = std::min(end, (pos + kLookahead) & ~uint64_t{7});
    const auto stored = stored_block_in(input, probe, (pos + 7) / 8, (horizon + 7) / 8, pos);
    const uint64_t stop = stored ? std::max(pos, stored->from) : horizon;
    for (uint64_t L = next_complete_header(data, pos, stop); L < stop; L = next_complete_header(data, L + 1, stop)) {
      if (!dynamic_header_may_be_complete(probe, L + deflate::BLOCK_HEADER_BITS)) continue;
      if (auto r = decode_from(L)) return std::move(*r);
    }
    pos = stored ? std::max(pos, stored->to) : horizon;
  }
  return none();
}

}  // namespace qel::gzip
