/*
 * Parses one gzip member header at byte `n` of the whole input and returns its fields with the
 * absolute offset where the deflate data starts. Magic, method and reserved flags are checked
 * first, then the optional FEXTRA, FNAME, FCOMMENT and FHCRC parts in that fixed order, each
 * advancing the same cursor `p`. Every failure is reported through the offset-prefixed error
 * builders.
 */
#include "deflate/gzip_header.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "core/bytes.hpp"
#include "deflate/format.hpp"

namespace qel::gzip {

error::Error invalid_at(uint64_t offset, const char* message) {
  return error::Error::invalid_gzip(fmt::format("at byte {}: {}", offset, message));
}
error::Error invalid_at(uint64_t offset, std::string message) {
  return error::Error::invalid_gzip(fmt::format("at byte {}: {}", offset, message));
}
error::Error invalid_bit(uint64_t offset, const char* message) {
  return error::Error::invalid_gzip(fmt::format("at bit {}: {}", offset, message));
}
error::Error invalid_bit(uint64_t offset, std::string message) {
  return error::Error::invalid_gzip(fmt::format("at bit {}: {}", offset, message));
}

Result<ByteString> read_zero_terminated(std::span<const uint8_t> input, uint64_t& position, const char* field) {
  uint64_t s = position;
  if (s < input.size()) {
    // The search runs to the end of the input, so a missing zero fails with the field's start
    // offset. For example, "ab\0" at byte 10 gives "ab" and leaves position at 13.
    const void* z = std::memchr(input.data() + s, 0, input.size() - s);
    if (z != nullptr) {
      const uint8_t* end = static_cast<const uint8_t*>(z);
      ByteString out(input.data() + s, end);
      position = static_cast<uint64_t>(end - input.data()) + 1;
      return out;
    }
  }
  return fail(invalid_at(s, fmt::format("unterminated {}", field)));
}

Result<Header> parse_header(std::span<const uint8_t> input, uint64_t n) {
  const uint64_t len = input.size();
  // Testing `n > len` first keeps `len - n` from wrapping around.
  if (n > len || len - n < deflate::GZIP_HEADER_BYTES) return fail(invalid_at(n, "truncated member header"));
  const uint8_t* h = input.data() + n;
  if (h[0] != stream::magic::GZIP[0] || h[1] != stream::magic::GZIP[1])
    return fail(invalid_at(n, "missing 1f 8b magic"));
  if (h[2] != deflate::GZIP_METHOD_DEFLATE)
    return fail(invalid_at(n + 2, fmt::format("unsupported compression method {}", unsigned{h[2]})));
  const uint8_t flg = h[3];
  if (flg & deflate::GZIP_RESERVED_FLAGS)
    return fail(invalid_at(n + 3, fmt::format("reserved header flags set: {:02x}", unsigned{flg})));
  Header out;
  out.mtime = bytes::load_le32(h + 4);
  out.extra_flags = h[8];
  out.operating_system = h[9];
  uint64_t p = n + deflate::GZIP_HEADER_BYTES;
  if (flg & deflate::GZIP_FEXTRA) {
    // Here p is n + 10, which the size check above keeps within the input, so the subtraction
    // cannot wrap.
    if (len - p < 2) return fail(invalid_at(n + 10, "truncated FEXTRA length"));
    const uint64_t xlen = bytes::load_le16(input.data() + p);
    // The extra field's bytes are skipped, not kept; xlen is at most 65535.
    p = n + 12 + xlen;
    if (p > len) return fail(invalid_at(n + 12, "truncated FEXTRA data"));
  }
  if (flg & deflate::GZIP_FNAME) {
    auto name = read_zero_terminated(input, p, "FNAME");
    if (!name) return fail(std::move(name.error()));
    out.name = std::move(*name);
  }
  if (flg & deflate::GZIP_FCOMMENT) {
    auto comment = read_zero_terminated(input, p, "FCOMMENT");
    if (!comment) return fail(std::move(comment.error()));
    out.comment = std::move(*comment);
  }
  if (flg & deflate::GZIP_FHCRC) {
    // Each earlier step left p at most len, so `len - p` is safe.
    if (len - p < 2) return fail(invalid_at(p, "truncated FHCRC"));
    const unsigned stored = bytes::load_le16(input.data() + p);
    // The header check is the low 16 bits of a zlib CRC-32 over the bytes from the member's first
    // byte up to, not including, the stored check.
    unsigned computed = static_cast<unsigned>(crc32_z(0, input.data() + n, p - n)) & 0xffffu;
    if (stored != computed)
      return fail(
          invalid_at(p, fmt::format("header CRC16 mismatch: expected {:04x}, decoded {:04x}", stored, computed)));
    p += 2;
  }
  out.deflate_start = p;
  return out;
}

}  // namespace qel::gzip
