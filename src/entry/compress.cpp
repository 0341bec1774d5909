/*
 * Compresses a byte stream by feeding a ByteReader's bytes to an Encoder opened over a
 * CountingWriter, which counts every byte that reaches the writer. When the reader sits on a
 * regular file and the encoder reads files, the rest of the file is handed over whole. Otherwise
 * one buffer is refilled until a read returns 0. Input held in memory goes to the encoder in one
 * write, and an LZ4 input that fits one block skips the encoder. Totals take their output size
 * from the counter.
 */
#include "entry/compress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lz4/encoder.hpp"

namespace qel::encode {

// An empty destination returns 0 without a system call, so it is never mistaken for a read that
// met the end.
IoResult<size_t> FdReader::read(std::span<uint8_t> destination) {
  if (destination.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, destination.data(), destination.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal is retried; any other failure becomes an IoError built from
    // errno.
    if (errno == EINTR) continue;
    return fail_io(error::IoError::from_errno(errno));
  }
}

// Only a regular file whose current offset lseek can report gives a position; pipes and terminals
// give nullopt, and the caller reads through read() instead.
std::optional<FilePosition> FdReader::regular_file() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The current offset, not 0, so bytes this descriptor has already consumed are not handed to the
  // encoder again.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return FilePosition{fd_, static_cast<uint64_t>(at)};
}

// Copies as much as both spans allow and drops it from the front; once bytes_ is empty every read
// returns 0, the end.
IoResult<size_t> SpanReader::read(std::span<uint8_t> destination) {
  const size_t n = std::min(destination.size(), bytes_.size());
  if (n > 0) std::memcpy(destination.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

Result<CompressTotals> compress_to_writer_with_progress(ByteReader& reader, output::ByteWriter& writer,
                                                        EncodeFormat format, const EncodeOptions& options,
                                                        const CompressProgressFn& progress) {
  // Shared between the counting writer and this function, so progress and totals can read the
  // output count after each write.
  auto count = std::make_shared<uint64_t>(0);
  CountingWriter counting(writer, count);
  auto encoder = Encoder::open(format, counting, options);
  if (!encoder) return fail(std::move(encoder.error()));
  uint64_t read_total = 0;
  // Both conditions are needed: bzip2 reports reads_files() false, so its regular-file input still
  // goes through the read loop below.
  if (std::optional<FilePosition> file = reader.regular_file(); file && encoder->reads_files()) {
    auto totals = encoder->finish_from_file(*file, [&](uint64_t input_bytes) {
      if (progress) progress(input_bytes, *count);
    });
    if (!totals) return fail(std::move(totals.error()));
    CompressTotals out{totals->input_bytes, *count, format};
    if (progress) progress(out.input_bytes, out.output_bytes);
    return out;
  }
  // Cleared when made: for a short input that costs more than compressing it.
  const uint64_t left = reader.remaining().value_or(kCompressReadSize);
  // Example: a SpanReader with 1,000 bytes left gets a 1,000-byte buffer, an unknown size gets
  // 131072, and 0 left is clamped to 1 so the read is still made and its 0 ends the loop.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::clamp<uint64_t>(left, 1, kCompressReadSize)));
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(error::Error::io(std::move(n.error())));
    // A read of 0 bytes is the end of input; the encoder is finished only after it.
    if (*n == 0) break;
    read_total += *n;
    if (auto ok = encoder->write_all(std::span<const uint8_t>(buffer.data(), *n)); !ok) {
      return fail(error::Error::io(std::move(ok.error())));
    }
    if (progress) progress(read_total, *count);
  }
  auto totals = encoder->finish();
  if (!totals) return fail(std::move(totals.error()));
  // The counting writer saw every byte, framing included; that is the output total.
  CompressTotals out{totals->input_bytes, *count, format};
  if (progress) progress(out.input_bytes, out.output_bytes);
  return out;
}

Result<CompressTotals> compress_to_writer(ByteReader& reader, output::ByteWriter& writer, EncodeFormat format,
                                          const EncodeOptions& options) {
  return compress_to_writer_with_progress(reader, writer, format, options, {});
}

Result<CompressTotals> compress_bytes(std::span<const uint8_t> input, output::ByteWriter& writer, EncodeFormat format,
                                      const EncodeOptions& options) {
  // This path writes straight to the caller's writer, so its totals come from encode_whole itself
  // rather than a counter.
  if (format == EncodeFormat::Lz4 && lz4_encode::fits_one_block(input.size(), options)) {
    auto done = lz4_encode::encode_whole(input, options, writer);
    if (!done) return fail(std::move(done.error()));
    return CompressTotals{done->input_bytes, done->output_bytes, format};
  }
  auto count = std::make_shared<uint64_t>(0);
  CountingWriter counting(writer, count);
  auto encoder = Encoder::open(format, counting, options);
  if (!encoder) return fail(std::move(encoder.error()));
  if (auto ok = encoder->write_all(input); !ok) return fail(error::Error::io(std::move(ok.error())));
  auto totals = encoder->finish();
  if (!totals) return fail(std::move(totals.error()));
  // No progress callback here, and the output total again comes from the counter, framing
  // included.
  return CompressTotals{totals->input_bytes, *count, format};
}

}  // namespace qel::encode
