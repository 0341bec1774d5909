/*
 * Turns the reader's central directory into a Report of checked entries before anything is
 * decoded. parse opens the archive and recounts the raw central headers to catch repeated names
 * that the reader drops. For each entry it then finds the data start, rejects encryption, unsafe
 * or empty paths and compressed ranges that overflow or reach the central directory, derives mode,
 * kind and modification time, and keeps a running sum of declared sizes against max_output.
 * validate_layout then checks the finished entries against each other. Every failure becomes
 * InvalidZip, through invalid or zip_error.
 */
#include "archive/zip_validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "archive/name_index.hpp"
#include "archive/zip_format.hpp"
#include "archive/zip_name.hpp"
#include "core/text.hpp"

namespace qel::zip_extract {

namespace zf = zip_format;

namespace {

// Both file-type bits of a symbolic link (0o120000).
constexpr uint32_t kSymlinkTypeBits = 0xA000;
// Modes made up for entries with DOS attributes only: a directory gets rwxrwxr-x and a file
// rw-rw-r--. ANDing with the read-only mask gives 040555 and 0100444.
constexpr uint32_t kDosDirectoryMode = 0040775;
constexpr uint32_t kDosFileMode = 0100664;
constexpr uint32_t kDosReadOnlyMask = 0140555;  // clears the write bits, keeps the type

constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kNanosPerFiletimeUnit = 100;

error::Error invalid(std::string text) { return error::Error::invalid_zip(std::move(text)); }

// Counts the central headers from the directory's start without the reader's
// help: its count of distinct names falls short of this when names repeat.
Result<uint64_t> count_central_headers(std::span<const uint8_t> d, uint64_t p) {
  namespace c = zf::central;
  const uint64_t n = d.size();
  uint64_t count = 0;
  // Fewer than four bytes left at p gives a count of zero rather than a failure, so a directory
  // that starts at the very end counts as empty.
  if (p > n || n - p < 4) return count;
  // Counting stops at the first record that is not a central header, which leaves the end records
  // uncounted.
  while (zf::read_u32(d, p) == c::kSignature) {
    // The fixed part must fit before its three length fields can be read.
    if (n - p < c::kSize) return fail(invalid("truncated central directory entry"));
    // Each length is at most 65535 and p is within the data, so this sum cannot overflow.
    const uint64_t q = p + c::kSize + zf::read_u16(d, p + c::kNameLength) + zf::read_u16(d, p + c::kExtraLength) +
                       zf::read_u16(d, p + c::kCommentLength);
    if (q > n) return fail(invalid("central directory entry exceeds the archive"));
    ++count;
    p = q;
    // Four bytes are needed to read the next signature.
    if (n - p < 4) break;
  }
  return count;
}

// The name decides first: a name ending in a slash is a directory even when its mode has the link
// bits.
EntryKind kind_of(const std::string& name, const std::optional<uint32_t>& mode) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return EntryKind::Directory;
  if (mode && (*mode & kSymlinkTypeBits) == kSymlinkTypeBits) return EntryKind::Symlink;
  return EntryKind::File;
}

}  // namespace

error::Error zip_error(const zip_read::ReadError& failure) {
  switch (failure.kind) {
    case zip_read::ReadError::Kind::Io: return invalid("i/o error: " + failure.text);
    case zip_read::ReadError::Kind::Invalid: return invalid("invalid Zip archive: " + failure.text);
    case zip_read::ReadError::Kind::Unsupported: return invalid("unsupported Zip archive: " + failure.text);
  }
  // Reached only with a Kind outside the three enumerators; it falls back to the Invalid wording.
  return invalid("invalid Zip archive: " + failure.text);
}

// True only for a nonzero value from a DOS host with an empty Unix half. Only these attributes get
// a made-up mode.
bool is_default_mode(uint32_t external_attributes, uint8_t host_system) {
  return external_attributes != 0 && external_attributes >> 16 == 0 && host_system == zf::kHostDos;
}

// Cases in order: no attributes give no mode; a nonempty upper half is the mode whatever the host;
// a Unix host with an empty upper half gives a present mode of 0, not nullopt; a DOS host gets a
// default; any other host gets none.
std::optional<uint32_t> entry_mode(uint32_t external_attributes, uint8_t host_system) {
  const uint32_t a = external_attributes;
  if (a == 0) return std::nullopt;
  if (a >> 16 != 0) return a >> 16;
  if (host_system == zf::kHostUnix) return 0;
  if (is_default_mode(a, host_system)) {
    uint32_t mode = (a & zf::kDosDirectory) ? kDosDirectoryMode : kDosFileMode;
    if (a & zf::kDosReadOnly) mode &= kDosReadOnlyMask;
    return mode;
  }
  return std::nullopt;
}

// The first field that has a modification time wins. An extended timestamp is whole seconds with
// zero nanoseconds.
std::optional<Timestamp> entry_modified(const std::vector<zip_read::TimeField>& times) {
  for (const auto& t : times) {
    if (!t.modified) continue;
    if (t.kind == zip_read::TimeField::Kind::ExtendedTimestamp) return Timestamp{static_cast<int64_t>(*t.modified), 0};
    // FILETIME: 100-nanosecond units since 1601; seconds round toward minus
    // infinity so that the nanoseconds stay in 0..999,999,999.
    const uint64_t f = *t.modified;
    const bool before_epoch = f < zf::kFiletimeUnixEpoch;
    const uint64_t units = before_epoch ? zf::kFiletimeUnixEpoch - f : f - zf::kFiletimeUnixEpoch;
    // Nanoseconds that would not fit in 64 bits skip this field, and the next one is tried.
    if (units > UINT64_MAX / kNanosPerFiletimeUnit) continue;
    const uint64_t nanos = units * kNanosPerFiletimeUnit;
    const auto s = static_cast<int64_t>(nanos / kNanosPerSecond);
    const auto r = static_cast<uint32_t>(nanos % kNanosPerSecond);
    if (!before_epoch) return Timestamp{s, r};
    if (r == 0) return Timestamp{-s, 0};
    // Example: 15 units before the epoch gives nanos 1500, s 0 and r 1500, so the result is {-1,
    // 999998500}.
    return Timestamp{-s - 1, static_cast<uint32_t>(kNanosPerSecond - r)};
  }
  return std::nullopt;
}

Result<Report> parse(std::span<const uint8_t> data, std::optional<uint64_t> max_output) {
  auto archive = zip_read::open(data);
  if (!archive) return fail(zip_error(archive.error()));
  // The reader keeps only the first of several headers with one name, so a raw count above its
  // entry count means a name repeats.
  auto headers = count_central_headers(data, archive->directory_start);
  if (!headers) return fail(std::move(headers.error()));
  if (*headers != archive->entries.size()) return fail(invalid("central directory contains duplicate entry names"));

  // Entry data must end before the central directory. The min covers a directory start past the
  // data.
  const uint64_t bound = std::min<uint64_t>(archive->directory_start, data.size());
  Report report;
  report.entries.reserve(archive->entries.size());
  uint64_t total = 0;
  for (auto& e : archive->entries) {
    auto start = zip_read::data_start(data, e);
    if (!start) return fail(zip_error(start.error()));
    if (e.encrypted()) return fail(invalid(fmt::format("encrypted entry {} is not supported", text::quoted(e.name))));
    auto path = zip_read::enclosed_name(e.name);
    if (!path) return fail(invalid(fmt::format("unsafe entry path {}", text::quoted(e.name))));
    if (path->empty()) return fail(invalid("empty entry path"));
    // Checked before the addition, so end cannot wrap.
    if (*start > UINT64_MAX - e.compressed_size)
      return fail(invalid(fmt::format("compressed range for {} overflows", text::quoted(e.name))));
    const uint64_t end = *start + e.compressed_size;
    // An end equal to the bound is allowed: the data may touch the directory's first byte.
    if (end > bound)
      return fail(invalid(fmt::format("compressed range for {} overlaps the central directory or exceeds the archive",
                                      text::quoted(e.name))));
    const auto mode = entry_mode(e.external_attributes, e.host_system);
    const EntryKind kind = kind_of(e.name, mode);
    if (total > UINT64_MAX - e.uncompressed_size) return fail(invalid("total decoded size overflows u64"));
    total += e.uncompressed_size;
    // The running sum is compared, so the entry that first carries the total past the limit is the
    // one reported.
    if (max_output && total > *max_output)
      return fail(invalid(fmt::format("decoded output exceeds {} bytes", *max_output)));
    Entry entry;
    entry.path = std::move(*path);
    entry.mode = mode;
    entry.default_mode = is_default_mode(e.external_attributes, e.host_system);
    entry.modified = entry_modified(e.times);
    entry.compressed_bytes = e.compressed_size;
    entry.decoded_bytes = e.uncompressed_size;
    entry.data_start = *start;
    entry.data_end = end;
    entry.compression_method = e.method;
    entry.expected_crc = e.crc;
    entry.kind = kind;
    report.entries.push_back(std::move(entry));
    // Released here, the name's memory serves the next entry's path: on a
    // large archive, fresh pages cost more than the work on them.
    std::string().swap(e.name);
  }
  auto layout = validate_layout(report.entries);
  if (!layout) return fail(std::move(layout.error()));
  report.source_bytes = data.size();
  report.decoded_bytes = total;
  return report;
}

Result<void> validate_layout(const std::vector<Entry>& entries) {
  // Paths are normalised (no empty, "." or ".." components), so comparing
  // them as strings compares them component by component.
  zip_read::NameIndex paths(entries.size());
  // The index stores entry numbers only and reads each path back through this lambda.
  const auto path_of = [&](uint32_t k) -> std::string_view { return entries[k].path; };
  for (size_t i = 0; i < entries.size(); ++i) {
    // A truthy result from insert means the path is already present.
    if (paths.insert(entries[i].path, static_cast<uint32_t>(i), path_of))
      return fail(invalid(fmt::format("duplicate entry path {}", text::escape_controls(entries[i].path))));
  }
  for (const auto& e : entries) {
    const std::string_view path = e.path;
    // Walks the ancestors from the longest: "a/b/c" checks "a/b", then "a". The cut > 0 test keeps
    // out an empty ancestor and guards cut - 1. An ancestor with no entry is allowed.
    for (size_t cut = path.rfind('/'); cut != std::string_view::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
      const std::string_view ancestor = path.substr(0, cut);
      const auto found = paths.find(ancestor, path_of);
      if (found && entries[*found].kind != EntryKind::Directory)
        return fail(invalid(fmt::format("non-directory entry {} is an ancestor of {}", text::escape_controls(ancestor),
                                        text::escape_controls(path))));
    }
  }
  struct Range {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].compressed_bytes > 0) ranges.push_back({entries[i].data_start, entries[i].data_end, i});
  // Ties go by index, so the pair named in the error does not depend on the sort.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.index < b.index; });
  // Sorted by start, any overlap shows between neighbours.
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Ends are exclusive: [100,150) then [150,200) pass, but [100,160) then [150,200) fail.
    if (ranges[i - 1].end > ranges[i].start)
      return fail(invalid(fmt::format("compressed data for {} overlaps {}",
                                      text::escape_controls(entries[ranges[i - 1].index].path),
                                      text::escape_controls(entries[ranges[i].index].path))));
  }
  return {};
}

}  // namespace qel::zip_extract
