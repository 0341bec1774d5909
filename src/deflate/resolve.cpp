#include "deflate/resolve.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::gzip {

namespace {
error::Error unavailable_history() {
  return error::Error::invalid_gzip("speculative marker references unavailable predecessor history");
}
constexpr size_t kTablePathMin = 131072;

// Literals map to themselves, markers to the full 32 KiB window.
std::vector<uint8_t> marker_table(std::span<const uint8_t> window) {
  std::vector<uint8_t> table(65536);
  for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  std::memcpy(table.data() + kMarkerBase, window.data(), deflate::WINDOW_SIZE);
  return table;
}

#if defined(__SSE2__)
// Sixteen symbols with no marker among them narrow to their bytes in one
// step. All sixteen are loaded before the store, so `out` may be `in` itself.
// False, writing nothing, when one of them is a marker.
inline bool narrow_sixteen_literals(const uint16_t* in, uint8_t* out) {
  if (!sixteen_literals(in)) return false;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  return true;
}
#endif

// Symbol by symbol, checking each marker against a window that may be short
// (at a stream's start). Reads symbol i before writing byte i, so `out` may
// be `in` itself.
Result<void> resolve_checked(const uint16_t* in, uint8_t* out, size_t n, std::span<const uint8_t> window) {
  const size_t missing = deflate::WINDOW_SIZE - window.size();
  auto one = [&](size_t i) {
    const uint16_t s = in[i];
    if (s < 256) {
      out[i] = static_cast<uint8_t>(s);
      return true;
    }
    size_t idx = s - kMarkerBase;
    if (s < kMarkerBase || idx < missing) return false;
    out[i] = window[idx - missing];
    return true;
  };
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (narrow_sixteen_literals(in + i, out + i)) continue;
    for (size_t j = i; j < i + 16; ++j)
      if (!one(j)) return fail(unavailable_history());
  }
#endif
  for (; i < n; ++i)
    if (!one(i)) return fail(unavailable_history());
  return {};
}
}  // namespace

Result<PodBuffer<uint8_t>> resolve_symbols(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                                           BufferPool* pool) {
  PodBuffer<uint8_t> out(pool);
  if (symbols.empty()) return out;
  out.set_size(symbols.size());
  uint8_t* o = out.data();
  const size_t n = symbols.size();
  if (n >= kTablePathMin && window.size() == deflate::WINDOW_SIZE) {
    // Nothing can fail with the full window.
    const std::vector<uint8_t> table = marker_table(window);
    const uint8_t* t = table.data();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      o[i] = t[symbols[i]];
      o[i + 1] = t[symbols[i + 1]];
      o[i + 2] = t[symbols[i + 2]];
      o[i + 3] = t[symbols[i + 3]];
    }
    for (; i < n; ++i) o[i] = t[symbols[i]];
    return out;
  }
  auto r = resolve_checked(symbols.data(), o, n, window);
  if (!r) return fail(std::move(r.error()));
  return out;
}

namespace {

// Eight symbols through the marker table, all read before any of their
// bytes is written (`out` may overlap them).
inline void resolve_eight(const uint16_t* in, uint8_t* out, const uint8_t* t) {
  uint64_t a, b;
  std::memcpy(&a, in, 8);
  std::memcpy(&b, in + 4, 8);
  const uint64_t r = uint64_t{t[a & 0xffff]} | uint64_t{t[(a >> 16) & 0xffff]} << 8 |
                     uint64_t{t[(a >> 32) & 0xffff]} << 16 | uint64_t{t[a >> 48]} << 24 |
                     uint64_t{t[b & 0xffff]} << 32 | uint64_t{t[(b >> 16) & 0xffff]} << 40 |
                     uint64_t{t[(b >> 32) & 0xffff]} << 48 | uint64_t{t[b >> 48]} << 56;
  std::memcpy(out, &r, 8);
}

// resolve_symbols over `symbols` in place: byte i is written after symbol i
// (bytes 2i and 2i + 1) has been read, and before any later symbol is read,
// so each write lands on bytes already consumed. Spares a second buffer, its
// fresh pages and the traffic through them. The CRC-32 of the bytes is taken
// piece by piece while they are still in cache.
Result<PodBuffer<uint8_t>> resolve_in_place(PodBuffer<uint16_t> symbols, std::span<const uint8_t> window, Crc32& crc) {
  const size_t n = symbols.size();
  const uint16_t* in = symbols.data();
  uint8_t* o = reinterpret_cast<uint8_t*>(symbols.data());
  constexpr size_t kPiece = 16384;
  if (n >= kTablePathMin && window.size() == deflate::WINDOW_SIZE) {
    const std::vector<uint8_t> table = marker_table(window);
    const uint8_t* t = table.data();
    for (size_t from = 0; from < n; from += kPiece) {
      const size_t to = std::min(n, from + kPiece);
      size_t i = from;
#if defined(__SSE2__)
      for (; i + 16 <= to; i += 16) {
        if (narrow_sixteen_literals(in + i, o + i)) continue;
        for (size_t j = i; j < i + 16; j += 8) resolve_eight(in + j, o + j, t);
      }
#endif
      for (; i + 8 <= to; i += 8) resolve_eight(in + i, o + i, t);
      for (; i < to; ++i) {
        const uint16_t s = in[i];
        o[i] = t[s];
      }
      crc.update(o + from, to - from);
    }
  } else {
    auto r = resolve_checked(in, o, n, window);
    if (!r) return fail(std::move(r.error()));
    crc.update(o, n);
  }
  return std::move(symbols).reinterpret<uint8_t>().shrunk_to(n);
}

}  // namespace

Result<ResolvedSegment> resolve_segment(Segment segment, std::span<const uint8_t> window, BufferPool*) {
  ResolvedSegment r;
  auto resolved = resolve_in_place(std::move(segment.markers), window, r.crc);
  if (!resolved) return fail(std::move(resolved.error()));
  r.crc.combine(segment.crc);
  r.resolved = std::move(*resolved);
  r.plain = std::move(segment.plain);
  r.blocks = std::move(segment.blocks);
  r.plain_start = segment.plain_start;
  r.end_bit = segment.end_bit;
  return r;
}

Result<std::vector<uint8_t>> successor_window(const Segment& segment, std::span<const uint8_t> window) {
  const size_t n = segment.plain.size() - segment.plain_start;
  if (n >= deflate::WINDOW_SIZE)
    return std::vector<uint8_t>(segment.plain.end() - deflate::WINDOW_SIZE, segment.plain.end());

  const size_t m = std::min(segment.markers.size(), deflate::WINDOW_SIZE - n);
  auto tail = resolve_symbols({segment.markers.end() - m, m}, window);
  if (!tail) return fail(std::move(tail.error()));
  const size_t p = std::min(window.size(), deflate::WINDOW_SIZE - (m + n));
  std::vector<uint8_t> out;
  out.reserve(p + m + n);
  out.insert(out.end(), window.end() - p, window.end());
  out.insert(out.end(), tail->begin(), tail->end());
  out.insert(out.end(), segment.plain.begin() + segment.plain_start, segment.plain.end());
  return out;
}

Result<void> SegmentCommitter::account(const Crc32& crc, std::vector<GzipBlock>& blocks, uint64_t end_bit,
                                       bool rebase) {
  const uint64_t k = crc.length;
  if (rebase) {
    for (auto& b : blocks) {
      b.member = member_;
      b.decoded_start += decoded_base_ + committed_;
    }
  }
  if (UINT64_MAX - committed_ < k || UINT64_MAX - decoded_base_ < committed_ + k)
    return fail(error::Error::invalid_gzip("decoded offset overflow"));
  crc_.combine(crc);
  committed_ += k;
  blocks_->insert(blocks_->end(), blocks.begin(), blocks.end());
  if (*progress_) (*progress_)(decode::DecodeProgress{(end_bit + 7) / 8, decoded_base_ + committed_});
  return {};
}

Result<void> SegmentCommitter::commit(ResolvedSegment r) {
  if (!r.resolved.empty()) {
    auto w = sink_->write_borrowed({r.resolved.data(), r.resolved.size()});
    if (!w) return fail(error::Error::io(std::move(w.error())));
  }
  if (r.plain.size() > r.plain_start) {
    auto w = sink_->write_borrowed({r.plain.data() + r.plain_start, r.plain.size() - r.plain_start});
    if (!w) return fail(error::Error::io(std::move(w.error())));
  }
  return account(r.crc, r.blocks, r.end_bit, true);
}

Result<void> SegmentCommitter::absorb(const Crc32& crc, std::vector<GzipBlock> blocks, uint64_t end_bit) {
  return account(crc, blocks, end_bit, false);
}

}  // namespace qel::gzip
