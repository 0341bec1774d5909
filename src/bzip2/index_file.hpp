// The seek index file (".qel2i"): the records of an `index::Index` as explicit
// little-endian fields, packed without padding, bound to their source by length and
// BLAKE3 digest and closed by a BLAKE3 trailer over everything before it.
//
//   header (76 bytes)        magic "QEL2IDX\0" (8), version u32 = 1,
//                            source_bytes u64, source_hash (32), decoded_bytes u64,
//                            stream count S u64, block count B u64
//   S stream records (53)    header_byte u64, block_size_100k u8, first_block u64,
//                            block_count u64, decoded_start u64, decoded_bytes u64,
//                            eos_bit u64, expected_crc u32
//   B block records (44)     compressed_start_bit u64, compressed_end_bit u64,
//                            decoded_start u64, decoded_bytes u64, expected_crc u32,
//                            stream u64
//   trailer (32)             BLAKE3 digest of the payload (every byte before it)
//
// A file is therefore exactly 108 + 53 S + 44 B bytes long. Bit offsets count from
// the first bit of the source, most significant bit of each byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "bzip2/index.hpp"
#include "core/error.hpp"

namespace qel::index {

inline constexpr std::string_view FILE_EXTENSION = ".qel2i";
inline constexpr std::array<uint8_t, 8> FILE_MAGIC = {'Q', 'E', 'L', '2', 'I', 'D', 'X', 0};
inline constexpr uint32_t FILE_VERSION = 1;
inline constexpr uint64_t HEADER_BYTES = 76;
inline constexpr uint64_t STREAM_RECORD_BYTES = 53;
inline constexpr uint64_t BLOCK_RECORD_BYTES = 44;
inline constexpr uint64_t TRAILER_BYTES = 32;

// A little-endian cursor over the payload of an index file. Every read is bounded
// by the payload; a failed read leaves the position where it was.
class IndexReader {
 public:
  explicit IndexReader(std::span<const uint8_t> payload) : payload_(payload) {}

  Result<std::span<const uint8_t>> take(uint64_t n);
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<uint8_t> byte();

  uint64_t position() const { return pos_; }

 private:
  std::span<const uint8_t> payload_;
  uint64_t pos_ = 0;
};

}  // namespace qel::index
