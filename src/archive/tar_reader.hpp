// Sequential reader of tar archives: the 512-byte header blocks of ustar, GNU
// and pax archives with their long-name and extended-header records, and the
// entry data streamed in pieces.
//
// Every failure to make sense of the archive is an I/O error of kind invalid
// data. One met between entries is "failed to iterate over archive" and what
// is wrong: the header at byte N has a bad checksum (what a stream that is not
// a tar archive usually gives), the archive ends inside the entry at byte N (a
// header, a long-name or extended record, or the padding after the data, cut
// short; N is where the entry's first record begins), and the like. Data
// that ends early is "the archive ends inside the entry at byte N" alone: the
// unpacker names the entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/tar_format.hpp"
#include "core/error.hpp"
#include "core/output.hpp"

namespace qel::tar {

// GNU long-name ('L') and long-link ('K') records and pax extended headers
// ('x') are read whole into memory, so their size is capped.
inline constexpr uint64_t kMaxMetadataRecord = uint64_t{1} << 20;

using Block = std::span<const uint8_t, kBlockSize>;

// Where the archive bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `out.size()` bytes; 0 only at the end of the data.
  virtual IoResult<size_t> read(std::span<uint8_t> out) = 0;
};

// The calling thread's end of the in-process pipe.
class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(output::PipeReader& reader) : reader_(&reader) {}
  IoResult<size_t> read(std::span<uint8_t> out) override { return reader_->read(out); }

 private:
  output::PipeReader* reader_;
};

// Bytes held in memory.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  IoResult<size_t> read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

enum class EntryType : uint8_t {
  File,       // '0', '\0', '7' (contiguous)
  HardLink,   // '1'
  Symlink,    // '2'
  Directory,  // '5', GNU 'D', or a regular type whose name ends in '/'
  Special,    // '3', '4', '6': devices and FIFOs
  Other,      // any type not listed: its data is skipped
};

// One parsed header block, before long names and pax values are applied.
struct Header {
  std::string name;  // with the ustar prefix joined on
  std::string link_name;
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint64_t size = 0;
  char typeflag = '0';
};

// Values of a pax extended header ('x') that this reader uses.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<uint64_t> size;
  std::optional<std::pair<int64_t, uint32_t>> mtime;  // seconds, nanoseconds
  bool sparse = false;                                // any GNU.sparse.* key
};

struct Entry {
  std::string path;         // raw bytes as archived
  std::string link_target;  // symbolic and hard links
  EntryType type = EntryType::File;
  char typeflag = '0';
  uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  uint64_t size = 0;  // bytes of data that follow the header
};

// The pieces of the parser, exposed for tests and the fuzzer.
bool is_zero_block(Block block);
// The stored checksum equals the sum of the block's bytes, taken as unsigned
// or as signed, with the checksum field counted as eight spaces.
bool checksum_matches(Block block);
std::optional<int64_t> parse_number(std::span<const uint8_t> field);
std::optional<Header> parse_header(Block block);
// Records "LEN KEY=VALUE\n"; later records override earlier ones, an empty
// value clears a key. Returns the reason when the records are malformed.
std::optional<std::string> parse_pax(std::span<const uint8_t> records, PaxValues& values);
EntryType entry_type(char typeflag, const std::string& path);

class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(&source) {}

  // The next entry, after its long-name and extended-header records, skipping
  // whatever the caller left unread of the previous entry's data; nullopt at
  // the end of the archive (a zero block, or the end of the data between
  // entries).
  IoResult<std::optional<Entry>> next();

  // Reads the current entry's data; 0 once all of it has been read. Data that
  // ends early is an error.
  IoResult<size_t> read_data(std::span<uint8_t> out);

 private:
  IoResult<size_t> read_full(std::span<uint8_t> out);
  IoResult<void> skip(uint64_t n);
  IoResult<std::vector<uint8_t>> read_record(const Header& header);
  // What is wrong when the archive stops before the current entry does.
  std::string ends_inside_entry() const;

  ByteSource* source_;
  uint64_t offset_ = 0;        // bytes of the archive consumed
  uint64_t entry_offset_ = 0;  // where the current entry's first record begins
  uint64_t remaining_ = 0;     // unread data of the current entry
  uint64_t padding_ = 0;       // zero bytes that round it up to a whole block
  bool ended_ = false;
  std::vector<uint8_t> scratch_;
};

}  // namespace qel::tar
