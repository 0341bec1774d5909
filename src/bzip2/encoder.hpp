// Parallel bzip2 stream encoder: bytes in through the byte-writer interface, one
// bzip2 stream out to a byte writer. Blocks are encoded on a pool of their own
// and written strictly in input order, so the output depends only on the input
// and the level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "bzip2/bitwriter.hpp"
#include "bzip2/block_encoder.hpp"
#include "bzip2/rle1_encoder.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/streaming.hpp"

namespace qel::bz2_encode {

inline constexpr uint8_t kDefaultLevel = 9;
inline constexpr size_t kMaxAutoThreads = 12;
inline constexpr const char* kPoolPrefix = "qel-bzip2-encode";
// A block is filled to this many bytes below the format's level x 100000, the
// margin common encoders keep, so that blocks end where theirs do.
inline constexpr uint64_t kBlockMargin = 19;
// Bytes reserved per byte of block capacity while the block is in flight, for
// its transform and coding buffers.
inline constexpr uint64_t kReservationPerByte = 32;

// What the options resolve to. Checked in this order: level range, a zero memory
// limit, a limit below one block's reservation.
struct Plan {
  uint8_t level = kDefaultLevel;
  uint64_t capacity = 0;      // level x 100000 - kBlockMargin run-length-encoded bytes per block
  uint64_t reservation = 0;   // kReservationPerByte x capacity, held per block in flight
  size_t threads = 0;         // resolved thread count
  size_t workers = 0;         // min(threads, max(1, limit / reservation))
  uint64_t memory_limit = 0;  // byte budget of the pipeline
};
Result<Plan> plan(const encode::EncodeOptions& options);

struct Totals {
  uint64_t raw_total = 0;  // bytes taken in
  uint64_t out_total = 0;  // bytes handed to the writer
};

// The writer-independent part of the encoder.
class EncoderCore : public output::ByteWriter {
 public:
  EncoderCore(EncoderCore&&) noexcept;
  EncoderCore& operator=(EncoderCore&&) = delete;
  // An unfinished encoder writes nothing more: queued blocks are cancelled.
  ~EncoderCore() override;

  // Consumes every byte or returns the first error, as an I/O error: an Io error
  // gives back the I/O error it carries, anything else is wrapped as kind Other.
  // After an error the encoder is abandoned and keeps returning it.
  IoResult<size_t> write(output::ByteSpan bytes) override;

  // Flushes the pending run and the last block, writes every block still out,
  // the end-of-stream marker and the stream CRC, and flushes the writer. The
  // encoder is finished afterwards (its pool is gone).
  Result<Totals> finish();

  const Plan& settings() const { return plan_; }
  size_t workers() const { return plan_.workers; }

 protected:
  explicit EncoderCore(Plan plan);
  // Writes the stream header. The pool is created with the first full block.
  Result<void> start();

  virtual IoResult<void> sink_write(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> sink_flush() = 0;

 private:
  struct State;  // stable address: the packer's handler points back at it
  Result<void> submit(rle1::FilledBlock block);
  Result<void> commit_next();
  Result<void> commit(EncodedBlock& blk);
  Result<void> drain_bits();

  Plan plan_;
  std::unique_ptr<State> st_;
};

namespace detail {
template <class W>
auto& deref_writer(W& w) {
  if constexpr (std::is_pointer_v<W>) {
    return *w;
  } else {
    return w;
  }
}
}  // namespace detail

// W is the output writer: a writer object held by value, or a pointer to a
// borrowed one (Encoder<output::ByteWriter*>). It needs write_all and flush
// returning IoResult<void>.
template <class W>
class Encoder final : public EncoderCore {
 public:
  static Result<Encoder> create(W writer, const encode::EncodeOptions& options) {
    Result<Plan> p = plan(options);
    if (!p) return fail(std::move(p.error()));
    Encoder enc(std::move(*p), std::move(writer));
    QEL_TRY(enc.start());
    return enc;
  }

  Encoder(Encoder&&) = default;

  W& writer() { return *writer_; }

 private:
  Encoder(Plan p, W writer) : EncoderCore(std::move(p)), writer_(std::move(writer)) {}

  IoResult<void> sink_write(std::span<const uint8_t> bytes) override {
    return detail::deref_writer(*writer_).write_all(bytes);
  }
  IoResult<void> sink_flush() override { return detail::deref_writer(*writer_).flush(); }

  std::optional<W> writer_;
};

}  // namespace qel::bz2_encode
