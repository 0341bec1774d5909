// The bzip2 format: its constants and field widths, and the candidate lists the
// scanner produces.
//
// A file is one or more streams. A stream is the 4-byte header "BZh" and a level
// digit '1' to '9', then blocks, then the end-of-stream record: a 48-bit magic,
// the 32-bit stream CRC and zero bits up to the next byte boundary. Blocks are
// bit-aligned and carry no length. A block starts with the 48-bit block magic, the
// 32-bit block CRC, a 1-bit randomised flag and the 24-bit origin pointer of the
// Burrows-Wheeler transform; its entropy-coded body follows. Every field is
// written most significant bit first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace qel::format {

// Stream header: "BZh" (stream::magic::BZIP2) and the level digit.
inline constexpr const uint8_t* STREAM_SIGNATURE = stream::magic::BZIP2;
inline constexpr unsigned HEADER_BYTES = 4;
inline constexpr unsigned HEADER_BITS = 8 * HEADER_BYTES;
inline constexpr uint8_t MIN_LEVEL = 1;
inline constexpr uint8_t MAX_LEVEL = 9;

// True when the header bytes at `p` are "BZh"; the caller has checked that they
// lie in the input.
inline bool is_signature(const uint8_t* p) {
  return p[0] == STREAM_SIGNATURE[0] && p[1] == STREAM_SIGNATURE[1] && p[2] == STREAM_SIGNATURE[2];
}
inline bool is_level_digit(uint8_t digit) { return digit >= '0' + MIN_LEVEL && digit <= '0' + MAX_LEVEL; }

// Field widths of the block header and of the end-of-stream record.
inline constexpr unsigned MAGIC_BITS = 48;
inline constexpr unsigned CRC_BITS = 32;
inline constexpr unsigned RANDOMIZED_BITS = 1;
inline constexpr unsigned ORIG_PTR_BITS = 24;
inline constexpr uint64_t MAGIC_MASK = (uint64_t{1} << MAGIC_BITS) - 1;

// The magics are the decimal digits of pi and of the square root of pi, in BCD.
inline constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
inline constexpr uint64_t END_MAGIC = 0x177245385090ull;
static_assert(BLOCK_MAGIC <= MAGIC_MASK && END_MAGIC <= MAGIC_MASK);

// Bits from a block magic to the first bit of the block's bitmap of used bytes.
inline constexpr unsigned BLOCK_HEADER_BITS = MAGIC_BITS + CRC_BITS + RANDOMIZED_BITS + ORIG_PTR_BITS;
// Bits of the end-of-stream record before its padding.
inline constexpr unsigned END_RECORD_BITS = MAGIC_BITS + CRC_BITS;

// A block holds at most level x 100,000 bytes of the initial run-length stage,
// the symbols the Burrows-Wheeler transform sorts.
inline constexpr uint64_t SYMBOLS_PER_LEVEL = 100000;

// The initial run-length stage writes a run of 4 to 259 equal bytes as four
// copies and a count byte of 0 to 255: at most 259 bytes for every 5.
inline constexpr uint64_t RUN_MIN = 4;
inline constexpr uint64_t RUN_MAX = RUN_MIN + 255;
// Largest decoded size of one block per level: every five symbols a full run,
// and four more bytes for a run cut short by the block's end.
inline constexpr uint64_t MAX_OUTPUT_PER_LEVEL = SYMBOLS_PER_LEVEL / (RUN_MIN + 1) * RUN_MAX;
inline constexpr uint64_t max_block_output(uint8_t level) { return level * MAX_OUTPUT_PER_LEVEL + RUN_MIN; }
// Largest decoded size of any block (level 9): 9 x 5,180,000 + 4. A candidate
// decode reserves this much, which is why it is the floor of every decoder's
// memory limit.
inline constexpr uint64_t MAX_BLOCK_OUTPUT = max_block_output(MAX_LEVEL);
static_assert(MAX_BLOCK_OUTPUT == decode::MIN_MEMORY_LIMIT);

// Entropy coding: the symbols are RUNA and RUNB (which code runs of the
// move-to-front value 0), the values 1 to 255 and the end of block, so at most
// 258 (the used byte count plus 2); 2 to 6 Huffman tables, one chosen per group
// of 50 symbols, with code lengths of 1 to 20 bits.
inline constexpr unsigned MAX_ALPHA = 258;
// A run of n zero values is n written in bijective base 2, least significant
// digit first: RUNA is the digit 1 and RUNB the digit 2, so the k-th symbol s
// of a run adds (s + 1) << k.
inline constexpr uint16_t RUNA = 0;
inline constexpr uint16_t RUNB = 1;
inline constexpr unsigned GROUP_SIZE = 50;
inline constexpr unsigned MIN_TABLES = 2;
inline constexpr unsigned MAX_TABLES = 6;
inline constexpr unsigned MAX_CODE_LEN = 20;

struct BlockCandidate {
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
  uint32_t orig_ptr = 0;
  bool randomized = false;
  friend bool operator==(const BlockCandidate&, const BlockCandidate&) = default;
};

struct EndCandidate {
  uint64_t bit_offset = 0;
  uint32_t crc = 0;
  friend bool operator==(const EndCandidate&, const EndCandidate&) = default;
};

struct ScanResult {
  std::vector<std::pair<uint64_t, uint8_t>> headers;  // (byte offset, level)
  std::vector<BlockCandidate> blocks;
  std::vector<EndCandidate> ends;
};

}  // namespace qel::format
