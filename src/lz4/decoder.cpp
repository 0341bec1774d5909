#include "lz4/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/ordered.hpp"
#include "core/platform.hpp"
#include "core/source.hpp"
#include "core/thread_pool.hpp"

namespace qel::lz4 {

namespace {

constexpr uint64_t BATCH_WORK = 1048576;  // about 1 MiB of work keeps every worker busy
// A batch ends in a barrier: its last blocks decode while the calling thread
// waits, and the next batch's first ones while it has nothing to write. Batches
// of many blocks make that rare; their layouts cost a few dozen bytes each.
constexpr size_t BATCH_BLOCKS = 1024;
constexpr uint64_t BATCH_GATHER = uint64_t{1} << 30;
// Blocks decoded or decoded and waiting for their turn at once, whatever the
// thread count. The calling thread hashes and writes a block in a fraction of
// the time a worker takes to decode one, so a few blocks keep it busy; each
// block more only holds one more buffer, and a fresh buffer's first touch
// costs more than decoding into it (on a virtual machine several times more,
// and the faults of all threads are taken one at a time), so a higher cap made
// more threads slower.
constexpr uint64_t MOST_BLOCKS_IN_FLIGHT = 4;

// Below this a block's pages are left to fault in as they are reached: the
// kernel maps a file's pages several at a time, and the call that makes them
// present costs more than the few faults of a small block.
constexpr uint64_t PREFAULT_FROM = uint64_t{64} << 10;

error::Error length_overflow() { return invalid("decoded length overflows u64"); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

void report_progress(const decode::ProgressFn& progress, uint64_t consumed, uint64_t decoded) {
  if (progress) progress(decode::DecodeProgress{consumed, decoded});
}

Result<void> check_reader(output::OutputSink& sink) { return lift_io(sink.check_reader()); }

// The input's file for the frame layer's reads of size words and checksums.
int file_of(const BlockReader* reader) { return reader ? reader->fd() : -1; }

std::vector<uint8_t> spare(BufferPool* buffers) { return buffers ? buffers->take() : std::vector<uint8_t>(); }

// decode(buffer) with a spare buffer of `outputs`: an aligned one when the
// sink copies the bytes out, else a plain vector.
template <class Decode>
Result<DecodedBlock> decode_into_spare(const OutputBuffers& outputs, Decode decode) {
  if (outputs.aligned) return decode(outputs.aligned->take());
  return decode(spare(outputs.vectors));
}

}  // namespace

std::optional<lz4_encode::BlockBuffer> BlockReader::read(const BlockLayout& layout, uint64_t block_max) {
  const uint64_t size = layout.data_end - layout.data_start;
  lz4_encode::BlockBuffer copy = free_->take();
  if (copy.capacity() < size) {
    copy = lz4_encode::BlockBuffer();
    copy.reserve(std::max(size, block_max));
    // The read writes `size` bytes; fewer than a few dozen pages fault in
    // faster than the call that would make them present.
    if (size >= PREFAULT_FROM) platform::prefault_writable(copy.data(), size);
  }
  copy.resize(size);
  if (source::read_at(fd_, copy.data(), size, layout.data_start).bytes != size) {
    give(std::move(copy));
    return std::nullopt;
  }
  return copy;
}

Result<DecodedBlock> decode_block(std::span<const uint8_t> input, const BlockLayout& layout,
                                  std::span<const uint8_t> history, uint64_t block_max, const OutputBuffers& outputs,
                                  BlockReader* reader) {
  // The block's input pages are mapped in one call rather than a fault at a
  // time as the decoding (or the checksum and the write of a stored block)
  // reaches them.
  const auto prefault = [&] {
    const uint64_t size = layout.data_end - layout.data_start;
    if (size >= PREFAULT_FROM) platform::prefault_readable(input.data() + layout.data_start, size);
  };
  // A stored block stays a range of the input and needs no buffer.
  if (layout.raw) {
    prefault();
    return decode_layout_block(input, layout, history, block_max);
  }
  if (reader) {
    if (auto copy = reader->read(layout, block_max)) {
      auto block = decode_into_spare(outputs, [&](auto buffer) {
        return decode_block_copy(*copy, layout, history, block_max, std::move(buffer));
      });
      reader->give(std::move(*copy));
      return block;
    }
  }
  prefault();
  return decode_into_spare(
      outputs, [&](auto buffer) { return decode_layout_block(input, layout, history, block_max, std::move(buffer)); });
}

FrameCommitter::FrameCommitter(std::span<const uint8_t> input, output::OutputSink& sink,
                               const decode::ProgressFn& progress, std::vector<Block>& blocks, bool content_checksum,
                               uint64_t decoded_start, uint32_t frame_index, BufferPool* buffers, bool hash_aside,
                               BlockBufferPool* aligned)
    : input_(input),
      sink_(&sink),
      progress_(&progress),
      blocks_(&blocks),
      decoded_start_(decoded_start),
      frame_index_(frame_index),
      buffers_(buffers),
      aligned_(aligned),
      hash_aside_(hash_aside && content_checksum) {
  if (content_checksum) hasher_ = std::make_unique<ContentHasher>();
  // Asking once tells the sink to keep the buffers it writes for us, the first too.
  if (buffers_) buffers_->take_back(*sink_);
}

FrameCommitter::~FrameCommitter() = default;

uint32_t FrameCommitter::content_digest() { return hasher_ ? hasher_->digest() : 0; }

OutputBuffers FrameCommitter::outputs() const { return OutputBuffers{buffers_, aligned_}; }

Result<void> FrameCommitter::commit(const BlockLayout& layout, DecodedBlock block) {
  if (!hash_aside_) {
    if (hasher_) hasher_->add(block.bytes(input_));
    return write(layout, std::move(block));
  }
  // The first block is hashed here, as it is added: a frame of one block
  // starts no thread.
  if (held_) hasher_->start("qel-lz4-hash");
  // An owned block's bytes stay where they are when the block moves.
  hasher_->add(block.bytes(input_));
  ++hash_added_;
  std::optional<Held> previous = std::move(held_);
  held_.emplace(Held{layout, std::move(block)});
  if (!previous) return {};
  hasher_->wait_for(hash_added_ - 1);
  return write(previous->layout, std::move(previous->block));
}

Result<void> FrameCommitter::flush() {
  if (!held_) return {};
  std::optional<Held> last = std::move(held_);
  held_.reset();
  hasher_->wait_for(hash_added_);
  return write(last->layout, std::move(last->block));
}

Result<void> FrameCommitter::write(const BlockLayout& layout, DecodedBlock block) {
  const auto bytes = block.bytes(input_);
  const uint64_t length = bytes.size();
  if (block.is_owned()) {
    QEL_TRY_IO(sink_->write_owned_from(std::move(block.buffer()), 0));
    if (buffers_) buffers_->take_back(*sink_);
  } else if (block.is_aligned()) {
    // The sink has copied the bytes out once it returns, whatever its outcome.
    auto written = sink_->write_borrowed(bytes);
    if (aligned_) aligned_->give(std::move(block.aligned_buffer()));
    QEL_TRY_IO(std::move(written));
  } else {
    QEL_TRY_IO(sink_->write_borrowed(bytes));
  }
  uint64_t start;
  if (__builtin_add_overflow(decoded_start_, decoded_, &start)) return fail(length_overflow());
  blocks_->push_back(Block{layout.data_start, layout.data_end, start, length, frame_index_, layout.raw});
  uint64_t grown;
  if (__builtin_add_overflow(decoded_, length, &grown)) return fail(length_overflow());
  decoded_ = grown;
  uint64_t total;
  if (__builtin_add_overflow(decoded_start_, decoded_, &total)) return fail(length_overflow());
  report_progress(*progress_, layout.data_end, total);
  return {};
}

size_t worker_threads(size_t threads) {
  if (threads != 0) return threads;
  const size_t online = platform::online_processors();
  if (online == 0) return 1;
  return std::min<size_t>(online, 4);
}

namespace {

// Decodes and commits one block on the calling thread.
Result<void> decode_here(std::span<const uint8_t> input, const BlockLayout& layout, const FrameHeader& header,
                         FrameCommitter& committer, BlockReader* reader) {
  auto block = decode_block(input, layout, {}, header.block_max, committer.outputs(), reader);
  if (!block) return fail(block.error());
  return committer.commit(layout, std::move(*block));
}

Result<void> decode_linked(std::span<const uint8_t> input, const FrameHeader& header, uint64_t& position,
                           FrameCommitter& committer, BlockReader* reader) {
  std::vector<uint8_t> history;
  history.reserve(HISTORY_SIZE);
  for (;;) {
    QEL_TRY(check_reader(committer.sink()));
    auto next = next_block(input, position, header, file_of(reader));
    if (!next) return fail(next.error());
    if (!*next) return {};
    const BlockLayout& layout = **next;
    auto block = decode_block(input, layout, history, header.block_max, committer.outputs(), reader);
    if (!block) return fail(block.error());
    // The history takes its copy before the buffer moves on to the sink.
    update_history(history, block->bytes(input));
    QEL_TRY(committer.commit(layout, std::move(*block)));
  }
}

// Runs one batch of blocks on the pool and commits the results in order.
// `before_results` runs on the calling thread once the batch is under way,
// before the first result is taken.
Result<void> decode_batch_parallel(std::span<const uint8_t> input, const FrameHeader& header,
                                   const std::vector<BlockLayout>& layouts, FrameCommitter& committer,
                                   const decode::DecodeOptions& options, size_t workers, pipeline::ThreadPool& pool,
                                   BlockReader* reader, const std::function<void()>& before_results);

// The blocks of one batch, gathered ahead of their decoding.
struct Batch {
  std::vector<BlockLayout> layouts;
  uint64_t work = 0;
  bool complete = false;  // the end mark was reached
  bool worth_dispatch = false;
  std::optional<error::Error> held_back;  // the fault that ended the gathering
};

// Walks the size words from `position` until the batch holds at least
// `min_blocks` blocks and `min_work` bytes of work (or the frame ends, a fault
// stops it, or BATCH_BLOCKS are reached).
void gather(std::span<const uint8_t> input, const FrameHeader& header, uint64_t& position, size_t min_blocks,
            uint64_t min_work, int fd, Batch& batch) {
  batch.layouts.clear();
  batch.work = 0;
  batch.complete = false;
  batch.worth_dispatch = false;
  batch.held_back.reset();
  while ((batch.layouts.size() < min_blocks || batch.work < min_work) && batch.layouts.size() < BATCH_BLOCKS) {
    auto next = next_block(input, position, header, fd);
    if (!next) {
      batch.held_back = std::move(next.error());
      return;
    }
    if (!*next) {
      batch.complete = true;
      return;
    }
    const BlockLayout& layout = **next;
    if (!layout.raw) {
      batch.work = saturating_add(batch.work, header.block_max);
    } else if (layout.checksum) {
      batch.work = saturating_add(batch.work, layout.size());
    }
    batch.worth_dispatch = batch.worth_dispatch || !layout.raw || layout.checksum.has_value();
    batch.layouts.push_back(layout);
  }
}

}  // namespace

Result<void> decode_independent(std::span<const uint8_t> input, const FrameHeader& header, uint64_t& position,
                                FrameCommitter& committer, const decode::DecodeOptions& options,
                                std::unique_ptr<pipeline::ThreadPool>& pool, BlockReader* reader) {
  // No more blocks than that are ever decoded at once, so threads past it
  // would only be started, and the first batch, gathered on this thread
  // before any worker starts, made longer for them.
  const size_t workers = std::min<size_t>(worker_threads(options.threads), MOST_BLOCKS_IN_FLIGHT);
  if (workers == 1 || options.memory_limit / header.block_max <= 1) {
    for (;;) {
      QEL_TRY(check_reader(committer.sink()));
      auto next = next_block(input, position, header, file_of(reader));
      if (!next) return fail(next.error());
      if (!*next) return {};
      QEL_TRY(decode_here(input, **next, header, committer, reader));
    }
  }

  // The first batch holds just enough blocks to set every worker going: each
  // size word read is a page of the input mapped on this thread, which costs
  // more than a small block's decoding. Later batches are gathered while the
  // batch before them decodes.
  Batch batch;
  Batch ahead;
  gather(input, header, position, workers, BATCH_WORK * std::min<uint64_t>(workers, BATCH_BLOCKS), file_of(reader),
         batch);
  for (;;) {
    QEL_TRY(check_reader(committer.sink()));
    if (batch.layouts.empty()) {
      if (batch.held_back) return fail(std::move(*batch.held_back));
      return {};
    }
    const bool more = !batch.complete && !batch.held_back;
    bool gathered = false;
    const auto gather_ahead = [&] {
      if (!more || gathered) return;
      gather(input, header, position, workers, BATCH_GATHER, file_of(reader), ahead);
      gathered = true;
    };
    if (batch.layouts.size() >= 2 && batch.work >= BATCH_WORK && batch.worth_dispatch) {
      if (!pool) {
        auto built = pipeline::ThreadPool::create(workers, "qel-lz4");
        if (!built) return fail(invalid(built.error().text()));
        pool = std::make_unique<pipeline::ThreadPool>(std::move(*built));
      }
      QEL_TRY(decode_batch_parallel(input, header, batch.layouts, committer, options, workers, *pool, reader,
                                    gather_ahead));
    } else {
      for (const auto& layout : batch.layouts) QEL_TRY(decode_here(input, layout, header, committer, reader));
    }
    if (batch.held_back) return fail(std::move(*batch.held_back));
    if (batch.complete) return {};
    gather_ahead();
    std::swap(batch, ahead);
  }
}

namespace {

Result<void> decode_batch_parallel(std::span<const uint8_t> input, const FrameHeader& header,
                                   const std::vector<BlockLayout>& layouts, FrameCommitter& committer,
                                   const decode::DecodeOptions& options, size_t workers, pipeline::ThreadPool& pool,
                                   BlockReader* reader, const std::function<void()>& before_results) {
  std::vector<pipeline::Job<BlockLayout>> jobs;
  jobs.reserve(layouts.size());
  for (size_t i = 0; i < layouts.size(); ++i) jobs.push_back({layouts[i], i, layouts[i].raw ? 0 : header.block_max});
  const uint64_t max_in_flight = std::min<uint64_t>(workers, MOST_BLOCKS_IN_FLIGHT);
  const uint64_t block_max = header.block_max;
  const OutputBuffers outputs = committer.outputs();
  return pipeline::run_ordered(
      pool, jobs, options.memory_limit, max_in_flight,
      [input, block_max, outputs, reader](const BlockLayout& layout) {
        return decode_block(input, layout, {}, block_max, outputs, reader);
      },
      [](const DecodedBlock& block) { return block.retained(); },
      [&](pipeline::OrderedResults<DecodedBlock>& results) -> Result<void> {
        before_results();
        for (size_t i = 0; i < layouts.size(); ++i) {
          auto block = results.take(i);
          if (!block) return fail(std::move(block.error()));
          QEL_TRY(committer.commit(layouts[i], std::move(*block)));
        }
        return {};
      });
}

// Decodes the frame whose magic is at `position`; `position` ends past it.
Result<void> decode_frame(std::span<const uint8_t> input, uint64_t& position, output::OutputSink& sink,
                          const decode::DecodeOptions& options, const decode::ProgressFn& progress, Report& report,
                          uint64_t& total, std::unique_ptr<pipeline::ThreadPool>& pool, BufferPool& buffers,
                          BlockBufferPool* aligned, BlockReader* reader) {
  auto parsed = parse_frame_header(input, position);
  if (!parsed) return fail(parsed.error());
  const FrameHeader& header = *parsed;
  if (report.frames.size() >= (uint64_t(1) << 32)) return fail(invalid("too many frames"));
  const uint32_t frame_index = uint32_t(report.frames.size());
  const uint64_t first_block = report.blocks.size();
  // Independent blocks decoded on several workers come back faster than one
  // thread can both hash and write them.
  const bool hash_aside = !header.linked && worker_threads(options.threads) > 1;
  FrameCommitter committer(input, sink, progress, report.blocks, header.content_checksum, total, frame_index, &buffers,
                           hash_aside, aligned);
  position = header.data_start;
  // What was decoded before a failure is still delivered.
  Result<void> decoded_all = header.linked
                                 ? decode_linked(input, header, position, committer, reader)
                                 : decode_independent(input, header, position, committer, options, pool, reader);
  Result<void> flushed = committer.flush();
  QEL_TRY(std::move(decoded_all));
  QEL_TRY(std::move(flushed));
  const uint64_t decoded = committer.decoded();
  if (header.content_size && *header.content_size != decoded)
    return fail(invalid(fmt::format("content size mismatch: expected {}, decoded {}", *header.content_size, decoded)));
  if (header.content_checksum) {
    auto stored = read_u32(input, position, "content checksum", file_of(reader));
    if (!stored) return fail(stored.error());
    position += 4;
    const uint32_t computed = committer.content_digest();
    if (*stored != computed)
      return fail(
          invalid(fmt::format("content checksum mismatch: expected {:08x}, decoded {:08x}", *stored, computed)));
  }
  const uint64_t frame_start = total;
  if (__builtin_add_overflow(total, decoded, &total)) return fail(length_overflow());
  Frame frame;
  frame.declared_content_size = header.content_size;
  frame.compressed_start = header.start;
  frame.compressed_end = position;
  frame.decoded_start = frame_start;
  frame.decoded_bytes = decoded;
  frame.first_block = first_block;
  frame.block_count = report.blocks.size() - first_block;
  frame.block_max_size = uint32_t(header.block_max);
  frame.block_mode = header.linked ? BlockMode::Linked : BlockMode::Independent;
  frame.block_checksums = header.block_checksums;
  frame.content_checksum = header.content_checksum;
  report.frames.push_back(frame);
  report_progress(progress, position, total);
  return {};
}

}  // namespace

Result<Report> decompress_to_sink_with_options_and_progress(std::span<const uint8_t> input, output::OutputSink& sink,
                                                            const decode::DecodeOptions& options,
                                                            const decode::ProgressFn& progress) {
  QEL_TRY(decode::check_memory_floor(options.memory_limit));
  if (input.empty()) return fail(invalid("input contains no LZ4 frames"));
  Report report;
  uint64_t position = 0;
  uint64_t total = 0;
  std::unique_ptr<pipeline::ThreadPool> pool;
  BufferPool buffers;
  BlockBufferPool aligned;
  BlockBufferPool* const aligned_outputs = sink.keeps_owned() ? nullptr : &aligned;
  std::optional<BlockReader> reader;
  if (options.input_fd >= 0) reader.emplace(options.input_fd, aligned);
  while (position < input.size()) {
    QEL_TRY(check_reader(sink));
    auto magic = read_u32(input, position, "frame magic", options.input_fd);
    if (!magic) return fail(magic.error());
    if ((*magic >> 4) == SKIPPABLE_MAGIC_HIGH) {
      auto end = skip_frame(input, position);
      if (!end) return fail(end.error());
      position = *end;
    } else if (*magic == FRAME_MAGIC) {
      QEL_TRY(decode_frame(input, position, sink, options, progress, report, total, pool, buffers, aligned_outputs,
                           reader ? &*reader : nullptr));
    } else if (*magic == LEGACY_MAGIC) {
      return fail(invalid("legacy LZ4 frames are not supported"));
    } else {
      return fail(invalid(fmt::format("wrong magic {:08x} at byte {}", *magic, position)));
    }
  }
  if (report.frames.empty()) return fail(invalid("input contains no LZ4 frames"));
  report_progress(progress, input.size(), total);
  return report;
}

}  // namespace qel::lz4
