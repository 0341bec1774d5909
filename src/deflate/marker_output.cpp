#include "deflate/marker_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qel::gzip {

namespace {

constexpr size_t kSlack = 64;  // symbols writable past a fast-loop limit, beyond the longest match

// The capacity to grow to for `need` elements of T: doubling on the heap,
// populate steps once mapped.
template <class T>
size_t grown_capacity(size_t capacity, size_t need) {
  if (capacity * sizeof(T) >= big_block::kThreshold) {
    constexpr size_t step = big_block::kPopulateStep / sizeof(T);
    return (need + step - 1) / step * step;
  }
  return std::max({capacity * 2, need, size_t{65536}});
}
constexpr size_t kFastChunk = size_t{1} << 18;

// How far a fast loop that writes T from byte `at` of the storage may reach
// ahead, `want` at most: short of the next huge page while a good stretch is
// left before it, so that the page is faulted in only once the writing
// really gets there (a segment often ends within the stretch).
template <class T>
uint64_t ahead_within_page(size_t at, uint64_t want) {
  const size_t next_page = (at / big_block::kStep + 1) * big_block::kStep;
  const size_t left = (next_page - at) / sizeof(T);
  constexpr size_t kMinStretch = 4096;
  if (left < kMinStretch + deflate::MAX_MATCH + kSlack) return want;
  return std::min<uint64_t>(want, left - deflate::MAX_MATCH - kSlack);
}

error::Error distance_error(uint32_t distance, uint64_t available) {
  return error::Error::invalid_gzip(
      fmt::format("back-reference distance {} exceeds {} available bytes", distance, available));
}

}  // namespace

MarkerOutput::MarkerOutput(uint64_t budget, bool speculative, BufferPool* pool)
    : store_(pool), budget_(budget), speculative_(speculative), plain_mode_(!speculative), pool_(pool) {}

MarkerOutput::MarkerOutput(uint64_t budget, std::span<const uint8_t> window, BufferPool* pool)
    : store_(pool), budget_(budget), speculative_(false), plain_mode_(true), pool_(pool) {
  reserve_plain(window.size() + 65536);
  if (!window.empty()) std::memcpy(plain(), window.data(), window.size());
  plen_ = plain_start_ = crc_done_ = window.size();
}

error::Error MarkerOutput::budget_error() {
  budget_hit_ = true;
  return error::Error::invalid_gzip("parallel DEFLATE chunk exceeded its memory budget");
}

void MarkerOutput::reserve_markers(size_t extra) {
  size_t need = mlen_ + extra + kSlack;
  if (need <= store_.capacity()) return;
  size_t want = grown_capacity<uint16_t>(store_.capacity(), need);
  size_t cap = std::max<uint64_t>(need, std::min<uint64_t>(budget_, UINT32_MAX) + deflate::MAX_MATCH + kSlack);
  store_.reserve(std::min(want, cap));
}

void MarkerOutput::reserve_plain(size_t extra) {
  // In bytes of the whole storage, so that growth steps land on its populate steps.
  const size_t need = plain_off_ + plen_ + extra + kSlack;
  const size_t have = store_.capacity() * sizeof(uint16_t);
  if (need <= have) return;
  const size_t want = grown_capacity<uint8_t>(have, need);
  const uint64_t room = produced() >= budget_ ? 0 : budget_ - produced();
  const size_t cap =
      std::max<uint64_t>(need, plain_off_ + plen_ + std::min<uint64_t>(room, UINT32_MAX) + deflate::MAX_MATCH + kSlack);
  store_.reserve((std::min(want, cap) + 1) / sizeof(uint16_t));
}

Result<void> MarkerOutput::push_stored(const uint8_t* data, size_t size) {
  uint64_t room = produced() >= budget_ ? 0 : budget_ - produced();
  if (size > room) return fail(budget_error());
  if (plain_mode_) {
    reserve_plain(size);
    if (size) std::memcpy(plain() + plen_, data, size);
    plen_ += size;
  } else {
    reserve_markers(size);
    uint16_t* m = markers() + mlen_;
    for (size_t i = 0; i < size; ++i) m[i] = data[i];
    mlen_ += size;
  }
  return {};
}

void MarkerOutput::maybe_switch_to_plain() {
  if (plain_mode_) {
    crc_.update(plain() + crc_done_, plen_ - crc_done_);
    crc_done_ = plen_;
    return;
  }
  if (mlen_ < deflate::WINDOW_SIZE) return;
  // switch_scan_from_ is one past the last marker seen so far, and the
  // symbols before scanned_to_ were looked at by an earlier call: only the
  // symbols after both need a look. Without the second bound, every block
  // end while a marker stayed among the last 32 KiB looked at the same
  // clean symbols again.
  const size_t window_start = mlen_ - deflate::WINDOW_SIZE;
  const size_t from = std::max({switch_scan_from_, window_start, scanned_to_});
  scanned_to_ = mlen_;
  const uint16_t* m = markers();
  size_t at = mlen_;
#if defined(__SSE2__)
  // Sixteen symbols at a time back to the last group holding a marker, whose
  // symbols the loop below then looks at one by one.
  for (; at >= from + 16; at -= 16)
    if (!sixteen_literals(m + at - 16)) break;
#endif
  for (; at > from; --at) {
    if (m[at - 1] >= 256) {
      switch_scan_from_ = at;
      return;
    }
  }
  if (switch_scan_from_ > window_start) return;  // that marker is still among the last 32 KiB
  // The plain bytes start on a cache line past the markers (and their slack,
  // which a fast-loop copy may have written).
  plain_off_ = (mlen_ + kSlack) * sizeof(uint16_t);
  plain_off_ = (plain_off_ + 63) / 64 * 64;
  plen_ = 0;
  reserve_plain(deflate::WINDOW_SIZE);
  // The window moves over narrowed through local pointers: a byte store may
  // alias any member, and stored through `this` the loop reloaded mlen_ at
  // every byte.
  const uint16_t* src = markers() + mlen_ - deflate::WINDOW_SIZE;
  uint8_t* p = plain();
  static_assert(deflate::WINDOW_SIZE % 16 == 0);
#if defined(__SSE2__)
  // All of them are literals, so the saturating pack keeps every byte.
  for (size_t i = 0; i < deflate::WINDOW_SIZE; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(a, b));
  }
#else
  for (size_t i = 0; i < deflate::WINDOW_SIZE; ++i) p[i] = static_cast<uint8_t>(src[i]);
#endif
  plen_ = plain_start_ = crc_done_ = deflate::WINDOW_SIZE;
  plain_mode_ = true;
}

void MarkerOutput::truncate(uint64_t produced_at) {
  // The switch to plain bytes happens only at block ends, so a block end
  // after it lies in the plain part.
  if (plain_mode_ && produced_at >= mlen_) {
    plen_ = std::min<size_t>(plen_, plain_start_ + (produced_at - mlen_));
    crc_done_ = std::min(crc_done_, plen_);
  } else if (!plain_mode_) {
    mlen_ = std::min<size_t>(mlen_, produced_at);
    scanned_to_ = std::min(scanned_to_, mlen_);
  }
}

void MarkerOutput::finish(Segment& seg) {
  if (plen_ != 0) crc_.update(plain() + crc_done_, plen_ - crc_done_);
  crc_done_ = plen_;
  seg.crc = crc_;
  seg.plain = plen_ != 0 ? PodBuffer<uint8_t>::view(plain(), plen_) : PodBuffer<uint8_t>();
  store_.set_size(mlen_);
  seg.markers = std::move(store_);
  seg.plain_start = plain_start_;
}

// Marker mode.

Result<void> MarkerOutput::Markers::push_literal(uint8_t b) {
  if (o.produced() >= o.budget_) return fail(o.budget_error());
  o.reserve_markers(1);
  o.markers()[o.mlen_++] = b;
  return {};
}

Result<void> MarkerOutput::Markers::push_match(uint32_t distance, uint32_t length) {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (length > room) return fail(o.budget_error());
  uint64_t available = (o.speculative_ || o.mlen_ >= deflate::WINDOW_SIZE) ? deflate::WINDOW_SIZE : o.mlen_;
  if (distance > available) return fail(distance_error(distance, available));
  o.reserve_markers(length);
  uint16_t* m = o.markers();
  const size_t p = o.mlen_;
  size_t k = distance > p ? std::min<size_t>(length, distance - p) : 0;
  for (size_t i = 0; i < k; ++i)
    m[p + i] = static_cast<uint16_t>(kMarkerBase + (deflate::WINDOW_SIZE + p + i - distance));
  for (size_t i = k; i < length; ++i) m[p + i] = m[p + i - distance];
  o.mlen_ += length;
  return {};
}

FastWindow<uint16_t> MarkerOutput::Markers::fast_window() {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (room <= deflate::MAX_MATCH) return {};
  o.reserve_markers(
      ahead_within_page<uint16_t>(o.mlen_ * sizeof(uint16_t),
                                  std::min<uint64_t>(room, std::clamp<uint64_t>(o.mlen_, 65536, kFastChunk))) +
      deflate::MAX_MATCH);
  uint16_t* base = o.markers();
  uint16_t* out = base + o.mlen_;
  uint16_t* limit =
      std::min(base + o.store_.capacity() - deflate::MAX_MATCH - kSlack, out + (room - deflate::MAX_MATCH));
  return {out, limit, base};
}

Result<void> MarkerOutput::Markers::fast_commit(uint16_t* end) {
  o.mlen_ = static_cast<size_t>(end - o.markers());
  return {};
}

// Plain mode.

Result<void> MarkerOutput::Plain::push_literal(uint8_t b) {
  if (o.produced() >= o.budget_) return fail(o.budget_error());
  o.reserve_plain(1);
  o.plain()[o.plen_++] = b;
  return {};
}

Result<void> MarkerOutput::Plain::push_match(uint32_t distance, uint32_t length) {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (length > room) return fail(o.budget_error());
  uint64_t available = std::min<uint64_t>(o.plen_, deflate::WINDOW_SIZE);
  if (distance > available) return fail(distance_error(distance, available));
  o.reserve_plain(length);
  history::copy_match_fast(o.plain() + o.plen_, distance, length);
  o.plen_ += length;
  return {};
}

FastWindow<uint8_t> MarkerOutput::Plain::fast_window() {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (room <= deflate::MAX_MATCH) return {};
  o.reserve_plain(
      ahead_within_page<uint8_t>(o.plain_off_ + o.plen_,
                                 std::min<uint64_t>(room, std::clamp<uint64_t>(o.plen_, 65536, kFastChunk))) +
      deflate::MAX_MATCH);
  uint8_t* base = o.plain();
  uint8_t* out = base + o.plen_;
  uint8_t* limit = std::min(base + o.plain_capacity() - deflate::MAX_MATCH - kSlack, out + (room - deflate::MAX_MATCH));
  return {out, limit, base};
}

Result<void> MarkerOutput::Plain::fast_commit(uint8_t* end) {
  o.plen_ = static_cast<size_t>(end - o.plain());
  return {};
}

}  // namespace qel::gzip
