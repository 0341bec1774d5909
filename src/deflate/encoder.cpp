#include "deflate/encoder.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/decode.hpp"
#include "core/pipeline_errors.hpp"
#include "core/platform.hpp"
#include "core/source.hpp"

namespace qel::deflate_encode {

Segment WorkspacePool::encode(std::vector<uint8_t> input, uint64_t history_len, uint8_t level) {
  return with([&](Workspace& workspace) { return encode_segment(std::move(input), history_len, level, workspace); });
}

Result<Encoder> Encoder::create(output::ByteWriter& writer, const encode::EncodeOptions& options) {
  QEL_TRY(validate_options(options));
  Result<uint64_t> size = deflate_encode::segment_size(options.memory_limit);
  if (!size) return fail(std::move(size.error()));
  Encoder e;
  e.segment_size_ = *size;
  e.settle(options, kDefaultLevel, segment_reservation(*size));
  // Twice as many segments as workers may wait in order, when the memory limit
  // holds them: segments vary in how long they take, and a worker that finds
  // the queue full while the oldest segment is still running sits idle.
  const uint64_t fit = std::max<uint64_t>(1, options.memory_limit / e.reservation_);
  e.in_flight_ = std::min<uint64_t>(2 * e.workers_, fit);
  e.buffer_.reserve(e.segment_size_ + deflate::WINDOW_SIZE);
  e.writer_ = &writer;
  e.workspaces_ = std::make_shared<WorkspacePool>();
  return e;
}

Result<void> Encoder::append(output::ByteSpan bytes) {
  if (finished_) return fail(error::Error::invalid_configuration("deflate encoder already finished"));
  return fill(bytes, buffer_, [this] { return history_len_ + segment_size_; });
}

Result<void> Encoder::submit_buffer() {
  if (buffer_.size() == history_len_) return {};
  QEL_TRY(start_pool(kThreadPrefix, in_flight_));
  while (!pipeline_->has_room(reservation_)) QEL_TRY(commit_next());
  // The next history is copied out before the buffer moves into its job, so
  // the caller and the workers never share memory.
  uint64_t keep = std::min<uint64_t>(buffer_.size(), deflate::WINDOW_SIZE);
  std::vector<uint8_t> next = std::move(spare_);
  next.clear();
  if (next.capacity() < segment_size_ + deflate::WINDOW_SIZE) next.reserve(segment_size_ + deflate::WINDOW_SIZE);
  next.insert(next.end(), buffer_.end() - static_cast<ptrdiff_t>(keep), buffer_.end());
  std::vector<uint8_t> input = std::move(buffer_);
  uint64_t history = history_len_;
  buffer_ = std::move(next);
  history_len_ = keep;
  uint8_t level = level_;
  return pipeline_->submit(reservation_, [input = std::move(input), history, level, pool = workspaces_]() mutable {
    return Result<Segment>(pool->encode(std::move(input), history, level));
  });
}

Result<void> Encoder::commit_next() {
  Result<Result<Segment>> taken = pipeline_->take_next();
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return fail(std::move(taken->error()));
  return write_segment(**taken);
}

Result<void> Encoder::write_segment(Segment& seg) {
  if (ended_ || seg.input_len == 0) {
    // A segment read at or past the end of a file adds nothing, and neither
    // does one read after it from a file that has grown since: its history
    // would not be the bytes before it in the stream.
    ended_ = true;
    if (seg.spare.capacity() >= segment_size_ + deflate::WINDOW_SIZE) spare_ = std::move(seg.spare);
    return {};
  }
  if (seg.input_len < segment_size_) ended_ = true;
  QEL_TRY_IO(writer_->write_all(seg.bytes));
  crc_.combine(seg.crc);
  total_in_ += seg.input_len;
  total_out_ += seg.bytes.size();
  if (seg.spare.capacity() >= segment_size_ + deflate::WINDOW_SIZE) spare_ = std::move(seg.spare);
  return {};
}

Result<void> Encoder::submit_file_segment(int fd, uint64_t offset, std::vector<uint8_t> carried, uint64_t from_file) {
  const uint64_t size = segment_size_;
  const uint8_t level = level_;
  return pipeline_->submit(
      reservation_,
      [carried = std::move(carried), fd, offset, from_file, size, level, pool = workspaces_]() -> Result<Segment> {
        return pool->with([&](Workspace& ws) -> Result<Segment> {
          // The buffer keeps its largest size, so later segments neither clear
          // nor map it again.
          const uint64_t history = carried.size() + from_file;
          if (ws.input.size() < history + size) platform::resize_prefaulted(ws.input, history + size);
          std::copy(carried.begin(), carried.end(), ws.input.begin());
          const source::FileRead r =
              source::read_at(fd, ws.input.data() + carried.size(), from_file + size, offset - from_file);
          if (r.error != 0) return fail(error::Error::io(error::IoError::from_errno(r.error)));
          // A file cut shorter than the history already compressed ends here.
          if (r.bytes <= from_file) return Segment{};
          return encode_segment(std::span<const uint8_t>(ws.input).first(carried.size() + r.bytes), history, level, ws);
        });
      });
}

Result<Finished> Encoder::finish_from_file(int fd, uint64_t offset, const InputProgress& progress) {
  return settle_file_jobs(read_file_and_finish(fd, offset, progress));
}

Result<Finished> Encoder::read_file_and_finish(int fd, uint64_t offset, const InputProgress& progress) {
  if (finished_) return fail(error::Error::invalid_configuration("deflate encoder already finished"));
  bool at_end = false;
  // A segment begun by earlier writes is completed from the file first, so
  // that every segment but the last keeps the segment size. A file shorter
  // than a segment, with nothing submitted before it, is read the same way
  // and compressed on the calling thread by finish, as a short written input
  // is: no pool is started for it.
  const uint64_t size_now = source::file_size(fd);
  if (buffer_.size() > history_len_ || (!pipeline_ && size_now - std::min(size_now, offset) < segment_size_)) {
    const size_t had = buffer_.size();
    const uint64_t want = history_len_ + segment_size_ - had;
    buffer_.resize(had + want);
    const source::FileRead r = source::read_at(fd, buffer_.data() + had, want, offset);
    if (r.error != 0) return fail(error::Error::io(error::IoError::from_errno(r.error)));
    buffer_.resize(had + r.bytes);
    offset += r.bytes;
    at_end = r.bytes < want;
    if (!at_end) QEL_TRY(submit_buffer());
  }
  if (!at_end) {
    QEL_TRY(start_pool(kThreadPrefix, in_flight_));
    // The first segment read from the file takes its history from the buffer
    // (what earlier segments left there); every later one reads its history
    // from the file, where the whole segment before it lies.
    std::vector<uint8_t> carried = std::move(buffer_);
    buffer_ = {};
    history_len_ = 0;
    uint64_t from_file = 0;
    QEL_TRY(feed_file(
        fd, offset, segment_size_,
        [&](uint64_t at) {
          Result<void> submitted = submit_file_segment(fd, at, std::move(carried), from_file);
          carried = {};
          from_file = deflate::WINDOW_SIZE;
          return submitted;
        },
        [&] {
          if (progress) progress(total_in_);
        }));
  }
  Result<Finished> done = finish();
  if (done && progress) progress(total_in_);
  return done;
}

Result<Finished> Encoder::finish() {
  if (finished_) return fail(error::Error::invalid_configuration("deflate encoder already finished"));
  finished_ = true;
  // Without a pool the whole input is one segment, with no history.
  QEL_TRY(finish_input(
      buffer_.size() > history_len_, [&] { return encode_segment(std::move(buffer_), history_len_, level_); },
      [&](Segment& seg) { return write_segment(seg); }));
  const std::vector<uint8_t> last = final_block();
  QEL_TRY_IO(writer_->write_all(last));
  QEL_TRY_IO(writer_->flush());
  total_out_ += last.size();
  pipeline_.reset();
  std::vector<uint8_t>().swap(buffer_);
  return Finished{writer_, crc_.value, total_in_, total_out_};
}

}  // namespace qel::deflate_encode

namespace qel::gzip {

std::array<uint8_t, deflate::GZIP_HEADER_BYTES> member_header(uint8_t level) {
  const uint8_t xfl = level <= 2 ? deflate::GZIP_XFL_FASTEST : level >= 8 ? deflate::GZIP_XFL_SLOWEST : 0;
  // No flags, no modification time.
  return {stream::magic::GZIP[0],  stream::magic::GZIP[1], deflate::GZIP_METHOD_DEFLATE, 0, 0, 0, 0, 0, xfl,
          deflate::GZIP_OS_UNKNOWN};
}

std::array<uint8_t, deflate::GZIP_TRAILER_BYTES> member_trailer(uint32_t crc, uint64_t total_in) {
  std::array<uint8_t, deflate::GZIP_TRAILER_BYTES> t{};
  bytes::store_le32(t.data(), crc);
  bytes::store_le32(t.data() + 4, static_cast<uint32_t>(total_in));  // ISIZE: the size modulo 2^32
  return t;
}

Result<Encoder> Encoder::create(output::ByteWriter& writer, const encode::EncodeOptions& options) {
  QEL_TRY(deflate_encode::validate_options(options));
  QEL_TRY_IO(writer.write_all(member_header(options.level.value_or(deflate_encode::kDefaultLevel))));
  Result<deflate_encode::Encoder> inner = deflate_encode::Encoder::create(writer, options);
  if (!inner) return fail(std::move(inner.error()));
  return Encoder(std::move(*inner));
}

Result<deflate_encode::Finished> Encoder::finish() { return with_trailer(inner_.finish()); }

Result<deflate_encode::Finished> Encoder::finish_from_file(int fd, uint64_t offset,
                                                           const deflate_encode::Encoder::InputProgress& progress) {
  return with_trailer(inner_.finish_from_file(fd, offset, progress));
}

Result<deflate_encode::Finished> Encoder::with_trailer(Result<deflate_encode::Finished> done) {
  if (!done) return done;
  QEL_TRY_IO(done->writer->write_all(member_trailer(done->crc, done->total_in)));
  QEL_TRY_IO(done->writer->flush());
  done->total_out += deflate::GZIP_HEADER_BYTES + deflate::GZIP_TRAILER_BYTES;
  return done;
}

}  // namespace qel::gzip
