#pragma once
// One deflate segment of the parallel encoder: LZ77 decisions, then stored,
// fixed or dynamic blocks, whichever is shortest, ending on a byte boundary.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "deflate/crc32.hpp"
#include "deflate/format.hpp"
#include "lz77/matchfinder.hpp"

namespace qel::deflate_encode {

// One LZ77 decision packed in 32 bits: a literal is its byte value; a match
// sets the top bit and carries its length (3..258) and distance - 1
// (0..32,767). Four bytes instead of six keep a 1 MiB segment's token list
// inside the job's reservation.
class Token {
 public:
  // Undefined bits: a list of tokens is sized once and written before read.
  Token() = default;
  static Token literal_byte(uint8_t b) { return Token(b); }
  static Token match(uint32_t length, uint32_t distance) {
    return Token(0x80000000u | (length << 16) | (distance - 1));
  }
  uint8_t kind() const { return bits_ >> 31; }  // 0 literal, 1 match
  uint8_t literal() const { return kind() ? 0 : static_cast<uint8_t>(bits_); }
  uint16_t length() const { return kind() ? static_cast<uint16_t>((bits_ >> 16) & 0x1FF) : 0; }
  uint16_t distance() const { return kind() ? static_cast<uint16_t>((bits_ & 0x7FFF) + 1) : 0; }
  uint32_t raw() const { return bits_; }

 private:
  explicit Token(uint32_t bits) : bits_(bits) {}
  uint32_t bits_;
};

using gzip::Crc32;

struct Segment {
  std::vector<uint8_t> bytes;  // byte-aligned, non-final deflate blocks
  Crc32 crc;                   // of the segment's own input (no history)
  uint64_t input_len = 0;
  // The job's emptied input buffer, handed back for reuse (its pages are
  // mapped already; it stays within the job's reservation until taken).
  std::vector<uint8_t> spare;
};

// Least-significant-bit-first writer for deflate output; Huffman codes are
// passed already bit-reversed. Bits collect in a 64-bit buffer that is stored
// whole after every put, and the whole bytes in it are counted as written,
// so fewer than 8 bits stay pending and a put needs no branch on the buffer.
class LsbWriter {
 public:
  // The most bits one put takes: a length and a distance code with their
  // extra bits (at most 20 + 28) fit.
  static constexpr unsigned kMaxPutBits = 56;

  explicit LsbWriter(size_t expected_bytes = 0);

  // count <= kMaxPutBits; bits above count are zero.
  void put(uint64_t bits, unsigned count) {
    if (pos_ + kSlack > bytes_.size()) [[unlikely]]
      grow();
    Run r = run();
    r.put(bits, count);
    end_run(r);
  }
  // The writer's state in locals, for a run of puts that room() said fit:
  // kept out of the writer, the state is not reloaded after every store of
  // output bytes (which may alias anything).
  struct Run {
    uint8_t* out;
    uint64_t bitbuf;
    unsigned bitcount;
    void put(uint64_t bits, unsigned count) {
      bitbuf |= bits << bitcount;
      bitcount += count;
      bytes::store_le64(out, bitbuf);
      out += bitcount >> 3;
      bitbuf >>= bitcount & ~7u;  // below 64: fewer than 8 bits were pending
      bitcount &= 7;
    }
  };
  // Whole bytes that puts may still add without growing the buffer.
  size_t room() const { return pos_ + kSlack < bytes_.size() ? bytes_.size() - pos_ - kSlack : 0; }
  Run run() { return {bytes_.data() + pos_, bitbuf_, bitcount_}; }
  void end_run(const Run& r) {
    pos_ = static_cast<size_t>(r.out - bytes_.data());
    bitbuf_ = r.bitbuf;
    bitcount_ = r.bitcount;
  }

  // Fills the current byte with zero bits.
  void align() {
    if (bitcount_ & 7) put(0, 8 - (bitcount_ & 7));
  }
  void put_bytes(std::span<const uint8_t> data);
  // Bits written so far.
  uint64_t bit_length() const { return pos_ * 8 + bitcount_; }
  // The bytes written; the writer must be byte-aligned.
  std::vector<uint8_t> take();

 private:
  static constexpr size_t kSlack = 8;
  void drain_bits();
  void grow();
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  uint64_t bitbuf_ = 0;
  unsigned bitcount_ = 0;
};

// Chain depth of the match search for levels 1..9.
uint32_t chain_depth(uint8_t level);

// Scratch memory of segment encodings: the token list and the match finder's
// tables (about 4.5 MiB for a 1 MiB segment). Whoever encodes segment after
// segment keeps one, so each segment writes into pages already mapped instead
// of faulting in fresh ones and handing them back to the kernel at its end.
struct Workspace {
  // The first token_count entries are the decisions; the list keeps the
  // largest size it had, so that a later segment neither grows nor clears it.
  std::vector<Token> tokens;
  size_t token_count = 0;
  matchfinder::NarrowHashChain chain{0, deflate::WINDOW_SIZE};
  // Symbol counts of the tokens, taken as they are made (no end-of-block).
  std::array<uint32_t, deflate::LITLEN_SYMBOLS> litlen{};
  std::array<uint32_t, deflate::DIST_SYMBOLS> dist{};
  // A segment read from a file by the job that encodes it, with its history:
  // kept here, it needs no buffer of its own while it waits to be written.
  std::vector<uint8_t> input;
};

// The LZ77 decisions for input[history_len..], with at most the last 32 KiB of
// the history searchable.
std::vector<Token> tokenize(std::span<const uint8_t> input, uint64_t history_len, uint8_t level);
// The same decisions into workspace.tokens (token_count of them), searching with workspace.chain.
void tokenize(std::span<const uint8_t> input, uint64_t history_len, uint8_t level, Workspace& workspace);

// Compresses input[history_len..] into byte-aligned non-final deflate blocks
// (stored, fixed or dynamic, whichever is shortest). Consumes the input.
Segment encode_segment(std::vector<uint8_t> input, uint64_t history_len, uint8_t level);
// The same bytes, with the scratch memory of `workspace`.
Segment encode_segment(std::vector<uint8_t> input, uint64_t history_len, uint8_t level, Workspace& workspace);
// The same bytes for an input the caller keeps (no spare is handed back).
Segment encode_segment(std::span<const uint8_t> input, uint64_t history_len, uint8_t level, Workspace& workspace);

// Byte lengths of the three candidate encodings of a token list over
// `segment_len` input bytes, computed without writing them.
struct CandidateSizes {
  uint64_t fixed = 0;
  uint64_t dynamic = 0;
  uint64_t stored = 0;
};
CandidateSizes candidate_sizes(std::span<const Token> tokens, uint64_t segment_len);

// The three candidate encodings written out in full (tests compare them with
// the computed sizes and with decoders).
std::vector<uint8_t> write_fixed(std::span<const Token> tokens);
std::vector<uint8_t> write_dynamic(std::span<const Token> tokens);
std::vector<uint8_t> write_stored(std::span<const uint8_t> segment);

// The empty final stored block that closes every stream: 01 00 00 FF FF.
std::vector<uint8_t> final_block();

// An empty non-final stored block: 3 zero bits, zero fill to the byte, then
// 00 00 FF FF.
void sync_boundary(LsbWriter& writer);

std::vector<uint8_t> huffman_lengths(std::span<const uint32_t> frequencies, unsigned max_bits);
std::vector<uint16_t> huffman_codes(std::span<const uint8_t> lengths, unsigned max_bits);
void ensure_two(std::span<uint32_t> frequencies);

// New input per segment: a power of two from 64 KiB to 1 MiB.
inline constexpr uint64_t kMinSegment = uint64_t{64} << 10;
inline constexpr uint64_t kMaxSegment = uint64_t{1} << 20;

// Bytes one segment job reserves: 6 x (segment size + 32 KiB of history) +
// 512 KiB. Saturating, although no segment size comes near the edge.
constexpr uint64_t segment_reservation(uint64_t segment_size) {
  const uint64_t buffer = segment_size + deflate::WINDOW_SIZE;
  if (buffer > (UINT64_MAX - 524288) / 6) return UINT64_MAX;
  return buffer * 6 + 524288;
}

// The smallest memory limit a deflate encoder accepts: one job of the smallest
// segment.
inline constexpr uint64_t kMinMemoryLimit = segment_reservation(kMinSegment);

// New input per segment for a memory limit: the largest of 1 MiB down to
// 64 KiB whose job reservation fits.
Result<uint64_t> segment_size(uint64_t memory_limit);

// Refuses, in this order, a level outside 1..9, a zero memory limit and a
// limit below kMinMemoryLimit.
Result<encode::EncodeOptions> validate_options(const encode::EncodeOptions& options);

}  // namespace qel::deflate_encode
