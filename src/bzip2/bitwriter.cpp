#include "bzip2/bitwriter.hpp"

#include <cstring>

#include "core/bytes.hpp"

namespace qel::bz2_encode::bitwriter {

void BitWriter::write_buffer(std::span<const uint8_t> src, uint64_t bit_len) {
  const uint64_t whole = bit_len / 8;
  const uint32_t rest = static_cast<uint32_t>(bit_len % 8);
  if (src.size() < whole + (rest ? 1 : 0)) throw std::logic_error("bit buffer shorter than its bit length");
  const size_t old = bytes.size();
  bytes.resize(old + whole);
  uint8_t* out = bytes.data() + old;
  if (nbits == 0) {
    std::memcpy(out, src.data(), whole);
  } else {
    // Each output byte takes the pending bits on top and the source byte's high
    // bits below them; the source byte's low bits become the new pending bits.
    // The stream appends every encoded block this way on the one calling
    // thread, so whole words are taken first, eight bytes per step.
    const uint32_t keep = nbits, shift = 8 - nbits;
    uint64_t pending = acc;
    uint64_t i = 0;
    for (; i + 8 <= whole; i += 8) {
      const uint64_t x = qel::bytes::load_be64(src.data() + i);
      qel::bytes::store_be64(out + i, (pending << (64 - keep)) | (x >> keep));
      pending = x & ((uint64_t{1} << keep) - 1);
    }
    for (; i < whole; ++i) {
      const uint64_t b = src[i];
      out[i] = static_cast<uint8_t>((pending << shift) | (b >> keep));
      pending = b & ((uint64_t{1} << keep) - 1);
    }
    acc = pending;
  }
  if (rest) write_bits(rest, src[whole] >> (8 - rest));
}

std::vector<uint8_t> BitWriter::finish() {
  if (nbits > 0) {
    bytes.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
    nbits = 0;
    acc = 0;
  }
  return std::move(bytes);
}

}  // namespace qel::bz2_encode::bitwriter
