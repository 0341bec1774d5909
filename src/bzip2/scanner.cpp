#include "bzip2/scanner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "bzip2/bitreader.hpp"
#include "core/bytes.hpp"
#include "core/pipeline_errors.hpp"
#include "core/platform.hpp"
#include "core/thread_pool.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::format {
namespace {

// Pre-filter for a magic starting at bit s (0 = most significant) of byte i:
// `head[b]` has bit s set when the low 8 - s bits of byte i = b agree with the
// magic's first bits; `next[b]` has bit s set when byte i + 1 = b is the magic's
// following byte for that phase. Their AND leaves almost nothing to compare.
struct Filter {
  std::array<uint8_t, 256> head{};
  std::array<uint8_t, 256> next{};
};

constexpr Filter make_filter(uint64_t magic) {
  Filter f{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned s = 0; s < 8; ++s) {
      unsigned width = 8 - s;
      uint64_t top = magic >> (MAGIC_BITS - width);
      if ((b & ((1u << width) - 1)) == top) f.head[b] |= static_cast<uint8_t>(1u << s);
    }
  for (unsigned s = 0; s < 8; ++s) f.next[(magic >> (MAGIC_BITS - 16 + s)) & 0xFF] |= static_cast<uint8_t>(1u << s);
  return f;
}

constexpr Filter kBlock = make_filter(BLOCK_MAGIC);
constexpr Filter kEnd = make_filter(END_MAGIC);

// A coarser filter that looks at every byte pair once: bit (b1 << 8 | b2) is set
// when b1, b2 can be the two bytes after the first byte of either magic (at any
// of the 8 bit phases) or the first two bytes of a stream header. Random data
// passes it about once in 4000 pairs, and its 8 KiB stay in the first-level cache.
struct PairFilter {
  std::array<uint64_t, 1024> bits{};
};

constexpr PairFilter make_pairs() {
  PairFilter f{};
  auto set = [&f](uint64_t pair) { f.bits[pair >> 6] |= uint64_t{1} << (pair & 63); };
  for (unsigned s = 0; s < 8; ++s) {
    // A magic starting at bit s of byte i: bytes i + 1 and i + 2 hold its bits
    // 8 - s to 24 - s.
    set((BLOCK_MAGIC >> (MAGIC_BITS - 24 + s)) & 0xFFFF);
    set((END_MAGIC >> (MAGIC_BITS - 24 + s)) & 0xFFFF);
  }
  set(uint64_t{STREAM_SIGNATURE[0]} << 8 | STREAM_SIGNATURE[1]);
  return f;
}

constexpr PairFilter kPairs = make_pairs();

// How far ahead of the scan its input is fetched.
constexpr size_t SCAN_PREFETCH = 2048;

#if defined(__x86_64__)
// The pair filter's 17 pairs, 32 positions at a time: the 8 phases of each
// magic as two groups of 8 bits, where bit s of a byte's class says "this byte
// is the first (or second) byte of phase s". A class is the AND of a lookup by
// the byte's low nibble and one by its high nibble, each bit standing for one
// byte value, so the pair at j is a phase's pair exactly when the classes of
// bytes j and j + 1 share a bit. The stream header's "BZ" is compared apart.
struct NibbleTables {
  // [magic][byte of the pair][nibble: low, high][nibble value]
  std::array<std::array<std::array<std::array<uint8_t, 16>, 2>, 2>, 2> t{};
};

constexpr NibbleTables make_nibble_tables() {
  NibbleTables n{};
  const uint64_t magics[2] = {BLOCK_MAGIC, END_MAGIC};
  for (unsigned m = 0; m < 2; ++m)
    for (unsigned s = 0; s < 8; ++s) {
      const uint64_t pair = (magics[m] >> (MAGIC_BITS - 24 + s)) & 0xFFFF;
      const unsigned bytes[2] = {static_cast<unsigned>(pair >> 8), static_cast<unsigned>(pair & 0xFF)};
      for (unsigned k = 0; k < 2; ++k) {
        n.t[m][k][0][bytes[k] & 0xF] |= static_cast<uint8_t>(1u << s);
        n.t[m][k][1][bytes[k] >> 4] |= static_cast<uint8_t>(1u << s);
      }
    }
  return n;
}

constexpr NibbleTables kNibbles = make_nibble_tables();

// Calls `hit(j)` for every j in [j, stop) whose pair passes the pair filter,
// in order, 32 at a time while a whole 32 and the byte after them lie below
// `stop`; returns where it stopped.
template <class Hit>
[[gnu::target("avx2")]] size_t pair_hits_avx2(const uint8_t* d, size_t j, size_t stop, Hit&& hit) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i b_char = _mm256_set1_epi8(static_cast<char>(STREAM_SIGNATURE[0]));
  const __m256i z_char = _mm256_set1_epi8(static_cast<char>(STREAM_SIGNATURE[1]));
  __m256i t[2][2][2];
  for (unsigned m = 0; m < 2; ++m)
    for (unsigned k = 0; k < 2; ++k)
      for (unsigned half = 0; half < 2; ++half)
        t[m][k][half] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.t[m][k][half].data())));
  for (; j + 32 < stop; j += 32) {
    if ((j & 63) == 0) __builtin_prefetch(d + j + SCAN_PREFETCH);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + j + 1));
    const __m256i a_lo = _mm256_and_si256(a, low4);
    const __m256i a_hi = _mm256_and_si256(_mm256_srli_epi16(a, 4), low4);
    const __m256i b_lo = _mm256_and_si256(b, low4);
    const __m256i b_hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
    __m256i phases = zero;
    for (unsigned m = 0; m < 2; ++m) {
      const __m256i first =
          _mm256_and_si256(_mm256_shuffle_epi8(t[m][0][0], a_lo), _mm256_shuffle_epi8(t[m][0][1], a_hi));
      const __m256i second =
          _mm256_and_si256(_mm256_shuffle_epi8(t[m][1][0], b_lo), _mm256_shuffle_epi8(t[m][1][1], b_hi));
      phases = _mm256_or_si256(phases, _mm256_and_si256(first, second));
    }
    const __m256i header = _mm256_and_si256(_mm256_cmpeq_epi8(a, b_char), _mm256_cmpeq_epi8(b, z_char));
    uint32_t hits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(phases, zero))) |
                    static_cast<uint32_t>(_mm256_movemask_epi8(header));
    while (hits) [[unlikely]] {
        hit(j + static_cast<size_t>(__builtin_ctz(hits)));
        hits &= hits - 1;
      }
  }
  return j;
}
#endif

// 56 bits from byte i on, bytes past the input counting as 0.
inline uint64_t window56(const uint8_t* d, size_t len, size_t i) {
  if (i + 8 <= len) return bytes::load_be64(d + i) >> 8;
  uint64_t w = 0;
  for (size_t k = 0; k < 7; ++k) w = (w << 8) | (i + k < len ? d[i + k] : 0);
  return w;
}

}  // namespace

ScanResult scan_range(std::span<const uint8_t> input, size_t start, size_t end) {
  ScanResult out;
  const uint8_t* d = input.data();
  const size_t len = input.size();
  if (end > len) end = len;
  if (start >= end) return out;

  // Stream headers: "BZh" and a level digit, at byte offsets.
  auto header_at = [&](size_t i) {
    if (i + 3 < len && is_signature(d + i) && is_level_digit(d[i + 3]))
      out.headers.emplace_back(i, static_cast<uint8_t>(d[i + 3] - '0'));
  };
  if (len < 7) {
    for (size_t i = start; i < end; ++i) header_at(i);
    return out;
  }
  decoder::Bits bits(input, 0);
  const uint64_t total_bits = bits.len_bits();
  // Every magic starting in byte i, in order of bit offset.
  auto magics_at = [&](size_t i) {
    const uint8_t b0 = d[i];
    const uint8_t b1 = i + 1 < len ? d[i + 1] : 0;
    unsigned mask = (kBlock.head[b0] & kBlock.next[b1]) | (kEnd.head[b0] & kEnd.next[b1]);
    if (!mask) return;
    const uint64_t w = window56(d, len, i);
    while (mask) {
      const unsigned s = static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      const uint64_t value = (w >> (8 - s)) & MAGIC_MASK;
      const uint64_t p = uint64_t{i} * 8 + s;
      if (value == END_MAGIC) {
        if (p + END_RECORD_BITS > total_bits) continue;
        bits.pos = p + MAGIC_BITS;
        out.ends.push_back({p, bits.peek_unchecked(CRC_BITS)});
      } else if (value == BLOCK_MAGIC) {
        if (p + BLOCK_HEADER_BITS > total_bits) continue;
        BlockCandidate c;
        c.bit_offset = p;
        bits.pos = p + MAGIC_BITS;
        c.crc = bits.peek_unchecked(CRC_BITS);
        bits.pos = p + MAGIC_BITS + CRC_BITS;
        const uint32_t rest = bits.peek_unchecked(RANDOMIZED_BITS + ORIG_PTR_BITS);
        c.randomized = (rest >> ORIG_PTR_BITS) != 0;
        c.orig_ptr = rest & ((uint32_t{1} << ORIG_PTR_BITS) - 1);
        out.blocks.push_back(c);
      }
    }
  };
  // The pair of bytes at j passed the filter: a header may start at j, a magic
  // in byte j - 1. Each byte's header and magics are looked at from one j only,
  // so the lists come out in input order.
  auto candidates_at = [&](size_t j) {
    if (j > start && j - 1 < end) magics_at(j - 1);
    if (j < end && d[j] == STREAM_SIGNATURE[0] && d[j + 1] == STREAM_SIGNATURE[1]) header_at(j);
  };
  // Pairs at j in [start, end + 1) cover headers and magics starting in
  // [start, end); a pair must lie within the input, and neither a header nor a
  // magic with the fields after it fits in the last few bytes.
  const size_t j_end = std::min(end + 1, len - 1);
  const uint64_t* pairs = kPairs.bits.data();
  auto passes = [pairs](unsigned pair) { return (pairs[pair >> 6] >> (pair & 63)) & 1; };
  size_t j = start;
#if defined(__x86_64__)
  if (platform::cpu_has(platform::CpuFeature::Avx2)) j = pair_hits_avx2(d, j, j_end, candidates_at);
#endif
  // Eight pairs per step from one 8-byte load and the byte after it; the
  // filter lookups are independent of one another.
  for (; j + 8 <= j_end; j += 8) {
    // The input is read once, straight from the page cache: without a hint
    // the loads wait on memory at every page.
    if ((j & 63) == 0) __builtin_prefetch(d + j + SCAN_PREFETCH);
    const uint64_t w = bytes::load_be64(d + j);
    unsigned hits = 0;
    for (unsigned k = 0; k < 7; ++k) hits |= static_cast<unsigned>(passes((w >> (48 - 8 * k)) & 0xFFFF)) << k;
    hits |= static_cast<unsigned>(passes(static_cast<unsigned>((w & 0xFF) << 8 | d[j + 8]))) << 7;
    while (hits) [[unlikely]] {
        candidates_at(j + static_cast<size_t>(__builtin_ctz(hits)));
        hits &= hits - 1;
      }
  }
  for (; j < j_end; ++j)
    if (passes(static_cast<unsigned>(d[j]) << 8 | d[j + 1])) candidates_at(j);
  return out;
}

struct PoolScan::State {
  std::span<const uint8_t> input;
  size_t chunks = 0;
  std::vector<ScanResult> parts;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  pipeline::BroadcastHandle done;
  bool waited = false;

  // Claims the next chunk and scans it; false once none is left or the scan
  // was stopped.
  bool scan_one() {
    if (stop.load(std::memory_order_relaxed)) return false;
    const size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks) return false;
    parts[c] = scan_range(input, c * SCAN_CHUNK, std::min(input.size(), (c + 1) * SCAN_CHUNK));
    return true;
  }

  // False when a worker threw.
  bool wait() {
    if (waited) return true;
    waited = true;
    return done.wait();
  }
};

PoolScan::PoolScan(std::span<const uint8_t> input, pipeline::ThreadPool& pool) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.input = input;
  st.chunks = (input.size() + SCAN_CHUNK - 1) / SCAN_CHUNK;
  st.parts.resize(st.chunks);
  st.done = pool.broadcast([&st](size_t) {
    while (st.scan_one()) {
    }
  });
}

PoolScan::~PoolScan() {
  state_->stop.store(true, std::memory_order_relaxed);
  state_->wait();
}

Result<ScanResult> PoolScan::finish(const StopCheck& stop_check) {
  State& st = *state_;
  auto stopped = [&]() -> std::optional<error::Error> {
    if (!stop_check) return std::nullopt;
    auto ok = stop_check();
    if (ok) return std::nullopt;
    st.stop.store(true, std::memory_order_relaxed);
    return error::Error::io(std::move(ok.error()));
  };
  bool threw = false;
  for (;;) {
    if (auto e = stopped()) return fail(std::move(*e));
    try {
      if (!st.scan_one()) break;
    } catch (...) {  // out of memory for the candidate lists: reported as a worker's would be
      st.stop.store(true, std::memory_order_relaxed);
      threw = true;
      break;
    }
  }
  if (!st.wait() || threw) return fail(pipeline::configuration_error(pipeline::kWorkerPanicked));
  if (auto e = stopped()) return fail(std::move(*e));
  ScanResult total;
  size_t headers = 0, blocks = 0, ends = 0;
  for (const auto& part : st.parts) {
    headers += part.headers.size();
    blocks += part.blocks.size();
    ends += part.ends.size();
  }
  total.headers.reserve(headers);
  total.blocks.reserve(blocks);
  total.ends.reserve(ends);
  for (auto& part : st.parts) {
    total.headers.insert(total.headers.end(), part.headers.begin(), part.headers.end());
    total.blocks.insert(total.blocks.end(), part.blocks.begin(), part.blocks.end());
    total.ends.insert(total.ends.end(), part.ends.begin(), part.ends.end());
    part = ScanResult{};
  }
  return total;
}

Result<ScanResult> scan_with_pool(std::span<const uint8_t> input, pipeline::ThreadPool& pool,
                                  const StopCheck& stop_check) {
  if (stop_check) {
    auto ok = stop_check();
    if (!ok) return fail(error::Error::io(std::move(ok.error())));
  }
  PoolScan scan(input, pool);
  return scan.finish(stop_check);
}

}  // namespace qel::format
