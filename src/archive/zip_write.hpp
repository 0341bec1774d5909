// The ZIP writer: a whole archive written in one forward pass, never seeking,
// so that standard output can be a pipe. Every entry's CRC-32 and sizes follow
// its data in a data descriptor; the central directory and the end records
// come last. Large files are streamed first through the parallel deflate
// encoder, everything else is prepared in memory (zip_entry.hpp) and written
// after them; the calling thread writes every byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip_entry.hpp"
#include "core/encode.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::zip {

// What the writer puts in every record.
inline constexpr uint16_t kVersionNeeded = 20;       // deflate, directories
inline constexpr uint16_t kVersionNeededZip64 = 45;  // ZIP64 records and fields
inline constexpr uint16_t kMadeByUnix = 0x0300;      // host 3 in the high byte, plus the version needed
inline constexpr uint16_t kWriteFlags = 0x0808;      // sizes in the descriptor; UTF-8 names

// An entry is written with ZIP64 local records when its size is above this:
// a little room below 4 GiB so that deflate's growth on incompressible data
// cannot carry the compressed size past 32 bits unannounced.
inline constexpr uint64_t kZip64EntryThreshold = 0xFEFFFFFF;

// A regular file at or above this size is streamed through the parallel
// deflate encoder instead of being prepared in memory; a lone file gets the
// lower threshold so that it still uses every core.
inline constexpr uint64_t kStreamThreshold = 67108864;
inline constexpr uint64_t kStreamThresholdOneFile = 16777216;
inline constexpr size_t kStreamReadSize = 8192;

// Counts every byte it accepts, which gives each record its offset from the
// start of the archive. Small records are gathered in a buffer so that an
// archive of many small entries does not cost a system call per field; large
// writes go straight through. `flush` empties the buffer into the inner
// writer and flushes it.
class CountingWriter final : public output::ByteWriter {
 public:
  explicit CountingWriter(output::ByteWriter& inner);
  IoResult<size_t> write(output::ByteSpan bytes) override;
  IoResult<void> flush() override;
  uint64_t count() const { return count_; }

 private:
  IoResult<void> drain();

  output::ByteWriter* inner_;
  std::vector<uint8_t> buffer_;
  uint64_t count_ = 0;
};

// What the central directory needs of one written entry.
struct CentralEntry {
  std::string name;
  bool has_mtime = false;
  uint32_t mtime = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t offset = 0;  // of the local header
  uint32_t crc = 0;
  uint32_t mode = 0;
  uint16_t method = kMethodStored;
  bool zip64 = false;  // written with ZIP64 local records
};

// One local file header (CRC and sizes left to the descriptor).
Result<void> write_local_header(CountingWriter& writer, const Entry& entry, uint16_t method, bool zip64);

// One data descriptor: 16 bytes, or 24 with ZIP64.
Result<void> write_descriptor(CountingWriter& writer, uint32_t crc, uint64_t compressed_size,
                              uint64_t uncompressed_size, bool zip64);

// One prepared entry at the writer's current offset: local header, data,
// descriptor; its central entry is appended to `central`.
Result<void> write_prepared(CountingWriter& writer, const Prepared& prepared, std::vector<CentralEntry>& central);

// The central directory, the ZIP64 end record and locator when needed, and the
// end record; then flushes.
Result<void> write_central(CountingWriter& writer, const std::vector<CentralEntry>& central);

// Writes a complete archive of `entries` into `writer`. Entries are written
// sorted by name bytes, the streamed files first; the bytes do not depend on
// the thread count. After a failure the writer holds an incomplete archive.
Result<void> create_to_writer(output::ByteWriter& writer, const std::vector<PathInput>& entries,
                              const encode::EncodeOptions& options);

}  // namespace qel::zip
