// The library's one entry point for compressing a byte stream: read from any byte
// reader, encode as bzip2, gzip or LZ4 frame on a worker pool, write to any byte
// writer, report progress. Both front ends use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::encode {

// Where a reader over a regular file stands: the rest of its input is the
// file from `offset` on.
struct FilePosition {
  int fd = -1;
  uint64_t offset = 0;
};

// A source of bytes read in pieces. A read of 0 bytes means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<size_t> read(std::span<uint8_t> destination) = 0;
  // A reader whose rest is a regular file says where it stands, so that an
  // encoder may read that rest itself, in parallel at known offsets.
  virtual std::optional<FilePosition> regular_file() const { return std::nullopt; }
  // The bytes left to read, when the reader knows them.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
};

// Reads a file descriptor it does not own; interrupted reads are retried.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult<size_t> read(std::span<uint8_t> destination) override;
  std::optional<FilePosition> regular_file() const override;

 private:
  int fd_;
};

// Reads a byte span held elsewhere.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  IoResult<size_t> read(std::span<uint8_t> destination) override;
  std::optional<uint64_t> remaining() const override { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

struct CompressTotals {
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;  // everything written to the writer, framing included
  EncodeFormat format = EncodeFormat::Bzip2;
};

// Called with the input bytes read so far and the output bytes written so far.
using CompressProgressFn = std::function<void(uint64_t input_bytes, uint64_t output_bytes)>;

// Size of the one input buffer each call reads into (less for a shorter input).
inline constexpr size_t kCompressReadSize = 131072;

Result<CompressTotals> compress_to_writer_with_progress(ByteReader& reader, output::ByteWriter& writer,
                                                        EncodeFormat format, const EncodeOptions& options,
                                                        const CompressProgressFn& progress);

Result<CompressTotals> compress_to_writer(ByteReader& reader, output::ByteWriter& writer, EncodeFormat format,
                                          const EncodeOptions& options);

// The same for bytes held in memory, into the same output: handed to the
// encoder whole rather than through a read buffer, and an LZ4 input of one
// block at most made without an encoder (lz4_encode::encode_whole).
Result<CompressTotals> compress_bytes(std::span<const uint8_t> input, output::ByteWriter& writer, EncodeFormat format,
                                      const EncodeOptions& options);

// One open stream encoder of a format over a counting writer: opening checks the
// options, starts the worker pool and writes the stream header; finishing writes
// the end of the stream and its trailer and flushes.
class Encoder {
 public:
  struct Totals {
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
  };

  static Result<Encoder> open(EncodeFormat format, CountingWriter& writer, const EncodeOptions& options);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Hands bytes to the codec; errors come back as I/O errors.
  IoResult<void> write_all(std::span<const uint8_t> bytes);

  // Consumes the encoder.
  Result<Totals> finish();

  // Whether the codec can take the rest of a regular file itself.
  bool reads_files() const;
  // Hands the rest of the file to the codec as the last input and finishes
  // (only when reads_files()); `progress` gets the input bytes taken so far.
  Result<Totals> finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress);

  EncodeFormat format() const { return format_; }

  struct Impl;

 private:
  Encoder(EncodeFormat format, CountingWriter& writer, std::unique_ptr<Impl> impl);
  EncodeFormat format_;
  CountingWriter* writer_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::encode
