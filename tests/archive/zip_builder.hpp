// A small ZIP record builder for crafted archives: every field that the reader
// or the checks look at can be set to a wrong value, and the archive is laid
// out as written (local headers with data, central directory, optional ZIP64
// records, end record).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_format.hpp"
#include "deflate/helpers.hpp"
#include "support/test_support.hpp"

namespace qel::zip_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put32(Bytes& b, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline uint32_t crc_of(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
}

// One extra field: tag, size, data.
// Sized up front: grown by push_back and insert, gcc 12 takes the vector for an
// empty region when this is inlined beside other tests and reports a false
// overflow.
inline Bytes extra_field(uint16_t tag, std::span<const uint8_t> data) {
  Bytes b(4 + data.size());
  b[0] = static_cast<uint8_t>(tag);
  b[1] = static_cast<uint8_t>(tag >> 8);
  b[2] = static_cast<uint8_t>(data.size());
  b[3] = static_cast<uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), b.begin() + 4);
  return b;
}
// Extended timestamp with the given flags and times (as many as wanted).
inline Bytes ut_field(uint8_t flags, std::vector<uint32_t> times) {
  Bytes d{flags};
  for (uint32_t t : times) put32(d, t);
  return extra_field(0x5455, d);
}
// NTFS field with one times attribute (modification, access, creation).
inline Bytes ntfs_field(uint64_t modified) {
  Bytes d;
  put32(d, 0);
  put16(d, 1);
  put16(d, 24);
  put64(d, modified);
  put64(d, 0);
  put64(d, 0);
  return extra_field(0x000A, d);
}
// Unicode Path field for a header whose raw name is `raw`.
inline Bytes unicode_path_field(std::string_view raw, std::string_view utf8, std::optional<uint32_t> crc = {}) {
  Bytes d{1};
  put32(d, crc ? *crc : crc_of(bytes_of(raw)));
  append(d, utf8);
  return extra_field(0x7075, d);
}
// ZIP64 extended information with the given values in order.
inline Bytes zip64_field(std::vector<uint64_t> values) {
  Bytes d;
  for (uint64_t v : values) put64(d, v);
  return extra_field(0x0001, d);
}

struct TestEntry {
  std::string name;  // raw bytes of the name
  Bytes data;        // the bytes after the local header
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;  // as written into the central header (truncated to 32 bits)
  uint64_t uncompressed = 0;
  uint16_t flags = 0;
  uint16_t made_by = 0x031E;  // Unix, 3.0
  uint32_t external = 0;
  Bytes extra;                     // central header's extra field
  Bytes local_extra;               // local header's extra field
  std::optional<uint64_t> offset;  // local header offset written in the central header
  uint16_t disk_start = 0;
};

inline TestEntry stored(std::string name, std::string_view content, uint32_t mode = 0100644) {
  TestEntry e;
  e.name = std::move(name);
  e.data = bytes_of(content);
  e.crc = crc_of(e.data);
  e.compressed = e.uncompressed = e.data.size();
  e.external = mode << 16;
  return e;
}

inline TestEntry deflated(std::string name, const Bytes& content, int level = 6) {
  TestEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.data = gzip::test::zlib_compress(content, level);
  e.crc = crc_of(content);
  e.compressed = e.data.size();
  e.uncompressed = content.size();
  e.external = 0100644u << 16;
  return e;
}

inline TestEntry directory(std::string name) { return stored(std::move(name), "", 040755); }

struct TestArchive {
  std::vector<TestEntry> entries;
  std::string comment;
  bool zip64 = false;                        // ZIP64 end record and locator, markers in the end record
  std::optional<uint64_t> count;             // entries declared by the end records
  std::optional<uint64_t> directory_offset;  // as declared
  std::optional<uint64_t> directory_size;    // as declared
  Bytes before_directory;                    // bytes between the last data and the directory
  Bytes after_directory;                     // bytes between the directory and the end records
  std::optional<uint16_t> comment_length;    // as declared
  Bytes trailing;                            // bytes after the end record and its comment

  Bytes build() const {
    Bytes out;
    std::vector<uint64_t> offsets;
    for (const auto& e : entries) {
      offsets.push_back(out.size());
      const std::string& lname = e.name;
      put32(out, 0x04034B50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, e.crc);
      put32(out, e.compressed);
      put32(out, e.uncompressed);
      put16(out, lname.size());
      put16(out, e.local_extra.size());
      append(out, lname);
      append(out, e.local_extra);
      append(out, e.data);
    }
    append(out, before_directory);
    const uint64_t cd = out.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      put32(out, 0x02014B50);
      put16(out, e.made_by);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, e.crc);
      put32(out, e.compressed);
      put32(out, e.uncompressed);
      put16(out, e.name.size());
      put16(out, e.extra.size());
      put16(out, 0);
      put16(out, e.disk_start);
      put16(out, 0);
      put32(out, e.external);
      put32(out, e.offset ? *e.offset : offsets[i]);
      append(out, e.name);
      append(out, e.extra);
    }
    const uint64_t cd_size = directory_size ? *directory_size : out.size() - cd;
    append(out, after_directory);
    const uint64_t n = count ? *count : entries.size();
    const uint64_t cd_offset = directory_offset ? *directory_offset : cd;
    if (zip64) {
      const uint64_t record = out.size();
      put32(out, 0x06064B50);
      put64(out, 44);
      put16(out, 0x031E);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, n);
      put64(out, n);
      put64(out, cd_size);
      put64(out, cd_offset);
      put32(out, 0x07064B50);
      put32(out, 0);
      put64(out, record);
      put32(out, 1);
    }
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : n);
    put16(out, zip64 ? 0xFFFF : n);
    put32(out, zip64 ? 0xFFFFFFFF : cd_size);
    put32(out, zip64 ? 0xFFFFFFFF : cd_offset);
    put16(out, comment_length ? *comment_length : comment.size());
    append(out, comment);
    append(out, trailing);
    return out;
  }
};

}  // namespace qel::zip_test
