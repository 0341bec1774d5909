// Huffman tables of a bzip2 block: length-limited code lengths by package-merge,
// per-group table selection and canonical codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/format.hpp"

namespace qel::bz2_encode::huffman {

// The encoder's own code-length limit, below the format's 20 bits: a group of
// symbols then costs at most 50 x 17 = 850 bits per table, which the selector
// choice sums in 10-bit fields.
inline constexpr uint32_t kMaxLength = 17;
static_assert(kMaxLength <= format::MAX_CODE_LEN);
static_assert(format::GROUP_SIZE * kMaxLength < 1024);

struct Coding {
  std::vector<uint8_t> selectors;             // one table index per group of 50 symbols
  std::vector<std::vector<uint8_t>> lengths;  // per table, the code length of every symbol
  std::vector<std::vector<uint32_t>> codes;   // per table, the canonical code of every symbol
  uint64_t symbol_bits = 0;                   // the coded symbols' total length under the selectors
};

// Code lengths, none above `limit`, for the weights of one table. Needs 2 to
// 2^limit symbols.
std::vector<uint8_t> package_merge(std::span<const uint64_t> weights, uint32_t limit);

// For every group of 50 symbols (the last may be shorter), the table of lowest
// total length; the lowest index wins ties. Adds the chosen total lengths to
// `*bits` when given.
std::vector<uint8_t> assign_selectors(std::span<const uint16_t> symbols, size_t count,
                                      const std::vector<std::vector<uint8_t>>& lengths, uint32_t tables,
                                      uint64_t* bits = nullptr);

// Canonical codes: by length, then by symbol.
std::vector<uint32_t> canonical_codes(std::span<const uint8_t> lengths);

// Table count by symbol count.
uint32_t table_count(size_t symbols);

// The whole choice for one block: initial tables, four refinement passes and the
// final selectors and codes.
Coding build(std::span<const uint16_t> symbols, std::span<const uint32_t> freq, uint32_t alpha_size);

}  // namespace qel::bz2_encode::huffman
