#include "deflate/resolve.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qel::gzip {

namespace {
error::Error unavailable_history() {
  return error::Error::invalid_gzip("speculative marker references unavailable predecessor history");
}
constexpr size_t kTablePathMin = 131072;
}  // namespace

Result<PodBuffer<uint8_t>> resolve_symbols(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                                           BufferPool* pool) {
  PodBuffer<uint8_t> out(pool);
  if (symbols.empty()) return out;
  out.set_size(symbols.size());
  uint8_t* o = out.data();
  const size_t n = symbols.size();
  if (n >= kTablePathMin && window.size() == kWindowSize) {
    // Literals map to themselves, markers to the window; nothing can fail.
    std::vector<uint8_t> table(65536);
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    std::memcpy(table.data() + kMarkerBase, window.data(), kWindowSize);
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
  const size_t missing = kWindowSize - window.size();
  for (size_t i = 0; i < n; ++i) {
    uint16_t s = symbols[i];
    if (s < 256) {
      o[i] = static_cast<uint8_t>(s);
    } else {
      size_t idx = s - kMarkerBase;
      if (s < kMarkerBase || idx < missing) return fail(unavailable_history());
      o[i] = window[idx - missing];
    }
  }
  return out;
}

namespace {

// resolve_symbols over `symbols` in place: byte i is written after symbol i
// (bytes 2i and 2i + 1) has been read, and before any later symbol is read,
// so each write lands on bytes already consumed. Spares a second buffer, its
// fresh pages and the traffic through them.
Result<PodBuffer<uint8_t>> resolve_in_place(PodBuffer<uint16_t> symbols, std::span<const uint8_t> window) {
  const size_t n = symbols.size();
  const uint16_t* in = symbols.data();
  uint8_t* o = reinterpret_cast<uint8_t*>(symbols.data());
  if (n >= kTablePathMin && window.size() == kWindowSize) {
    std::vector<uint8_t> table(65536);
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    std::memcpy(table.data() + kMarkerBase, window.data(), kWindowSize);
    const uint8_t* t = table.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // All eight symbols are read before any of their bytes is overwritten.
      uint16_t s[8];
      std::memcpy(s, in + i, sizeof s);
      uint8_t b[8];
      for (size_t j = 0; j < 8; ++j) b[j] = t[s[j]];
      std::memcpy(o + i, b, sizeof b);
    }
    for (; i < n; ++i) {
      const uint16_t s = in[i];
      o[i] = t[s];
    }
  } else {
    const size_t missing = kWindowSize - window.size();
    for (size_t i = 0; i < n; ++i) {
      const uint16_t s = in[i];
      if (s < 256) {
        o[i] = static_cast<uint8_t>(s);
      } else {
        size_t idx = s - kMarkerBase;
        if (s < kMarkerBase || idx < missing) return fail(unavailable_history());
        o[i] = window[idx - missing];
      }
    }
  }
  return std::move(symbols).reinterpret<uint8_t>().shrunk_to(n);
}

}  // namespace

Result<ResolvedSegment> resolve_segment(Segment segment, std::span<const uint8_t> window, BufferPool*) {
  auto resolved = resolve_in_place(std::move(segment.markers), window);
  if (!resolved) return fail(std::move(resolved.error()));
  ResolvedSegment r;
  r.crc = Crc::of(resolved->data(), resolved->size());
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
  if (n >= kWindowSize) return std::vector<uint8_t>(segment.plain.end() - kWindowSize, segment.plain.end());

  const size_t m = std::min(segment.markers.size(), kWindowSize - n);
  auto tail = resolve_symbols({segment.markers.end() - m, m}, window);
  if (!tail) return fail(std::move(tail.error()));
  const size_t p = std::min(window.size(), kWindowSize - (m + n));
  std::vector<uint8_t> out;
  out.reserve(p + m + n);
  out.insert(out.end(), window.end() - p, window.end());
  out.insert(out.end(), tail->begin(), tail->end());
  out.insert(out.end(), segment.plain.begin() + segment.plain_start, segment.plain.end());
  return out;
}

Result<void> SegmentCommitter::account(const Crc& crc, std::vector<GzipBlock>& blocks, uint64_t end_bit, bool rebase) {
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

Result<void> SegmentCommitter::absorb(const Crc& crc, std::vector<GzipBlock> blocks, uint64_t end_bit) {
  return account(crc, blocks, end_bit, false);
}

}  // namespace qel::gzip
