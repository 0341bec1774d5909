// Serial inflate of one deflate stream into an output sink.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "deflate/blocks.hpp"
#include "deflate/gzip_header.hpp"
#include "deflate/inflate.hpp"

namespace qel::gzip {

// Output of the serial inflater: history window and pending bytes in one
// buffer, handed to the sink in pieces of at least 64 KiB.
class Emitter {
 public:
  static constexpr size_t kFlushAt = 65536;
  static constexpr size_t kCompactAbove = 1048575;

  // `history` (at most 32 KiB) precedes the stream's first byte; it is never
  // written to the sink.
  explicit Emitter(output::OutputSink& sink, std::span<const uint8_t> history = {});

  Result<void> push_literal(uint8_t byte);
  Result<void> push_match(uint32_t distance, uint32_t length);
  Result<void> push_stored(const uint8_t* data, size_t size);
  FastWindow<uint8_t> fast_window();
  Result<void> fast_commit(uint8_t* end);

  Result<void> flush_pending();

  uint64_t decoded() const { return decoded_; }
  const Crc32& crc() const { return crc_; }
  // The last min(32 KiB, history + decoded) bytes.
  std::span<const uint8_t> window() const;

 private:
  Result<void> after_push();

  static constexpr size_t kCapacity = kCompactAbove + 1 + 2 * kFlushAt + 1024;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t length_ = 0;
  size_t flushed_ = 0;
  uint64_t decoded_ = 0;
  uint64_t history_ = 0;
  Crc32 crc_;
  output::OutputSink* sink_;
};

struct SerialOutcome {
  std::vector<GzipBlock> blocks;
  uint64_t end_bit = 0;
  bool final = false;
};

// Decodes blocks from `start_bit` into `emitter` until the final block, or
// (when `stop_bit` is given) up to the first non-final dynamic block that
// begins at or beyond it, where a speculative segment may join.
// Block records carry `member` and decoded offsets from `decoded_start`.
Result<SerialOutcome> inflate_blocks(std::span<const uint8_t> input, uint64_t start_bit, Emitter& emitter,
                                     uint32_t member, uint64_t decoded_start, const decode::ProgressFn& progress,
                                     uint64_t stop_bit = UINT64_MAX);

}  // namespace qel::gzip
