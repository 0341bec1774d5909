// Where decoded bytes go: output sinks, byte writers and the in-process pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/free_list.hpp"

namespace qel::output {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Sink calls happen once per decoded block or segment, never per byte, so a
// virtual call costs nothing measurable and keeps the codecs out of headers.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual IoResult<void> write_borrowed(ByteSpan bytes) = 0;
  // Takes the buffer whatever the outcome; bytes before `start` are not delivered.
  // Once reclaim() has been asked, a sink that writes the bytes out at once
  // keeps the last buffer for it.
  virtual IoResult<void> write_owned_from(Bytes data, size_t start);
  // A buffer handed over by write_owned_from that nobody reads any more, for
  // the writer to fill again instead of allocating (and faulting in) a fresh
  // one; its contents are stale. Empty when there is none.
  virtual std::optional<Bytes> reclaim();
  // True when write_owned_from keeps the buffer it is given (a pipe) where
  // write_borrowed would copy the bytes; otherwise both copy the bytes out
  // before they return, and a writer may give borrowed bytes of buffers of
  // its own kind.
  virtual bool keeps_owned() const { return false; }
  // Fails only when a pipe reader downstream has gone away.
  virtual IoResult<void> check_reader() { return {}; }
  virtual IoResult<void> flush() { return {}; }

 private:
  std::optional<Bytes> spare_;
  bool spare_wanted_ = false;
};

error::IoError owned_start_error();

// Output buffers of decoded blocks, given back once the sink is done with them
// and handed to the next blocks, so that a call allocates (and the system
// faults in) only as many buffers as were ever in use at once: a fresh one is
// made only when none is free, so the pool never holds more than that peak.
// Any thread may take (an empty buffer when none is left) and give.
class BufferPool : public memory::FreeList<Bytes> {
 public:
  // Gives every buffer `sink` has finished with. Asking once also tells the
  // sink to keep the buffers written to it from then on.
  void take_back(OutputSink& sink);
};

// A byte writer: a file descriptor, a growing buffer, a counter, an encoder.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of the bytes and returns how many were accepted.
  virtual IoResult<size_t> write(ByteSpan bytes) = 0;
  virtual IoResult<void> flush() { return {}; }
  // Writes everything: retries Interrupted, fails with WriteZero on a zero-length write.
  IoResult<void> write_all(ByteSpan bytes);
};

error::IoError write_zero_error();

// Writes some of `bytes` to the descriptor in one system call, retrying when
// interrupted before anything is written, and returns how many it took. A call
// hands over at most kMostPerWrite bytes: the page cache takes a write in
// folios as large as the bytes written allow, and 2 MiB ones come from the
// free blocks that a virtual machine hands back to its host, whose pages the
// host then backs again one first touch at a time, with the writer waiting;
// the smaller blocks that smaller folios come from stay backed.
inline constexpr size_t kMostPerWrite = size_t{1} << 20;
IoResult<size_t> write_fd(int fd, ByteSpan bytes);

// Writes to a file descriptor it does not own (closing is the owner's business).
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult<size_t> write(ByteSpan bytes) override { return write_fd(fd_, bytes); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Appends to a vector owned elsewhere (or to its own).
class VecWriter final : public ByteWriter {
 public:
  VecWriter() : out_(&own_) {}
  explicit VecWriter(Bytes& out) : out_(&out) {}
  IoResult<size_t> write(ByteSpan bytes) override;
  Bytes& bytes() { return *out_; }

 private:
  Bytes own_;
  Bytes* out_;
};

class NullWriter final : public ByteWriter {
 public:
  IoResult<size_t> write(ByteSpan bytes) override { return bytes.size(); }
};

class WriterSink final : public OutputSink {
 public:
  explicit WriterSink(ByteWriter& writer) : writer_(&writer) {}
  IoResult<void> write_borrowed(ByteSpan bytes) override;
  IoResult<void> flush() override { return writer_->flush(); }

 private:
  ByteWriter* writer_;
};

// Keeps what is written in memory, up to `cap` bytes. Past the cap it keeps
// nothing: with PastCap::Fail the write fails (the caller then goes another
// way); with PastCap::Drop what was kept is let go and later writes succeed
// unkept (the caller still wants the decode to run to its end).
class CappedSink final : public OutputSink {
 public:
  enum class PastCap { Fail, Drop };
  CappedSink(uint64_t cap, PastCap past) : cap_(cap), past_(past) {}
  IoResult<void> write_borrowed(ByteSpan bytes) override;
  bool over() const { return over_; }
  // What was kept: everything written, unless the cap was passed.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  uint64_t cap_;
  PastCap past_;
  bool over_ = false;
};

// A sink that forwards everything to another one; base for wrapping sinks.
class ForwardingSink : public OutputSink {
 public:
  explicit ForwardingSink(OutputSink& inner) : inner_(&inner) {}
  IoResult<void> write_borrowed(ByteSpan bytes) override { return inner_->write_borrowed(bytes); }
  IoResult<void> write_owned_from(Bytes data, size_t start) override {
    return inner_->write_owned_from(std::move(data), start);
  }
  std::optional<Bytes> reclaim() override { return inner_->reclaim(); }
  bool keeps_owned() const override { return inner_->keeps_owned(); }
  IoResult<void> check_reader() override { return inner_->check_reader(); }
  IoResult<void> flush() override { return inner_->flush(); }

 protected:
  OutputSink& inner() { return *inner_; }

 private:
  OutputSink* inner_;
};

// A chunk in the pipe: owned bytes from `start` on, or bytes lent by the
// writer (then `data` is empty).
struct Chunk {
  Bytes data;
  size_t start = 0;
  ByteSpan lent{};
};

error::IoError broken_pipe_error();

namespace detail {
struct PipeState;
}

// The pipe holds at most `capacity` bytes that the reader has not taken yet,
// besides the chunk the reader is reading: a send waits until its chunk fits
// (a chunk always fits into an empty pipe). Capacity 0 is a rendezvous: every
// send waits until the reader has taken its chunk.
struct PipeOptions {
  size_t capacity = 0;
  // Chunks of more bytes are lent (see kLargestHandedOver).
  size_t largest_handed_over = size_t{8} << 20;
};

// The largest chunk the pipe takes into its own keeping. A larger one (a
// bzip2 block of long runs decodes to up to 45 MB) is lent instead: the reader
// reads it where it lies, and the send returns only once the reader has read
// it through, so that it stays the writer's memory, counted in the writer's
// budget, and the writer cannot make another meanwhile. Handed over, each was
// memory beyond the limit held by the reader while the writer decoded the
// next. Blocks and segments of ordinary data are far smaller (an LZ4 block is
// at most 4 MiB), so their writers still run ahead of the reader. What the
// pipe itself holds is thus bounded whatever the data: its capacity and two
// chunks of at most this size.
inline constexpr size_t kLargestHandedOver = PipeOptions{}.largest_handed_over;

// What a pipe in front of a decoder held to `memory_limit` may take into its
// keeping: every decoded block (a bzip2 block of runs, at most 46,620,004
// bytes), where twice that is at most an eighth of the limit, so that the
// decoder goes on with the next block while the reader reads one; else
// kLargestHandedOver. The decoder's share of the limit is to be smaller by
// `taken_from_decoder`: the two such blocks the pipe may hold, or nothing.
struct PipeShare {
  size_t largest_handed_over;
  size_t taken_from_decoder;
};
PipeShare pipe_share_within(uint64_t memory_limit);

class PipeWriter final : public OutputSink {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() override;

  // Blocks until the chunk fits into the pipe (see PipeOptions) or the reader
  // is gone. A buffer larger than the pipe takes into its keeping is lent:
  // the call returns once the reader has read it through, and the buffer
  // comes back through reclaim().
  IoResult<void> send(Bytes data, size_t start);

  // Copies the bytes into a chunk of the pipe's own, or lends them when they
  // are more than the pipe takes into its keeping.
  IoResult<void> write_borrowed(ByteSpan bytes) override;
  IoResult<void> write_owned_from(Bytes data, size_t start) override { return send(std::move(data), start); }
  // A chunk the reader has finished with, or the last buffer lent.
  std::optional<Bytes> reclaim() override;
  bool keeps_owned() const override { return true; }
  IoResult<void> check_reader() override;

 private:
  void release();
  // Hands `bytes` to the reader and waits until it has read them through.
  IoResult<void> lend(ByteSpan bytes);
  std::shared_ptr<detail::PipeState> state_;
  // The last buffer lent, kept for reclaim() once that has been asked.
  std::optional<Bytes> lent_back_;
  bool returns_wanted_ = false;
};

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  PipeReader(PipeReader&& other) noexcept { *this = std::move(other); }
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Returns 0 only at end of data (or for an empty destination); never joins chunks.
  size_t read(std::span<uint8_t> destination);

  // The unread bytes of the current chunk, waiting for the next chunk when it is
  // used up; empty only at end of data. They stay unread until consume().
  ByteSpan fill_buf();
  // Marks the first `n` bytes that fill_buf() showed as read. The bytes it
  // showed may be gone once the chunk is read through: a lent chunk goes back
  // to its writer at once.
  void consume(size_t n);

 private:
  void release();
  // A lent chunk read through goes back to its writer.
  void give_back_lent();
  std::shared_ptr<detail::PipeState> state_;
  Bytes current_;        // the current chunk's buffer, when the pipe owns it
  ByteSpan chunk_{};     // the current chunk's bytes, owned or lent
  size_t position_ = 0;  // read so far of chunk_
  uint64_t ticket_ = 0;  // the current chunk's place in the stream of chunks
  bool lent_ = false;
};

std::pair<PipeWriter, PipeReader> pipe(PipeOptions options = {});

}  // namespace qel::output
