#include "core/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace qel::output {

using error::IoError;
using error::IoKind;

IoError owned_start_error() { return IoError::make(IoKind::InvalidInput, "owned chunk start exceeds its length"); }
IoError write_zero_error() { return IoError::make(IoKind::WriteZero, "failed to write whole buffer"); }
IoError broken_pipe_error() { return IoError::make(IoKind::BrokenPipe, "output reader stopped reading"); }

IoResult<void> OutputSink::write_owned_from(Bytes data, size_t start) {
  if (start > data.size()) return fail_io(owned_start_error());
  Bytes owned = std::move(data);
  return write_borrowed(ByteSpan(owned).subspan(start));
}

IoResult<void> ByteWriter::write_all(ByteSpan bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return fail_io(std::move(n.error()));
    }
    if (*n == 0) return fail_io(write_zero_error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<size_t> FdWriter::write(ByteSpan bytes) {
  if (bytes.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail_io(IoError::from_errno(errno));
  }
}

IoResult<size_t> VecWriter::write(ByteSpan bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> WriterSink::write_borrowed(ByteSpan bytes) {
  if (bytes.empty()) return {};
  return writer_->write_all(bytes);
}

// A rendezvous of one slot: a send returns only once the reader has taken the
// chunk, so at most two chunks are ever between the two threads.
namespace detail {
struct PipeState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Chunk> slot;
  uint64_t sent = 0;   // chunks placed in the slot
  uint64_t taken = 0;  // chunks the reader took
  bool writer_gone = false;
  bool reader_gone = false;
  std::atomic<bool> stopped{false};
};
}  // namespace detail

std::pair<PipeWriter, PipeReader> pipe() {
  auto state = std::make_shared<detail::PipeState>();
  return {PipeWriter(state), PipeReader(state)};
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { release(); }

void PipeWriter::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->writer_gone = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

IoResult<void> PipeWriter::send(Bytes data, size_t start) {
  if (start > data.size()) return fail_io(owned_start_error());
  if (start == data.size()) return {};
  if (!state_) return fail_io(broken_pipe_error());
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  // Only one writer thread: the slot is free whenever send is entered.
  if (s.reader_gone) return fail_io(broken_pipe_error());
  s.slot = Chunk{std::move(data), start};
  uint64_t ticket = ++s.sent;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.taken >= ticket || s.reader_gone; });
  if (s.taken >= ticket) return {};
  s.slot.reset();
  return fail_io(broken_pipe_error());
}

IoResult<void> PipeWriter::write_borrowed(ByteSpan bytes) {
  if (bytes.empty()) return {};
  return send(Bytes(bytes.begin(), bytes.end()), 0);
}

IoResult<void> PipeWriter::check_reader() {
  if (state_ && state_->stopped.load(std::memory_order_acquire)) return fail_io(broken_pipe_error());
  return {};
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    current_ = std::move(other.current_);
    position_ = other.position_;
  }
  return *this;
}

PipeReader::~PipeReader() { release(); }

void PipeReader::release() {
  if (!state_) return;
  state_->stopped.store(true, std::memory_order_release);
  std::optional<Chunk> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
    dropped = std::move(state_->slot);
    state_->slot.reset();
  }
  state_->cv.notify_all();
  state_.reset();
  current_ = Bytes();
  position_ = 0;
}

ByteSpan PipeReader::fill_buf() {
  if (position_ < current_.size()) return ByteSpan(current_).subspan(position_);
  if (!state_) return {};
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.slot.has_value() || s.writer_gone; });
  if (!s.slot) return {};
  current_ = std::move(s.slot->data);
  position_ = s.slot->start;
  s.slot.reset();
  ++s.taken;
  lock.unlock();
  s.cv.notify_all();
  return ByteSpan(current_).subspan(position_);
}

void PipeReader::consume(size_t n) { position_ += std::min(n, current_.size() - position_); }

size_t PipeReader::read(std::span<uint8_t> destination) {
  if (destination.empty()) return 0;
  const ByteSpan unread = fill_buf();
  const size_t n = std::min(destination.size(), unread.size());
  if (n > 0) std::memcpy(destination.data(), unread.data(), n);
  consume(n);
  return n;
}

}  // namespace qel::output
