#include "core/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "core/decode.hpp"
#include "core/platform.hpp"

namespace qel::output {

using error::IoError;
using error::IoKind;

IoError owned_start_error() { return IoError::make(IoKind::InvalidInput, "owned chunk start exceeds its length"); }
IoError write_zero_error() { return IoError::make(IoKind::WriteZero, "failed to write whole buffer"); }
IoError broken_pipe_error() { return IoError::make(IoKind::BrokenPipe, "output reader stopped reading"); }

IoResult<void> OutputSink::write_owned_from(Bytes data, size_t start) {
  if (start > data.size()) return fail_io(owned_start_error());
  Bytes owned = std::move(data);
  auto written = write_borrowed(ByteSpan(owned).subspan(start));
  if (spare_wanted_) spare_ = std::move(owned);
  return written;
}

std::optional<Bytes> OutputSink::reclaim() {
  spare_wanted_ = true;
  std::optional<Bytes> out = std::move(spare_);
  spare_.reset();
  return out;
}

void BufferPool::take_back(OutputSink& sink) {
  while (auto back = sink.reclaim()) give(std::move(*back));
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

IoResult<size_t> write_fd(int fd, ByteSpan bytes) {
  if (bytes.empty()) return size_t{0};
  bytes = bytes.first(std::min(bytes.size(), kMostPerWrite));
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail_io(IoError::from_errno(errno));
  }
}

IoResult<size_t> VecWriter::write(ByteSpan bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return bytes.size();
}

namespace {
// Growth of a kept buffer from this size on is made present in one call.
constexpr size_t kPrefaultFrom = size_t{256} << 10;
}  // namespace

IoResult<void> CappedSink::write_borrowed(ByteSpan bytes) {
  if (over_ && past_ == PastCap::Drop) return {};
  if (bytes.size() > cap_ - bytes_.size()) {
    over_ = true;
    if (past_ == PastCap::Drop) {
      Bytes().swap(bytes_);
      return {};
    }
    return fail_io(error::IoError::make(error::IoKind::Other, "decoded data longer than the memory kept for it"));
  }
  if (bytes.size() > bytes_.capacity() - bytes_.size()) {
    // A large growth's fresh pages are made present in one call: faulted in
    // one at a time by the copy they cost more than the decoding.
    const uint64_t want = std::max<uint64_t>(bytes_.size() + bytes.size(), 2 * bytes_.capacity());
    bytes_.reserve(static_cast<size_t>(std::min(cap_, want)));
    const size_t fresh = bytes_.capacity() - bytes_.size();
    if (fresh >= kPrefaultFrom) platform::prefault_writable(bytes_.data() + bytes_.size(), fresh);
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> WriterSink::write_borrowed(ByteSpan bytes) {
  if (bytes.empty()) return {};
  return writer_->write_all(bytes);
}

// A queue of chunks bounded by the capacity in bytes (0: a rendezvous, where
// a send returns only once the reader has taken its chunk). Chunks the reader
// has finished with come back to the writer for reuse once it asks for them.
// A lent chunk counts for nothing here: its writer waits until it is read.
namespace detail {
struct PipeState {
  explicit PipeState(const PipeOptions& options) : capacity(options.capacity), largest(options.largest_handed_over) {}
  // A writer that reuses chunks takes them back at about the pace the reader
  // finishes them; a few more only bridge the moments when it does not.
  static constexpr size_t kMostReturned = 4;

  std::mutex mutex;
  std::condition_variable to_reader;  // a chunk was queued or the writer is gone
  std::condition_variable to_writer;  // a chunk was taken or the reader is gone
  const size_t capacity;
  const size_t largest;  // the largest chunk taken into the pipe's keeping
  std::deque<Chunk> queue;
  size_t queued = 0;          // bytes held by the queued chunks
  uint64_t sent = 0;          // chunks queued
  uint64_t taken = 0;         // chunks the reader took
  uint64_t read_through = 0;  // the last lent chunk the reader has read through
  std::vector<Bytes> returned;
  bool returns_wanted = false;
  bool writer_gone = false;
  bool reader_gone = false;
  std::atomic<bool> stopped{false};
};
}  // namespace detail

PipeShare pipe_share_within(uint64_t memory_limit) {
  // The largest block of decoded bytes any of the codecs gives the sink at
  // once, and the largest buffer it holds one in: a bzip2 block whose runs
  // expand 900,000 bytes to 259 of every 5, which is every decoder's floor.
  constexpr size_t kLargestBlock = decode::MIN_MEMORY_LIMIT;
  if (memory_limit / 8 >= 2 * kLargestBlock) return {kLargestBlock, 2 * kLargestBlock};
  return {kLargestHandedOver, 0};
}

std::pair<PipeWriter, PipeReader> pipe(PipeOptions options) {
  auto state = std::make_shared<detail::PipeState>(options);
  return {PipeWriter(state), PipeReader(state)};
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    lent_back_ = std::exchange(other.lent_back_, std::nullopt);
    returns_wanted_ = other.returns_wanted_;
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
  state_->to_reader.notify_all();
  state_.reset();
}

IoResult<void> PipeWriter::send(Bytes data, size_t start) {
  if (start > data.size()) return fail_io(owned_start_error());
  if (start == data.size()) return {};
  if (!state_) return fail_io(broken_pipe_error());
  if (data.capacity() > state_->largest) {
    auto lent = lend(ByteSpan(data).subspan(start));
    if (returns_wanted_) lent_back_ = std::move(data);
    return lent;
  }
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.reader_gone) return fail_io(broken_pipe_error());
  s.queued += data.size();
  s.queue.push_back(Chunk{std::move(data), start});
  const uint64_t ticket = ++s.sent;
  s.to_reader.notify_one();
  // Only one writer thread: every chunk before this one fitted when it was sent.
  const auto delivered = [&] { return s.taken >= ticket || (!s.reader_gone && s.queued <= s.capacity); };
  s.to_writer.wait(lock, [&] { return delivered() || s.reader_gone; });
  if (delivered()) return {};
  return fail_io(broken_pipe_error());
}

IoResult<void> PipeWriter::lend(ByteSpan bytes) {
  if (!state_) return fail_io(broken_pipe_error());
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.reader_gone) return fail_io(broken_pipe_error());
  s.queue.push_back(Chunk{Bytes(), 0, bytes});
  const uint64_t ticket = ++s.sent;
  s.to_reader.notify_one();
  // A reader that goes away lets go of the bytes before it says so.
  s.to_writer.wait(lock, [&] { return s.read_through >= ticket || s.reader_gone; });
  if (s.read_through >= ticket) return {};
  return fail_io(broken_pipe_error());
}

IoResult<void> PipeWriter::write_borrowed(ByteSpan bytes) {
  if (bytes.empty()) return {};
  if (!state_) return fail_io(broken_pipe_error());
  if (bytes.size() > state_->largest) return lend(bytes);
  Bytes copy = reclaim().value_or(Bytes());
  copy.assign(bytes.begin(), bytes.end());
  return send(std::move(copy), 0);
}

std::optional<Bytes> PipeWriter::reclaim() {
  returns_wanted_ = true;
  if (lent_back_) return std::exchange(lent_back_, std::nullopt);
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  state_->returns_wanted = true;
  if (state_->returned.empty()) return std::nullopt;
  Bytes out = std::move(state_->returned.back());
  state_->returned.pop_back();
  return out;
}

IoResult<void> PipeWriter::check_reader() {
  if (state_ && state_->stopped.load(std::memory_order_acquire)) return fail_io(broken_pipe_error());
  return {};
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    // The buffer moves with its bytes, so the span still points into it.
    current_ = std::move(other.current_);
    chunk_ = std::exchange(other.chunk_, ByteSpan());
    position_ = std::exchange(other.position_, 0);
    ticket_ = other.ticket_;
    lent_ = std::exchange(other.lent_, false);
  }
  return *this;
}

PipeReader::~PipeReader() { release(); }

void PipeReader::release() {
  if (!state_) return;
  state_->stopped.store(true, std::memory_order_release);
  std::deque<Chunk> dropped;
  std::vector<Bytes> dropped_returns;
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
    dropped.swap(state_->queue);
    dropped_returns.swap(state_->returned);
    state_->queued = 0;
    // A lent chunk is the writer's again the moment the lock is released.
    chunk_ = ByteSpan();
    lent_ = false;
  }
  state_->to_writer.notify_all();
  state_.reset();
  current_ = Bytes();
  position_ = 0;
}

ByteSpan PipeReader::fill_buf() {
  if (position_ < chunk_.size()) return chunk_.subspan(position_);
  if (!state_) return {};
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.to_reader.wait(lock, [&] { return !s.queue.empty() || s.writer_gone; });
  if (s.queue.empty()) return {};
  Chunk next = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued -= next.data.size();
  ticket_ = ++s.taken;
  Bytes finished = std::move(current_);
  // Of the large chunks a pipe may keep, one waits for reuse at most: the
  // writer takes it back for its next block, and more would be memory
  // beyond what the decoder's share left room for.
  const auto large = [](const Bytes& b) { return b.capacity() > kLargestHandedOver; };
  if (s.returns_wanted && s.returned.size() < detail::PipeState::kMostReturned && finished.capacity() > 0 &&
      (!large(finished) || std::none_of(s.returned.begin(), s.returned.end(), large)))
    s.returned.push_back(std::move(finished));
  current_ = std::move(next.data);
  lent_ = !next.lent.empty();
  chunk_ = lent_ ? next.lent : ByteSpan(current_).subspan(next.start);
  position_ = 0;
  lock.unlock();
  s.to_writer.notify_one();
  return chunk_;
}

void PipeReader::consume(size_t n) {
  position_ += std::min(n, chunk_.size() - position_);
  if (lent_ && position_ == chunk_.size()) give_back_lent();
}

void PipeReader::give_back_lent() {
  chunk_ = ByteSpan();
  position_ = 0;
  lent_ = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->read_through = ticket_;
  }
  state_->to_writer.notify_one();
}

size_t PipeReader::read(std::span<uint8_t> destination) {
  if (destination.empty()) return 0;
  const ByteSpan unread = fill_buf();
  const size_t n = std::min(destination.size(), unread.size());
  if (n > 0) std::memcpy(destination.data(), unread.data(), n);
  consume(n);
  return n;
}

}  // namespace qel::output
