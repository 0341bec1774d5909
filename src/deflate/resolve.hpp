// Resolution of speculative segments against the preceding window and the
// in-order commit of resolved segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "deflate/blocks.hpp"
#include "deflate/marker_output.hpp"

namespace qel::gzip {

struct ResolveTask {
  Segment segment;
  std::vector<uint8_t> window;
};

struct ResolvedSegment {
  PodBuffer<uint8_t> resolved;
  PodBuffer<uint8_t> plain;
  std::vector<GzipBlock> blocks;
  Crc32 crc;  // of resolved followed by plain[plain_start..]
  uint64_t plain_start = 0;
  uint64_t end_bit = 0;
};

Result<PodBuffer<uint8_t>> resolve_symbols(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                                           BufferPool* pool = nullptr);
Result<ResolvedSegment> resolve_segment(Segment segment, std::span<const uint8_t> window, BufferPool* pool = nullptr);
Result<std::vector<uint8_t>> successor_window(const Segment& segment, std::span<const uint8_t> window);

class SegmentCommitter {
 public:
  SegmentCommitter(output::OutputSink& sink, std::vector<GzipBlock>& blocks, const decode::ProgressFn& progress,
                   uint64_t decoded_base, uint32_t member)
      : sink_(&sink), blocks_(&blocks), progress_(&progress), decoded_base_(decoded_base), member_(member) {}

  Result<void> commit(ResolvedSegment resolved);
  // Accounts for bytes that were already written to the sink directly
  // (chunks decoded on the calling thread with the known window); their block
  // records already carry whole-output offsets.
  Result<void> absorb(const Crc32& crc, std::vector<GzipBlock> blocks, uint64_t end_bit);

  const Crc32& crc() const { return crc_; }
  uint64_t committed() const { return committed_; }
  uint64_t decoded_base() const { return decoded_base_; }

 private:
  Result<void> account(const Crc32& crc, std::vector<GzipBlock>& blocks, uint64_t end_bit, bool rebase);

  Crc32 crc_;
  output::OutputSink* sink_;
  std::vector<GzipBlock>* blocks_;
  const decode::ProgressFn* progress_;
  uint64_t decoded_base_;
  uint64_t committed_ = 0;
  uint32_t member_;
};

}  // namespace qel::gzip
