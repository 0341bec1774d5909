// The output of a speculative segment: 16-bit symbols where bytes of the
// unknown window before the segment are named by markers, then plain bytes
// once the last 32 KiB hold no marker.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.hpp"
#include "deflate/blocks.hpp"
#include "deflate/crc32.hpp"
#include "deflate/inflate.hpp"
#include "deflate/mapped_buffer.hpp"

namespace qel::gzip {

// A window marker: the symbol kMarkerBase + i stands for byte i of the 32 KiB
// window before the segment, which the resolution step fills in. Literals stay
// below it.
inline constexpr uint16_t kMarkerBase = 0x8000;
static_assert(kMarkerBase >= 256 && kMarkerBase + deflate::WINDOW_SIZE - 1 <= UINT16_MAX);

#if defined(__SSE2__)
// Whether none of the sixteen symbols at `m` is a marker (every high byte
// zero). Past a segment's first stretch markers are sparse, so the marker
// scans and the resolution test sixteen at a time.
inline bool sixteen_literals(const uint16_t* m) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 8));
  const __m128i high = _mm_srli_epi16(_mm_or_si128(a, b), 8);
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xffff;
}
#endif

struct Segment {
  PodBuffer<uint16_t> markers;  // literals (0..255) and window markers (0x8000 + index)
  // Bytes after `plain_start` history bytes. A decoded segment keeps them in
  // the storage of `markers`, past the last marker, so that one block of
  // fresh pages serves both: `plain` is then a view, valid while `markers`
  // (or what it is moved into) holds that storage.
  PodBuffer<uint8_t> plain;
  std::vector<GzipBlock> blocks;  // decoded offsets in symbols from the segment start
  Crc32 crc;                      // of plain[plain_start..]
  uint64_t start_bit = 0;
  uint64_t end_bit = 0;
  uint64_t plain_start = 0;
  bool final = false;
  bool cut = false;  // ended early, at a block end, where the symbol budget ran out

  uint64_t output_size() const { return markers.size() + plain.size() - plain_start; }
};

// Output of one segment while it is decoded: markers first, then (after the
// switch, or from the start when the history is known) plain bytes.
class MarkerOutput {
 public:
  MarkerOutput(uint64_t budget, bool speculative, BufferPool* pool = nullptr);
  // Plain mode from the start with `window` as known history.
  MarkerOutput(uint64_t budget, std::span<const uint8_t> window, BufferPool* pool = nullptr);

  uint64_t produced() const { return mlen_ + plen_ - plain_start_; }
  bool plain_mode() const { return plain_mode_; }
  bool budget_exceeded() const { return budget_hit_; }
  void set_budget(uint64_t budget) { budget_ = budget; }

  Result<void> push_stored(const uint8_t* data, size_t size);
  // At a block end: switches to plain mode when the last 32 KiB of markers
  // are all literals; in plain mode, takes the CRC-32 of the block's bytes
  // while they are still in cache.
  void maybe_switch_to_plain();
  // Drops what was produced after `produced_at`, a block end: the partial
  // output of a block that ran out of budget.
  void truncate(uint64_t produced_at);
  void finish(Segment& seg);

  // Marker-mode view (16-bit symbols).
  struct Markers {
    MarkerOutput& o;
    Result<void> push_literal(uint8_t b);
    Result<void> push_match(uint32_t distance, uint32_t length);
    FastWindow<uint16_t> fast_window();
    Result<void> fast_commit(uint16_t* end);
  };
  // Plain-mode view (bytes).
  struct Plain {
    MarkerOutput& o;
    Result<void> push_literal(uint8_t b);
    Result<void> push_match(uint32_t distance, uint32_t length);
    FastWindow<uint8_t> fast_window();
    Result<void> fast_commit(uint8_t* end);
  };

 private:
  error::Error budget_error();
  void reserve_markers(size_t extra);
  void reserve_plain(size_t extra);
  uint16_t* markers() { return store_.data(); }
  uint8_t* plain() { return reinterpret_cast<uint8_t*>(store_.data()) + plain_off_; }
  size_t plain_capacity() const {
    const size_t bytes = store_.capacity() * sizeof(uint16_t);
    return bytes > plain_off_ ? bytes - plain_off_ : 0;
  }

  // One storage for the whole segment: the markers from its start, then,
  // once plain, the bytes from byte `plain_off_` on (the markers stop
  // growing at the switch). Capacity is the storage; mlen_ the symbols
  // written, plen_ the plain bytes.
  PodBuffer<uint16_t> store_;
  size_t plain_off_ = 0;
  size_t mlen_ = 0;
  size_t plen_ = 0;
  uint64_t plain_start_ = 0;
  uint64_t budget_;
  bool speculative_;
  bool plain_mode_;
  bool budget_hit_ = false;
  size_t switch_scan_from_ = 0;  // markers before this index were already found to hold a marker
  size_t scanned_to_ = 0;        // markers before this index were already looked at for the switch
  Crc32 crc_;                    // of plain()[plain_start_..crc_done_)
  size_t crc_done_ = 0;
  BufferPool* pool_ = nullptr;
};

}  // namespace qel::gzip
