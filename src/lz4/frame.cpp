/*
 * Walks the layout of an LZ4 frame held in memory: the descriptor after the magic, skippable
 * frames and each block's size word and checksum, handing back absolute offsets and never touching
 * block data. Every bounds test goes through fits before a byte is read. When a file descriptor is
 * given, size words and block checksums are read from the file with positional reads, and the
 * mapped bytes are used whenever that read fails or comes back short.
 */
#include "lz4/frame.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/bytes.hpp"
#include "core/source.hpp"
#include "lz4/block.hpp"

namespace qel::lz4 {

namespace {

// True when `count` bytes starting at `position` lie inside the input.
bool fits(std::span<const uint8_t> input, uint64_t position, uint64_t count) {
  // Testing position first keeps input.size() - position from wrapping, and comparing count with
  // the bytes left avoids adding position + count; for example, with size 10, position 8 and count
  // 4, the test is 4 <= 2, which is false.
  return position <= input.size() && count <= input.size() - position;
}

// The little-endian word at `position`, which lies inside `input`: from the
// file `input` maps when `fd` is one and the read gets all four bytes.
uint32_t load_word(std::span<const uint8_t> input, uint64_t position, int fd) {
  // A negative fd skips the file read, and a failed or short read falls through to the mapping,
  // which callers have already bounds-checked with fits.
  if (fd >= 0) {
    uint8_t word[4];
    const source::FileRead r = source::read_at(fd, word, sizeof word, position);
    if (r.error == 0 && r.bytes == sizeof word) return bytes::load_le32(word);
  }
  return bytes::load_le32(input.data() + position);
}

}  // namespace

Result<uint32_t> read_u32(std::span<const uint8_t> input, uint64_t position, std::string_view field, int fd) {
  if (!fits(input, position, 4)) return fail(invalid(fmt::format("truncated {} at byte {}", field, position)));
  return load_word(input, position, fd);
}

Result<FrameHeader> parse_frame_header(std::span<const uint8_t> input, uint64_t p) {
  // The first six bytes from p are the 4-byte magic, FLG and BD; p is the magic's offset, not the
  // descriptor's.
  if (!fits(input, p, 6)) return fail(invalid("truncated frame descriptor"));
  const uint8_t flg = input[p + 4];
  const uint8_t bd = input[p + 5];
  if ((flg & FLG_VERSION_MASK) != FLG_VERSION_01)
    return fail(invalid(fmt::format("unsupported frame version bits {:02x}", unsigned(flg & FLG_VERSION_MASK))));
  if ((flg & FLG_RESERVED) != 0 || (bd & BD_RESERVED) != 0)
    return fail(invalid("reserved frame descriptor bits are set"));
  // BD_RESERVED includes bit 7, so code is 0 to 7; after codes below 4 are rejected, block_max
  // runs from 64 KiB (code 4) to 4 MiB (code 7, 1 << 22).
  const unsigned code = bd >> BD_BLOCK_MAX_SHIFT;  // the reserved high bit is clear
  if (code < MIN_BLOCK_CODE) return fail(invalid(fmt::format("unsupported block maximum-size code {}", code)));

  FrameHeader header;
  header.start = p;
  header.block_max = block_max_of_code(code);
  header.linked = (flg & FLG_BLOCK_INDEPENDENCE) == 0;
  header.block_checksums = (flg & FLG_BLOCK_CHECKSUM) != 0;
  header.content_checksum = (flg & FLG_CONTENT_CHECKSUM) != 0;

  uint64_t q = p + 6;
  if (flg & FLG_CONTENT_SIZE) {
    // This is the 4-byte magic, FLG, BD and the 8-byte content size, so the header checksum then
    // sits at p + 14.
    if (!fits(input, p, 14)) return fail(invalid("truncated frame content size"));
    header.content_size = bytes::load_le64(input.data() + p + 6);
    q = p + 14;
  }
  // Any dictionary ID rejects the frame, so it is read only to name it in the error and q never
  // moves past it.
  if (flg & FLG_DICTIONARY_ID) {
    auto id = read_u32(input, q, "dictionary ID");
    if (!id) return fail(id.error());
    return fail(invalid(fmt::format("external dictionary {:08x} is not supported", *id)));
  }
  if (q >= input.size()) return fail(invalid("truncated frame header checksum"));
  const uint8_t stored = input[q];
  // The checksum covers FLG up to the checksum byte, and the shift keeps the hash's second byte;
  // without a content size that is the two bytes FLG and BD.
  const uint8_t computed = uint8_t(xxhash32(input.subspan(p + 4, q - (p + 4))) >> 8);
  if (stored != computed)
    return fail(invalid(fmt::format("header checksum mismatch: expected {:02x}, decoded {:02x}", unsigned(stored),
                                    unsigned(computed))));
  header.data_start = q + 1;
  return header;
}

Result<uint64_t> skip_frame(std::span<const uint8_t> input, uint64_t p) {
  // A skippable frame starts with its magic and a 4-byte length at p + 4, so eight bytes must be
  // present.
  if (!fits(input, p, 8)) return fail(invalid(fmt::format("truncated {} at byte {}", "skippable-frame length", p + 4)));
  const uint64_t length = bytes::load_le32(input.data() + p + 4);
  if (!fits(input, p + 8, length)) return fail(invalid("skippable frame exceeds the input"));
  return p + 8 + length;
}

Result<std::optional<BlockLayout>> next_block(std::span<const uint8_t> input, uint64_t& position,
                                              const FrameHeader& header, int fd) {
  const uint64_t p = position;
  if (!fits(input, p, 4)) return fail(invalid(fmt::format("truncated {} at byte {}", "block header", p)));
  const uint32_t word = load_word(input, p, fd);
  position = p + 4;
  // The zero end mark consumes only its size word, and the empty optional tells the caller the
  // blocks are over.
  if (word == 0) return std::optional<BlockLayout>{};
  const uint64_t n = word & BLOCK_SIZE_MASK;
  // Masking off the stored flag means a word of 0x80000000 yields n = 0, which is rejected like
  // any size above the frame's block maximum.
  if (n == 0 || n > header.block_max)
    return fail(
        invalid(fmt::format("block at byte {} has invalid size {} for {}-byte frames", p, n, header.block_max)));
  if (!fits(input, p + 4, n)) return fail(invalid("block data exceeds the frame"));
  const uint64_t e = p + 4 + n;
  position = e;
  BlockLayout layout;
  layout.data_start = p + 4;
  layout.data_end = e;
  layout.raw = (word & BLOCK_STORED_FLAG) != 0;
  // The block checksum follows the data, so position moves past it too; it is only loaded here,
  // not compared with the data.
  if (header.block_checksums) {
    if (!fits(input, e, 4)) return fail(invalid(fmt::format("truncated {} at byte {}", "block checksum", e)));
    layout.checksum = load_word(input, e, fd);
    position = e + 4;
  }
  return std::optional<BlockLayout>{layout};
}

}  // namespace qel::lz4
