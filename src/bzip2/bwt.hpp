// Burrows-Wheeler transform of a bzip2 block, built on suffix sorting by induced
// sorting (SA-IS).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/encode_buffers.hpp"

namespace qel::bz2_encode::bwt {

inline constexpr uint32_t kEmpty = 0xFFFFFFFFu;

// Suffix array of `text` over the alphabet [0, k). The last symbol must be the
// unique smallest one (the sentinel). n >= 1.
std::vector<uint32_t> sais(std::span<const uint32_t> text, uint32_t k);

// Running sums of the counts: entry c is one past the last slot of bucket c.
std::vector<uint32_t> bucket_ends(std::span<const uint32_t> counts);

// The two induced-sorting scans over `sa` in place: L-type suffixes from the
// bucket heads left to right, then S-type ones from the bucket ends right to left.
// `types[i]` is true for S-type positions.
void induce(std::span<const uint32_t> text, std::span<uint32_t> sa, const std::vector<bool>& types,
            std::span<const uint32_t> counts);

// Suffix array of bytes with a virtual end symbol smaller than every byte, so a
// suffix that is a prefix of another sorts first. Writes n positions to `sa`.
// With `before` given (n bytes), also writes there the byte before each suffix
// in suffix order, the text's last byte standing before position 0. With
// `counts`, also the count of each byte (the bucket sizes of the result).
void suffix_array_bytes(std::span<const uint8_t> text, std::span<uint32_t> sa, std::span<uint8_t> before = {},
                        std::array<uint32_t, 256>* counts = nullptr);

struct Transform {
  std::vector<uint8_t> last;  // last column of the sorted rotations
  uint32_t orig_ptr = 0;      // row of the rotation that starts the block
};

// Buffers of one transform, kept by a worker thread from block to block.
struct Workspace {
  RawVector<uint32_t> sa;
  RawVector<uint8_t> doubled;
  RawVector<uint8_t> last;
  std::array<uint32_t, 256> counts{};  // of each byte in the block, and so in its last column
};

// The block's rotations sorted as the suffixes of the doubled block followed by a
// sentinel would sort them: equal rotations keep the later start first. Leaves
// the last column in ws.last[0, n) and the count of each byte in ws.counts, and
// returns the row of the first rotation.
uint32_t transform_into(std::span<const uint8_t> block, Workspace& ws);

// The same with buffers of its own.
Transform transform(std::span<const uint8_t> block);

}  // namespace qel::bz2_encode::bwt
