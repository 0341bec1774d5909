#include "entry/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/platform.hpp"
#include "core/source.hpp"
#include "core/stream.hpp"
#include "core/thread_pool.hpp"
#include "entry/dispatch.hpp"
#include "entry/format_select.hpp"

namespace qel::reader {

using error::Error;
using error::IoError;
using error::IoKind;

namespace {

using Completion = pipeline::Sender<Result<void>>;

// Set by fault_injection::ReaderWorkerFault: 1 throws, 2 ends silently.
std::atomic<int> worker_fault{0};

// The worker owns everything it decodes with and gives each part up in the order
// the reader relies on: the pipe writer first (the reader then sees the end of
// the data), then the result, then the mapped file.
void decode_into_pipe(source::Source source, stream::Format format, decode::DecodeOptions options,
                      output::PipeWriter writer, Completion completion, std::shared_ptr<std::atomic<bool>> panicked) {
  std::optional<Result<void>> result;
  try {
    platform::name_current_thread(kThreadName);
    // Scoped to the decode: the writer is released when it ends, however it ends.
    output::PipeWriter sink = std::move(writer);
    const int fault = worker_fault.load(std::memory_order_relaxed);
    if (fault == 1) throw std::runtime_error("injected reader worker fault");
    if (fault == 0) {
      result = stream::decode_stream_to_sink_with_progress(format, source.bytes(), sink, options, {});
      // A file that shrank under the map read as zeros from there on: what came
      // of them is no result, whatever the decoder said.
      if (auto same = source.unchanged(); !same) result = qel::fail(Error::io(std::move(same.error())));
    }
  } catch (...) {
    // No exception may leave the thread; the reader reports it as a panic.
    panicked->store(true, std::memory_order_relaxed);
  }
  if (result) {
    try {
      // Fails only when the reader is gone, and then nobody wants the result.
      completion.send(std::move(*result));
    } catch (...) {
      panicked->store(true, std::memory_order_relaxed);
    }
  }
  completion.release();
  source = source::Source();
}

// A small file is decoded on the opening thread into memory: a thread and a
// pipe cost far more than decoding it (and than the standard library's
// readers take for it). Such a file is decoded there only while its decoded
// bytes stay few; one that decodes to more is handed to the worker from the
// start, the bytes decoded so far given up.
constexpr uint64_t kInlineInput = uint64_t{1} << 20;
constexpr uint64_t kInlineOutput = uint64_t{8} << 20;
// The whole decode of a small source, or nothing when it must go to a worker.
std::optional<std::pair<std::vector<uint8_t>, Result<void>>> decode_inline(const source::Source& source,
                                                                           stream::Format format,
                                                                           const decode::DecodeOptions& options) {
  if (source.bytes().size() > kInlineInput || worker_fault.load(std::memory_order_relaxed) != 0) return std::nullopt;
  try {
    output::CappedSink sink(std::min(kInlineOutput, options.memory_limit / 4), output::CappedSink::PastCap::Fail);
    Result<void> result = stream::decode_stream_to_sink_with_progress(format, source.bytes(), sink, options, {});
    if (sink.over()) return std::nullopt;
    if (auto same = source.unchanged(); !same) result = qel::fail(Error::io(std::move(same.error())));
    return std::make_pair(sink.take(), std::move(result));
  } catch (...) {
    // The worker decodes it again and reports what it meets.
    return std::nullopt;
  }
}

IoError start_error(const std::system_error& e) {
  if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
    return IoError::from_errno(e.code().value());
  }
  return IoError::make(IoKind::Other, e.what());
}

}  // namespace

Result<Reader> Reader::open(const std::string& path, const decode::DecodeOptions& options) {
  // Before the file is touched: a missing file with a too small limit reports the limit.
  QEL_TRY(decode::check_memory_floor(options.memory_limit));
  // Mapped, never copied in: a reader lives as long as its caller keeps it and
  // is read at the caller's pace, so a copy would be memory beyond its limit
  // held for nothing (and the decoder's threads wait on the caller, not on the
  // map's page faults).
  auto source = source::Source::open(path);
  if (!source) return qel::fail(Error::io(std::move(source.error())));
  auto format = stream::detect_path(options.format, path, source->bytes());
  if (!format) return qel::fail(std::move(format.error()));
  if (*format == stream::Format::Zip) {
    return qel::fail(Error::unsupported_format("qel::Reader supports bzip2, gzip, and LZ4 streams"));
  }

  if (auto held = decode_inline(*source, *format, options)) {
    Reader reader;
    reader.held_.emplace(std::move(held->first));
    reader.held_result_.emplace(std::move(held->second));
    return reader;
  }

  // Where the limit has room for it, the pipe keeps two of the largest
  // decoded blocks (one read, one waiting), so that the decoder goes on while
  // the caller reads; that comes out of the decoder's share.
  const auto piped = output::pipe_share_within(options.memory_limit);
  decode::DecodeOptions decoding = options;
  decoding.memory_limit -= piped.taken_from_decoder;
  auto [writer, pipe] = output::pipe(output::PipeOptions{0, piped.largest_handed_over});
  auto [completion, receiver] = pipeline::channel<Result<void>>();
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  Reader reader;
  try {
    reader.worker_ = pipeline::detail::start_thread([source = std::move(*source), format = *format, options = decoding,
                                                     writer = std::move(writer), completion = std::move(completion),
                                                     panicked]() mutable {
      decode_into_pipe(std::move(source), format, options, std::move(writer), std::move(completion),
                       std::move(panicked));
    });
  } catch (const std::system_error& e) {
    // The body never ran: the pipe and the channel went with it.
    return qel::fail(Error::io(start_error(e)));
  }
  reader.pipe_.emplace(std::move(pipe));
  reader.completion_.emplace(std::move(receiver));
  reader.panicked_ = std::move(panicked);
  return reader;
}

Reader::Reader(Reader&& other) noexcept { *this = std::move(other); }

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    release();
    pipe_ = std::exchange(other.pipe_, std::nullopt);
    completion_ = std::exchange(other.completion_, std::nullopt);
    worker_ = std::move(other.worker_);
    held_ = std::exchange(other.held_, std::nullopt);
    held_at_ = other.held_at_;
    held_result_ = std::exchange(other.held_result_, std::nullopt);
    panicked_ = std::move(other.panicked_);
    state_ = other.state_;
    failed_kind_ = other.failed_kind_;
    failed_text_ = std::move(other.failed_text_);
  }
  return *this;
}

Reader::~Reader() { release(); }

void Reader::release() noexcept {
  // The pipe goes first: it raises the stopped flag and wakes a worker blocked
  // on a hand-over, whose send then fails, so the join below cannot hang.
  pipe_.reset();
  completion_.reset();
  if (worker_.joinable()) worker_.join();
}

IoResult<output::ByteSpan> Reader::fill_buf() {
  switch (state_) {
    case State::Finished: return output::ByteSpan();
    case State::Failed: return fail_io(IoError::make(failed_kind_, failed_text_));
    case State::Reading: break;
  }
  if (held_) {
    if (held_at_ < held_->size()) return output::ByteSpan(held_->data() + held_at_, held_->size() - held_at_);
    auto ended = settle(std::move(held_result_), {});
    held_.reset();
    if (!ended) return fail_io(std::move(ended.error()));
    return output::ByteSpan();
  }
  if (!pipe_) throw std::logic_error("reading state must own its pipe");
  const output::ByteSpan unread = pipe_->fill_buf();
  if (!unread.empty()) return unread;
  auto ended = finish();
  if (!ended) return fail_io(std::move(ended.error()));
  return output::ByteSpan();
}

void Reader::consume(size_t n) {
  if (state_ != State::Reading) return;
  if (held_) {
    held_at_ += std::min(n, held_->size() - held_at_);
  } else if (pipe_) {
    pipe_->consume(n);
  }
}

IoResult<size_t> Reader::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  auto unread = fill_buf();
  if (!unread) return fail_io(std::move(unread.error()));
  const size_t n = std::min(buffer.size(), unread->size());
  if (n > 0) std::memcpy(buffer.data(), unread->data(), n);
  consume(n);
  return n;
}

IoResult<void> Reader::finish() {
  if (!completion_) throw std::logic_error("reading state must own its result receiver");
  // The worker released the writer just before sending, so the result is on its way.
  std::optional<Result<void>> result = completion_->recv();
  pipe_.reset();
  completion_.reset();
  return settle(std::move(result), join_worker());
}

IoResult<void> Reader::settle(std::optional<Result<void>> result, IoResult<void> joined) {
  if (!result) {
    if (!joined) return fail_io(fail(joined.error()));
    return fail_io(fail(IoError::make(IoKind::Other, "qel decoder stopped without reporting completion")));
  }
  if (*result) {
    if (!joined) return fail_io(fail(joined.error()));
    state_ = State::Finished;
    return {};
  }
  // A failed decode outranks what the join says.
  const Error& e = result->error();
  switch (e.kind()) {
    case Error::Kind::InvalidConfiguration: return fail_io(fail(IoError::make(IoKind::InvalidInput, e.text())));
    case Error::Kind::Io: return fail_io(fail(*e.io_error()));
    default: return fail_io(fail(IoError::make(IoKind::InvalidData, e.message())));
  }
}

IoError Reader::fail(const IoError& error) {
  failed_kind_ = error.kind();
  failed_text_ = error.message();
  state_ = State::Failed;
  return IoError::make(failed_kind_, failed_text_);
}

IoResult<void> Reader::join_worker() {
  if (!worker_.joinable()) return {};
  worker_.join();
  if (panicked_ && panicked_->load(std::memory_order_relaxed)) {
    return fail_io(IoError::make(IoKind::Other, "qel decoder worker panicked"));
  }
  return {};
}

}  // namespace qel::reader

namespace qel::fault_injection {

ReaderWorkerFault::ReaderWorkerFault(bool silently) {
  reader::worker_fault.store(silently ? 2 : 1, std::memory_order_relaxed);
}

ReaderWorkerFault::~ReaderWorkerFault() { reader::worker_fault.store(0, std::memory_order_relaxed); }

}  // namespace qel::fault_injection
