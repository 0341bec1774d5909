// Decoding one entry of a checked ZIP archive into a sink, its declared size
// and CRC-32 enforced.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "archive/zip_validate.hpp"
#include "core/decode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::zip_extract {

// Stands between a decoder and the caller's sink and refuses any write that
// would carry the total past the entry's declared size, so that a lying
// archive never gets a byte more than it declared into the sink.
class ExpectedOutput final : public output::ForwardingSink {
 public:
  ExpectedOutput(output::OutputSink& inner, uint64_t expected) : ForwardingSink(inner), expected_(expected) {}

  IoResult<void> write_borrowed(output::ByteSpan bytes) override;
  IoResult<void> write_owned_from(output::Bytes data, size_t start) override;

  uint64_t expected() const { return expected_; }
  uint64_t written() const { return written_; }  // bytes the inner sink accepted

 private:
  IoResult<void> admit(uint64_t n) const;

  uint64_t expected_;
  uint64_t written_ = 0;
};

// "entry {path}: {message}", the message of an InvalidGzip or InvalidZip
// error without its prefix, of any other error its whole display text.
error::Error entry_error(std::string_view path, const error::Error& error);

// Decodes the entry's bytes of `archive` (the archive `parse` checked) into
// `sink`: stored entries are copied, deflate entries inflated (in parallel
// when they are large and `options` allows several threads). Fails when the
// output differs from the declared size or CRC-32.
Result<void> decode_entry(std::span<const uint8_t> archive, const Entry& entry, output::OutputSink& sink,
                          const decode::DecodeOptions& options, const decode::ProgressFn& progress);

}  // namespace qel::zip_extract
