#pragma once
// Parallel deflate and gzip stream encoders: the input cut into segments whose
// size depends only on the memory limit, compressed on a pool and written in
// input order.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/free_list.hpp"
#include "core/output.hpp"
#include "core/streaming.hpp"
#include "deflate/format.hpp"
#include "deflate/segment_encoder.hpp"

namespace qel::deflate_encode {

inline constexpr const char* kThreadPrefix = "qel-deflate";
inline constexpr uint8_t kDefaultLevel = 6;

// The segment jobs' scratch memory: a job borrows a workspace and hands it
// back, so the workspaces number at most the jobs ever running at once, each
// segment after the first writes into pages already mapped, and the memory
// goes with the encoder, not with whichever thread ran a job.
class WorkspacePool {
 public:
  // encode_segment with a borrowed workspace.
  Segment encode(std::vector<uint8_t> input, uint64_t history_len, uint8_t level);
  // f(workspace) with a borrowed workspace.
  template <class F>
  auto with(F f) {
    std::unique_ptr<Workspace> workspace = free_.take();
    if (!workspace) workspace = std::make_unique<Workspace>();
    auto r = f(*workspace);
    free_.give(std::move(workspace));
    return r;
  }

 private:
  memory::FreeList<std::unique_ptr<Workspace>> free_;
};

// What a finished encoder hands back.
struct Finished {
  output::ByteWriter* writer = nullptr;  // the writer it was created over
  uint32_t crc = 0;                      // CRC-32 of all input
  uint64_t total_in = 0;                 // input bytes
  uint64_t total_out = 0;                // bytes written, final block included
};

// Compresses a byte stream into one raw deflate stream on a pool of workers.
// The input is cut into segments whose size depends only on the memory limit;
// each is compressed with the 32 KiB before it as history, and the results are
// written in input order, so the output never depends on the thread count or
// on how the input was split into writes.
//
// Used from one thread. Dropping an unfinished encoder cancels its jobs and
// writes nothing more (the stream then lacks its final block).
//
// A write takes every byte; a failure leaves as an I/O error (an Io error as it
// came, anything else wrapped with kind Other). A flush reaches the inner
// writer only.
class Encoder final : public encode::BlockWriter<Encoder, Result<Segment>> {
 public:
  static Result<Encoder> create(output::ByteWriter& writer, const encode::EncodeOptions& options);

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // What a write does, with the library error kept.
  Result<void> append(output::ByteSpan bytes);
  // Hands the buffered segment to a worker, writing finished segments first
  // while there is no room for it.
  Result<void> submit_buffer();
  // Writes the oldest outstanding segment.
  Result<void> commit_next();
  // Writes one compressed segment and counts it in.
  Result<void> write_segment(Segment& seg);
  // Compresses and writes the rest, the final block, and flushes the writer.
  // The encoder is spent afterwards.
  Result<Finished> finish();

  // Compresses the rest of the regular file open on `fd` from `offset` (which
  // the encoder does not move), then finishes as finish() does, into the
  // bytes that writing the same contents would give. Each job reads its own
  // segment and the history before it with pread, so the calling thread only
  // writes; `progress` gets the input bytes taken so far.
  // On a failure, no job reads the file any more once this has returned.
  Result<Finished> finish_from_file(int fd, uint64_t offset, const InputProgress& progress);

  uint64_t segment_size() const { return segment_size_; }
  // Whether the last segment has been written: nothing more is taken.
  bool ended() const { return ended_; }
  // Segments that may be submitted and not yet written (the pool starts when
  // a second segment begins).
  uint64_t max_in_flight() const { return in_flight_; }
  uint64_t total_in() const { return total_in_; }
  uint64_t total_out() const { return total_out_; }

 private:
  Result<Finished> read_file_and_finish(int fd, uint64_t offset, const InputProgress& progress);
  Encoder() = default;

  // Hands a worker the segment at `offset` of the file, after `carried`
  // history bytes held in memory and `from_file` history bytes it reads from
  // the file before `offset`.
  Result<void> submit_file_segment(int fd, uint64_t offset, std::vector<uint8_t> carried, uint64_t from_file);

  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> spare_;  // an emptied segment buffer waiting for reuse
  // Scratch memory of the running jobs, shared with them: it lasts while the
  // encoder or one of its jobs does, never longer than the pool's threads.
  std::shared_ptr<WorkspacePool> workspaces_;
  Crc32 crc_;
  uint64_t history_len_ = 0;
  uint64_t segment_size_ = 0;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
  uint64_t in_flight_ = 1;
  bool finished_ = false;
  // A segment shorter than the segment size was written: the input ended.
  bool ended_ = false;
};

}  // namespace qel::deflate_encode

namespace qel::gzip {

// The 10-byte member header: no name, no time, OS 255, XFL from the level.
std::array<uint8_t, deflate::GZIP_HEADER_BYTES> member_header(uint8_t level);
// CRC-32 and ISIZE (input length modulo 2^32), both little-endian.
std::array<uint8_t, deflate::GZIP_TRAILER_BYTES> member_trailer(uint32_t crc, uint64_t total_in);

// One gzip member around a deflate_encode::Encoder.
class Encoder final : public output::ByteWriter {
 public:
  // Checks the options, writes the header, then starts the deflate encoder
  // (so a failing pool leaves the header behind).
  static Result<Encoder> create(output::ByteWriter& writer, const encode::EncodeOptions& options);

  IoResult<size_t> write(output::ByteSpan bytes) override { return inner_.write(bytes); }
  IoResult<void> flush() override { return inner_.flush(); }

  // Finishes the deflate stream, writes the trailer and flushes. In the
  // result, total_out is the size of the whole member.
  Result<deflate_encode::Finished> finish();
  // The same after deflate_encode::Encoder::finish_from_file.
  Result<deflate_encode::Finished> finish_from_file(int fd, uint64_t offset,
                                                    const deflate_encode::Encoder::InputProgress& progress);

  const deflate_encode::Encoder& deflate() const { return inner_; }

 private:
  explicit Encoder(deflate_encode::Encoder inner) : inner_(std::move(inner)) {}
  // Writes the trailer after a finished deflate stream, and flushes.
  static Result<deflate_encode::Finished> with_trailer(Result<deflate_encode::Finished> done);
  deflate_encode::Encoder inner_;
};

}  // namespace qel::gzip
