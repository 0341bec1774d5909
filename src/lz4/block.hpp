#pragma once
// LZ4 block decoding: checksum test, stored blocks as input ranges, and the
// bounds-checked sequence decoder for compressed blocks.

#include <concepts>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "lz4/block_buffer.hpp"
#include "lz4/format.hpp"

namespace qel::lz4 {

// What a compressed block is decoded into: a plain vector, or a
// `lz4_encode::BlockBuffer` on 2 MiB boundaries, whose pages are huge pages,
// each made present by one fault, where a plain vector's are mostly 4 KiB
// pages whose first touches cost more than decoding into them.
template <class B>
concept DecodeBuffer = std::same_as<B, std::vector<uint8_t>> || std::same_as<B, lz4_encode::BlockBuffer>;

// The decoded bytes of one block: an owned buffer (capacity at least the
// frame's block maximum), either a plain vector or one on 2 MiB boundaries
// (`lz4_encode::BlockBuffer`), or a range of the input (a stored block, not
// copied).
class DecodedBlock {
 public:
  struct InputRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const InputRange&) const = default;
  };

  // Owned (a plain vector) or aligned (a buffer on 2 MiB boundaries), by the buffer's kind.
  template <DecodeBuffer Buffer>
  static DecodedBlock decoded(Buffer bytes) {
    return DecodedBlock(std::move(bytes));
  }
  static DecodedBlock range(uint64_t start, uint64_t end) { return DecodedBlock(InputRange{start, end}); }

  bool is_owned() const { return std::holds_alternative<std::vector<uint8_t>>(form_); }
  bool is_aligned() const { return std::holds_alternative<lz4_encode::BlockBuffer>(form_); }
  // The bytes the block stands for; `input` resolves an input range.
  std::span<const uint8_t> bytes(std::span<const uint8_t> input) const;
  uint64_t size() const;
  // Bytes this block keeps allocated (the owned buffer's capacity).
  uint64_t retained() const;

  std::vector<uint8_t>& buffer() { return std::get<std::vector<uint8_t>>(form_); }
  lz4_encode::BlockBuffer& aligned_buffer() { return std::get<lz4_encode::BlockBuffer>(form_); }
  const InputRange& input_range() const { return std::get<InputRange>(form_); }

 private:
  template <DecodeBuffer Buffer>
  explicit DecodedBlock(Buffer bytes) : form_(std::move(bytes)) {}
  explicit DecodedBlock(InputRange range) : form_(range) {}
  std::variant<std::vector<uint8_t>, lz4_encode::BlockBuffer, InputRange> form_;
};

// xxHash32 with seed 0 of the bytes, in one call.
uint32_t xxhash32(std::span<const uint8_t> bytes);

// Decodes the block located by `layout`. `history` holds the frame's last
// decoded bytes (at most 64 KiB) for linked frames and is empty otherwise;
// `block_max` bounds the decoded size. A compressed block is decoded into
// `buffer` when its capacity holds `block_max` bytes (a buffer of an earlier
// block: its stale bytes are overwritten, never read), else into a fresh one
// of the same kind. Only reads its other arguments, so blocks of one input
// may be decoded on several threads at once.
template <DecodeBuffer Buffer = std::vector<uint8_t>>
Result<DecodedBlock> decode_layout_block(std::span<const uint8_t> input, const BlockLayout& layout,
                                         std::span<const uint8_t> history, uint64_t block_max, Buffer buffer = {});

// The same for a block whose data bytes (exactly the layout's data range)
// were copied out of the input into `data`, which is read only within its own
// bounds. A stored block still comes back as a range of the input.
template <DecodeBuffer Buffer = std::vector<uint8_t>>
Result<DecodedBlock> decode_block_copy(std::span<const uint8_t> data, const BlockLayout& layout,
                                       std::span<const uint8_t> history, uint64_t block_max, Buffer buffer = {});

// Appends a block's decoded bytes to the history and keeps only its last 64 KiB.
void update_history(std::vector<uint8_t>& history, std::span<const uint8_t> bytes);

}  // namespace qel::lz4
