/*
 * Reads a tar stream from a ByteSource one entry at a time. Reader::next reads 512-byte header
 * blocks, checks each checksum and parses its fields, and folds GNU long-name, long-link and pax
 * 'x' records into pending values until a header for a real entry arrives. The Entry it returns
 * takes pax values over GNU long names over the header's own fields. read_data then streams that
 * entry's data while remaining_ and padding_ count down, and the next call to next() skips
 * whatever was left unread. The free functions below parse octal, base-256 and decimal numbers,
 * pax records and pax times, and each malformed input becomes an invalid-data IoError.
 */
#include "archive/tar_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.hpp"

namespace qel::tar {

using error::IoError;
using error::IoKind;

namespace {

// Type flags of the records that describe the entry after them.
constexpr char kGnuLongName = 'L';
constexpr char kGnuLongLink = 'K';
constexpr char kPaxEntry = 'x';
// The same record as older Solaris tar types it.
constexpr char kSolarisPaxEntry = 'X';
constexpr char kPaxGlobal = 'g';
// next() rejects entries of this type, naming their path, as unsupported sparse files.
constexpr char kGnuSparse = 'S';

// Size of the scratch buffer that skip() allocates on its first use and then reuses.
constexpr size_t kSkipBuffer = 64 * 1024;

constexpr std::string_view kIterateFailed = "failed to iterate over archive";

tl::unexpected<IoError> invalid(std::string message) {
  return fail_io(IoError::make(IoKind::InvalidData, std::move(message)));
}

tl::unexpected<IoError> iterate_failed(std::string_view detail) {
  return invalid(fmt::format("{}: {}", kIterateFailed, detail));
}

// A text field: its bytes up to the first NUL.
std::string field_text(Block block, size_t offset, size_t size) {
  const auto* p = reinterpret_cast<const char*>(block.data() + offset);
  return std::string(p, strnlen(p, size));
}

// Stops at the first NUL and trims spaces on both sides, so "0000644 \0" yields 420 and an all-NUL
// field yields 0.
std::optional<uint64_t> parse_octal(std::span<const uint8_t> field) {
  size_t end = 0;
  while (end < field.size() && field[end] != 0) ++end;
  size_t begin = 0;
  while (begin < end && field[begin] == ' ') ++begin;
  while (end > begin && field[end - 1] == ' ') --end;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const uint8_t c = field[i];
    if (c < '0' || c > '7') return std::nullopt;
    // Refuses the digit when the top three bits are already set, since the shift would push them
    // out of 64 bits.
    if (value > (std::numeric_limits<uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | (c - '0');
  }
  return value;
}

// Base-256: the high bit of the first byte marks it, the next bit is the sign,
// and the field is a big-endian two's complement number.
std::optional<int64_t> parse_base256(std::span<const uint8_t> field) {
  // A leading 0x80 gives first 0x00 and a positive value; a leading 0xFF gives first 0x7F, whose
  // 0x40 bit restores 0xFF as the sign.
  uint8_t first = field[0] & 0x7F;
  if (first & 0x40) first |= 0x80;
  const uint8_t sign = (first & 0x80) ? 0xFF : 0x00;
  uint64_t value = 0;
  const size_t n = field.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = i == 0 ? first : field[i];
    // In a field wider than eight bytes, such as the 12-byte size, the leading bytes must equal
    // the sign byte and only the last eight bytes form the value.
    if (n - i > 8) {
      if (b != sign) return std::nullopt;
      continue;
    }
    value = (value << 8) | b;
  }
  // Sign-extends a short negative field so the int64 holds the same value.
  if (n < 8 && sign) value |= ~uint64_t{0} << (8 * n);
  const auto result = static_cast<int64_t>(value);
  // Rejects a value whose 64-bit sign disagrees with the marked one, such as a positive field
  // whose eight value bytes begin with 0x80.
  if ((result < 0) != (sign != 0)) return std::nullopt;
  return result;
}

// "LEN KEY=VALUE\n" records of a pax extended header.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  // An empty string is rejected rather than read as 0.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Allows the digit only if v * 10 + 9 still fits in 64 bits.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Seconds with an optional fraction, possibly negative ("-1.5" is 1.5 s before the epoch).
std::optional<std::pair<int64_t, uint32_t>> parse_pax_time(std::string_view s) {
  // For "-1.5", sec is 1 and nsec is 500000000, so the result is {-2, 500000000}: two seconds
  // back, then half a second forward.
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  auto whole = parse_decimal(s.substr(0, dot));
  if (!whole || *whole > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - 1)) return std::nullopt;
  uint32_t nsec = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) return std::nullopt;
    // The first fraction digit counts in tenths of a second. After nine digits the scale reaches
    // 0, so further digits are still checked but add nothing.
    uint32_t scale = 100000000;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      nsec += static_cast<uint32_t>(c - '0') * scale;
      scale /= 10;
    }
  }
  auto sec = static_cast<int64_t>(*whole);
  if (negative && nsec != 0) return std::pair<int64_t, uint32_t>{-sec - 1, 1000000000u - nsec};
  return std::pair<int64_t, uint32_t>{negative ? -sec : sec, nsec};
}

}  // namespace

// Consumes bytes from the front of the span and returns 0 once it is empty.
IoResult<size_t> SpanSource::read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), bytes_.size());
  if (n) std::memcpy(out.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

bool is_zero_block(Block block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

bool checksum_matches(Block block) {
  auto stored = parse_octal(block.subspan(kChecksumOffset, kChecksumSize));
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    // Counts the checksum field's own bytes as spaces, as the writer did before filling it in.
    const uint8_t b = (i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize) ? ' ' : block[i];
    unsigned_sum += b;
    signed_sum += static_cast<int8_t>(b);
  }
  // Either sum is accepted, so headers summed over signed chars also pass.
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

std::optional<int64_t> parse_number(std::span<const uint8_t> field) {
  if (field.empty()) return std::nullopt;
  // The high bit of the first byte selects base-256. Any other field is octal and must fit in
  // int64.
  if (field[0] & 0x80) return parse_base256(field);
  auto v = parse_octal(field);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<Header> parse_header(Block block) {
  Header h;
  h.name = field_text(block, kNameOffset, kNameSize);
  // Compared over six bytes, so GNU's "ustar " magic does not match and those bytes are never
  // joined on as a prefix.
  if (std::memcmp(block.data() + kMagicOffset, kPosixMagic.data(), kMagicSize) == 0) {
    std::string prefix = field_text(block, kPrefixOffset, kPrefixSize);
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  h.link_name = field_text(block, kLinkNameOffset, kLinkNameSize);
  h.typeflag = static_cast<char>(block[kTypeflagOffset]);
  auto mode = parse_number(block.subspan(kModeOffset, kModeSize));
  auto size = parse_number(block.subspan(kSizeOffset, kSizeSize));
  auto mtime = parse_number(block.subspan(kMtimeOffset, kMtimeSize));
  // Rejects a negative size. Mode keeps only its permission, setuid, setgid and sticky bits.
  if (!mode || !size || !mtime || *size < 0) return std::nullopt;
  h.mode = static_cast<uint32_t>(*mode & 07777);
  h.size = static_cast<uint64_t>(*size);
  h.mtime = *mtime;
  return h;
}

// Example: "12 path=a/b\n" has a length of 12 that counts its own digits. space is 2, and the body
// is the 8 bytes "path=a/b".
std::optional<std::string> parse_pax(std::span<const uint8_t> records, PaxValues& values) {
  const std::string_view all(reinterpret_cast<const char*>(records.data()), records.size());
  size_t pos = 0;
  while (pos < all.size()) {
    const std::string_view rest = all.substr(pos);
    // Some writers pad the last record with NULs.
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; })) break;
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return "extended header record without a length";
    auto len = parse_decimal(rest.substr(0, space));
    // The length must exceed the digits and the space, so that the newline fits, and may not reach
    // past the records.
    if (!len || *len <= space + 1 || *len > rest.size()) return "extended header record with a bad length";
    const std::string_view record = rest.substr(0, *len);
    if (record.back() != '\n') return "extended header record not ended by a newline";
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos) return "extended header record without '='";
    const std::string_view key = body.substr(0, eq);
    const std::string_view value = body.substr(eq + 1);
    // Advanced before the key is handled, so each continue below moves on to the next record. Keys
    // not named here are ignored.
    pos += *len;

    // Any GNU.sparse key only marks the entry sparse, and next() refuses it.
    if (key.starts_with("GNU.sparse.")) {
      values.sparse = true;
      continue;
    }
    const bool is_path = key == "path";
    if (is_path || key == "linkpath") {
      // A NUL would cut the name short at the system call.
      if (value.find('\0') != std::string_view::npos) {
        return fmt::format("extended header value of {} contains a NUL byte", key);
      }
      auto& slot = is_path ? values.path : values.linkpath;
      if (value.empty()) {
        slot.reset();
      } else {
        slot = std::string(value);
      }
    } else if (key == "size") {
      if (value.empty()) {
        values.size.reset();
        continue;
      }
      auto v = parse_decimal(value);
      if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "bad extended header size";
      values.size = *v;
    } else if (key == "mtime") {
      if (value.empty()) {
        values.mtime.reset();
        continue;
      }
      auto t = parse_pax_time(value);
      if (!t) return "bad extended header mtime";
      values.mtime = *t;
    }
  }
  return std::nullopt;
}

// Maps a type flag to how the unpacker treats the entry; '7' is a contiguous file and 'D' is a GNU
// dumpdir.
EntryType entry_type(char typeflag, const std::string& path) {
  switch (typeflag) {
    case '0':
    case '\0':
    case '7':
      // Old archives mark directories only by the trailing slash.
      return !path.empty() && path.back() == '/' ? EntryType::Directory : EntryType::File;
    case '1': return EntryType::HardLink;
    case '2': return EntryType::Symlink;
    case '3':
    case '4':
    case '6': return EntryType::Special;
    case '5':
    case 'D': return EntryType::Directory;
    default: return EntryType::Other;
  }
}

// Loops over short reads and stops short only at the end of the data. offset_ grows by what was
// read, unless a read fails.
IoResult<size_t> Reader::read_full(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = source_->read(out.subspan(got));
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  offset_ += got;
  return got;
}

std::string Reader::ends_inside_entry() const {
  return fmt::format("the archive ends inside the entry at byte {}", entry_offset_);
}

// Discards n bytes through the scratch buffer. Data that ends first is an error naming the entry's
// first record.
IoResult<void> Reader::skip(uint64_t n) {
  if (n == 0) return {};
  if (scratch_.empty()) scratch_.resize(kSkipBuffer);
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, scratch_.size()));
    auto got = source_->read(std::span<uint8_t>(scratch_.data(), want));
    if (!got) return fail_io(std::move(got.error()));
    if (*got == 0) return iterate_failed(ends_inside_entry());
    offset_ += *got;
    n -= *got;
  }
  return {};
}

// The size is checked before anything is allocated, so a forged size field cannot force a huge
// allocation.
IoResult<std::vector<uint8_t>> Reader::read_record(const Header& header) {
  if (header.size > kMaxMetadataRecord) {
    return iterate_failed(fmt::format("a '{}' record of {} bytes exceeds the limit of {} bytes", header.typeflag,
                                      header.size, kMaxMetadataRecord));
  }
  std::vector<uint8_t> data(static_cast<size_t>(header.size));
  auto got = read_full(data);
  if (!got) return fail_io(std::move(got.error()));
  if (*got != data.size()) return iterate_failed(ends_inside_entry());
  // Rounds the record up to whole blocks: a size of 100 skips 412 bytes, and a size of 512 skips
  // none.
  if (auto padding = skip((kBlockSize - header.size % kBlockSize) % kBlockSize); !padding) {
    return fail_io(std::move(padding.error()));
  }
  return data;
}

IoResult<std::optional<Entry>> Reader::next() {
  // Once the end is seen, every further call returns nullopt.
  if (ended_) return std::optional<Entry>();
  if (remaining_ + padding_ > 0) {
    auto skipped = skip(remaining_ + padding_);
    // Reset even when the skip fails.
    remaining_ = padding_ = 0;
    if (!skipped) return fail_io(std::move(skipped.error()));
  }
  PaxValues pax;
  std::optional<std::string> long_name, long_link;
  bool pending = false;  // metadata records waiting for their entry
  std::array<uint8_t, kBlockSize> raw;
  // Errors name where the first record of the entry's group starts, not its final header.
  entry_offset_ = offset_;
  for (;;) {
    const uint64_t header_offset = offset_;
    auto got = read_full(raw);
    if (!got) return fail_io(std::move(got.error()));
    // What a cut block holds is looked at alone: zeros there are the end.
    std::fill(raw.begin() + static_cast<ptrdiff_t>(*got), raw.end(), uint8_t{0});
    // One zero block, or no data at all, ends the archive. Metadata records still waiting for
    // their entry make it a truncated entry instead.
    if (*got == 0 || is_zero_block(raw)) {
      if (pending) return iterate_failed(ends_inside_entry());
      ended_ = true;
      return std::optional<Entry>();
    }
    // A partial block that is not all zeros is a truncated header.
    if (*got != kBlockSize) return iterate_failed(ends_inside_entry());
    if (!checksum_matches(raw)) {
      return iterate_failed(fmt::format("the header at byte {} has a bad checksum", header_offset));
    }
    auto header = parse_header(raw);
    if (!header) {
      return iterate_failed(fmt::format("the header at byte {} has an unreadable mode, size or time", header_offset));
    }

    switch (header->typeflag) {
      case kGnuLongName:
      case kGnuLongLink: {
        auto data = read_record(*header);
        if (!data) return fail_io(std::move(data.error()));
        // The record holds the name and a terminating NUL.
        const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        // Takes the text up to the first NUL, or all of it when there is none.
        std::string name(text.substr(0, text.find('\0')));
        (header->typeflag == kGnuLongName ? long_name : long_link) = std::move(name);
        pending = true;
        continue;
      }
      case kPaxEntry:
      case kSolarisPaxEntry: {
        auto data = read_record(*header);
        if (!data) return fail_io(std::move(data.error()));
        if (auto bad = parse_pax(*data, pax)) return iterate_failed(*bad);
        pending = true;
        continue;
      }
      case kPaxGlobal: {
        // Global pax headers are skipped with their padding, and none of their values are applied.
        auto skipped = skip(header->size + (kBlockSize - header->size % kBlockSize) % kBlockSize);
        if (!skipped) return fail_io(std::move(skipped.error()));
        continue;
      }
      default: break;
    }

    Entry e;
    // pax path wins over a GNU long name, which wins over the header's own name; link targets
    // follow the same order.
    e.path = pax.path ? std::move(*pax.path) : long_name ? std::move(*long_name) : std::move(header->name);
    e.link_target = pax.linkpath ? std::move(*pax.linkpath)
                    : long_link  ? std::move(*long_link)
                                 : std::move(header->link_name);
    e.typeflag = header->typeflag;
    e.mode = header->mode;
    e.mtime = pax.mtime ? pax.mtime->first : header->mtime;
    e.mtime_nsec = pax.mtime ? pax.mtime->second : 0;
    // Checked after the path is chosen, so the message names the full path.
    if (header->typeflag == kGnuSparse || pax.sparse) {
      return iterate_failed(fmt::format("sparse file `{}` is not supported", text::escape_controls(e.path)));
    }
    e.type = entry_type(e.typeflag, e.path);
    // Links, directories, devices and FIFOs have no data records, whatever
    // their size field says; GNU dumpdirs and unknown types keep theirs.
    const bool has_data = e.type == EntryType::File || e.type == EntryType::Other ||
                          (e.type == EntryType::Directory && e.typeflag == 'D');
    // A pax size replaces the header's only for entries that carry data.
    e.size = has_data ? (pax.size ? *pax.size : header->size) : 0;
    remaining_ = e.size;
    padding_ = (kBlockSize - e.size % kBlockSize) % kBlockSize;
    return std::optional<Entry>(std::move(e));
  }
}

// Never reads past the entry's data; its padding is left for next() to skip.
IoResult<size_t> Reader::read_data(std::span<uint8_t> out) {
  if (remaining_ == 0 || out.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, out.size()));
  auto got = source_->read(out.first(want));
  if (!got) return got;
  // Plain invalid data without the iterate prefix: the unpacker adds the entry's name.
  if (*got == 0) return invalid(ends_inside_entry());
  offset_ += *got;
  remaining_ -= *got;
  return got;
}

}  // namespace qel::tar
