#include "bzip2/block_encoder.hpp"

#include <stdexcept>

#include "bzip2/bitwriter.hpp"
#include "bzip2/bwt.hpp"
#include "bzip2/format.hpp"
#include "bzip2/huffman_encoder.hpp"
#include "bzip2/mtf_encoder.hpp"
#include "core/bytes.hpp"

namespace qel::bz2_encode {
namespace {

// The transform's buffers and the symbol buffer are the largest allocations of
// a job; each pool thread keeps its own from block to block.
struct Buffers {
  bwt::Workspace bwt;
  mtf::Symbols symbols;
};

Buffers& thread_buffers() {
  thread_local Buffers buffers;
  return buffers;
}

void write_tables(bitwriter::BitWriter& bw, const huffman::Coding& coding, uint32_t alpha) {
  const uint32_t tables = static_cast<uint32_t>(coding.lengths.size());
  bw.write_bits(3, tables);
  bw.write_bits(15, static_cast<uint32_t>(coding.selectors.size()));
  uint8_t order[6] = {0, 1, 2, 3, 4, 5};
  for (uint8_t sel : coding.selectors) {
    uint32_t j = 0;
    while (j < tables && order[j] != sel) ++j;
    if (j >= tables) throw std::logic_error("selector missing from its move-to-front list");
    for (uint32_t k = j; k > 0; --k) order[k] = order[k - 1];
    order[0] = sel;
    // j one-bits then a zero-bit (j <= 5).
    bw.write_bits(j + 1, ((1u << j) - 1) << 1);
  }
  for (uint32_t t = 0; t < tables; ++t) {
    const auto& len = coding.lengths[t];
    uint32_t cur = len[0];
    bw.write_bits(5, cur);
    for (uint32_t s = 0; s < alpha; ++s) {
      while (cur < len[s]) {
        bw.write_bits(2, 2);
        ++cur;
      }
      while (cur > len[s]) {
        bw.write_bits(2, 3);
        --cur;
      }
      bw.write_bits(1, 0);
    }
  }
}

}  // namespace

EncodedBlock encode_block(std::span<const uint8_t> rle1, uint64_t raw_len, uint32_t crc) {
  if (rle1.empty()) throw std::logic_error("empty block");
  Buffers& buf = thread_buffers();
  const uint32_t orig_ptr = bwt::transform_into(rle1, buf.bwt);
  mtf::Symbols& ms = buf.symbols;
  mtf::encode_into(std::span<const uint8_t>(buf.bwt.last.data(), rle1.size()), ms, &buf.bwt.counts);
  const uint32_t alpha = ms.alpha_size();
  const huffman::Coding coding = huffman::build(ms.symbols, ms.freq, alpha);

  bitwriter::BitWriter bw(4096);  // room for the header and tables; the symbols get theirs below
  bw.write_magic(format::BLOCK_MAGIC);
  bw.write_u32(crc);
  bw.write_bits(format::RANDOMIZED_BITS, 0);
  bw.write_bits(format::ORIG_PTR_BITS, orig_ptr);
  uint32_t groups = 0;
  for (uint32_t i = 0; i < 16; ++i)
    for (uint32_t j = 0; j < 16; ++j)
      if (ms.used[16 * i + j]) groups |= 1u << (15 - i);
  bw.write_bits(16, groups);
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(groups & (1u << (15 - i)))) continue;
    uint32_t bits = 0;
    for (uint32_t j = 0; j < 16; ++j)
      if (ms.used[16 * i + j]) bits |= 1u << (15 - j);
    bw.write_bits(16, bits);
  }
  write_tables(bw, coding, alpha);

  // The symbols, the bulk of the block: their exact length is known from the
  // selector choice, so the block's bytes are sized once and written in place.
  // Pending bits stay below eight between flushes, so three codes (at most 17
  // bits each) fit the 64-bit accumulator before it is stored whole, without a
  // test per code; a store's bytes past the whole ones are zero and are written
  // again by the next (8 bytes of slack for the last).
  static_assert(3 * huffman::kMaxLength + 7 <= 64);
  const size_t count = ms.symbols.size();
  {
    const size_t head = bw.bytes.size();
    const size_t total = head + (bw.nbits + coding.symbol_bits + 7) / 8;
    bw.bytes.resize(total + 8);
    uint8_t* const start = bw.bytes.data();
    uint8_t* dst = start + head;
    uint64_t acc = bw.acc;
    uint32_t nbits = bw.nbits;
    const uint16_t* const symbols = ms.symbols.data();
    for (size_t g = 0; g < coding.selectors.size(); ++g) {
      const uint8_t* len = coding.lengths[coding.selectors[g]].data();
      const uint32_t* code = coding.codes[coding.selectors[g]].data();
      const auto put = [&](size_t i) __attribute__((always_inline)) {
        const uint16_t s = symbols[i];
        acc = (acc << len[s]) | code[s];
        nbits += len[s];
      };
      const auto flush = [&]() __attribute__((always_inline)) {
        bytes::store_be64(dst, acc << (64 - nbits));
        dst += nbits >> 3;
        nbits &= 7;
      };
      const size_t first = g * format::GROUP_SIZE;
      const size_t end = std::min(count, first + format::GROUP_SIZE);
      size_t i = first;
      if (end - first == format::GROUP_SIZE) {
#pragma GCC unroll 16
        for (size_t d = 0; d + 3 <= format::GROUP_SIZE; d += 3) {
          put(first + d);
          put(first + d + 1);
          put(first + d + 2);
          flush();
        }
        i = first + format::GROUP_SIZE / 3 * 3;
      }
      for (; i + 3 <= end; i += 3) {
        put(i);
        put(i + 1);
        put(i + 2);
        flush();
      }
      if (i < end) {
        for (; i < end; ++i) put(i);
        flush();
      }
    }
    const size_t used = static_cast<size_t>(dst - start);
    if (used + (nbits ? 1 : 0) != total) throw std::logic_error("block bits differ from the selector costs");
    bw.bytes.resize(used);
    bw.acc = acc & ((uint64_t{1} << nbits) - 1);
    bw.nbits = nbits;
  }

  EncodedBlock out;
  out.bit_len = bw.bit_count();
  out.bytes = bw.finish();
  out.raw_len = raw_len;
  out.crc = crc;
  return out;
}

}  // namespace qel::bz2_encode
