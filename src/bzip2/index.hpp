// In-memory seek index: where every stream and block of one input lies, in bits
// and in decoded bytes, with the CRCs each must reproduce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace qel::index {

struct StreamIndex {
  uint64_t header_byte = 0;
  uint8_t block_size_100k = 0;
  uint64_t first_block = 0;
  uint64_t block_count = 0;
  uint64_t decoded_start = 0;
  uint64_t decoded_bytes = 0;
  uint64_t eos_bit = 0;
  uint32_t expected_crc = 0;
  friend bool operator==(const StreamIndex&, const StreamIndex&) = default;
};

struct BlockIndex {
  uint64_t compressed_start_bit = 0;
  uint64_t compressed_end_bit = 0;
  uint64_t decoded_start = 0;
  uint64_t decoded_bytes = 0;
  uint32_t expected_crc = 0;
  uint64_t stream = 0;
  friend bool operator==(const BlockIndex&, const BlockIndex&) = default;
};

using Hash = std::array<uint8_t, 32>;

// BLAKE3 digest (32-byte output) of a byte range.
Hash blake3(std::span<const uint8_t> bytes);

struct Index {
  std::vector<StreamIndex> streams;
  std::vector<BlockIndex> blocks;
  uint64_t source_bytes = 0;
  Hash source_hash{};
  uint64_t decoded_bytes = 0;

  // Takes the records as they are and binds them to `input` by length and digest.
  static Index make(std::span<const uint8_t> input, uint64_t decoded_len, std::vector<StreamIndex> streams,
                    std::vector<BlockIndex> blocks);

  // The ".qel2i" file form (index_file.hpp): the serialised records with their
  // trailer; reading checks the file, binds it to `source` and validates it.
  std::vector<uint8_t> to_bytes() const;
  static Result<Index> from_bytes(std::span<const uint8_t> bytes, std::span<const uint8_t> source);
  // The records against each other and against `source_bytes`, and the layout
  // they give the source: streams back to back from its first byte to its last,
  // each stream's blocks back to back between its header and its end-of-stream
  // marker, the block CRCs folding to the stream CRC.
  Result<void> validate() const;

  friend bool operator==(const Index&, const Index&) = default;

 private:
  Result<void> validate_layout() const;
};

}  // namespace qel::index
