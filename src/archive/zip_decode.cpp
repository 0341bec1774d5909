/*
 * Decodes one ZIP entry from archive bytes into a sink and holds it to its declared size and
 * CRC-32. decode_entry checks the entry's byte range, wraps the sink in ExpectedOutput and lets
 * decode_data choose copy_stored or inflate by method. Each of these returns the byte count and
 * CRC-32 it produced, and decode_entry compares both with the entry. ExpectedOutput refuses a
 * write past the declared size as it happens, while a short output is caught by the size check
 * afterwards.
 */
#include "archive/zip_decode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "archive/zip_format.hpp"
#include "core/text.hpp"
#include "deflate/crc32.hpp"
#include "deflate/gzip.hpp"

namespace qel::zip_extract {

namespace {

// Stored data goes to the sink in pieces of this size straight from the
// archive, each CRC'd just before it is written while it is still in cache.
constexpr size_t kStoredPiece = size_t{1} << 20;

error::Error invalid(std::string text) { return error::Error::invalid_zip(std::move(text)); }

// Byte count and CRC-32 of what a decoder wrote.
struct Decoded {
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

Result<Decoded> copy_stored(const Entry& entry, std::span<const uint8_t> data, ExpectedOutput& out,
                            const decode::ProgressFn& progress) {
  if (entry.compressed_bytes != entry.decoded_bytes)
    return fail(invalid(
        fmt::format("stored entry {} has different compressed and decoded sizes", text::escape_controls(entry.path))));
  gzip::Crc32 crc;
  // 2.5 MiB of data goes out as 1 MiB, 1 MiB and 0.5 MiB, with progress after each piece as equal
  // compressed and decoded counts.
  for (size_t at = 0; at < data.size(); at += kStoredPiece) {
    const auto piece = data.subspan(at, std::min(kStoredPiece, data.size() - at));
    crc.update(piece.data(), piece.size());
    QEL_TRY_IO(out.write_borrowed(piece));
    if (progress) progress({at + piece.size(), at + piece.size()});
  }
  // An empty entry still gets one progress report.
  if (data.empty() && progress) progress({0, 0});
  return Decoded{data.size(), crc.value};
}

Result<Decoded> inflate(const Entry& entry, std::span<const uint8_t> data, ExpectedOutput& out,
                        const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  QEL_TRY(decode::check_memory_floor(options.memory_limit));
  // Serial below 16 MiB or with one thread; otherwise the first segment is
  // decoded here and the rest speculatively in parallel.
  auto stream = gzip::decompress_deflate_stream(data, 0, out, 0, 0, options, progress);
  // A system error of the output (a full disk) is no fault of the archive: it
  // goes on as it is, and the extraction names the entry.
  if (!stream && stream.error().io_error() != nullptr && stream.error().io_error()->os_code())
    return fail(std::move(stream.error()));
  // Any other failure is attributed to the entry.
  if (!stream) return fail(entry_error(entry.path, stream.error()));
  // The final block's own record has its exact end; the stream's end may be
  // rounded to a byte.
  const uint64_t end_bit = stream->blocks.empty() ? stream->end_bit : stream->blocks.back().compressed_end_bit;
  // An end at bit 8001 rounds up to 1001 bytes; any byte after that in the entry's data is
  // refused.
  if ((end_bit + 7) / 8 != data.size())
    return fail(entry_error(entry.path, gzip::invalid_bit(end_bit, "trailing data after final DEFLATE block")));
  if (progress) progress({data.size(), stream->decoded_bytes});
  return Decoded{stream->decoded_bytes, stream->crc};
}

Result<Decoded> decode_data(const Entry& entry, std::span<const uint8_t> data, ExpectedOutput& out,
                            const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  switch (entry.compression_method) {
    case zip_format::kMethodStored: return copy_stored(entry, data, out, progress);
    case zip_format::kMethodDeflate: return inflate(entry, data, out, options, progress);
    default: break;
  }
  // Methods other than stored and deflate are refused with their number.
  return fail(invalid(fmt::format("entry {} uses unsupported compression method {}", text::escape_controls(entry.path),
                                  entry.compression_method)));
}

}  // namespace

IoResult<void> ExpectedOutput::admit(uint64_t n) const {
  // written_ only grows by admitted amounts, so the subtraction cannot wrap; with 100 expected and
  // 90 written, a 20-byte write is refused and a 10-byte one passes.
  if (n > expected_ - written_)
    return fail_io(error::IoError::make(error::IoKind::InvalidData,
                                        fmt::format("ZIP entry exceeds its declared {}-byte size", expected_)));
  return {};
}

IoResult<void> ExpectedOutput::write_borrowed(output::ByteSpan bytes) {
  auto ok = admit(bytes.size());
  if (!ok) return ok;
  auto r = inner().write_borrowed(bytes);
  // Counted only when the inner sink accepted the bytes.
  if (r) written_ += bytes.size();
  return r;
}

IoResult<void> ExpectedOutput::write_owned_from(output::Bytes data, size_t start) {
  // A start past the end is refused before the length could wrap.
  if (start > data.size()) return fail_io(output::owned_start_error());
  const uint64_t n = data.size() - start;
  auto ok = admit(n);
  if (!ok) return ok;
  auto r = inner().write_owned_from(std::move(data), start);
  if (r) written_ += n;
  return r;
}

error::Error entry_error(std::string_view path, const error::Error& error) {
  // InvalidGzip and InvalidZip errors give only their text, others their whole message; the result
  // is always InvalidZip.
  const bool bare = error.kind() == error::Error::Kind::InvalidGzip || error.kind() == error::Error::Kind::InvalidZip;
  return invalid(fmt::format("entry {}: {}", text::escape_controls(path), bare ? error.text() : error.message()));
}

Result<void> decode_entry(std::span<const uint8_t> archive, const Entry& entry, output::OutputSink& sink,
                          const decode::DecodeOptions& options, const decode::ProgressFn& progress) {
  // data_start is compared with data_end first so the subtraction after it cannot wrap.
  if (entry.data_start > entry.data_end || entry.data_end > archive.size() ||
      entry.data_end - entry.data_start != entry.compressed_bytes)
    return fail(invalid(fmt::format("compressed range for {} overlaps the central directory or exceeds the archive",
                                    text::quoted(entry.path))));
  const auto data = archive.subspan(entry.data_start, entry.compressed_bytes);
  ExpectedOutput out(sink, entry.decoded_bytes);
  auto decoded = decode_data(entry, data, out, options, progress);
  if (!decoded) return fail(std::move(decoded.error()));
  // Catches output shorter than declared; output longer than declared already failed in
  // ExpectedOutput.
  if (decoded->bytes != entry.decoded_bytes)
    return fail(invalid(fmt::format("entry {} size mismatch: expected {}, decoded {}",
                                    text::escape_controls(entry.path), entry.decoded_bytes, decoded->bytes)));
  if (decoded->crc != entry.expected_crc)
    return fail(invalid(fmt::format("entry {} CRC32 mismatch: expected {:08x}, decoded {:08x}",
                                    text::escape_controls(entry.path), entry.expected_crc, decoded->crc)));
  return {};
}

}  // namespace qel::zip_extract
