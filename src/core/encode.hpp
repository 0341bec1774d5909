// Settings shared by every encoder, and the counting writer placed behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::encode {

struct EncodeOptions {
  size_t threads = 0;  // 0: automatic, resolved by each encoder
  size_t memory_limit = size_t{1} << 30;
  std::optional<uint8_t> level;  // absent: the encoder's default
};

// Text every encoder refuses an out-of-range level with.
inline constexpr const char* kLevelRangeMessage = "compression level must be between 1 and 9";

// Counts every byte the inner writer accepts into a cell shared with its creator,
// so progress reports can show the compressed size. Single-threaded.
class CountingWriter final : public output::ByteWriter {
 public:
  CountingWriter(output::ByteWriter& inner, std::shared_ptr<uint64_t> count)
      : inner_(&inner), count_(std::move(count)) {}
  IoResult<size_t> write(output::ByteSpan bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }
  uint64_t count() const { return *count_; }

 private:
  output::ByteWriter* inner_;
  std::shared_ptr<uint64_t> count_;
};

// The byte-writer face shared by the block encoders: a write hands everything
// to the encoder's `append` (a library error leaves as an I/O error, as the
// writer interface needs), and a flush reaches only the inner writer, since
// cutting a block short would change the output. `Encoder` derives from it and
// sets `writer_` once created; `writer_` stays null in an encoder that was
// never set up.
template <class Encoder>
class BlockWriter : public output::ByteWriter {
 public:
  IoResult<size_t> write(output::ByteSpan bytes) final {
    Result<void> r = static_cast<Encoder&>(*this).append(bytes);
    if (!r) return fail_io(r.error().to_io());
    return bytes.size();
  }
  IoResult<void> flush() final {
    if (!writer_) return {};
    return writer_->flush();
  }

 protected:
  output::ByteWriter* writer_ = nullptr;
};

}  // namespace qel::encode
