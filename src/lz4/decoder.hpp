#pragma once
// Decoding of a whole LZ4 input held in memory: any number of LZ4 frames and
// skippable frames, into an output sink, with a structural report of every
// frame and data block.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/free_list.hpp"
#include "core/output.hpp"
#include "lz4/block.hpp"
#include "lz4/block_buffer.hpp"
#include "lz4/content_hasher.hpp"
#include "lz4/frame.hpp"

namespace qel::pipeline {
class ThreadPool;
}

namespace qel::lz4 {

enum class BlockMode : uint8_t { Linked, Independent };

// One LZ4 frame of the input (skippable frames leave no record).
struct Frame {
  std::optional<uint64_t> declared_content_size;
  uint64_t compressed_start = 0;  // offset of the frame magic
  uint64_t compressed_end = 0;    // just past the end mark or the content checksum
  uint64_t decoded_start = 0;     // first decoded byte in the whole output
  uint64_t decoded_bytes = 0;
  uint64_t first_block = 0;  // index into Report::blocks
  uint64_t block_count = 0;
  uint32_t block_max_size = 0;
  BlockMode block_mode = BlockMode::Independent;
  bool block_checksums = false;
  bool content_checksum = false;

  bool operator==(const Frame&) const = default;
};

// One data block (the end mark is not a block).
struct Block {
  uint64_t compressed_start = 0;  // first data byte, after the size word
  uint64_t compressed_end = 0;    // just past the data, before any checksum
  uint64_t decoded_start = 0;
  uint64_t decoded_bytes = 0;
  uint32_t frame = 0;
  bool stored = false;

  bool operator==(const Block&) const = default;
};

struct Report {
  std::vector<Frame> frames;
  std::vector<Block> blocks;

  bool operator==(const Report&) const = default;
};

using BufferPool = output::BufferPool;

// Spare block-sized buffers on 2 MiB boundaries, handed from block to block so
// that a call makes (and faults in) only as many as it ever uses at once. Any
// thread may take and give.
using BlockBufferPool = memory::FreeList<lz4_encode::BlockBuffer>;

// Where decoded blocks' buffers come from. A sink that copies the bytes out as
// it is given them (a file, standard output) gets blocks decoded into
// `aligned` buffers, which go back to the pool as soon as the sink returns: a
// fresh one costs a few huge-page faults, a plain vector one fault per 4 KiB
// page of most of it. A sink that keeps the buffers written to it (a pipe)
// gets plain vectors from `vectors`, which it hands back once read.
struct OutputBuffers {
  BufferPool* vectors = nullptr;
  BlockBufferPool* aligned = nullptr;
};

// Writes the decoded blocks of one frame in order, on the calling thread:
// feeds the content checksum, hands the bytes to the sink, records the block
// and reports progress.
//
// With `hash_aside`, the content checksum is taken on a thread of its own
// from the frame's second block on, while the calling thread writes: a block
// is written once it is hashed, one block behind, so that hashing block n and
// writing block n - 1 overlap (the sink may take a block's buffer away, so no
// block is written while it is still being hashed).
class FrameCommitter {
 public:
  // Buffers the sink is done with go back to `buffers` when it is given;
  // written blocks of `aligned` buffers go back to `aligned`.
  FrameCommitter(std::span<const uint8_t> input, output::OutputSink& sink, const decode::ProgressFn& progress,
                 std::vector<Block>& blocks, bool content_checksum, uint64_t decoded_start, uint32_t frame_index,
                 BufferPool* buffers = nullptr, bool hash_aside = false, BlockBufferPool* aligned = nullptr);
  ~FrameCommitter();
  FrameCommitter(const FrameCommitter&) = delete;
  FrameCommitter& operator=(const FrameCommitter&) = delete;

  Result<void> commit(const BlockLayout& layout, DecodedBlock block);
  // Writes the block still held back, if any; due before decoded() and
  // content_digest() count the whole frame.
  Result<void> flush();

  output::OutputSink& sink() { return *sink_; }
  // Where the blocks for this committer are best decoded into.
  OutputBuffers outputs() const;
  uint64_t decoded() const { return decoded_; }
  // The content checksum of everything committed so far (0 without a hasher).
  uint32_t content_digest();

 private:
  struct Held {
    BlockLayout layout;
    DecodedBlock block;
  };
  // Hands one block to the sink, records it and reports progress.
  Result<void> write(const BlockLayout& layout, DecodedBlock block);

  std::span<const uint8_t> input_;
  output::OutputSink* sink_;
  const decode::ProgressFn* progress_;
  std::vector<Block>* blocks_;
  uint64_t decoded_start_;
  uint64_t decoded_ = 0;
  uint32_t frame_index_;
  BufferPool* buffers_;
  BlockBufferPool* aligned_;
  bool hash_aside_;
  uint64_t hash_added_ = 0;  // blocks handed to the hasher
  // A block hashed on the hasher's thread, written with the next commit or
  // by flush. Declared before the hasher, which is thus stopped first.
  std::optional<Held> held_;
  std::unique_ptr<ContentHasher> hasher_;
};

// The number of workers for LZ4 decoding: `threads` when it is not 0,
// otherwise the online processors, at most 4.
size_t worker_threads(size_t threads);

// Reads a compressed block's data from the file the input maps
// (`DecodeOptions::input_fd`) into a buffer of its own, reused for later
// blocks: the kernel's copy costs less than a first touch of every mapped page.
// The buffers come from and go back to `buffers`, which decoded blocks may
// share: a buffer whose block is decoded can take the next block's output.
// Any thread may read and give back.
class BlockReader {
 public:
  BlockReader(int fd, BlockBufferPool& buffers) : fd_(fd), free_(&buffers) {}
  // The block's data bytes, or nothing when they could not all be read (the
  // caller then decodes from the mapping, which stays the input). A fresh
  // buffer holds `block_max` bytes.
  std::optional<lz4_encode::BlockBuffer> read(const BlockLayout& layout, uint64_t block_max);
  void give(lz4_encode::BlockBuffer buffer) { free_->give(std::move(buffer)); }
  int fd() const { return fd_; }

 private:
  int fd_;
  BlockBufferPool* free_;
};

// Decodes one block (`history` as for decode_layout_block): from a copy read
// by `reader` when there is one and the block is compressed, else from the
// input.
Result<DecodedBlock> decode_block(std::span<const uint8_t> input, const BlockLayout& layout,
                                  std::span<const uint8_t> history, uint64_t block_max, const OutputBuffers& outputs,
                                  BlockReader* reader);

// Decodes the blocks of a frame with independent blocks, from its first size
// word through its end mark (`position` ends past the end mark). `pool` is the
// call's worker pool slot: built by the first batch that runs in parallel and
// reused for every later batch and frame of the same call. `reader`, when
// given, reads the compressed blocks from the input's file.
Result<void> decode_independent(std::span<const uint8_t> input, const FrameHeader& header, uint64_t& position,
                                FrameCommitter& committer, const decode::DecodeOptions& options,
                                std::unique_ptr<pipeline::ThreadPool>& pool, BlockReader* reader = nullptr);

// Decodes every frame of `input` into `sink` and returns the structural report.
// `progress` may be empty.
Result<Report> decompress_to_sink_with_options_and_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                                            const decode::DecodeOptions& options,
                                                            const decode::ProgressFn& progress);

}  // namespace qel::lz4
