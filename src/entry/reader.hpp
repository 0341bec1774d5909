// A compressed file read as a stream of decoded bytes while a thread of its own,
// "qel-reader", decodes it on every core into the in-process pipe. The decoded
// stream is never held whole: the chunk handed over, the one being read and the
// codec's own budget are all there is, and a slow reader throttles the decoder.
// A small file (1 MiB at most, decoding to 8 MiB at most) is decoded when it is
// opened, on the opening thread, and read from memory: no thread and no pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::reader {

inline constexpr const char* kThreadName = "qel-reader";

// Owned and used by one thread at a time: the owner serialises its calls.
class Reader {
 public:
  // Refuses a memory limit below the decoders' floor before touching the file,
  // maps the file, picks its format (ZIP is refused: it has no single decoded
  // stream) and starts the worker, or decodes a small file at once.
  static Result<Reader> open(const std::string& path, const decode::DecodeOptions& options);

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Stops the worker mid-stream if it still runs (its next hand-over fails, and
  // the codecs look at the pipe between rounds) and waits for it to end.
  ~Reader();

  // Copies at most what the current piece of decoded data still holds, so a
  // read may be short although more follows. 0: the end of the stream (or an
  // empty buffer). A failure is remembered and returned again by every later
  // call, with the same kind and text.
  IoResult<size_t> read(std::span<uint8_t> buffer);

  // The decoded bytes the next read can return, waiting for them; empty only at
  // the end of the stream. They stay unread until consume(). Failures as read.
  IoResult<output::ByteSpan> fill_buf();
  // Marks the first `n` bytes that fill_buf() showed as read.
  void consume(size_t n);

  // Records the failure and returns an error of the same kind and text.
  error::IoError fail(const error::IoError& error);

  // Waits for the worker thread if it has not been joined yet.
  IoResult<void> join_worker();

 private:
  enum class State : uint8_t { Reading, Finished, Failed };

  Reader() = default;
  // The end of the data: collects the worker's result and settles the state.
  IoResult<void> finish();
  // Settles the state on the decode's result (none: it ended without one)
  // and what waiting for its thread gave.
  IoResult<void> settle(std::optional<Result<void>> result, IoResult<void> joined);
  void release() noexcept;

  std::optional<output::PipeReader> pipe_;
  std::optional<pipeline::Receiver<Result<void>>> completion_;
  std::thread worker_;
  // Set by the worker when its decode ended by an exception; read after the join.
  std::shared_ptr<std::atomic<bool>> panicked_;
  // A small file's decoded bytes, decoded when it was opened (then there is
  // no pipe and no worker), the next to read at held_at_, and its result.
  std::optional<std::vector<uint8_t>> held_;
  size_t held_at_ = 0;
  std::optional<Result<void>> held_result_;
  State state_ = State::Reading;
  error::IoKind failed_kind_ = error::IoKind::Other;
  std::string failed_text_;
};

}  // namespace qel::reader

namespace qel::fault_injection {

// Test seam: while alive, the worker of every reader ends without decoding,
// as no decode ends: by an exception (an internal fault), or with `silently`
// by giving up the pipe and the result channel without a result and without
// an exception. For all threads; seams do not nest.
class ReaderWorkerFault {
 public:
  explicit ReaderWorkerFault(bool silently = false);
  ~ReaderWorkerFault();
  ReaderWorkerFault(const ReaderWorkerFault&) = delete;
  ReaderWorkerFault& operator=(const ReaderWorkerFault&) = delete;
};

}  // namespace qel::fault_injection
