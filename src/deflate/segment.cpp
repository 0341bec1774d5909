#include "deflate/segment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/platform.hpp"

namespace qel::gzip {

namespace big_block {

// Huge pages matter here: with 4 KiB pages, faulting segment buffers in and
// unmapping them costs more system time than decoding into them, and on a
// busy machine the TLB shootdowns of every unmap stall all the workers.
void* allocate(size_t bytes) { return platform::map_anonymous(bytes); }
void* grow(void* p, size_t old_bytes, size_t new_bytes) { return platform::remap_anonymous(p, old_bytes, new_bytes); }
void release(void* p, size_t bytes) { platform::unmap_anonymous(p, bytes); }
void populate(void* p, size_t from, size_t to) {
  if (to > from) platform::populate_for_write(static_cast<uint8_t*>(p) + from, to - from);
}

}  // namespace big_block

namespace {

constexpr size_t kSlack = 64;  // symbols writable past a fast-loop limit, beyond the longest match
constexpr size_t kPlainInitial = deflate::WINDOW_SIZE + (size_t{2} << 20);  // history and 2 MiB of room
constexpr size_t kFastChunk = size_t{1} << 18;
constexpr uint64_t kFirstBlockBudget = uint64_t{1} << 20;

error::Error distance_error(uint32_t distance, uint64_t available) {
  return error::Error::invalid_gzip(
      fmt::format("back-reference distance {} exceeds {} available bytes", distance, available));
}

}  // namespace

MarkerOutput::MarkerOutput(uint64_t budget, bool speculative, BufferPool* pool)
    : markers_(pool),
      plain_(pool),
      budget_(budget),
      speculative_(speculative),
      plain_mode_(!speculative),
      pool_(pool) {}

MarkerOutput::MarkerOutput(uint64_t budget, std::span<const uint8_t> window, BufferPool* pool)
    : markers_(pool), plain_(pool), budget_(budget), speculative_(false), plain_mode_(true), pool_(pool) {
  plain_.reserve(window.size() + 65536);
  plain_.assign(window.data(), window.data() + window.size());
  plen_ = plain_start_ = crc_done_ = window.size();
}

error::Error MarkerOutput::budget_error() {
  budget_hit_ = true;
  return error::Error::invalid_gzip("parallel DEFLATE chunk exceeded its memory budget");
}

void MarkerOutput::reserve_markers(size_t extra) {
  size_t need = mlen_ + extra + kSlack;
  if (need <= markers_.capacity()) return;
  size_t want = std::max({markers_.capacity() * 2, need, size_t{65536}});
  size_t cap = std::max<uint64_t>(need, std::min<uint64_t>(budget_, UINT32_MAX) + deflate::MAX_MATCH + kSlack);
  markers_.reserve(std::min(want, cap));
}

void MarkerOutput::reserve_plain(size_t extra) {
  size_t need = plen_ + extra + kSlack;
  if (need <= plain_.capacity()) return;
  size_t want = std::max({plain_.capacity() * 2, need, size_t{65536}});
  uint64_t room = produced() >= budget_ ? 0 : budget_ - produced();
  size_t cap = std::max<uint64_t>(need, plen_ + std::min<uint64_t>(room, UINT32_MAX) + deflate::MAX_MATCH + kSlack);
  plain_.reserve(std::min(want, cap));
}

Result<void> MarkerOutput::push_stored(const uint8_t* data, size_t size) {
  uint64_t room = produced() >= budget_ ? 0 : budget_ - produced();
  if (size > room) return fail(budget_error());
  if (plain_mode_) {
    reserve_plain(size);
    if (size) std::memcpy(plain_.data() + plen_, data, size);
    plen_ += size;
  } else {
    reserve_markers(size);
    uint16_t* m = markers_.data() + mlen_;
    for (size_t i = 0; i < size; ++i) m[i] = data[i];
    mlen_ += size;
  }
  return {};
}

void MarkerOutput::maybe_switch_to_plain() {
  if (plain_mode_) {
    crc_.update(plain_.data() + crc_done_, plen_ - crc_done_);
    crc_done_ = plen_;
    return;
  }
  if (mlen_ < deflate::WINDOW_SIZE) return;
  // switch_scan_from_ is one past the last marker seen so far; only the
  // symbols after it need a look.
  const size_t window_start = mlen_ - deflate::WINDOW_SIZE;
  const size_t from = std::max(switch_scan_from_, window_start);
  const uint16_t* m = markers_.data();
  for (size_t i = mlen_; i > from; --i) {
    if (m[i - 1] >= 256) {
      switch_scan_from_ = i;
      return;
    }
  }
  if (switch_scan_from_ > window_start) return;  // that marker is still among the last 32 KiB
  PodBuffer<uint8_t> fresh(pool_);
  fresh.reserve(kPlainInitial);
  fresh.set_size(deflate::WINDOW_SIZE);
  for (size_t i = 0; i < deflate::WINDOW_SIZE; ++i)
    fresh[i] = static_cast<uint8_t>(m[mlen_ - deflate::WINDOW_SIZE + i]);
  plain_ = std::move(fresh);
  plen_ = plain_start_ = crc_done_ = deflate::WINDOW_SIZE;
  plain_mode_ = true;
}

void MarkerOutput::finish(Segment& seg) {
  markers_.set_size(mlen_);
  plain_.set_size(plen_);
  crc_.update(plain_.data() + crc_done_, plen_ - crc_done_);
  crc_done_ = plen_;
  seg.crc = crc_;
  seg.markers = std::move(markers_);
  seg.plain = std::move(plain_);
  seg.plain_start = plain_start_;
}

// Marker mode.

Result<void> MarkerOutput::Markers::push_literal(uint8_t b) {
  if (o.produced() >= o.budget_) return fail(o.budget_error());
  o.reserve_markers(1);
  o.markers_[o.mlen_++] = b;
  return {};
}

Result<void> MarkerOutput::Markers::push_match(uint32_t distance, uint32_t length) {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (length > room) return fail(o.budget_error());
  uint64_t available = (o.speculative_ || o.mlen_ >= deflate::WINDOW_SIZE) ? deflate::WINDOW_SIZE : o.mlen_;
  if (distance > available) return fail(distance_error(distance, available));
  o.reserve_markers(length);
  uint16_t* m = o.markers_.data();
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
  o.reserve_markers(std::min<uint64_t>(room, std::clamp<uint64_t>(o.mlen_, 65536, kFastChunk)) + deflate::MAX_MATCH);
  uint16_t* base = o.markers_.data();
  uint16_t* out = base + o.mlen_;
  uint16_t* limit =
      std::min(base + o.markers_.capacity() - deflate::MAX_MATCH - kSlack, out + (room - deflate::MAX_MATCH));
  return {out, limit, base};
}

Result<void> MarkerOutput::Markers::fast_commit(uint16_t* end) {
  o.mlen_ = static_cast<size_t>(end - o.markers_.data());
  return {};
}

// Plain mode.

Result<void> MarkerOutput::Plain::push_literal(uint8_t b) {
  if (o.produced() >= o.budget_) return fail(o.budget_error());
  o.reserve_plain(1);
  o.plain_[o.plen_++] = b;
  return {};
}

Result<void> MarkerOutput::Plain::push_match(uint32_t distance, uint32_t length) {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (length > room) return fail(o.budget_error());
  uint64_t available = std::min<uint64_t>(o.plen_, deflate::WINDOW_SIZE);
  if (distance > available) return fail(distance_error(distance, available));
  o.reserve_plain(length);
  history::copy_match_fast(o.plain_.data() + o.plen_, distance, length);
  o.plen_ += length;
  return {};
}

FastWindow<uint8_t> MarkerOutput::Plain::fast_window() {
  uint64_t room = o.produced() >= o.budget_ ? 0 : o.budget_ - o.produced();
  if (room <= deflate::MAX_MATCH) return {};
  o.reserve_plain(std::min<uint64_t>(room, std::clamp<uint64_t>(o.plen_, 65536, kFastChunk)) + deflate::MAX_MATCH);
  uint8_t* base = o.plain_.data();
  uint8_t* out = base + o.plen_;
  uint8_t* limit =
      std::min(base + o.plain_.capacity() - deflate::MAX_MATCH - kSlack, out + (room - deflate::MAX_MATCH));
  return {out, limit, base};
}

Result<void> MarkerOutput::Plain::fast_commit(uint8_t* end) {
  o.plen_ = static_cast<size_t>(end - o.plain_.data());
  return {};
}

Result<Segment> decode_segment_with(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit,
                                    const SegmentOptions& opt) {
  const uint64_t n = input.size();
  if (start_bit > 8 * n) return fail(invalid_bit(start_bit, "unexpected end of DEFLATE data"));
  const bool first_capped = opt.first_block_budget != 0 && opt.first_block_budget < opt.budget;
  const uint64_t initial_budget = first_capped ? opt.first_block_budget : opt.budget;
  MarkerOutput out = opt.has_window ? MarkerOutput(initial_budget, opt.window, opt.pool)
                                    : MarkerOutput(initial_budget, opt.speculative, opt.pool);
  Segment seg;
  seg.start_bit = start_bit;
  BitCursor cur(input, start_bit);
  bool first = true;
  auto failed = [&](error::Error e) -> Result<Segment> {
    // Running out of the first block's tighter budget is not the real budget.
    if (opt.budget_exceeded) *opt.budget_exceeded = out.budget_exceeded() && !(first && first_capped);
    if (opt.failed_chain && !out.budget_exceeded())
      for (size_t i = 1; i < seg.blocks.size(); ++i)
        if (seg.blocks[i].kind == 2) opt.failed_chain->push_back(seg.blocks[i].compressed_start_bit);
    return fail(std::move(e));
  };
  auto run_block = [&](const Huffman& lit, const Huffman& dist) -> Result<void> {
    if (out.plain_mode()) {
      MarkerOutput::Plain v{out};
      return decode_huffman_block(cur, v, lit, dist);
    }
    MarkerOutput::Markers v{out};
    return decode_huffman_block(cur, v, lit, dist);
  };
  for (;;) {
    const uint64_t p = cur.position();
    if (opt.stop == SegmentStop::BeforeDynamicBlock && p >= end_bit && p > start_bit &&
        starts_dynamic_block(input, p)) {
      seg.end_bit = p;
      break;
    }
    const uint64_t c0 = out.produced();
    auto bfinal = cur.read(1);
    if (!bfinal) return failed(std::move(bfinal.error()));
    auto btype = cur.read(2);
    if (!btype) return failed(std::move(btype.error()));
    switch (*btype) {
      case 0: {
        cur.set_position((cur.position() + 7) & ~uint64_t{7});
        auto len = cur.read(16);
        if (!len) return failed(std::move(len.error()));
        const uint64_t nlen_at = cur.position();
        auto nlen = cur.read(16);
        if (!nlen) return failed(std::move(nlen.error()));
        if ((*len ^ 0xffffu) != *nlen) return failed(invalid_bit(nlen_at, "stored-block LEN/NLEN mismatch"));
        const uint64_t data_at = cur.position();
        if (data_at / 8 + *len > n) return failed(invalid_bit(data_at, "truncated stored block"));
        cur.set_position(data_at + uint64_t{*len} * 8);
        auto r = out.push_stored(input.data() + data_at / 8, *len);
        if (!r) return failed(std::move(r.error()));
        break;
      }
      case 1: {
        const TablePair& t = fixed_tables();
        auto r = run_block(t.literal, t.distance);
        if (!r) return failed(std::move(r.error()));
        break;
      }
      case 2: {
        Result<void> r;
        if (first && opt.first_tables) {
          cur.set_position(opt.first_symbol_bit);
          r = run_block(opt.first_tables->literal, opt.first_tables->distance);
        } else {
          auto t = dynamic_tables(cur);
          if (!t) return failed(std::move(t.error()));
          r = run_block(t->literal, t->distance);
        }
        if (!r) return failed(std::move(r.error()));
        break;
      }
      default: return failed(invalid_bit(p + 1, "reserved DEFLATE block type"));
    }
    if (first && first_capped) out.set_budget(opt.budget);
    first = false;
    const uint64_t end = cur.position();
    GzipBlock b;
    b.compressed_start_bit = p;
    b.compressed_end_bit = end;
    b.decoded_start = c0;
    b.decoded_bytes = out.produced() - c0;
    b.kind = static_cast<uint8_t>(*btype);
    b.final = *bfinal != 0;
    seg.blocks.push_back(b);
    out.maybe_switch_to_plain();
    if (*bfinal) {
      seg.end_bit = (end + 7) & ~uint64_t{7};
      seg.final = true;
      break;
    }
    if (end >= end_bit &&
        ((*btype == 2 && opt.stop == SegmentStop::AfterDynamicBlock) || opt.stop == SegmentStop::AfterAnyBlock)) {
      seg.end_bit = end;
      break;
    }
  }
  out.finish(seg);
  return seg;
}

Result<Segment> decode_segment(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit, bool speculative,
                               uint64_t budget) {
  SegmentOptions opt;
  opt.speculative = speculative;
  opt.budget = budget;
  return decode_segment_with(input, start_bit, end_bit, opt);
}

namespace {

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
      // Noise decoded as a block yields long random copies: a first block far
      // larger than encoders write is dropped early instead of decoded to the end.
      opt.first_block_budget = kFirstBlockBudget;
      opt.first_tables = &*tables;
      opt.stop = SegmentStop::BeforeDynamicBlock;
      opt.pool = pool;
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
