// One bzip2 block: bit fields, Huffman tables, move-to-front and run stages, the
// inverse Burrows-Wheeler transform, the initial run-length stage and the CRC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bzip2/bitreader.hpp"
#include "bzip2/format.hpp"
#include "core/error.hpp"

namespace qel::decoder {

using format::MAX_CODE_LEN;
inline constexpr unsigned FAST_BITS = 12;
inline constexpr unsigned FAST_LEN_SHIFT = 9;  // symbols < 512
static_assert(format::MAX_ALPHA <= (1u << FAST_LEN_SHIFT) && FAST_BITS < (1u << (16 - FAST_LEN_SHIFT)));

// Decoding table of one coding group.
struct Huffman {
  std::vector<uint16_t> symbols;  // by code length, then symbol number
  // entry = symbol | (length << FAST_LEN_SHIFT) for codes of <= FAST_BITS bits;
  // 0 = not resolved here. Two bytes an entry keep all six tables of a block
  // within the first-level data cache.
  std::array<uint16_t, 1u << FAST_BITS> fast{};
  std::array<int32_t, MAX_CODE_LEN + 2> limit{};
  std::array<uint32_t, MAX_CODE_LEN + 2> base{};
  uint8_t min_len = 0;
  uint8_t max_len = 0;

  static Result<Huffman> build(std::span<const uint8_t> lengths, uint64_t error_bit);
  // Fills this table in place (no allocation once `symbols` has grown).
  Result<void> rebuild(std::span<const uint8_t> lengths, uint64_t error_bit);
  // One symbol; a code cut short by the end of the input is Truncated.
  Result<uint32_t> decode(Bits& bits) const;
};

struct DecodedCandidate {
  std::vector<uint8_t> bytes;
  uint64_t decoded_len = 0;
  uint64_t end_bit = 0;
  uint64_t bwt_len = 0;
};

struct BlockOutput {
  std::vector<uint8_t> bytes;
  uint32_t block_crc = 0;
  uint64_t bwt_len = 0;
};

// Reusable block decoder. Its buffers survive across blocks so that decoding many
// blocks with one decoder rarely allocates.
//
// What those buffers hold after a level-9 block of S symbols: the last column as
// runs (a byte and a 32-bit length each, at most S + 1 runs) and the successor
// links (32 bits per symbol); the inverse transform's output and the lane
// outputs of the segmented walk (one byte per symbol each, and a partly filled
// piece per lane) reuse the run lengths' space.
inline constexpr unsigned WALK_LANES = 16;
inline constexpr uint32_t WALK_PIECE = 16384;
inline constexpr uint64_t DECODER_WORK_BYTES = (uint64_t{format::MAX_LEVEL} * format::SYMBOLS_PER_LEVEL + 1) * (1 + 4) +
                                               uint64_t{format::MAX_LEVEL} * format::SYMBOLS_PER_LEVEL * 4;

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // `bits` stands just after a block magic; on success it stands after the
  // end-of-block code. Limits: level x 100000 symbols, level x 5180000 + 4 bytes
  // (format::SYMBOLS_PER_LEVEL, format::max_block_output).
  // `spare`, when large enough for the block, becomes its output buffer.
  Result<BlockOutput> block(Bits& bits, uint8_t level, bool check, uint32_t expected_crc,
                            std::vector<uint8_t> spare = {});

 private:
  // The buffers kept across blocks, and the steps that use them.
  struct Work;
  std::unique_ptr<Work> work_;
};

// `spare` as in Decoder::block.
Result<DecodedCandidate> decode_candidate(std::span<const uint8_t> input, uint64_t bit_offset, uint32_t expected_crc,
                                          std::vector<uint8_t> spare = {});
// The block whose magic starts at bit 32. Returns (stored block CRC, candidate).
Result<std::pair<uint32_t, DecodedCandidate>> decode_first_candidate(std::span<const uint8_t> input);

// The failure the serial decoder meets reading the record at `bit_offset` of a
// stream of `level` (a block at that level's limits, or an end record and its
// CRC), or nothing when the record reads whole. Candidates are decoded at the
// largest level before their stream is known, and a damaged block of a smaller
// one may run past its stream's limits and fail elsewhere or not at all; this
// gives every thread count the serial decoder's answer.
std::optional<error::Error> record_failure(std::span<const uint8_t> input, uint64_t bit_offset, uint8_t level);

}  // namespace qel::decoder
