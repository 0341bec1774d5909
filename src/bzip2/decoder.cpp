#include "bzip2/decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "core/bytes.hpp"
#include "core/platform.hpp"

namespace qel::decoder {

using error::DecodeError;
using error::Error;

namespace {

tl::unexpected<Error> bad(uint64_t bit, DecodeError cause) { return fail(Error::decode(bit, cause)); }

using format::GROUP_SIZE;
using format::MAX_ALPHA;
using format::MAX_TABLES;

// Uninitialised growable array: the big per-block arrays are written before they
// are read, so zero-filling them would only cost time. Each decoder thread faults
// its arrays in afresh, and a fault per 4 KiB page costs more than the symbols
// written into it, so an array of a huge page or more is mapped with huge-page
// advice (a few 2 MiB faults). A smaller one, which a small block or a short
// input needs, comes from the heap: mapping, advising and unmapping megabytes
// would cost a short input many times its decoding.
template <class T>
struct Scratch {
  static constexpr size_t kGrain = size_t{2} << 20;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { release(); }

  // Room for n elements; what the array held before is lost when it grows.
  T* ensure(size_t n) {
    if (n > cap) {
      release();
      size_t bytes = n * sizeof(T);
      void* p = nullptr;
      if (bytes >= kGrain) {
        // Rounded up to whole huge pages, so that blocks of slowly growing size
        // do not map, fault and unmap the array again each time.
        bytes = (bytes + kGrain - 1) / kGrain * kGrain;
        p = platform::map_anonymous(bytes);
        if (p) mapped = bytes;
      }
      if (!p) p = ::operator new(bytes);
      data = static_cast<T*>(p);
      cap = bytes / sizeof(T);
    }
    return data;
  }
  T* get() const { return data; }

 private:
  void release() {
    if (data == nullptr) return;
    if (mapped)
      platform::unmap_anonymous(data, mapped);
    else
      ::operator delete(data);
    data = nullptr;
    cap = 0;
    mapped = 0;
  }

  T* data = nullptr;
  size_t cap = 0;
  size_t mapped = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Huffman tables

Result<Huffman> Huffman::build(std::span<const uint8_t> lengths, uint64_t error_bit) {
  Huffman h;
  auto r = h.rebuild(lengths, error_bit);
  if (!r) return fail(r.error());
  return h;
}

Result<void> Huffman::rebuild(std::span<const uint8_t> lengths, uint64_t error_bit) {
  const size_t n = lengths.size();
  if (n == 0) return bad(error_bit, DecodeError::InvalidHuffman);
  uint32_t count[MAX_CODE_LEN + 2] = {};
  for (uint8_t l : lengths) {
    if (l == 0 || l > MAX_CODE_LEN) return bad(error_bit, DecodeError::InvalidHuffman);
    ++count[l];
  }
  uint32_t first[MAX_CODE_LEN + 2] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) {
    first[len] = code;
    if (uint64_t{code} + count[len] > (uint64_t{1} << len)) return bad(error_bit, DecodeError::InvalidHuffman);
    code = (code + count[len]) << 1;
  }
  min_len = 0;
  max_len = 0;
  for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) {
    if (count[len]) {
      if (!min_len) min_len = static_cast<uint8_t>(len);
      max_len = static_cast<uint8_t>(len);
    }
  }
  // Symbols by (length, symbol number).
  uint32_t offset[MAX_CODE_LEN + 2] = {};
  uint32_t shorter = 0;
  for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) {
    offset[len] = shorter;
    limit[len] = static_cast<int32_t>(first[len] + count[len]) - 1;
    base[len] = first[len] - shorter;
    shorter += count[len];
  }
  symbols.resize(n);
  fast.fill(0);
  uint32_t next[MAX_CODE_LEN + 2];
  std::memcpy(next, first, sizeof next);
  for (size_t s = 0; s < n; ++s) {
    unsigned len = lengths[s];
    symbols[offset[len]++] = static_cast<uint16_t>(s);
    uint32_t c = next[len]++;
    if (len <= FAST_BITS) {
      const auto entry = static_cast<uint16_t>(s | len << FAST_LEN_SHIFT);
      uint32_t lo = c << (FAST_BITS - len), hi = (c + 1) << (FAST_BITS - len);
      std::fill(fast.begin() + lo, fast.begin() + hi, entry);
    }
  }
  return {};
}

namespace {

// A Huffman step's result: the symbol in the low 16 bits and the bits it took
// above them, or INVALID with the bits after which no code can match.
constexpr uint32_t INVALID = 0x80000000u;
constexpr unsigned step_bits(uint32_t e) { return (e >> 16) & 0x7FFF; }

// Codes longer than the fast table: the canonical walk over the limits, one
// more bit at a time. Every code of FAST_BITS bits or fewer is in the fast
// table, so a miss there starts the walk at FAST_BITS + 1.
uint32_t long_code(const Huffman& t, uint64_t win) {
  if (t.max_len <= FAST_BITS) return INVALID | uint32_t{t.max_len} << 16;
  unsigned len = std::max<unsigned>(t.min_len, FAST_BITS + 1);
  uint32_t code = static_cast<uint32_t>(win >> (64 - len));
  while (static_cast<int32_t>(code) > t.limit[len]) {
    if (len >= t.max_len) return INVALID | len << 16;
    ++len;
    code = static_cast<uint32_t>(win >> (64 - len));
  }
  const uint32_t idx = code - t.base[len];
  if (idx >= t.symbols.size()) return INVALID | len << 16;
  return t.symbols[idx] | len << 16;
}

// The one Huffman step: the code at the front of `win`, the next input bits
// left-aligned (at least MAX_CODE_LEN of them, zeros past the end of the input).
inline uint32_t huffman_step(const Huffman& t, uint64_t win) {
  const uint32_t e = t.fast[win >> (64 - FAST_BITS)];
  if (e) [[likely]]
    return (e & ((1u << FAST_LEN_SHIFT) - 1)) | (e >> FAST_LEN_SHIFT) << 16;
  return long_code(t, win);
}

}  // namespace

// The step on a zero-padded window, then the bits it took checked against
// the input: a code that runs past the end is cut short there.
Result<uint32_t> Huffman::decode(Bits& bits) const {
  const uint64_t start = bits.pos;
  const uint64_t remaining = bits.remaining();
  if (remaining < min_len) return bad(start, DecodeError::Truncated);
  const uint32_t e = huffman_step(*this, bits.window());
  const unsigned len = step_bits(e);
  if (len > remaining) return bad(start + remaining, DecodeError::Truncated);
  if (e & INVALID) return bad(start + len, DecodeError::InvalidHuffman);
  bits.pos = start + len;
  return e & 0xFFFF;
}

// ---------------------------------------------------------------------------
// Block decoder

namespace {

// The byte values in use, in the order of the initial move-to-front list.
struct Alphabet {
  uint8_t list[256] = {};
  unsigned in_use = 0;
};

}  // namespace

// The block decoder's buffers, kept across blocks, and the steps that use them.
struct Decoder::Work {
  Scratch<uint8_t> run_byte;  // the last column as runs of one byte
  // The run lengths; once the links are built, the same space holds the
  // inverse transform's output and after it the lanes' pieces of the segment
  // walk (transform_space), so the walk writes to memory the block has just
  // used instead of two more arrays of its own.
  Scratch<uint32_t> run_len;
  Scratch<uint32_t> fwd;  // byte | successor << 8 (| START_FLAG)
  std::vector<uint32_t> seg_start, seg_next, seg_first_span, seg_last_span;
  struct Span {
    uint32_t offset, len, next;
  };
  std::vector<Span> spans;  // of each segment's output in the lanes' pieces, linked in order
  std::vector<std::pair<uint32_t, uint32_t>> seg_by_pos;
  std::vector<uint32_t> count_at;  // count bytes of the initial run-length stage
  std::vector<uint8_t> selectors;
  std::array<Huffman, MAX_TABLES> tables;

  // The last column of the sorted rotations as the symbol step leaves it.
  struct Column {
    uint64_t n = 0;             // symbols
    size_t runs = 0;            // runs of one byte in run_byte / run_len
    uint64_t counts[257] = {};  // counts[b + 1]: symbols of byte value b
  } column;

  Result<void> read_tables(Bits& bits, unsigned alpha);
  Result<void> decode_symbols(Bits& bits, const Alphabet& alphabet, uint64_t max_symbols);
  const uint8_t* inverse_transform(uint32_t origin);
  bool walk_segments(uint32_t* links, uint32_t n, uint32_t origin, uint8_t* raw, uint8_t* lane_area);
};

Decoder::Decoder() : work_(std::make_unique<Work>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

namespace {

// A reused output buffer may exceed its block by half plus this much.
constexpr uint64_t REUSE_SLACK = uint64_t{1} << 20;

using bytes::load_le64;

// The first i >= from with raw[i] .. raw[i + 3] equal, or n when there is none.
// Eight starting positions per step: a zero byte of (a ^ b) | (a ^ c) | (a ^ d)
// marks one, and the lowest flagged byte of the zero-byte test is exact.
inline size_t find_four_equal(const uint8_t* raw, size_t n, size_t from) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t i = from;
  for (; i + 11 <= n; i += 8) {
    const uint64_t a = load_le64(raw + i);
    const uint64_t t = (a ^ load_le64(raw + i + 1)) | (a ^ load_le64(raw + i + 2)) | (a ^ load_le64(raw + i + 3));
    const uint64_t z = (t - ones) & ~t & highs;
    if (z) return i + static_cast<size_t>(__builtin_ctzll(z) >> 3);
  }
  for (; i + 3 < n; ++i)
    if (raw[i] == raw[i + 1] && raw[i] == raw[i + 2] && raw[i] == raw[i + 3]) return i;
  return n;
}

// Undoes the initial run-length stage: after four equal bytes the next byte is a
// repeat count, and the count of equal bytes starts afresh after it. Returns
// false when the output would exceed `limit`. A first pass finds the count bytes
// (`count_at`, kept across blocks) and sizes the output exactly, so that long
// runs never make the buffer grow and copy; the second appends the copies and
// fills, so no byte is written twice (a resize would zero-fill first).
// `out` may come with a buffer to reuse (stale contents): kept when it is large
// enough and not far larger than needed.
bool undo_initial_runs(const uint8_t* raw, size_t n, uint64_t limit, std::vector<uint32_t>& count_at,
                       std::vector<uint8_t>& out) {
  count_at.clear();
  uint64_t total = n;
  for (size_t i = find_four_equal(raw, n, 0); i + 4 < n; i = find_four_equal(raw, n, i + 5)) {
    count_at.push_back(static_cast<uint32_t>(i + 4));
    total += raw[i + 4];
    --total;
  }
  if (total > limit) return false;
  out.clear();
  if (out.capacity() < total || out.capacity() / 2 > total + REUSE_SLACK) {
    // A fresh buffer leaves room for the somewhat larger blocks that may get it
    // next, never past the largest block, which is what a job reserves for
    // it. Its pages are made present in one call before the bytes go in: a
    // fault per page costs more here than the copies that fill it.
    out = std::vector<uint8_t>();
    out.reserve(static_cast<size_t>(std::min(total + total / 4, limit)));
    platform::prefault_writable(out.data(), out.capacity());
  }
  size_t from = 0;
  for (const uint32_t at : count_at) {
    out.insert(out.end(), raw + from, raw + at);
    out.insert(out.end(), size_t{raw[at]}, raw[at - 1]);
    from = at + 1;
  }
  out.insert(out.end(), raw + from, raw + n);
  return true;
}

// Moves m[0, idx) to m[1, idx + 1) in 16-byte pieces, highest first; `m` has 32
// bytes of slack past its 256 entries. A call per move-to-front step costs more
// than the move itself, so this stays inline.
inline void mtf_shift(uint8_t* m, unsigned idx) {
  unsigned k = idx;
  while (k >= 16) {
    uint8_t v[16];
    std::memcpy(v, m + k - 16, 16);
    std::memcpy(m + k - 15, v, 16);
    k -= 16;
  }
  if (k) {
    uint8_t v[16], keep[16];
    std::memcpy(v, m, 16);
    std::memcpy(keep, m + k + 1, 16);
    std::memcpy(m + 1, v, 16);
    std::memcpy(m + k + 1, keep, 16);
  }
}

constexpr uint32_t LINK_MASK = 0xFFFFF;  // N <= 900,000 < 2^20
constexpr uint32_t START_FLAG = 0x80000000u;
constexpr unsigned LANES = WALK_LANES;
constexpr unsigned SEGMENTS = 128;
constexpr uint32_t MIN_SEGMENTED = 16384;
constexpr uint32_t PIECE = WALK_PIECE;
constexpr uint32_t NO_SPAN = UINT32_MAX;

// The segment walk's area for n symbols, and the space after the link
// building that holds the transform's output (rounded up to a cache line) and
// that area.
constexpr uint64_t lane_area_bytes(uint64_t n) { return n + uint64_t{LANES} * PIECE; }
constexpr uint64_t output_bytes_rounded(uint64_t n) { return (n + 63) / 64 * 64; }
constexpr uint64_t transform_space(uint64_t n) { return output_bytes_rounded(n) + lane_area_bytes(n); }
// At the largest level the run lengths' own size is enough, so the decoder's
// memory (DECODER_WORK_BYTES) is what its arrays hold at that level.
constexpr uint64_t LARGEST_BLOCK = uint64_t{format::MAX_LEVEL} * format::SYMBOLS_PER_LEVEL;
static_assert(transform_space(LARGEST_BLOCK) <= (LARGEST_BLOCK + 1) * sizeof(uint32_t));
// Input bytes a group of codes may take, with the 8-byte load past the last.
constexpr size_t FAST_GROUP_BYTES = (GROUP_SIZE * MAX_CODE_LEN + 7) / 8 + 8;

}  // namespace

// The inverse transform is one long chain of dependent loads into a table of
// several megabytes, so a single walk waits on a cache miss for nearly every byte.
// Instead the cycle is cut at SEGMENTS positions (the origin and evenly spaced
// others) and LANES segments are walked at once, keeping that many misses in
// flight. Each segment ends where another begins; the segments are then joined in
// cycle order starting from the origin. Returns false when the links turn out not
// to form one cycle through all positions.
//
// The lanes write into one shared area in pieces of PIECE bytes, each lane
// taking the next free piece when its own is full, so the area stays about one
// block long and is the same memory block after block; a segment's output is
// the list of its spans in those pieces.
bool Decoder::Work::walk_segments(uint32_t* links, uint32_t n, uint32_t origin, uint8_t* raw, uint8_t* lane_area) {
  if (n < MIN_SEGMENTED) return false;
  auto& starts = seg_start;
  starts.clear();
  starts.push_back(origin);
  for (uint32_t k = 1; k < SEGMENTS; ++k) {
    const uint32_t p = static_cast<uint32_t>(uint64_t{k} * n / SEGMENTS);
    if (p != origin) starts.push_back(p);
  }
  const uint32_t count = static_cast<uint32_t>(starts.size());
  for (uint32_t p : starts) links[p] |= START_FLAG;
  seg_next.assign(count, 0);
  seg_first_span.assign(count, NO_SPAN);
  seg_last_span.assign(count, NO_SPAN);
  spans.clear();

  // A walk through one cycle writes n bytes in all; one that goes on past the
  // area (n plus a partly filled piece per lane) is not one cycle.
  const size_t area = lane_area_bytes(n);
  uint8_t* const base = lane_area;
  size_t next_piece = 0;
  struct Lane {
    uint32_t cur;
    int32_t seg;
    uint8_t* out;
    uint8_t* span_begin;
    uint8_t* piece_end;
  };
  Lane lanes[LANES];
  uint32_t next_seg = 0;
  unsigned active = 0;
  auto close_span = [&](Lane& l) {
    if (l.out == l.span_begin) return;
    const uint32_t s = static_cast<uint32_t>(l.seg);
    const uint32_t id = static_cast<uint32_t>(spans.size());
    spans.push_back(
        Span{static_cast<uint32_t>(l.span_begin - base), static_cast<uint32_t>(l.out - l.span_begin), NO_SPAN});
    if (seg_last_span[s] == NO_SPAN)
      seg_first_span[s] = id;
    else
      spans[seg_last_span[s]].next = id;
    seg_last_span[s] = id;
    l.span_begin = l.out;
  };
  // Room for one more byte in the lane's piece; false when the area is used up.
  auto room = [&](Lane& l) {
    if (l.out != l.piece_end) [[likely]]
      return true;
    close_span(l);
    if (next_piece + PIECE > area) return false;
    l.out = l.span_begin = base + next_piece;
    l.piece_end = l.out + PIECE;
    next_piece += PIECE;
    return true;
  };
  auto begin_segment = [&](Lane& l) {
    if (next_seg == count) {
      l.seg = -1;
      return true;
    }
    const uint32_t s = next_seg++;
    l.seg = static_cast<int32_t>(s);
    l.span_begin = l.out;
    if (!room(l)) return false;
    const uint32_t e = links[starts[s]];
    *l.out++ = static_cast<uint8_t>(e);
    l.cur = (e >> 8) & LINK_MASK;
    return true;
  };
  bool broken = false;
  for (unsigned j = 0; j < LANES; ++j) {
    lanes[j].out = lanes[j].span_begin = lanes[j].piece_end = nullptr;
    if (!begin_segment(lanes[j])) broken = true;
    if (lanes[j].seg >= 0) ++active;
  }
  while (active > 0 && !broken) {
    // While every lane is busy: as many steps as every lane's piece has room
    // for, with the lane state in two small arrays and nothing but the start
    // check per step, so that more of the lanes' loads are in flight at once.
    // A start stops the batch; the round below takes it.
    if (active == LANES) {
      size_t batch = SIZE_MAX;
      for (const Lane& l : lanes) batch = std::min(batch, static_cast<size_t>(l.piece_end - l.out));
      uint32_t cur[LANES];
      uint8_t* out[LANES];
      for (unsigned j = 0; j < LANES; ++j) {
        cur[j] = lanes[j].cur;
        out[j] = lanes[j].out;
      }
      size_t t = 0;
      unsigned stopped = LANES;  // the lane whose step met a start, if any
      for (; t < batch && stopped == LANES; ++t) {
        for (unsigned j = 0; j < LANES; ++j) {
          const uint32_t e = links[cur[j]];
          if (e & START_FLAG) [[unlikely]] {
            stopped = j;
            break;
          }
          out[j][t] = static_cast<uint8_t>(e);
          cur[j] = (e >> 8) & LINK_MASK;
        }
      }
      // Lanes before the stopped one took step t - 1 too; the others did not.
      for (unsigned j = 0; j < LANES; ++j) {
        lanes[j].cur = cur[j];
        lanes[j].out = out[j] + (stopped == LANES || j < stopped ? t : t - 1);
      }
    }
    for (unsigned j = 0; j < LANES; ++j) {
      Lane& l = lanes[j];
      if (l.seg < 0) continue;
      const uint32_t e = links[l.cur];
      if (e & START_FLAG) {
        close_span(l);
        seg_next[l.seg] = l.cur;
        if (!begin_segment(l)) {
          broken = true;
          break;
        }
        if (l.seg < 0) --active;
        continue;
      }
      if (!room(l)) {
        broken = true;
        break;
      }
      *l.out++ = static_cast<uint8_t>(e);
      l.cur = (e >> 8) & LINK_MASK;
    }
  }
  for (uint32_t p : starts) links[p] &= ~START_FLAG;
  if (broken) return false;

  // Join the segments in cycle order from the origin.
  auto& by_pos = seg_by_pos;
  by_pos.clear();
  for (uint32_t s = 0; s < count; ++s) by_pos.emplace_back(starts[s], s);
  std::sort(by_pos.begin(), by_pos.end());
  uint64_t total = 0;
  uint32_t seg = 0;
  for (uint32_t visited = 0; visited < count; ++visited) {
    for (uint32_t id = seg_first_span[seg]; id != NO_SPAN; id = spans[id].next) {
      const Span& sp = spans[id];
      if (total + sp.len > n) return false;
      std::memcpy(raw + total, base + sp.offset, sp.len);
      total += sp.len;
    }
    auto it = std::lower_bound(by_pos.begin(), by_pos.end(), std::make_pair(seg_next[seg], uint32_t{0}));
    seg = it->second;  // seg_next is always one of the starts
    if (seg == 0) return visited + 1 == count && total == n;
  }
  return false;
}

namespace {

// The block header after the 48-bit magic: 32-bit block CRC, 1-bit randomised
// flag (randomised blocks are refused) and the 24-bit origin pointer of the
// Burrows-Wheeler transform. `magic_bit` is where the block's magic starts.
struct BlockHeader {
  uint32_t block_crc = 0;
  uint32_t orig_ptr = 0;
};

Result<BlockHeader> read_header(Bits& bits, uint64_t magic_bit, bool check, uint32_t expected_crc) {
  if (bits.remaining() < format::CRC_BITS) return bad(bits.pos, DecodeError::Truncated);
  BlockHeader h;
  h.block_crc = bits.peek_unchecked(format::CRC_BITS);
  bits.pos += format::CRC_BITS;
  if (check && h.block_crc != expected_crc) return bad(magic_bit, DecodeError::InvalidBlock);
  auto randomized = bits.bit();
  if (!randomized) return fail(randomized.error());
  if (*randomized) return bad(magic_bit, DecodeError::RandomizedBlock);
  auto orig = bits.read(format::ORIG_PTR_BITS);
  if (!orig) return fail(orig.error());
  h.orig_ptr = *orig;
  return h;
}

// The byte values in use: a 16-bit map of 16-value ranges, then a 16-bit map
// of each range marked. Their order is the initial move-to-front list.
Result<void> read_alphabet(Bits& bits, uint64_t magic_bit, Alphabet& alphabet) {
  auto used_groups = bits.read(16);
  if (!used_groups) return fail(used_groups.error());
  for (unsigned i = 0; i < 16; ++i) {
    if (!(*used_groups & (0x8000u >> i))) continue;
    auto group = bits.read(16);
    if (!group) return fail(group.error());
    for (unsigned j = 0; j < 16; ++j)
      if (*group & (0x8000u >> j)) alphabet.list[alphabet.in_use++] = static_cast<uint8_t>(16 * i + j);
  }
  if (alphabet.in_use == 0) return bad(magic_bit, DecodeError::InvalidBlock);
  return {};
}

}  // namespace

// The coding tables of `alpha` symbols (the bytes in use, RUNA/RUNB share one
// slot with the first byte, plus the end of block).
Result<void> Decoder::Work::read_tables(Bits& bits, unsigned alpha) {
  // 3-bit count of Huffman tables (2 to 6) and 15-bit count of selectors, one
  // per group of 50 symbols.
  auto ng = bits.peek(3);
  if (!ng) return fail(ng.error());
  bits.pos += 3;
  const unsigned n_groups = *ng;
  if (n_groups < format::MIN_TABLES || n_groups > MAX_TABLES) return bad(bits.pos, DecodeError::InvalidHuffman);
  auto ns = bits.peek(15);
  if (!ns) return fail(ns.error());
  bits.pos += 15;
  const unsigned n_selectors = *ns;
  if (n_selectors == 0) return bad(bits.pos, DecodeError::InvalidBlock);

  // The selectors: each a table number, move-to-front coded over the table
  // numbers and written in unary (that many one-bits, then a zero).
  selectors.resize(n_selectors);
  {
    uint8_t list[MAX_TABLES];
    for (unsigned g = 0; g < n_groups; ++g) list[g] = static_cast<uint8_t>(g);
    for (unsigned s = 0; s < n_selectors; ++s) {
      unsigned j = 0;
      if (bits.remaining() >= 8) {
        // Fast path: up to 7 one-bits before the terminating zero fit in 8 bits.
        uint32_t peek = bits.peek_unchecked(8);
        const unsigned ones = static_cast<unsigned>(__builtin_clz(~(peek << 24)));  // leading one-bits
        if (ones >= n_groups) {
          bits.pos += n_groups;
          return bad(bits.pos, DecodeError::InvalidBlock);
        }
        j = ones;
        bits.pos += ones + 1;
      } else {
        for (;;) {
          auto b = bits.bit();
          if (!b) return fail(b.error());
          if (!*b) break;
          if (++j == n_groups) return bad(bits.pos, DecodeError::InvalidBlock);
        }
      }
      uint8_t v = list[j];
      for (unsigned k = j; k > 0; --k) list[k] = list[k - 1];
      list[0] = v;
      selectors[s] = v;
    }
  }

  // Each table's code lengths: a 5-bit start, then per symbol a run of 2-bit
  // steps (10: +1, 11: -1) ended by a zero bit; every length stays in 1 to 20.
  for (unsigned t = 0; t < n_groups; ++t) {
    uint8_t lengths[MAX_ALPHA];
    auto start = bits.peek(5);
    if (!start) return fail(start.error());
    bits.pos += 5;
    int cur = static_cast<int>(*start);
    for (unsigned s = 0; s < alpha; ++s) {
      if (cur < 1 || cur > static_cast<int>(MAX_CODE_LEN)) return bad(bits.pos, DecodeError::InvalidHuffman);
      for (;;) {
        auto b = bits.bit();
        if (!b) return fail(b.error());
        if (!*b) break;
        auto d = bits.bit();
        if (!d) return fail(d.error());
        cur += *d ? -1 : 1;
        if (cur < 1 || cur > static_cast<int>(MAX_CODE_LEN)) return bad(bits.pos, DecodeError::InvalidHuffman);
      }
      lengths[s] = static_cast<uint8_t>(cur);
    }
    auto built = tables[t].rebuild(std::span<const uint8_t>(lengths, alpha), bits.pos);
    if (!built) return fail(built.error());
  }
  return {};
}

// The symbols up to the end of block: Huffman codes, RUNA/RUNB zero runs and
// the move-to-front stage give the last column of the sorted rotations. It is
// kept as runs of one byte (a literal and the zero-run after it share their
// byte), which makes the link building of the inverse transform a sequence of
// independent straight fills. At most `max_symbols` symbols.
Result<void> Decoder::Work::decode_symbols(Bits& bits, const Alphabet& alphabet, uint64_t max_symbols) {
  const uint64_t S = max_symbols;
  // A copy of its own keeps the list in registers and cache lines no store to
  // the run arrays can touch. Slack after the list lets the move-to-front step
  // use whole 16-byte moves.
  uint8_t mtf[256 + 32] = {};
  std::memcpy(mtf, alphabet.list, sizeof alphabet.list);
  // Each run stands for at least one symbol of its own (a literal, or the
  // digits of a zero run), and a symbol takes at least one bit, so a short
  // input bounds the runs well below S.
  const uint64_t left_bits = bits.len_bits() > bits.pos ? bits.len_bits() - bits.pos : 0;
  const uint64_t max_runs = std::min(S, left_bits) + 1;
  uint8_t* run_bytes = run_byte.ensure(max_runs);
  uint32_t* run_lens = run_len.ensure(max_runs);
  size_t runs = 0;
  uint64_t counts[257] = {};
  uint64_t n = 0;
  uint64_t R = 0;
  unsigned k = 0;
  unsigned group_left = 0;
  unsigned sel = 0;
  const size_t n_selectors = selectors.size();
  const Huffman* table = nullptr;
  const uint32_t eob = alphabet.in_use + 1;
  const uint8_t* data = bits.data;
  const size_t data_len = bits.len;
  uint64_t pos = bits.pos;
  DecodeError failure{};

  // One decoded symbol, `pos` standing after its code: a digit of a zero run,
  // or a move-to-front index (which first closes the pending run), or the end.
  enum Step { More, End, Failed };
  auto take = [&](uint32_t sym) __attribute__((always_inline))->Step {
    if (sym <= format::RUNB) {  // RUNA or RUNB: digit sym + 1 of the zero run
      if (k == 31) [[unlikely]] {
        failure = DecodeError::BlockOverflow;
        return Failed;
      }
      R += uint64_t{sym + 1} << k;
      ++k;
      if (R > S) [[unlikely]] {
        failure = DecodeError::BlockOverflow;
        return Failed;
      }
      return More;
    }
    if (R > 0) {
      if (n + R > S) [[unlikely]] {
        failure = DecodeError::BlockOverflow;
        return Failed;
      }
      const uint8_t b = mtf[0];
      if (runs > 0 && run_bytes[runs - 1] == b) {
        run_lens[runs - 1] += static_cast<uint32_t>(R);
      } else {
        run_bytes[runs] = b;
        run_lens[runs] = static_cast<uint32_t>(R);
        ++runs;
      }
      counts[b + 1] += R;
      n += R;
      R = 0;
      k = 0;
    }
    if (sym == eob) return End;
    if (n >= S) [[unlikely]] {
      failure = DecodeError::InvalidBlock;
      return Failed;
    }
    const unsigned idx = sym - 1;
    const uint8_t b = mtf[idx];
    mtf_shift(mtf, idx);
    mtf[0] = b;
    run_bytes[runs] = b;
    run_lens[runs] = 1;
    ++runs;
    ++n;
    ++counts[b + 1];
    return More;
  };

  for (;;) {
    if (group_left == 0) {
      if (sel >= n_selectors) return bad(pos, DecodeError::InvalidBlock);
      table = &tables[selectors[sel++]];
      group_left = GROUP_SIZE;
      // A whole group with the input to spare: no end checks, and one load
      // (at least 57 bits) serves two codes of at most 20 bits, which keeps the
      // load off every second step of the chain from one code to the next.
      if ((pos >> 3) + FAST_GROUP_BYTES <= data_len) {
        const uint16_t* fast = table->fast.data();
        Step step = More;
        for (unsigned pair = 0; pair < GROUP_SIZE / 2; ++pair) {
          uint64_t win = load_be64(data + (pos >> 3)) << (pos & 7);
          for (unsigned half = 0; half < 2; ++half) {
            uint32_t sym, len;
            if (const uint32_t e = fast[win >> (64 - FAST_BITS)]) [[likely]] {
              sym = e & ((1u << FAST_LEN_SHIFT) - 1);
              len = e >> FAST_LEN_SHIFT;
            } else {
              const uint32_t l = long_code(*table, win);
              if (l & INVALID) [[unlikely]]
                return bad(pos + step_bits(l), DecodeError::InvalidHuffman);
              sym = l & 0xFFFF;
              len = l >> 16;
            }
            pos += len;
            win <<= len;
            step = take(sym);
            if (step != More) [[unlikely]]
              break;
          }
          if (step != More) [[unlikely]]
            break;
        }
        if (step == End) break;
        if (step == Failed) return bad(pos, failure);
        group_left = 0;
        continue;
      }
    }
    // Near the end of the input: one code at a time, each checked against it.
    uint32_t sym;
    if ((pos >> 3) + 8 <= data_len) {
      const uint64_t win = load_be64(data + (pos >> 3)) << (pos & 7);  // >= 57 valid bits
      const uint32_t e = huffman_step(*table, win);
      if (e & INVALID) [[unlikely]]
        return bad(pos + step_bits(e), DecodeError::InvalidHuffman);
      sym = e & 0xFFFF;
      pos += e >> 16;
    } else {
      bits.pos = pos;
      auto s = table->decode(bits);
      if (!s) return fail(s.error());
      sym = *s;
      pos = bits.pos;
    }
    --group_left;
    const Step step = take(sym);
    if (step == End) break;
    if (step == Failed) return bad(pos, failure);
  }
  bits.pos = pos;
  column.n = n;
  column.runs = runs;
  std::memcpy(column.counts, counts, sizeof counts);
  return {};
}

// The inverse Burrows-Wheeler transform of the last column: successor links,
// then the walk along them from the origin pointer (which the caller has
// checked to name one of the symbols). Returns the transform's output.
const uint8_t* Decoder::Work::inverse_transform(uint32_t origin) {
  const uint64_t N = column.n;
  // Successor links, each entry holding the byte it yields and the next position.
  uint32_t* links = fwd.ensure(N);
  {
    uint32_t start[256];
    uint64_t sum = 0;
    for (unsigned b = 0; b < 256; ++b) {
      sum += column.counts[b];
      start[b] = static_cast<uint32_t>(sum);
    }
    const uint8_t* run_bytes = run_byte.get();
    const uint32_t* run_lens = run_len.get();
    uint32_t i = 0;
    for (size_t r = 0; r < column.runs; ++r) {
      const uint8_t b = run_bytes[r];
      const uint32_t len = run_lens[r];
      const uint32_t p = start[b];
      start[b] = p + len;
      const uint32_t first = (i << 8) | b;
      links[p] = first;
      for (uint32_t j = 1; j < len; ++j) links[p + j] = first + (j << 8);
      i += len;
    }
  }

  // The run lengths are read: their space now takes the output and the walk
  // (which a block too short to be cut into segments does not take).
  const uint64_t space = N < MIN_SEGMENTED ? output_bytes_rounded(N) : transform_space(N);
  uint8_t* raw = reinterpret_cast<uint8_t*>(run_len.ensure((space + 3) / 4));
  if (!walk_segments(links, static_cast<uint32_t>(N), origin, raw, raw + output_bytes_rounded(N))) {
    // The links do not form one cycle through all N positions (a damaged block):
    // only the plain forward walk from the origin defines the output then.
    uint32_t cur = origin;
    for (uint64_t i = 0; i < N; ++i) {
      const uint32_t e = links[cur];
      raw[i] = static_cast<uint8_t>(e);
      cur = (e >> 8) & LINK_MASK;
    }
  }
  return raw;
}

Result<BlockOutput> Decoder::block(Bits& bits, uint8_t level, bool check, uint32_t expected_crc,
                                   std::vector<uint8_t> spare) {
  Work& w = *work_;
  const uint64_t P = bits.pos;
  const uint64_t M = P >= format::MAGIC_BITS ? P - format::MAGIC_BITS : 0;
  // Only levels 1-9 exist; anything else (an index file gone wrong) is refused
  // before it can size the limits.
  if (level < format::MIN_LEVEL || level > format::MAX_LEVEL) return bad(M, DecodeError::InvalidLevel);
  const uint64_t S = uint64_t{level} * format::SYMBOLS_PER_LEVEL;

  auto header = read_header(bits, M, check, expected_crc);
  if (!header) return fail(header.error());
  Alphabet alphabet;
  QEL_TRY(read_alphabet(bits, M, alphabet));
  QEL_TRY(w.read_tables(bits, alphabet.in_use + 2));
  QEL_TRY(w.decode_symbols(bits, alphabet, S));

  // The origin pointer must name one of the symbols.
  const uint64_t N = w.column.n;
  if (N <= header->orig_ptr) return bad(M, DecodeError::InvalidBlock);
  const uint8_t* raw = w.inverse_transform(header->orig_ptr);

  // Undo the initial run-length stage (four equal bytes and a count byte).
  BlockOutput result;
  result.bytes = std::move(spare);
  if (!undo_initial_runs(raw, N, format::max_block_output(level), w.count_at, result.bytes))
    return bad(M, DecodeError::BlockOverflow);

  // The CRC of the decoded bytes, checked whatever the check flag says.
  if (crc::bzip2(result.bytes) != header->block_crc) return bad(M, DecodeError::CrcMismatch);
  result.block_crc = header->block_crc;
  result.bwt_len = N;
  return result;
}

// ---------------------------------------------------------------------------
// Candidates

namespace {

// Candidate decodes run on pool threads; each thread keeps its buffers across
// candidates instead of reallocating several megabytes per block.
Decoder& thread_decoder() {
  thread_local Decoder decoder;
  return decoder;
}

// Decodes the block whose magic starts at `bit_offset` (with the largest
// block size, since a candidate's stream header is not known) and returns it
// with its stored block CRC.
Result<std::pair<uint32_t, DecodedCandidate>> decode_candidate_at(std::span<const uint8_t> input, uint64_t bit_offset,
                                                                  bool check, uint32_t expected_crc,
                                                                  std::vector<uint8_t> spare = {}) {
  Bits bits(input, bit_offset);
  if (bit_offset > bits.len_bits()) return bad(bit_offset, DecodeError::Truncated);
  auto m = bits.magic();
  if (!m) return fail(m.error());
  if (*m != format::BLOCK_MAGIC) return bad(bit_offset, DecodeError::InvalidMagic);
  auto out = thread_decoder().block(bits, format::MAX_LEVEL, check, expected_crc, std::move(spare));
  if (!out) return fail(out.error());
  DecodedCandidate c;
  c.decoded_len = out->bytes.size();
  c.bytes = std::move(out->bytes);
  c.end_bit = bits.pos;
  c.bwt_len = out->bwt_len;
  return std::make_pair(out->block_crc, std::move(c));
}

}  // namespace

Result<DecodedCandidate> decode_candidate(std::span<const uint8_t> input, uint64_t bit_offset, uint32_t expected_crc,
                                          std::vector<uint8_t> spare) {
  auto r = decode_candidate_at(input, bit_offset, true, expected_crc, std::move(spare));
  if (!r) return fail(std::move(r.error()));
  return std::move(r->second);
}

Result<std::pair<uint32_t, DecodedCandidate>> decode_first_candidate(std::span<const uint8_t> input) {
  return decode_candidate_at(input, format::HEADER_BITS, false, 0);
}

std::optional<Error> record_failure(std::span<const uint8_t> input, uint64_t bit_offset, uint8_t level) {
  Bits bits(input, bit_offset);
  auto magic = bits.magic();
  if (!magic) return magic.error();
  if (*magic == format::BLOCK_MAGIC) {
    // A decoder of its own: the calling thread may keep none for the rest of
    // its life (the Python module's interpreter thread).
    Decoder decoder;
    auto out = decoder.block(bits, level, false, 0, {});
    if (!out) return out.error();
    return std::nullopt;
  }
  if (*magic == format::END_MAGIC) {
    auto stored = bits.read(format::CRC_BITS);
    if (!stored) return stored.error();
    return std::nullopt;
  }
  return Error::decode(bit_offset, DecodeError::InvalidMagic);
}

}  // namespace qel::decoder
