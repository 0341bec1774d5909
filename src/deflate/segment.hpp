// Speculative segments: deflate decoded from a guessed block boundary without
// the preceding history, with markers standing for the unknown bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "deflate/inflate.hpp"
#include "deflate/mapped_buffer.hpp"
#include "deflate/marker_output.hpp"

namespace qel::gzip {

enum class SegmentStop : uint8_t {
  AfterDynamicBlock,   // stop after a dynamic block that ends at or beyond the end bit
  BeforeDynamicBlock,  // stop at or beyond the end bit where a non-final dynamic block begins
  AfterAnyBlock,       // stop after any block that ends at or beyond the end bit
};

struct SegmentOptions {
  bool speculative = true;
  uint64_t budget = 0;
  std::span<const uint8_t> window{};  // known history (plain mode from the start); implies not speculative
  bool has_window = false;
  SegmentStop stop = SegmentStop::AfterDynamicBlock;
  bool* budget_exceeded = nullptr;  // set when the failure is the symbol budget
  // Running out of the budget after the first block ends the segment at the
  // last whole block (marked `cut`) instead of failing it.
  bool cut_at_budget = false;
  uint64_t first_block_budget = 0;          // a tighter budget for the first block only (0: none)
  const TablePair* first_tables = nullptr;  // tables of the first block, already read up to its first symbol
  uint64_t first_symbol_bit = 0;
  BufferPool* pool = nullptr;  // where large output buffers come from and go back to
  // Ends the decoding at the next block when set (the result is then an
  // error nobody reads).
  const std::atomic<bool>* cancel = nullptr;
  // On a failure that is not the budget's: the starts of the dynamic blocks
  // after the first that were decoded before it. Decoding from any of them
  // reads the same bits into the same failure.
  std::vector<uint64_t>* failed_chain = nullptr;
};

Result<Segment> decode_segment(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit, bool speculative,
                               uint64_t budget);
Result<Segment> decode_segment_with(std::span<const uint8_t> input, uint64_t start_bit, uint64_t end_bit,
                                    const SegmentOptions& options);

}  // namespace qel::gzip
