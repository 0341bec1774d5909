#include "lz4/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/bytes.hpp"
#include "core/decode.hpp"
#include "core/pipeline_errors.hpp"
#include "core/platform.hpp"
#include "core/source.hpp"
#include "lz4/format.hpp"

namespace qel::lz4_encode {

namespace {

// A little-endian 32-bit field of the frame, ready to be written.
std::array<uint8_t, 4> le32(uint32_t v) {
  std::array<uint8_t, 4> b;
  bytes::store_le32(b.data(), v);
  return b;
}

using source::FileRead;
using source::read_at;

// Below this many bytes a file's block is read into a buffer of its size
// rather than into a block-sized one.
constexpr uint64_t kSmallFile = uint64_t{128} << 10;

// Blocks read from a file that may wait in order beyond one per worker: one
// more per worker, and at least four. With none, one slow block at the head
// of the line held every other worker idle until it was written (about a
// tenth of a 256 MiB run). Where a stretch of the input compresses fast, the
// workers run ahead of the writes, and with only four they stood idle until a
// slot came free: one per worker took 3 to 6 ms off a 256 MiB run on 8
// threads. Each one is a fresh input and output buffer to fault in; two per
// worker saved no more.
constexpr uint64_t kLeastSlack = 4;

error::Error finished_error() { return error::Error::invalid_configuration("LZ4 encoder already finished"); }

}  // namespace

uint32_t xxhash32(std::span<const uint8_t> bytes) { return XXH32(bytes.data(), bytes.size(), 0); }

Result<uint64_t> selected_block_size(uint64_t memory_limit) {
  for (unsigned code = lz4::MAX_BLOCK_CODE; code >= lz4::MIN_BLOCK_CODE; --code) {
    const uint64_t size = lz4::block_max_of_code(code);
    if (block_reservation(size) <= memory_limit) return size;
  }
  return fail(error::Error::invalid_configuration(
      fmt::format("compression memory limit must be at least {} bytes", kMinMemoryLimit)));
}

uint8_t block_descriptor(uint64_t block_size) {
  unsigned code = lz4::MIN_BLOCK_CODE;
  while (code < lz4::MAX_BLOCK_CODE && lz4::block_max_of_code(code) < block_size) ++code;
  return lz4::block_descriptor(code);
}

namespace {

// The block size the options select, once they are checked.
Result<uint64_t> checked_block_size(const encode::EncodeOptions& options) {
  if (options.level && (*options.level < 1 || *options.level > 9))
    return fail(error::Error::invalid_configuration(encode::kLevelRangeMessage));
  if (options.memory_limit == 0)
    return fail(error::Error::invalid_configuration("compression memory limit must be greater than zero"));
  return selected_block_size(options.memory_limit);
}

// The frame's 7 header bytes: magic, FLG, BD and the descriptor's checksum.
std::array<uint8_t, 7> frame_header(uint64_t block_size) {
  const uint8_t bd = block_descriptor(block_size);
  const uint8_t descriptor[2] = {kFlg, bd};
  const uint8_t hc = static_cast<uint8_t>(xxhash32(descriptor) >> 8);
  std::array<uint8_t, 7> header{};
  bytes::store_le32(header.data(), lz4::FRAME_MAGIC);
  header[4] = kFlg;
  header[5] = bd;
  header[6] = hc;
  return header;
}

}  // namespace

bool fits_one_block(uint64_t size, const encode::EncodeOptions& options) {
  const Result<uint64_t> block_size = checked_block_size(options);
  return block_size && size <= *block_size;
}

Result<Finished> encode_whole(std::span<const uint8_t> input, const encode::EncodeOptions& options,
                              output::ByteWriter& writer) {
  Result<uint64_t> size = checked_block_size(options);
  if (!size) return fail(std::move(size.error()));
  if (input.size() > *size) return fail(error::Error::invalid_configuration("input longer than one LZ4 block"));
  Finished done{&writer, input.size(), 0, 0};
  QEL_TRY_IO(writer.write_all(frame_header(*size)));
  done.output_bytes = 7;
  // As the encoder's finish does for the one block it holds.
  if (!input.empty()) {
    Compressed c;
    QEL_TRY(pipeline::run_inline([&] {
      c.stored = !compress_into(input, options.level.value_or(kDefaultLevel), c.buffer);
      return true;
    }));
    const bool stored = c.stored;
    const std::span<const uint8_t> block = stored ? input : std::span<const uint8_t>(c.buffer);
    QEL_TRY_IO(writer.write_all(le32(static_cast<uint32_t>(block.size()) | (stored ? lz4::BLOCK_STORED_FLAG : 0))));
    QEL_TRY_IO(writer.write_all(block));
    done.output_bytes += 4 + block.size();
    done.blocks = 1;
  }
  QEL_TRY_IO(writer.write_all(le32(0)));
  QEL_TRY_IO(writer.write_all(le32(xxhash32(input))));
  done.output_bytes += 8;
  QEL_TRY_IO(writer.flush());
  return done;
}

Result<Encoder> Encoder::create(output::ByteWriter& writer, const encode::EncodeOptions& options) {
  Result<uint64_t> size = checked_block_size(options);
  if (!size) return fail(std::move(size.error()));

  Encoder e;
  e.block_size_ = *size;
  e.settle(options, kDefaultLevel, block_reservation(*size));

  QEL_TRY_IO(writer.write_all(frame_header(*size)));
  e.output_bytes_ = 7;

  e.hasher_ = std::make_shared<ContentHasher>();
  // No block-sized buffer yet: the first one grows with the input, so a small
  // input never maps (and zeroes) a huge page it will not fill.
  e.writer_ = &writer;
  return e;
}

Result<void> Encoder::append(output::ByteSpan bytes) {
  if (finished_) return fail(finished_error());
  return fill(bytes, buffer_, [this] { return block_size_; });
}

Result<void> Encoder::submit_buffer() {
  if (buffer_.empty()) return {};
  // The pool starts when a second block begins: an input of at most one
  // block is compressed on the calling thread by finish, so a run over many
  // small files starts no threads at all.
  QEL_TRY(start_pool(kThreadPrefix));
  if (!primed_ && buffer_.size() == block_size_) QEL_TRY(prime());
  while (!pipeline_->has_room(reservation_)) QEL_TRY(commit_next());
  SharedBlock input = std::make_shared<BlockBuffer>(std::move(buffer_));
  hasher_->add_at(blocks_submitted_++, input, input->size() < block_size_);
  // The next input buffer is chosen first: it is written whole, so it should
  // be one whose pages are all mapped (a spare input, or a prepared buffer
  // next in line), while an output buffer is touched only as far as it fills.
  buffer_ = take_spare();
  if (buffer_.capacity() < block_size_ && !inputs_.empty() && !inputs_.front()) {
    QEL_TRY(commit_next());
    buffer_ = take_spare();
  }
  buffer_.clear();
  if (buffer_.capacity() < block_size_) buffer_.reserve(block_size_);
  // Until a first block is back, the spares are prepared input buffers, and
  // a job's output buffer starts fresh (its worker maps it as it fills).
  BlockBuffer scratch = blocks_taken_ > 0 ? take_spare() : BlockBuffer();
  uint8_t level = level_;
  QEL_TRY(pipeline_->submit(reservation_, [input, scratch = std::move(scratch), level]() mutable {
    Compressed c;
    c.stored = !compress_into(*input, level, scratch);
    c.buffer = std::move(scratch);
    return c;
  }));
  inputs_.push_back(std::move(input));
  return {};
}

uint64_t Encoder::file_blocks_in_flight() const { return workers_ + std::max<uint64_t>(workers_, kLeastSlack); }

void Encoder::start_hasher() { hasher_->start(std::string(kThreadPrefix) + "-hash"); }

Result<void> Encoder::submit_file_block(int fd, uint64_t offset) {
  SharedBlock input = std::make_shared<BlockBuffer>(take_spare());
  BlockBuffer scratch = take_spare();
  const uint64_t size = block_size_;
  const uint8_t level = level_;
  const uint64_t index = blocks_submitted_++;
  QEL_TRY(pipeline_->submit(
      reservation_, [input, scratch = std::move(scratch), fd, offset, size, level, hasher = hasher_, index]() mutable {
        Compressed c;
        BlockBuffer& in = *input;
        in.resize(size);
        // A fresh buffer's pages are faulted in here, by a write of one byte
        // each, rather than by the read: a fault taken inside a system call
        // locks the whole address space and clears its huge page under that
        // lock, which held up every other worker's faults and every thread
        // start meanwhile. A present page only costs the write.
        for (uint64_t at = 0; at < size; at += BlockAllocator<uint8_t>::kHuge) in[at] = 0;
        const FileRead r = read_at(fd, in.data(), size, offset);
        in.resize(r.error == 0 ? r.bytes : 0);
        c.read_errno = r.error;
        // The block is hashed while it is compressed, not once it is written:
        // the hash then runs ahead of the writes and never holds them up.
        hasher->add_at(index, input, in.size() < size);
        if (r.bytes > 0 && r.error == 0) c.stored = !compress_into(in, level, scratch);
        c.buffer = std::move(scratch);
        return c;
      }));
  inputs_.push_back(std::move(input));
  return {};
}

Result<Finished> Encoder::finish_from_file(int fd, uint64_t offset, const InputProgress& progress) {
  return settle_file_jobs(read_file_and_finish(fd, offset, progress));
}

Result<Finished> Encoder::read_file_and_finish(int fd, uint64_t offset, const InputProgress& progress) {
  if (finished_) return fail(finished_error());
  bool at_end = false;
  // Reads the rest of the block begun in the buffer; a short read is the end
  // of the file, and that block the last.
  // For a small file the buffer grows only to what the file holds now and
  // one byte more, its few pages made present in one call: a block-sized
  // buffer is a huge page the kernel clears, which costs more than that and
  // than compressing a small file. A read that fills it means the file grew,
  // and the block is read on to its full size.
  auto complete_block = [&](uint64_t expected) -> Result<void> {
    for (;;) {
      const size_t had = buffer_.size();
      if (expected >= kSmallFile) expected = block_size_;
      const uint64_t want = std::min<uint64_t>(block_size_ - had, expected + 1);
      if (had + want < block_size_) {
        platform::resize_prefaulted(buffer_, had + want);
      } else {
        buffer_.resize(had + want);
      }
      const FileRead r = read_at(fd, buffer_.data() + had, want, offset);
      if (r.error != 0) return fail(error::Error::io(error::IoError::from_errno(r.error)));
      buffer_.resize(had + r.bytes);
      offset += r.bytes;
      if (r.bytes < want) break;
      if (buffer_.size() == block_size_) break;
      expected = block_size_;
    }
    at_end = buffer_.size() < block_size_;
    if (!at_end) QEL_TRY(submit_buffer());
    return {};
  };
  // A block begun by earlier writes is completed from the file first, so
  // that every block but the last keeps the block size. A file shorter than a
  // block, with nothing submitted before it, is read the same way and
  // compressed on the calling thread by finish, as a short appended input
  // is: no pool is started for it.
  const uint64_t size_now = source::file_size(fd);
  const uint64_t left_now = size_now - std::min(size_now, offset);
  if (!buffer_.empty() || (!pipeline_ && left_now < block_size_)) QEL_TRY(complete_block(left_now));
  // Workers read their own blocks, so no input buffers are filled ahead
  // (only made); the content hash still wants its own thread.
  if (!at_end) {
    const uint64_t size = source::file_size(fd);
    if (!pipeline_) reserve_first_buffers(size - std::min(size, offset));
    // One worker starts now and takes the first block while the others are
    // started, one with each block handed out: starting them all first held
    // up the first block, and with it the first write, by every start. The
    // hash's thread too starts once the first block is handed out (a start
    // takes about half a millisecond here), still well before it is read.
    QEL_TRY(start_pool(kThreadPrefix, file_blocks_in_flight(), 1));
    primed_ = true;
    bool hashing = false;
    QEL_TRY(feed_file(
        fd, offset, block_size_,
        [&](uint64_t at) {
          Result<void> handed = submit_file_block(fd, at);
          if (handed && !hashing) start_hasher();
          hashing = true;
          return handed;
        },
        [&] {
          if (progress) progress(input_bytes_);
        }));
  }
  Result<Finished> finished = finish();
  if (finished && progress) progress(input_bytes_);
  return finished;
}

// The first pages an encoder writes into cost far more than later ones (on a
// virtual machine, several times more than compressing their contents), and
// the input buffers of the first blocks in flight are all fresh. Once a first
// block is full, so that the input is not tiny, the idle workers map input
// buffers for the blocks after it in parallel, as jobs ahead of it in line;
// the last of them maps two, for the block that waits while all are busy.
Result<void> Encoder::prime() {
  primed_ = true;
  start_hasher();
  const uint64_t size = block_size_;
  for (size_t i = 1; i < workers_ && pipeline_->has_room(2 * reservation_); ++i) {
    const bool last = i + 1 == workers_;
    QEL_TRY(pipeline_->submit(reservation_, [size, last] {
      auto mapped = [size] {
        BlockBuffer b;
        b.resize(size);
        for (uint64_t at = 0; at < size; at += 4096) b[at] = 0;
        b.clear();
        return b;
      };
      Compressed c;
      c.buffer = mapped();
      if (last) c.second = mapped();
      return c;
    }));
    inputs_.push_back(nullptr);
  }
  return {};
}

// Making a buffer (a mapping and its huge-page advice) changes the address
// space, which holds up every thread of the process that touches a fresh
// page meanwhile, and the first blocks' workers all fill fresh buffers at
// once: made by one worker while the others filled theirs, the first round
// took several times as long as a later one, and made by the calling thread
// between hand-outs each took up to 2 ms, so that the first block waited
// that much longer to be written. So the buffers of every block the first
// round has in flight are made by the calling thread, untouched, before any
// worker starts, all in one mapping (made one by one, they held the first
// block back by 4 to 8 ms): the workers only fault their pages in.
void Encoder::reserve_first_buffers(uint64_t bytes_left) {
  const uint64_t blocks = bytes_left / block_size_ + 1;
  const uint64_t fit = std::max<uint64_t>(1, memory_limit_ / reservation_);
  const uint64_t first = std::min<uint64_t>({file_blocks_in_flight(), blocks, fit});
  spares_.reserve(2 * first);
  const BlockBatch batch(spares_.size() < 2 * first ? 2 * first - spares_.size() : 0, block_size_);
  while (spares_.size() < 2 * first) {
    BlockBuffer b;
    b.reserve(block_size_);
    spares_.push_back(std::move(b));
  }
}

BlockBuffer Encoder::take_spare() {
  if (spares_.empty()) return {};
  BlockBuffer v = std::move(spares_.back());
  spares_.pop_back();
  return v;
}

void Encoder::give_spare(BlockBuffer buffer) {
  // Every one is kept, not only the two a submit needs: unmapping a buffer
  // while the workers run stops each of their processors to flush its
  // address translations (about 150 us a buffer here, against 35 us once
  // they have stopped), and once the last block is handed out every block
  // written gives two back, whose unmappings stood between the last writes.
  // A buffer is only made when none is spare, so this holds no more of them
  // than were in use at once; finish lets them go.
  if (buffer.capacity() >= block_size_) spares_.push_back(std::move(buffer));
}

Result<void> Encoder::commit_next() {
  Result<Compressed> taken = pipeline_->take_next();
  SharedBlock input;
  bool block = true;
  if (pipeline_->next_take() > taken_) {  // a failed job is passed too
    taken_ = pipeline_->next_take();
    input = std::move(inputs_.front());
    inputs_.pop_front();
    block = input != nullptr;
    if (block) ++blocks_taken_;
  }
  if (!taken) return fail(std::move(taken.error()));
  if (taken->read_errno != 0) return fail(error::Error::io(error::IoError::from_errno(taken->read_errno)));
  // Once hashed, an input is this encoder's alone again (its job let go of it
  // before handing the result over) and its pages can take the next block.
  // The hash runs ahead of the writes, so this rarely waits.
  auto reuse_input = [&] {
    hasher_->wait_for(blocks_taken_);
    if (input.use_count() == 1) give_spare(std::move(*input));
  };
  if (!block || ended_ || input->empty()) {
    // A prepared buffer, or a block read beyond the end of a file.
    give_spare(std::move(taken->buffer));
    give_spare(std::move(taken->second));
    if (block) {
      ended_ = true;
      reuse_input();
    }
    return {};
  }
  if (input->size() < block_size_) ended_ = true;
  QEL_TRY(write_block(*taken, *input));
  // The input goes on top of the spares, to be taken first.
  give_spare(std::move(taken->buffer));
  reuse_input();
  return {};
}

Result<void> Encoder::write_block(const Compressed& block, const BlockBuffer& input) {
  const BlockBuffer& bytes = block.stored ? input : block.buffer;
  uint32_t word = static_cast<uint32_t>(bytes.size()) | (block.stored ? lz4::BLOCK_STORED_FLAG : 0);
  QEL_TRY_IO(writer_->write_all(le32(word)));
  QEL_TRY_IO(writer_->write_all(bytes));
  input_bytes_ += input.size();
  output_bytes_ += 4 + bytes.size();
  ++blocks_;
  return {};
}

Result<Finished> Encoder::finish() {
  if (finished_) return fail(finished_error());
  finished_ = true;
  // Without a pool the whole input is one block.
  SharedBlock alone;
  QEL_TRY(finish_input(
      !buffer_.empty(),
      [&] {
        alone = std::make_shared<BlockBuffer>(std::move(buffer_));
        hasher_->add_at(blocks_submitted_++, alone, true);
        Compressed c;
        c.stored = !compress_into(*alone, level_, c.buffer);
        return c;
      },
      [&](const Compressed& c) { return write_block(c, *alone); }));
  QEL_TRY_IO(writer_->write_all(le32(0)));
  QEL_TRY_IO(writer_->write_all(le32(hasher_->digest())));
  output_bytes_ += 8;
  pipeline_.reset();
  hasher_.reset();
  spares_ = {};
  QEL_TRY_IO(writer_->flush());
  return Finished{writer_, input_bytes_, output_bytes_, blocks_};
}

}  // namespace qel::lz4_encode
