#pragma once
// LZ4 block compression: a greedy hash search for low levels, the hash-chain
// match finder for high ones, and a stored block when compression does not pay.

#include <cstdint>
#include <span>
#include <vector>

#include "lz4/block_buffer.hpp"

namespace qel::lz4_encode {

// One compressed (or stored) block of a frame.
struct Block {
  BlockBuffer bytes;  // LZ4 sequences, or the input itself when raw
  uint64_t input_len = 0;
  bool raw = false;  // stored: bytes are the input
  // A compressed block hands its emptied input buffer back with it, so the
  // encoder can fill the next block without fresh pages (it stays within the
  // job's reservation until the result is taken).
  BlockBuffer spare;
};

// Compresses one independent block. Levels 1..6 search greedily with one
// probe into a hash table (and give identical output); 7..9 walk hash chains
// of 4, 16 or 64 candidates that hold every position a match covers, each
// level compressing at least as well as the one below on typical data. A block
// that does not get smaller is stored.
// Another level is a programming error.
Block encode_block(BlockBuffer input, uint8_t level);
// The same, writing into `scratch` (any earlier contents are overwritten) so
// that a caller can recycle buffers whose pages are already mapped.
Block encode_block(BlockBuffer input, uint8_t level, BlockBuffer scratch);

// The compression itself, for a caller that keeps the input: true when the
// block gets smaller, with its sequences in `out`; false when it is to be
// stored, with `out` left only as a buffer to reuse. Whatever `out` held before
// is overwritten, and its capacity is reused when it suffices.
bool compress_into(std::span<const uint8_t> input, uint8_t level, BlockBuffer& out);

// Appends one sequence: literals, then a match of `match_length` >= 4 bytes
// at `offset`.
void write_sequence(std::vector<uint8_t>& out, std::span<const uint8_t> literals, uint16_t offset,
                    uint64_t match_length);
// Appends the closing literal-only sequence.
void write_last_literals(std::vector<uint8_t>& out, std::span<const uint8_t> literals);

}  // namespace qel::lz4_encode
