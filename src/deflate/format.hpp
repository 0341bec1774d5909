// The deflate format and the gzip member around it: constants and tables.
//
// A deflate stream is a sequence of blocks read least significant bit first.
// Each block starts with BFINAL (1 bit: the last block) and BTYPE (2 bits: 0
// stored, 1 fixed Huffman codes, 2 dynamic Huffman codes). Huffman blocks code
// literals, the end of block (256) and matches of 3 to 258 bytes from up to
// 32 KiB back, each length and distance as a base symbol and extra bits. A
// dynamic block first sends HLIT (5 bits: literal/length codes - 257), HDIST
// (5 bits: distance codes - 1) and HCLEN (4 bits: code-length codes - 4), then
// 3-bit lengths of the code-length code in a fixed order, then the code lengths
// of both tables in that code.
//
// A gzip member is a 10-byte header (magic 1F 8B, method 8, flags, 32-bit
// modification time, extra flags, operating system) with the optional fields its
// flags announce, a deflate stream, and an 8-byte trailer: the CRC-32 and the
// length modulo 2^32 of the decoded bytes, both little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/stream.hpp"

namespace qel::deflate {

// Matches.
inline constexpr size_t WINDOW_SIZE = 32768;
inline constexpr unsigned MIN_MATCH = 3;
inline constexpr unsigned MAX_MATCH = 258;

// Block header.
inline constexpr unsigned BLOCK_HEADER_BITS = 3;  // BFINAL and BTYPE
inline constexpr uint8_t BTYPE_STORED = 0;
inline constexpr uint8_t BTYPE_FIXED = 1;
inline constexpr uint8_t BTYPE_DYNAMIC = 2;
// A stored block holds at most 65,535 bytes after its LEN and NLEN words.
inline constexpr uint64_t STORED_MAX = 65535;

// Alphabets and code lengths.
inline constexpr unsigned MAX_CODE_BITS = 15;
inline constexpr uint32_t END_OF_BLOCK = 256;
inline constexpr uint32_t FIRST_LENGTH_SYMBOL = 257;
inline constexpr size_t LITLEN_SYMBOLS = 286;  // usable literal/length symbols
inline constexpr size_t DIST_SYMBOLS = 30;     // usable distance symbols
inline constexpr size_t FIXED_LITLEN_SYMBOLS = 288;
inline constexpr size_t FIXED_DIST_SYMBOLS = 32;
inline constexpr size_t CODE_LENGTH_SYMBOLS = 19;
inline constexpr unsigned CODE_LENGTH_BITS = 3;  // each length of the code-length code

// Dynamic block header fields after BFINAL and BTYPE.
inline constexpr unsigned HLIT_BITS = 5;
inline constexpr unsigned HDIST_BITS = 5;
inline constexpr unsigned HCLEN_BITS = 4;
inline constexpr unsigned MIN_CODE_LENGTH_CODES = 4;  // HCLEN + 4
// Bits from a dynamic block's first bit to the end of its longest code-length
// list: what a boundary candidate needs in the input before its code-length
// code can be checked.
inline constexpr unsigned DYNAMIC_HEADER_MAX_BITS =
    BLOCK_HEADER_BITS + HLIT_BITS + HDIST_BITS + HCLEN_BITS + CODE_LENGTH_SYMBOLS * CODE_LENGTH_BITS;
static_assert(DYNAMIC_HEADER_MAX_BITS == 74);

inline constexpr std::array<uint16_t, 29> LENGTH_BASE = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<uint16_t, DIST_SYMBOLS> DIST_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<uint8_t, DIST_SYMBOLS> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::array<uint8_t, CODE_LENGTH_SYMBOLS> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
static_assert(LENGTH_BASE.size() == LITLEN_SYMBOLS - FIRST_LENGTH_SYMBOL);
static_assert(LENGTH_BASE.front() == MIN_MATCH && LENGTH_BASE.back() == MAX_MATCH);
static_assert(DIST_BASE.back() + (uint32_t{1} << DIST_EXTRA.back()) - 1 == WINDOW_SIZE);

// Code lengths of the fixed literal/length code; every fixed distance code is 5 bits.
constexpr uint8_t fixed_litlen_length(unsigned symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr uint8_t FIXED_DIST_LENGTH = 5;

// gzip member.
inline constexpr uint8_t GZIP_METHOD_DEFLATE = 8;
inline constexpr size_t GZIP_HEADER_BYTES = 10;
inline constexpr size_t GZIP_TRAILER_BYTES = 8;
inline constexpr uint8_t GZIP_FHCRC = 0x02;
inline constexpr uint8_t GZIP_FEXTRA = 0x04;
inline constexpr uint8_t GZIP_FNAME = 0x08;
inline constexpr uint8_t GZIP_FCOMMENT = 0x10;
inline constexpr uint8_t GZIP_RESERVED_FLAGS = 0xE0;
inline constexpr uint8_t GZIP_XFL_SLOWEST = 2;  // extra flags: compressed at the slowest setting
inline constexpr uint8_t GZIP_XFL_FASTEST = 4;  // extra flags: compressed at the fastest setting
inline constexpr uint8_t GZIP_OS_UNKNOWN = 255;

}  // namespace qel::deflate
