/*
 * Writes a ZIP archive front to back through a CountingWriter, whose byte count gives every header
 * its offset. create_to_writer checks the options, builds the entries, sorts them by name, rejects
 * duplicates and splits regular files into streamed and in-memory groups. Streamed files are
 * written first, each as local header, deflate output and descriptor; prepared entries follow as
 * prepare_entries hands them over. Each written entry appends a CentralEntry, and write_central
 * turns that list into the central directory and end records. Every record is assembled
 * little-endian in a Record before it is written.
 */
#include "archive/zip_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "archive/input_file.hpp"
#include "archive/zip_format.hpp"
#include "core/bytes.hpp"
#include "core/text.hpp"
#include "deflate/encoder.hpp"

namespace qel::zip {
namespace {

namespace zf = zip_format;

// Writes of at least this size bypass the buffer.
constexpr size_t kBufferSize = 262144;
constexpr uint64_t kMax16 = 0xFFFF;
// Largest values of the 16- and 32-bit fields. They serve as caps and as the marker that sends a
// reader to the ZIP64 values.
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// Local ZIP64 extra field: both sizes, always (the real ones follow in the
// descriptor, so the local values only announce 64-bit sizes).
constexpr uint16_t kLocalZip64DataSize = 16;
// Extended timestamp with only the modification time: flags, u32 time.
constexpr uint16_t kTimestampDataSize = 5;

error::Error zip_error(std::string text) { return error::Error::invalid_zip(std::move(text)); }

// Little-endian record assembly.
class Record {
 public:
  // Only the low bytes are kept, so u16(0x12345) writes 0x2345. Callers check lengths before
  // writing them this way.
  void u16(uint64_t v) { put(v, 2); }
  void u32(uint64_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t size() const { return out_.size(); }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  // The low `n` bytes of `v`, least significant first.
  void put(uint64_t v, size_t n) {
    uint8_t field[8];
    // Little-endian order puts the low n bytes first, so taking the first n of eight is enough.
    bytes::store_le64(field, v);
    out_.insert(out_.end(), field, field + n);
  }
  std::vector<uint8_t> out_;
};

Result<void> put(CountingWriter& writer, output::ByteSpan bytes) { return lift_io(writer.write_all(bytes)); }

// Nine bytes when a time exists: id, length 5, flag byte 1 (modification time present) and the u32
// time. Nothing when there is none.
void timestamp_field(Record& extra, bool has_mtime, uint32_t mtime) {
  if (!has_mtime) return;
  extra.u16(zf::extra::kExtendedTimestamp);
  extra.u16(kTimestampDataSize);
  extra.bytes(std::string_view("\x01", 1));  // modification time present
  extra.u32(mtime);
}

// Host 3 in the high byte plus the version: 45 gives 0x032D.
uint16_t made_by(uint16_t needed) { return static_cast<uint16_t>(kMadeByUnix + needed); }

// Streams one large regular file through the parallel deflate encoder.
Result<void> write_streamed(CountingWriter& writer, const Entry& entry, const encode::EncodeOptions& options,
                            std::vector<CentralEntry>& central) {
  // Chosen from the input size before compressing; the threshold's headroom covers the growth of
  // the compressed size.
  const bool zip64 = entry.size > kZip64EntryThreshold;
  // Captured before the local header, since the central entry points at the header.
  const uint64_t offset = writer.count();
  QEL_TRY(write_local_header(writer, entry, kMethodDeflate, zip64));
  // The encoder writes into the same writer, so the count difference after finish is the
  // compressed size.
  const uint64_t data_start = writer.count();
  auto opened = archive_io::open_entry(entry.source);
  if (!opened) return fail(error::Error::io(std::move(opened.error())));
  if (!opened->regular()) {
    return fail(zip_error(fmt::format("unsupported filesystem entry {}", text::escape_controls(entry.source))));
  }
  // Exactly the selected size is read, as for a prepared entry: a file that
  // shrinks or grows while it is streamed fails the archive rather than be
  // stored as a version of it that never existed.
  const int fd = opened->fd.get();
  // The size from the opened file's status must still be the size selected for the entry.
  if (static_cast<uint64_t>(opened->status.st_size) != entry.size) return fail(archive_io::changed_size(entry.source));
  auto encoder = deflate_encode::Encoder::create(writer, options);
  if (!encoder) return fail(std::move(encoder.error()));
  std::vector<uint8_t> piece(kStreamReadSize);
  for (uint64_t left = entry.size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    QEL_TRY(archive_io::read_exactly(fd, piece.data(), want, entry.source));
    QEL_TRY_IO(encoder->write_all(output::ByteSpan(piece.data(), want)));
    left -= want;
  }
  QEL_TRY(archive_io::read_to_end(fd, entry.source));
  auto finished = encoder->finish();
  if (!finished) return fail(std::move(finished.error()));
  const uint64_t compressed = writer.count() - data_start;
  // total_in is what the encoder consumed, equal to entry.size once the loop completes.
  QEL_TRY(write_descriptor(writer, finished->crc, compressed, finished->total_in, zip64));
  central.push_back(CentralEntry{entry.name, entry.has_mtime, entry.mtime, compressed, finished->total_in, offset,
                                 finished->crc, entry.mode, kMethodDeflate, zip64});
  return {};
}

// Memory estimate for preparing a file: twice its size plus a fixed extra. It saturates, so a huge
// size cannot wrap into a small one that fits the budget.
uint64_t saturating_reserve(uint64_t size) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (size > (kMax - kFileReserveExtra) / 2) return kMax;
  return 2 * size + kFileReserveExtra;
}

}  // namespace

// Reserved once, so gathering small writes never reallocates.
CountingWriter::CountingWriter(output::ByteWriter& inner) : inner_(&inner) { buffer_.reserve(kBufferSize); }

IoResult<size_t> CountingWriter::write(output::ByteSpan bytes) {
  if (bytes.empty()) return size_t{0};
  // Buffered bytes leave first, so a direct write cannot overtake them. Example: with 200 KiB
  // buffered, a 100 KiB write drains, then is buffered.
  if (buffer_.size() + bytes.size() > kBufferSize) QEL_TRY(drain());
  if (bytes.size() >= kBufferSize) {
    auto n = inner_->write(bytes);
    // Only the bytes the inner writer accepted are counted, which may be fewer than offered.
    if (n) count_ += *n;
    return n;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  count_ += bytes.size();
  return bytes.size();
}

// count_ was advanced when the bytes were buffered, so draining does not change it.
IoResult<void> CountingWriter::drain() {
  if (buffer_.empty()) return {};
  auto written = inner_->write_all(buffer_);
  buffer_.clear();
  return written;
}

// Draining first makes the inner writer see every byte before it flushes.
IoResult<void> CountingWriter::flush() {
  QEL_TRY(drain());
  return inner_->flush();
}

// CRC and sizes are zero, or the ZIP64 marker, because the flags place them in the descriptor. The
// ZIP64 field announces the input size with a zero compressed size, and the timestamp follows it.
Result<void> write_local_header(CountingWriter& writer, const Entry& entry, uint16_t method, bool zip64) {
  Record extra;
  if (zip64) {
    extra.u16(zf::extra::kZip64);
    extra.u16(kLocalZip64DataSize);
    extra.u64(entry.size);
    extra.u64(0);
  }
  timestamp_field(extra, entry.has_mtime, entry.mtime);
  // These checks come before the u16 writes below, which would otherwise truncate the lengths.
  if (entry.name.size() > kMax16) return fail(zip_error("ZIP path exceeds 65535 bytes"));
  if (extra.size() > kMax16) return fail(zip_error("ZIP local extra data is too large"));
  Record r;
  r.u32(zf::local::kSignature);
  r.u16(zip64 ? kVersionNeededZip64 : kVersionNeeded);
  r.u16(kWriteFlags);
  r.u16(method);
  r.u16(0);  // MS-DOS time and date: the time is in the extended timestamp
  r.u16(0);
  r.u32(0);  // CRC and sizes: in the descriptor
  r.u32(zip64 ? zf::kZip64Marker32 : 0);
  r.u32(zip64 ? zf::kZip64Marker32 : 0);
  r.u16(entry.name.size());
  r.u16(extra.size());
  r.bytes(entry.name);
  r.bytes(extra.data());
  return put(writer, r.data());
}

// Signature, CRC and two sizes: 4 bytes each without ZIP64, 8 each with it.
Result<void> write_descriptor(CountingWriter& writer, uint32_t crc, uint64_t compressed_size,
                              uint64_t uncompressed_size, bool zip64) {
  Record r;
  r.u32(zf::descriptor::kSignature);
  r.u32(crc);
  if (zip64) {
    r.u64(compressed_size);
    r.u64(uncompressed_size);
  } else {
    // Only 0x1000000 bytes of headroom separate the threshold from 32 bits. Data that outgrows it
    // fails here rather than be written with truncated sizes.
    if (compressed_size > kMax32) return fail(zip_error("compressed ZIP entry unexpectedly requires Zip64"));
    if (uncompressed_size > kMax32) return fail(zip_error("ZIP entry unexpectedly requires Zip64"));
    r.u32(compressed_size);
    r.u32(uncompressed_size);
  }
  return put(writer, r.data());
}

Result<void> write_prepared(CountingWriter& writer, const Prepared& prepared, std::vector<CentralEntry>& central) {
  const Entry& e = prepared.entry;
  const uint64_t offset = writer.count();
  // Decided by the uncompressed size, as for streamed files, so the same entry gets the same
  // records whichever path writes it.
  const bool zip64 = prepared.uncompressed_size > kZip64EntryThreshold;
  QEL_TRY(write_local_header(writer, e, prepared.method, zip64));
  QEL_TRY(put(writer, prepared.data));
  QEL_TRY(write_descriptor(writer, prepared.crc, prepared.data.size(), prepared.uncompressed_size, zip64));
  central.push_back(CentralEntry{e.name, e.has_mtime, e.mtime, prepared.data.size(), prepared.uncompressed_size, offset,
                                 prepared.crc, e.mode, prepared.method, zip64});
  return {};
}

Result<void> write_central(CountingWriter& writer, const std::vector<CentralEntry>& central) {
  const uint64_t start = writer.count();
  bool any_zip64 = false;
  for (const CentralEntry& c : central) {
    // A 32-bit field that cannot hold its value says 0xFFFFFFFF, and the value
    // goes into the ZIP64 field, in this order.
    Record extra;
    // At or above, not above: a value of exactly 0xFFFFFFFF would read as the marker, so it goes
    // into the ZIP64 field too.
    const bool big_uncompressed = c.uncompressed_size >= kMax32;
    const bool big_compressed = c.compressed_size >= kMax32;
    const bool big_offset = c.offset >= kMax32;
    // The field's data holds 8, 16 or 24 bytes for one, two or three values.
    const int values = int{big_uncompressed} + int{big_compressed} + int{big_offset};
    if (values > 0) {
      extra.u16(zf::extra::kZip64);
      extra.u16(8 * values);
      if (big_uncompressed) extra.u64(c.uncompressed_size);
      if (big_compressed) extra.u64(c.compressed_size);
      if (big_offset) extra.u64(c.offset);
    }
    timestamp_field(extra, c.has_mtime, c.mtime);
    // Version 45 for an entry with ZIP64 local records or any ZIP64 central value. Only the local
    // flag sets any_zip64 for the end records.
    const uint16_t needed = c.zip64 || values > 0 ? kVersionNeededZip64 : kVersionNeeded;
    any_zip64 = any_zip64 || c.zip64;
    if (c.name.size() > kMax16) return fail(zip_error("ZIP path exceeds 65535 bytes"));
    if (extra.size() > kMax16) return fail(zip_error("ZIP central extra data is too large"));
    Record r;
    r.u32(zf::central::kSignature);
    r.u16(made_by(needed));
    r.u16(needed);
    r.u16(kWriteFlags);
    r.u16(c.method);
    r.u16(0);  // MS-DOS time and date
    r.u16(0);
    r.u32(c.crc);
    r.u32(std::min(c.compressed_size, kMax32));
    r.u32(std::min(c.uncompressed_size, kMax32));
    r.u16(c.name.size());
    r.u16(extra.size());
    r.u16(0);  // comment length
    r.u16(0);  // disk number start
    r.u16(0);  // internal attributes
    // The Unix mode goes in the upper 16 bits, with the DOS bits left zero.
    r.u32(uint64_t{c.mode} << 16);
    r.u32(std::min(c.offset, kMax32));
    r.bytes(c.name);
    r.bytes(extra.data());
    QEL_TRY(put(writer, r.data()));
  }
  const uint64_t end = writer.count();
  const uint64_t size = end - start;
  const uint64_t n = central.size();
  // A size or offset of exactly 0xFFFFFFFF reads as "see ZIP64" in the end
  // record, so the ZIP64 records are written then too.
  if (any_zip64 || n > kMax16 || size >= kMax32 || start >= kMax32) {
    Record z;
    z.u32(zf::zip64_eocd::kSignature);
    // The size field counts the record without its leading part, as the format defines.
    z.u64(zf::zip64_eocd::kSize - zf::zip64_eocd::kLeading);
    z.u16(made_by(kVersionNeededZip64));
    z.u16(kVersionNeededZip64);
    z.u32(0);  // this disk
    z.u32(0);  // disk where the central directory starts
    z.u64(n);
    z.u64(n);
    z.u64(size);
    z.u64(start);
    z.u32(zf::zip64_locator::kSignature);
    z.u32(0);  // disk with the ZIP64 end record
    // end is where the central directory stopped, and so where the ZIP64 end record just written
    // starts.
    z.u64(end);
    z.u32(1);  // total disks
    QEL_TRY(put(writer, z.data()));
  }
  Record e;
  e.u32(zf::eocd::kSignature);
  e.u16(0);
  e.u16(0);
  // Capped values act as markers. Example: 70,000 entries write 0xFFFF here, and the ZIP64 record
  // above carries 70000.
  e.u16(std::min(n, kMax16));
  e.u16(std::min(n, kMax16));
  e.u32(std::min(size, kMax32));
  e.u32(std::min(start, kMax32));
  e.u16(0);  // no comment
  QEL_TRY(put(writer, e.data()));
  // The final flush pushes the buffered tail, this record included, to the inner writer.
  return lift_io(writer.flush());
}

Result<void> create_to_writer(output::ByteWriter& out, const std::vector<PathInput>& inputs,
                              const encode::EncodeOptions& options) {
  // An explicit level must be 1 to 9; no level is accepted.
  if (options.level && (*options.level < 1 || *options.level > 9)) {
    return fail(error::Error::invalid_configuration(encode::kLevelRangeMessage));
  }
  if (options.memory_limit == 0) {
    return fail(error::Error::invalid_configuration("compression memory limit must be greater than zero"));
  }
  std::vector<Entry> entries;
  entries.reserve(inputs.size());
  for (const PathInput& input : inputs) {
    auto e = entry(input);
    if (!e) return fail(std::move(e.error()));
    entries.push_back(std::move(*e));
  }
  // Sorting by name bytes makes the output independent of input order and puts duplicates next to
  // each other.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].name == entries[i].name) {
      return fail(zip_error(fmt::format("duplicate ZIP path {}", text::escape_controls(entries[i].name))));
    }
  }

  const size_t files = static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Entry::Kind::File; }));
  // A single regular file switches to the lower streaming threshold.
  const uint64_t threshold = files == 1 ? kStreamThresholdOneFile : kStreamThreshold;
  std::vector<Entry> prepared;
  std::vector<Entry> streamed;
  for (Entry& e : entries) {
    // Non-files always stay in memory. A file stays only when it is under the threshold and its
    // reserve fits the limit: with a 64 MiB limit, a 40 MiB file needs over 80 MiB and is
    // streamed.
    const bool in_memory =
        e.kind != Entry::Kind::File || (e.size < threshold && saturating_reserve(e.size) <= options.memory_limit);
    (in_memory ? prepared : streamed).push_back(std::move(e));
  }

  CountingWriter writer(out);
  std::vector<CentralEntry> central;
  central.reserve(prepared.size() + streamed.size());
  for (const Entry& e : streamed) QEL_TRY(write_streamed(writer, e, options, central));
  // Each prepared entry is written through the callback as it arrives, after every streamed file,
  // so offsets keep following the writer's count.
  QEL_TRY(prepare_entries(std::move(prepared), options,
                          [&](Prepared p) -> Result<void> { return write_prepared(writer, p, central); }));
  return write_central(writer, central);
}

}  // namespace qel::zip
