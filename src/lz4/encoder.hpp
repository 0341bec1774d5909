#pragma once
// Parallel LZ4 frame encoder: blocks compressed on a pool, the content checksum
// taken on a thread of its own, blocks written in input order.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/streaming.hpp"
#include "lz4/block_encoder.hpp"
#include "lz4/content_hasher.hpp"
#include "lz4/format.hpp"

namespace qel::lz4_encode {

inline constexpr const char* kThreadPrefix = "qel-lz4-encode";
inline constexpr uint8_t kDefaultLevel = 1;
// Version 01, independent blocks, a content checksum; no block checksums, no
// content size, no dictionary.
inline constexpr uint8_t kFlg = lz4::FLG_VERSION_01 | lz4::FLG_BLOCK_INDEPENDENCE | lz4::FLG_CONTENT_CHECKSUM;

// Memory reserved for one block job: input and output buffers with room to
// spare, and the match finder's tables.
constexpr uint64_t block_reservation(uint64_t block_size) { return 6 * block_size + 262144; }
inline constexpr uint64_t kMinMemoryLimit = block_reservation(lz4::block_max_of_code(lz4::MIN_BLOCK_CODE));

// xxHash32, seed 0, of the bytes in one call.
uint32_t xxhash32(std::span<const uint8_t> bytes);

// Block size for a memory limit: the largest of 4 MiB, 1 MiB, 256 KiB and
// 64 KiB whose job reservation 6 x size + 256 KiB fits.
Result<uint64_t> selected_block_size(uint64_t memory_limit);
// The BD byte of a block size.
uint8_t block_descriptor(uint64_t block_size);

struct Finished {
  output::ByteWriter* writer = nullptr;
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;  // header, blocks, end mark and checksum
  uint64_t blocks = 0;
};

// Whether encode_whole takes `size` bytes under `options`: they are valid and
// the input fits in one block of the size they select.
bool fits_one_block(uint64_t size, const encode::EncodeOptions& options);

// The frame an Encoder makes of `input` written whole and finished, made on the
// calling thread straight from `input`, for one that fits_one_block: the
// encoder's machinery (its input buffer, its content hasher, its queues) costs
// more than compressing a small input. Written to `writer`, then flushed.
Result<Finished> encode_whole(std::span<const uint8_t> input, const encode::EncodeOptions& options,
                              output::ByteWriter& writer);

// A job's result: the compressed block, or for a stored one only its output
// buffer back for reuse (the encoder writes the input it still holds), or
// one or two empty input buffers whose pages a worker mapped in advance.
struct Compressed {
  BlockBuffer buffer;
  bool stored = false;
  BlockBuffer second;
  int read_errno = 0;  // a block read from a file: the read failed
};

// A byte writer that turns everything written into it into one LZ4 frame of
// independent blocks with a content checksum. Blocks of a size fixed by the
// memory limit are compressed on a pool of workers and written in input order,
// so the frame never depends on the thread count or on how the input was
// split into writes. The content checksum is taken on a thread of its own.
//
// Used from one thread. Dropping an unfinished encoder cancels its jobs and
// leaves an incomplete frame (no end mark). A write takes every byte; a
// failure leaves as an I/O error. A flush reaches the inner writer only: a
// short block would change the frame.
class Encoder final : public encode::BlockWriter<Encoder, Compressed> {
 public:
  // Checks the options and writes the 7 header bytes; the pool starts when a
  // second block begins.
  static Result<Encoder> create(output::ByteWriter& writer, const encode::EncodeOptions& options);

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  Result<void> append(output::ByteSpan bytes);
  Result<void> submit_buffer();
  Result<void> commit_next();
  // Writes the remaining blocks, the end mark and the content checksum, and
  // flushes the writer (a failing flush is reported). Spends the encoder.
  Result<Finished> finish();

  // Takes the rest of the file open at `fd`, from `offset` to its end, as the
  // last input, then finishes as finish() does. The frame is the one writing
  // those bytes and finishing would give; but each block is read by the
  // worker that compresses it, with positional reads, so the calling thread
  // only writes. A file that grows while it is read is read to its new end;
  // one that shrinks ends at the first block that comes back short.
  // On a failure, no job reads the file any more once this has returned.
  Result<Finished> finish_from_file(int fd, uint64_t offset, const InputProgress& progress);

  uint64_t block_size() const { return block_size_; }
  // Whether the last block has been written: nothing more is taken.
  bool ended() const { return ended_; }
  uint64_t input_bytes() const { return input_bytes_; }
  uint64_t output_bytes() const { return output_bytes_; }
  uint64_t blocks() const { return blocks_; }

 private:
  Result<Finished> read_file_and_finish(int fd, uint64_t offset, const InputProgress& progress);
  Encoder() = default;

  using SharedBlock = std::shared_ptr<BlockBuffer>;
  Result<void> prime();
  // Starts the content hash's own thread unless it runs already.
  void start_hasher();
  Result<void> submit_file_block(int fd, uint64_t offset);
  // Writes one block (its size word and its bytes) and counts it in.
  Result<void> write_block(const Compressed& block, const BlockBuffer& input);
  // File blocks in flight at most: being compressed, or waiting to be written.
  uint64_t file_blocks_in_flight() const;
  // Makes, untouched, the buffers of the first file blocks in flight.
  void reserve_first_buffers(uint64_t bytes_left);
  BlockBuffer take_spare();
  void give_spare(BlockBuffer buffer);

  // Inputs of the jobs submitted and not yet written, oldest first (null for
  // a job that prepares a buffer); each is shared with its job and the
  // hasher, so it lives as long as either reads it.
  std::deque<SharedBlock> inputs_;
  // Shared with the jobs that read their own block, which hand it over as
  // soon as it is read.
  std::shared_ptr<ContentHasher> hasher_;
  BlockBuffer buffer_;
  // Block-sized buffers back from written blocks, reused as the next input
  // or output buffers: their pages are mapped already. Kept until the frame
  // is finished.
  std::vector<BlockBuffer> spares_;
  uint64_t blocks_submitted_ = 0;  // the content hash's index of the next block
  // A block shorter than the block size was written: it ends the input, and
  // blocks read from a file beyond it are dropped.
  bool ended_ = false;
  uint64_t block_size_ = 0;
  uint64_t taken_ = 0;         // results taken from the pipeline, failed ones included
  uint64_t blocks_taken_ = 0;  // the same, counting blocks only
  bool primed_ = false;
  bool finished_ = false;
  uint64_t input_bytes_ = 0;
  uint64_t output_bytes_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace qel::lz4_encode
