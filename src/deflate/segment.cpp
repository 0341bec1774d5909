/*
 * Decodes DEFLATE blocks from `start_bit` into a MarkerOutput, which starts in plain mode when a
 * window is given and otherwise stands markers for the unknown history. Each loop pass reads one
 * block header, decodes the block by type, appends a GzipBlock record and may switch the output to
 * plain mode. Decoding ends at the final block, at the `opt.stop` condition once past `end_bit`,
 * or at a budget cut. Every failure passes through `failed`, which fills the optional
 * out-parameters first. `decode_segment` is the same with default options.
 */
#include "deflate/segment.hpp"

namespace qel::gzip {

Result<Segment> decode_segment_with(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit,
                                    const SegmentOptions& opt) {
  const uint64_t n = input.size();
  // A start exactly at the end of input passes here; the header read below then fails.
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
    // Only dynamic blocks after the first are listed, and only when the failure is not the
    // budget's.
    if (opt.failed_chain && !out.budget_exceeded())
      for (size_t i = 1; i < seg.blocks.size(); ++i)
        if (seg.blocks[i].kind == 2) opt.failed_chain->push_back(seg.blocks[i].compressed_start_bit);
    return fail(std::move(e));
  };
  // Whether a failure of the block that began at `p` (producing from `c0`)
  // ends the segment before that block instead.
  auto cut_here = [&](uint64_t p, uint64_t c0) {
    // A cut needs at least one whole block and a budget failure; the output is truncated to where
    // this block began and the segment ends at its header.
    if (!opt.cut_at_budget || first || !out.budget_exceeded()) return false;
    out.truncate(c0);
    seg.end_bit = p;
    seg.cut = true;
    return true;
  };
  auto run_block = [&](const Huffman& lit, const Huffman& dist) -> Result<void> {
    // The output view is picked per block, because `maybe_switch_to_plain` may change the mode
    // after each block.
    if (out.plain_mode()) {
      MarkerOutput::Plain v{out};
      return decode_huffman_block(cur, v, lit, dist);
    }
    MarkerOutput::Markers v{out};
    return decode_huffman_block(cur, v, lit, dist);
  };
  for (;;) {
    const uint64_t p = cur.position();
    // `p > start_bit` keeps the opening block from ending the segment before anything is decoded.
    if (opt.stop == SegmentStop::BeforeDynamicBlock && p >= end_bit && p > start_bit &&
        starts_dynamic_block(input, p)) {
      seg.end_bit = p;
      break;
    }
    if (opt.cancel && opt.cancel->load(std::memory_order_relaxed))
      return failed(invalid_bit(p, "parallel DEFLATE decoding cancelled"));
    const uint64_t c0 = out.produced();
    auto bfinal = cur.read(1);
    if (!bfinal) return failed(std::move(bfinal.error()));
    auto btype = cur.read(2);
    if (!btype) return failed(std::move(btype.error()));
    switch (*btype) {
      case 0: {
        // Stored data starts on a byte boundary; for example, bit 13 rounds to 16.
        cur.set_position((cur.position() + 7) & ~uint64_t{7});
        auto len = cur.read(16);
        if (!len) return failed(std::move(len.error()));
        const uint64_t nlen_at = cur.position();
        auto nlen = cur.read(16);
        if (!nlen) return failed(std::move(nlen.error()));
        // NLEN must be the one's complement of LEN.
        if ((*len ^ 0xffffu) != *nlen) return failed(invalid_bit(nlen_at, "stored-block LEN/NLEN mismatch"));
        const uint64_t data_at = cur.position();
        if (data_at / 8 + *len > n) return failed(invalid_bit(data_at, "truncated stored block"));
        cur.set_position(data_at + uint64_t{*len} * 8);
        auto r = out.push_stored(input.data() + data_at / 8, *len);
        if (!r && cut_here(p, c0)) break;
        if (!r) return failed(std::move(r.error()));
        break;
      }
      case 1: {
        const TablePair& t = fixed_tables();
        auto r = run_block(t.literal, t.distance);
        if (!r && cut_here(p, c0)) break;
        if (!r) return failed(std::move(r.error()));
        break;
      }
      case 2: {
        Result<void> r;
        // The first block's header was already read, so decoding jumps straight to its first
        // symbol.
        if (first && opt.first_tables) {
          cur.set_position(opt.first_symbol_bit);
          r = run_block(opt.first_tables->literal, opt.first_tables->distance);
        } else {
          auto t = dynamic_tables(cur);
          if (!t) return failed(std::move(t.error()));
          r = run_block(t->literal, t->distance);
        }
        if (!r && cut_here(p, c0)) break;
        if (!r) return failed(std::move(r.error()));
        break;
      }
      default: return failed(invalid_bit(p + 1, "reserved DEFLATE block type"));
    }
    if (seg.cut) break;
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
      // After the final block, the end is rounded up to a whole byte.
      seg.end_bit = (end + 7) & ~uint64_t{7};
      seg.final = true;
      break;
    }
    // The stop rules apply only once a block ends at or past `end_bit`.
    if (end >= end_bit &&
        ((*btype == 2 && opt.stop == SegmentStop::AfterDynamicBlock) || opt.stop == SegmentStop::AfterAnyBlock)) {
      seg.end_bit = end;
      break;
    }
  }
  out.finish(seg);
  return seg;
}

// Uses no window, the default stop after a dynamic block, and no first-block cap.
Result<Segment> decode_segment(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit, bool speculative,
                               uint64_t budget) {
  SegmentOptions opt;
  opt.speculative = speculative;
  opt.budget = budget;
  return decode_segment_with(input, start_bit, end_bit, opt);
}

}  // namespace qel::gzip
