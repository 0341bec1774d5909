// Move-to-front coding of a transformed block with bijective base-2 zero runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/encode_buffers.hpp"
#include "bzip2/format.hpp"

namespace qel::bz2_encode::mtf {

struct Symbols {
  std::array<bool, 256> used{};                    // byte values present in the block
  uint32_t used_count = 0;                         // u
  RawVector<uint16_t> symbols;                     // RUNA/RUNB, j + 1, ..., EOB = u + 1 last
  std::array<uint32_t, format::MAX_ALPHA> freq{};  // frequency of every symbol, EOB included
  RawVector<uint16_t> spare;                       // the second stretch's symbols while both are coded
  uint32_t alpha_size() const { return used_count + 2; }
};

Symbols encode(std::span<const uint8_t> last);
// The same into `s`, reusing its symbol buffer. With `counts` (the count of
// each byte in `last`, which the transform has at hand), the bytes present are
// read from them instead of from a pass over the block.
void encode_into(std::span<const uint8_t> last, Symbols& s, const std::array<uint32_t, 256>* counts = nullptr);

}  // namespace qel::bz2_encode::mtf
