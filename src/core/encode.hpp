// Settings shared by every encoder, and the counting writer placed behind them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/source.hpp"
#include "core/stream.hpp"
#include "core/streaming.hpp"

namespace qel::encode {

// The output format of a compression: the stream formats, numbered as
// stream::Format.
enum class EncodeFormat : uint8_t {
  Bzip2 = static_cast<uint8_t>(stream::Format::Bzip2),
  Gzip = static_cast<uint8_t>(stream::Format::Gzip),
  Lz4 = static_cast<uint8_t>(stream::Format::Lz4),
};

constexpr stream::Format stream_format(EncodeFormat format) { return static_cast<stream::Format>(format); }

struct EncodeOptions {
  size_t threads = 0;  // 0: automatic, resolved by each encoder
  size_t memory_limit = decode::DEFAULT_MEMORY_LIMIT;
  std::optional<uint8_t> level;  // absent: the encoder's default
};

// Text every encoder refuses an out-of-range level with.
inline constexpr const char* kLevelRangeMessage = "compression level must be between 1 and 9";

// Counts every byte the inner writer accepts into a cell shared with its creator,
// so progress reports can show the compressed size. Single-threaded.
class CountingWriter final : public output::ByteWriter {
 public:
  CountingWriter(output::ByteWriter& inner, std::shared_ptr<uint64_t> count)
      : inner_(&inner), count_(std::move(count)) {}
  IoResult<size_t> write(output::ByteSpan bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }
  uint64_t count() const { return *count_; }

 private:
  output::ByteWriter* inner_;
  std::shared_ptr<uint64_t> count_;
};

// What the block encoders share: the byte-writer face (a write hands every
// byte to the encoder's `append`, whose library error leaves as an I/O error,
// as the writer interface needs; a flush reaches only the inner writer, since
// cutting a block short would change the output), the settings they all
// resolve alike, the loop that fills their input buffer, and their pool of
// workers (jobs returning `Job`), started when a second block or segment
// begins. `Encoder` derives from it and sets `writer_` once created; it has
// `submit_buffer` and `commit_next`.
template <class Encoder, class Job>
class BlockWriter : public output::ByteWriter {
 public:
  IoResult<size_t> write(output::ByteSpan bytes) final {
    Result<void> r = static_cast<Encoder&>(*this).append(bytes);
    if (!r) return fail_io(r.error().to_io());
    return bytes.size();
  }
  IoResult<void> flush() final {
    if (!writer_) return {};
    return writer_->flush();
  }

  // Called by finish_from_file with the input bytes taken so far.
  using InputProgress = std::function<void(uint64_t input_bytes)>;

  uint8_t level() const { return level_; }
  size_t workers() const { return workers_; }
  uint64_t reservation() const { return reservation_; }  // bytes per job

 protected:
  using Pipeline = pipeline::StreamingOrdered<Job>;

  // The level (the default when none is given), the job reservation, and as
  // many workers as threads were asked for (0: one per online processor) but
  // no more than reservations fit in the memory limit, and at least one.
  void settle(const EncodeOptions& options, uint8_t default_level, uint64_t reservation) {
    level_ = options.level.value_or(default_level);
    reservation_ = reservation;
    memory_limit_ = options.memory_limit;
    decode::DecodeOptions threads;
    threads.threads = options.threads;
    const uint64_t fit = std::max<uint64_t>(1, options.memory_limit / reservation);
    workers_ = static_cast<size_t>(std::min<uint64_t>(threads.resolved_threads(), fit));
  }

  // Copies `bytes` into `buffer`, handing it on with the encoder's
  // submit_buffer once it holds `full()` bytes and more are to follow. A
  // full buffer waits for the next byte: when none comes, finish makes it on
  // the calling thread as it does a short one, so an input of exactly one
  // block or segment starts no pool (whose threads cost more than they save
  // on a single job). The output does not change: blocks and segments are
  // cut at the same places either way.
  template <class Buffer, class Full>
  Result<void> fill(output::ByteSpan bytes, Buffer& buffer, Full full) {
    while (!bytes.empty()) {
      if (buffer.size() == full()) QEL_TRY(static_cast<Encoder&>(*this).submit_buffer());
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), full() - buffer.size()));
      buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + take);
      bytes = bytes.subspan(take);
    }
    return {};
  }

  // Starts the pool unless it runs already, with at most `max_in_flight` jobs
  // waiting in order (0: one per worker). The pool starts when a second block
  // or segment begins, so a run over many small inputs starts no threads.
  // With `started` below the worker count only that many threads start now;
  // feed_file starts one more with each job it hands out, so the first jobs
  // run while the calling thread still starts threads.
  Result<void> start_pool(const char* thread_prefix, uint64_t max_in_flight = 0,
                          size_t started = static_cast<size_t>(-1)) {
    if (pipeline_) return {};
    Result<Pipeline> p = Pipeline::create(workers_, memory_limit_, thread_prefix, max_in_flight, started);
    if (!p) return fail(std::move(p.error()));
    pipeline_.emplace(std::move(*p));
    return {};
  }

  // Compresses what is left at the end. With the pool running, the buffered
  // rest goes to it and every job is written. Without it the whole input is
  // one block or segment, full or short (`pending` when it holds any byte), made on
  // the calling thread by `compress` into the bytes a worker would make and
  // handed to `write`; a broken invariant fails the stream as it would have
  // failed the job.
  template <class Compress, class Write>
  Result<void> finish_input(bool pending, Compress compress, Write write) {
    Encoder& self = static_cast<Encoder&>(*this);
    if (pipeline_) {
      QEL_TRY(self.submit_buffer());
      while (pipeline_->in_flight() > 0) QEL_TRY(self.commit_next());
      return {};
    }
    if (!pending) return {};
    auto made = pipeline::run_inline(compress);
    if (!made) return fail(std::move(made.error()));
    return write(*made);
  }

  // The jobs feed_file hands out read the caller's file themselves: when a
  // finish from a file fails, the ones still running are waited for, so that
  // none reads the file once the caller has it back (and may close it, or open
  // another file under the same number).
  template <class Finished>
  Result<Finished> settle_file_jobs(Result<Finished> finished) {
    if (!finished && pipeline_) {
      pipeline_->cancel_and_wait();
      pipeline_.reset();
    }
    return finished;
  }

  // Queues the file open on `fd` from `offset` on as jobs of `piece` bytes
  // each, `submit(offset)` making the job that reads its own piece there (a
  // short piece is the last: the encoder has ended once it is written), and
  // writes finished jobs in order as room is needed, calling `written()`
  // after each. A file that grows while it is read is read to its new end.
  template <class Submit, class Written>
  Result<void> feed_file(int fd, uint64_t offset, uint64_t piece, Submit submit, Written written) {
    Encoder& self = static_cast<Encoder&>(*this);
    auto write_next = [&]() -> Result<void> {
      QEL_TRY(self.commit_next());
      written();
      return {};
    };
    uint64_t known_end = source::file_size(fd);
    while (!self.ended()) {
      if (offset >= known_end) {
        // Past the end, the piece handed out there ends the input once it
        // comes back short, or shows that the file grew.
        if (offset > known_end && pipeline_->in_flight() > 0) {
          QEL_TRY(write_next());
          continue;
        }
        // Every piece so far was full: the file grew, or ends on a piece
        // edge. A piece is read at the end either way, empty in the second
        // case; it is handed out at once, with the last full pieces still in
        // flight, so that it is back when they are written instead of
        // waking a worker after the last write.
        known_end = source::file_size(fd);
      }
      while (!pipeline_->has_room(reservation_) && !self.ended()) QEL_TRY(write_next());
      if (self.ended()) break;
      QEL_TRY(submit(offset));
      offset += piece;
      if (!pipeline_->all_threads_started()) QEL_TRY(pipeline_->start_more_threads(1));
    }
    return {};
  }

  std::optional<Pipeline> pipeline_;
  output::ByteWriter* writer_ = nullptr;
  uint64_t memory_limit_ = 0;
  uint8_t level_ = 0;
  size_t workers_ = 1;
  uint64_t reservation_ = 0;
};

}  // namespace qel::encode
