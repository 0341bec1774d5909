#include "bzip2/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "core/platform.hpp"

namespace qel::bz2_encode {

Result<Plan> plan(const encode::EncodeOptions& options) {
  if (options.level && (*options.level < format::MIN_LEVEL || *options.level > format::MAX_LEVEL))
    return fail(error::Error::invalid_configuration(encode::kLevelRangeMessage));
  if (options.memory_limit == 0)
    return fail(error::Error::invalid_configuration("compression memory limit must be greater than zero"));
  Plan p;
  p.level = options.level.value_or(kDefaultLevel);
  p.capacity = uint64_t{p.level} * format::SYMBOLS_PER_LEVEL - kBlockMargin;
  p.reservation = p.capacity * kReservationPerByte;
  if (options.memory_limit < p.reservation)
    return fail(error::Error::invalid_configuration(
        fmt::format("bzip2 level {} compression requires a memory limit of at least {} bytes; choose a lower "
                    "level or raise --memory-limit",
                    unsigned{p.level}, p.reservation)));
  p.threads = options.threads != 0 ? options.threads : std::min(platform::online_processors(), kMaxAutoThreads);
  if (p.threads == 0) p.threads = 1;
  const uint64_t fit = std::max<uint64_t>(1, options.memory_limit / p.reservation);
  p.workers = static_cast<size_t>(std::min<uint64_t>(p.threads, fit));
  p.memory_limit = options.memory_limit;
  return p;
}

struct EncoderCore::State {
  std::optional<pipeline::StreamingOrdered<EncodedBlock>> pipeline;
  bitwriter::BitWriter bits;
  std::optional<rle1::Packer> packer;
  std::shared_ptr<rle1::BufferBin> bin = std::make_shared<rle1::BufferBin>();
  EncoderCore* owner = nullptr;  // set on every entry, since the encoder may move
  uint64_t limit = 0;
  uint64_t raw_total = 0;
  uint64_t out_total = 0;
  uint32_t stream_crc = 0;
  std::optional<error::Error> failed;  // the first error; the encoder is abandoned
  bool finishing = false;              // the packer is handing over its last block
  bool finished = false;
};

EncoderCore::EncoderCore(Plan plan) : plan_(std::move(plan)), st_(std::make_unique<State>()) {}
EncoderCore::EncoderCore(EncoderCore&&) noexcept = default;
EncoderCore::~EncoderCore() = default;

Result<void> EncoderCore::start() {
  State* st = st_.get();
  st_->packer.emplace(
      plan_.capacity, [st](rle1::FilledBlock fb) -> Result<void> { return st->owner->submit(std::move(fb)); },
      st_->bin);
  st_->owner = this;
  for (uint8_t b : {format::STREAM_SIGNATURE[0], format::STREAM_SIGNATURE[1], format::STREAM_SIGNATURE[2],
                    static_cast<uint8_t>('0' + plan_.level)})
    st_->bits.write_u8(b);
  return drain_bits();
}

// The completed bytes go out from the writer's own buffer, which keeps its
// capacity: each block is appended into memory already mapped, not into a fresh
// vector of a block's size.
Result<void> EncoderCore::drain_bits() {
  std::vector<uint8_t>& out = st_->bits.bytes;
  if (out.empty()) return {};
  QEL_TRY_IO(sink_write(out));
  st_->out_total += out.size();
  out.clear();
  return {};
}

Result<void> EncoderCore::submit(rle1::FilledBlock fb) {
  // The pool starts with the first full block. An input of one block is
  // encoded on the calling thread when the encoder finishes, into the same
  // bytes, so a run over many small files starts no threads at all.
  if (!st_->pipeline && st_->finishing) {
    auto blk = pipeline::run_inline([&] { return encode_block(fb.bytes, fb.raw_len, fb.crc); });
    if (!blk) return fail(std::move(blk.error()));
    return commit(*blk);
  }
  if (!st_->pipeline) {
    // Twice as many blocks in flight as workers (the memory limit still caps
    // them): a worker that finishes while the oldest block is still being
    // sorted starts on another one instead of waiting for the calling thread
    // to take the oldest. One thread starts now and one more with each block
    // handed out while others are still in flight: a thread with no block to
    // sort costs a short input more than it saves.
    auto created = pipeline::StreamingOrdered<EncodedBlock>::create(plan_.workers, plan_.memory_limit, kPoolPrefix,
                                                                    2 * uint64_t{plan_.workers}, 1);
    if (!created) return fail(std::move(created.error()));
    st_->pipeline.emplace(std::move(*created));
  }
  auto& pl = *st_->pipeline;
  while (!pl.has_room(plan_.reservation)) QEL_TRY(commit_next());
  if (pl.in_flight() > 0 && !pl.all_threads_started()) QEL_TRY(pl.start_more_threads(1));
  return pl.submit(plan_.reservation,
                   [bytes = std::move(fb.bytes), raw = fb.raw_len, crc = fb.crc, bin = st_->bin]() mutable {
                     EncodedBlock out = encode_block(bytes, raw, crc);
                     bin->give(std::move(bytes));
                     return out;
                   });
}

Result<void> EncoderCore::commit_next() {
  Result<EncodedBlock> blk = st_->pipeline->take_next();
  if (!blk) return fail(std::move(blk.error()));
  return commit(*blk);
}

Result<void> EncoderCore::commit(EncodedBlock& blk) {
  st_->bits.write_buffer(blk.bytes, blk.bit_len);
  blk.bytes = {};
  QEL_TRY(drain_bits());
  st_->stream_crc = crc::fold_stream(st_->stream_crc, blk.crc);
  st_->raw_total += blk.raw_len;
  return {};
}

IoResult<size_t> EncoderCore::write(output::ByteSpan bytes) {
  if (st_->failed) return fail_io(st_->failed->to_io());
  if (st_->finished) return fail_io(error::IoError::make(error::IoKind::Other, "bzip2 encoder is already finished"));
  st_->owner = this;
  Result<void> r = st_->packer->write(bytes);
  if (!r) {
    st_->failed = r.error();
    st_->pipeline.reset();  // cancels what is queued; running jobs are discarded
    return fail_io(r.error().to_io());
  }
  return bytes.size();
}

Result<Totals> EncoderCore::finish() {
  if (st_->failed) return fail(*st_->failed);
  if (st_->finished) return fail(error::Error::invalid_configuration("bzip2 encoder is already finished"));
  st_->owner = this;
  auto run = [&]() -> Result<void> {
    st_->finishing = true;
    QEL_TRY(st_->packer->finish());
    while (st_->pipeline && st_->pipeline->in_flight() > 0) QEL_TRY(commit_next());
    st_->bits.write_magic(format::END_MAGIC);
    st_->bits.write_u32(st_->stream_crc);
    std::vector<uint8_t> tail = st_->bits.finish();
    QEL_TRY_IO(sink_write(tail));
    st_->out_total += tail.size();
    QEL_TRY_IO(sink_flush());
    return {};
  };
  Result<void> r = run();
  st_->pipeline.reset();
  st_->packer.reset();
  if (!r) {
    st_->failed = r.error();
    return fail(std::move(r.error()));
  }
  st_->finished = true;
  return Totals{st_->raw_total, st_->out_total};
}

}  // namespace qel::bz2_encode
