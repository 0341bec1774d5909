/*
 * Decodes a deflate stream serially into an output sink. Emitter keeps the 32 KiB history and
 * not-yet-written output in one heap buffer. push_literal, push_match, push_stored and fast_commit
 * append to it, and after_push hands pending bytes to the sink once 64 KiB pile up. inflate_blocks
 * reads each block header, decodes the block through the Emitter, records a GzipBlock for it and
 * reports progress. Each of its successful returns flushes first, so the sink and CRC then cover
 * all decoded bytes.
 */
#include "deflate/inflate_stream.hpp"

#include <algorithm>
#include <cstring>

#include "deflate/gzip.hpp"

namespace qel::gzip {

namespace {
error::Error overflow_error() { return error::Error::invalid_gzip("decoded offset overflow"); }
}  // namespace

// The history is clamped to its last 32 KiB and counted as already flushed, so it is never written
// to the sink or fed to the CRC. It only widens the reach of back-references.
Emitter::Emitter(output::OutputSink& sink, std::span<const uint8_t> history)
    : buffer_(new uint8_t[kCapacity]), sink_(&sink) {
  size_t h = std::min(history.size(), deflate::WINDOW_SIZE);
  if (h) std::memcpy(buffer_.get(), history.data() + history.size() - h, h);
  length_ = flushed_ = h;
  history_ = h;
}

std::span<const uint8_t> Emitter::window() const {
  size_t n = std::min(length_, deflate::WINDOW_SIZE);
  return {buffer_.get() + length_ - n, n};
}

Result<void> Emitter::after_push() {
  // Pending bytes are those between flushed_ and length_.
  if (length_ - flushed_ >= kFlushAt) return flush_pending();
  return {};
}

Result<void> Emitter::push_literal(uint8_t byte) {
  if (decoded_ == UINT64_MAX) return fail(overflow_error());
  buffer_[length_++] = byte;
  ++decoded_;
  return after_push();
}

Result<void> Emitter::push_match(uint32_t distance, uint32_t length) {
  // Back-references may reach history plus decoded bytes, capped at 32 KiB. For example, with no
  // history and 100 bytes decoded, distance 101 is refused.
  uint64_t reach = std::min<uint64_t>(decoded_ + history_, deflate::WINDOW_SIZE);
  if (distance > reach)
    return fail(error::Error::invalid_gzip(
        fmt::format("back-reference distance {} exceeds {} available bytes", distance, reach)));
  if (UINT64_MAX - decoded_ < length) return fail(overflow_error());
  history::copy_match_fast(buffer_.get() + length_, distance, length);
  length_ += length;
  decoded_ += length;
  return after_push();
}

Result<void> Emitter::push_stored(const uint8_t* data, size_t size) {
  if (UINT64_MAX - decoded_ < size) return fail(overflow_error());
  if (size) std::memcpy(buffer_.get() + length_, data, size);
  length_ += size;
  decoded_ += size;
  return after_push();
}

FastWindow<uint8_t> Emitter::fast_window() {
  uint8_t* b = buffer_.get();
  // The fast loop stops at 64 KiB pending, or earlier so that MAX_MATCH plus twice the copy slack
  // still fits before kCapacity. reach is the buffer start, so only distances before the first
  // buffered byte go to the slow path.
  size_t limit = std::min(flushed_ + kFlushAt, kCapacity - deflate::MAX_MATCH - 2 * history::kCopySlack);
  return {b + length_, b + limit, b};
}

Result<void> Emitter::fast_commit(uint8_t* end) {
  // n counts the symbols the fast loop wrote past length_.
  size_t n = static_cast<size_t>(end - (buffer_.get() + length_));
  if (UINT64_MAX - decoded_ < n) return fail(overflow_error());
  length_ += n;
  decoded_ += n;
  return after_push();
}

Result<void> Emitter::flush_pending() {
  if (flushed_ == length_) return {};
  auto w = sink_->write_borrowed({buffer_.get() + flushed_, length_ - flushed_});
  if (!w) return fail(error::Error::io(std::move(w.error())));
  // The CRC is updated only after a successful write, over exactly the bytes handed to the sink.
  crc_.update(buffer_.get() + flushed_, length_ - flushed_);
  flushed_ = length_;
  // Compaction happens only once everything is flushed. It keeps the last 32 KiB at the front for
  // later back-references. For example, length_ 1,100,000 moves bytes from 1,067,232 onward to
  // offset 0.
  if (length_ > kCompactAbove) {
    std::memmove(buffer_.get(), buffer_.get() + length_ - deflate::WINDOW_SIZE, deflate::WINDOW_SIZE);
    length_ = flushed_ = deflate::WINDOW_SIZE;
  }
  return {};
}

Result<SerialOutcome> inflate_blocks(std::span<const uint8_t> input, uint64_t start_bit, Emitter& em, uint32_t member,
                                     uint64_t decoded_start, const decode::ProgressFn& progress, uint64_t stop_bit) {
  SerialOutcome out;
  BitCursor cur(input, start_bit);
  const uint64_t n = input.size();
  for (;;) {
    const uint64_t p = cur.position();
    // The p > start_bit test means a stream never stops at its own first block.
    if (p >= stop_bit && p > start_bit && starts_dynamic_block(input, p)) {
      auto r = em.flush_pending();
      if (!r) return fail(std::move(r.error()));
      out.end_bit = p;
      return out;
    }
    // d0 is the decoded count before the block, used for the block's decoded range.
    const uint64_t d0 = em.decoded();
    auto bfinal = cur.read(1);
    if (!bfinal) return fail(std::move(bfinal.error()));
    auto btype = cur.read(2);
    if (!btype) return fail(std::move(btype.error()));
    switch (*btype) {
      case 0: {
        // A stored block starts at the next byte boundary. For example, bit 19 becomes bit 24.
        cur.set_position((cur.position() + 7) & ~uint64_t{7});
        auto len = cur.read(16);
        if (!len) return fail(std::move(len.error()));
        const uint64_t nlen_at = cur.position();
        auto nlen = cur.read(16);
        if (!nlen) return fail(std::move(nlen.error()));
        // NLEN must be the one's complement of LEN. The error points at NLEN.
        if ((*len ^ 0xffffu) != *nlen) return fail(invalid_bit(nlen_at, "stored-block LEN/NLEN mismatch"));
        const uint64_t data_at = cur.position();
        // data_at is byte-aligned here, so data_at / 8 is exact.
        if (data_at / 8 + *len > n) return fail(invalid_bit(data_at, "truncated stored block"));
        auto r = em.push_stored(input.data() + data_at / 8, *len);
        if (!r) return fail(std::move(r.error()));
        cur.set_position(data_at + uint64_t{*len} * 8);
        break;
      }
      case 1: {
        const TablePair& t = fixed_tables();
        auto r = decode_huffman_block(cur, em, t.literal, t.distance);
        if (!r) return fail(std::move(r.error()));
        break;
      }
      case 2: {
        auto t = dynamic_tables(cur);
        if (!t) return fail(std::move(t.error()));
        auto r = decode_huffman_block(cur, em, t->literal, t->distance);
        if (!r) return fail(std::move(r.error()));
        break;
      }
      // Block type 3 is reserved. The error points at the BTYPE bits, one past the block start.
      default: return fail(invalid_bit(p + 1, "reserved DEFLATE block type"));
    }
    const uint64_t end = cur.position();
    GzipBlock b;
    b.compressed_start_bit = p;
    b.compressed_end_bit = end;
    b.decoded_start = decoded_start + d0;
    b.decoded_bytes = em.decoded() - d0;
    b.member = member;
    b.kind = static_cast<uint8_t>(*btype);
    b.final = *bfinal != 0;
    out.blocks.push_back(b);
    // Progress reports the compressed bytes touched, rounded up, and the absolute decoded offset.
    if (progress) progress(decode::DecodeProgress{(end + 7) / 8, decoded_start + em.decoded()});
    if (*bfinal) {
      auto r = em.flush_pending();
      if (!r) return fail(std::move(r.error()));
      out.end_bit = end;
      out.final = true;
      return out;
    }
  }
}

Result<StreamResult> decompress_deflate_serial_stream(std::span<const uint8_t> input, uint64_t start,
                                                      output::OutputSink& sink, uint32_t member, uint64_t decoded_start,
                                                      const decode::ProgressFn& progress) {
  // The emitter starts with no history, and start is a byte offset, converted to bits.
  Emitter em(sink);
  auto r = inflate_blocks(input, start * 8, em, member, decoded_start, progress);
  if (!r) return fail(std::move(r.error()));
  StreamResult res;
  res.blocks = std::move(r->blocks);
  res.end_bit = r->end_bit;
  res.decoded_bytes = em.decoded();
  res.crc = em.crc().value;
  return res;
}

}  // namespace qel::gzip
