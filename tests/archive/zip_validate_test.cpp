// The archive checks on crafted archives: one table row per message, in the
// order the checks run, and the name, mode and time rules as tables.

#include "archive/zip_validate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/name_index.hpp"
#include "archive/zip_format.hpp"
#include "archive/zip_name.hpp"
#include "support/colliding_names.hpp"
#include "zip_builder.hpp"

namespace qel::zip_extract {
namespace {

using namespace zip_test;

// A 32-bit size field holding this value means the real size is in the ZIP64 extra field. The rows
// below set it to make the reader look there.
constexpr uint64_t kMarker = 0xFFFFFFFF;

// Finds `sig` (little-endian) in `b` searching from the end.
size_t find_last(const Bytes& b, uint32_t sig) {
  // The loop starts at the last offset where four bytes fit and counts down to 0. `p-- > 0` tests
  // before it decrements, so offset 0 is checked too.
  for (size_t p = b.size() - 4 + 1; p-- > 0;)
    if (zip_format::read_u32(b, p) == sig) return p;
  // Records a failure that does not stop the test and returns 0, so the row still produces bytes
  // and fails at its own check.
  ADD_FAILURE() << "signature not found";
  return 0;
}
void poke(Bytes& b, size_t at, uint64_t v, int width) {
  // Writes little-endian, low byte first: poke(b, at, 0x1234, 2) stores 0x34 then 0x12. The caller
  // must keep at + width within b.
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void poke16(Bytes& b, size_t at, uint16_t v) { poke(b, at, v, 2); }

// The data "alpha" and "beta" are 5 and 4 bytes, a decoded total of 9 that the max-output rows and
// the report test depend on.
TestArchive two_files(std::string first = "a.txt", std::string second = "b.txt") {
  TestArchive a;
  a.entries = {stored(std::move(first), "alpha"), stored(std::move(second), "beta")};
  return a;
}

// Two files with ZIP64 end records, one field of them changed: `width` bytes
// at `at` in the ZIP64 record ('R'), its locator ('L') or the end record ('E').
Bytes zip64_with(char record, size_t at, uint64_t v, int width) {
  auto a = two_files();
  a.zip64 = true;
  auto b = a.build();
  // Any character other than 'R' or 'L' selects the plain end record, so 'E' is only a convention.
  const uint32_t sig = record == 'R' ? 0x06064B50 : record == 'L' ? 0x07064B50 : 0x06054B50;
  // `at` is counted from the record's signature, matching the offsets listed in the table's ZIP64
  // comment.
  poke(b, find_last(b, sig) + at, v, width);
  return b;
}

// Two files, the first carrying one extra field with `data`.
Bytes with_extra(uint16_t tag, const Bytes& data) {
  auto a = two_files();
  a.entries[0].extra = extra_field(tag, data);
  return a.build();
}

// An AES field's data: version, vendor, strength, then the actual method.
Bytes aes_data(uint16_t version, uint16_t vendor, uint8_t strength) {
  Bytes d;
  put16(d, version);
  put16(d, vendor);
  d.push_back(strength);
  // The method the AES field names is 8. The field's data is 2 + 2 + 1 + 2 = 7 bytes, which the
  // cut-short and too-long rows change by one.
  put16(d, 8);
  return d;
}

// An NTFS field's data: the reserved word, then attributes of (tag, size) with
// `size` zero bytes each, then `tail` loose bytes.
Bytes ntfs_data(std::vector<std::pair<uint16_t, uint16_t>> attributes, size_t tail = 0) {
  Bytes d;
  put32(d, 0);
  for (auto [tag, size] : attributes) {
    put16(d, tag);
    put16(d, size);
    // For example, ntfs_data({{1, 24}}, 3) is 4 + 4 + 24 + 3 = 35 bytes.
    d.resize(d.size() + size, 0);
  }
  d.resize(d.size() + tail, 0);
  return d;
}

struct Case {
  const char* what;
  std::function<Bytes()> archive;
  std::string message;  // the error's display; empty: the archive is accepted
  // Passed to parse as the limit on the declared decoded total; nullopt means no limit.
  std::optional<uint64_t> max_output = std::nullopt;
};

// The reader's own messages appear under two prefixes: the error kind's and the reader's.
const std::string kInvalid = "invalid ZIP archive: invalid Zip archive: ";

std::vector<Case> cases() {
  return {
      // The reader's own failures.
      {"empty input", [] { return Bytes{}; }, kInvalid + "Could not find EOCD"},
      {"no end record", [] { return Bytes(200, 'x'); }, kInvalid + "Could not find EOCD"},
      {"comment past the end",
       [] {
         auto a = two_files();
         // Declares ten comment bytes that the archive does not have.
         a.comment_length = 10;
         return a.build();
       },
       kInvalid + "EOCD comment exceeds file boundary"},
      {"multi-disk end record",
       [] {
         auto b = two_files().build();
         // The end record is 22 bytes when it has no comment, so b.size() - 22 is its signature.
         // Offset 4 is its disk number, and 1 makes the archive span disks.
         poke16(b, b.size() - 22 + 4, 1);
         return b;
       },
       "invalid ZIP archive: unsupported Zip archive: Multi-disk ZIP files are not supported"},
      // ZIP64 record offsets: size 4, disks 16 and 20, counts 24 and 32,
      // directory size 40 and offset 48; locator: disks 4 and 16, record 8;
      // end record: counts 8 and 10, directory size 12 and offset 16.
      {"ZIP64 locator naming several disks", [] { return zip64_with('L', 16, 2, 4); },
       "invalid ZIP archive: unsupported Zip archive: Support for multi-disk files is not implemented"},
      {"ZIP64 locator pointing past itself", [] { return zip64_with('L', 8, 1u << 20, 8); },
       kInvalid + "Invalid EOCD64 Locator CD offset"},
      {"ZIP64 locator pointing at no record",
       [] {
         auto a = two_files();
         a.zip64 = true;
         auto b = a.build();
         // Breaking the first signature byte leaves the locator pointing at bytes that no longer
         // start a ZIP64 record.
         b[find_last(b, 0x06064B50)] = 'X';
         return b;
       },
       kInvalid + "Could not find EOCD64"},
      {"ZIP64 record shorter than its fields", [] { return zip64_with('R', 4, 40, 8); },
       kInvalid + "Low EOCD64 record size"},
      {"ZIP64 record running into its locator", [] { return zip64_with('R', 4, 45, 8); },
       kInvalid + "EOCD64 extends beyond EOCD64 locator"},
      {"ZIP64 record on another disk", [] { return zip64_with('R', 16, 1, 4); },
       "invalid ZIP archive: unsupported Zip archive: Multi-disk ZIP files are not supported"},
      {"ZIP64 record with more entries on its disk than in all", [] { return zip64_with('R', 24, 3, 8); },
       kInvalid + "ZIP64 footer indicates more files on this disk than in the whole archive"},
      {"ZIP64 record disagreeing with the end record",
       [] {
         auto a = two_files();
         a.zip64 = true;
         auto b = a.build();
         poke16(b, b.size() - 22 + 10, 3);  // end record's count: 3, record's: 2
         return b;
       },
       kInvalid + "Invalid EOCD64: inconsistent number of files"},
      {"end record's count on this disk disagreeing with the ZIP64 record", [] { return zip64_with('E', 8, 3, 2); },
       kInvalid + "Invalid EOCD64: inconsistent number of files"},
      {"end record's directory size disagreeing with the ZIP64 record", [] { return zip64_with('E', 12, 7, 4); },
       kInvalid + "Invalid EOCD64: inconsistent length"},
      {"end record's directory offset disagreeing with the ZIP64 record", [] { return zip64_with('E', 16, 7, 4); },
       kInvalid + "Invalid EOCD64: inconsistency with Locator data"},
      {"ZIP64 end record fields cut to the end record's widths",
       [] {
         auto a = two_files();
         a.zip64 = true;
         auto b = a.build();
         // Both finds return the only copy of each record, because these archives carry no
         // comment.
         const size_t end = find_last(b, 0x06054B50), record = find_last(b, 0x06064B50);
         poke(b, end + 8, 2, 2);
         poke(b, end + 10, 2, 2);
         // read_u32 at offsets 40 and 48 takes the low half of the record's 8-byte directory size
         // and offset. This fills the end record with the real values, and the row is accepted.
         poke(b, end + 12, zip_format::read_u32(b, record + 40), 4);
         poke(b, end + 16, zip_format::read_u32(b, record + 48), 4);
         return b;
       },
       ""},
      {"directory past the end record",
       [] {
         auto a = two_files();
         // Points the directory far beyond the archive's own length.
         a.directory_offset = 100000;
         return a.build();
       },
       kInvalid + "Invalid central directory size or offset"},
      {"more entries than the directory holds",
       [] {
         auto a = two_files();
         // Claims five headers where only two fit in the directory's size.
         a.count = 5;
         return a.build();
       },
       kInvalid + "Oversized central directory"},
      {"directory offset at a local header",
       [] {
         auto a = two_files();
         // Offset 0 holds a.txt's local header, whose signature is not a central header's.
         a.directory_offset = 0;
         return a.build();
       },
       kInvalid + "Invalid CDFH offset in EOCD"},
      {"second central header without its signature",
       [] {
         auto b = two_files().build();
         // find_last reaches the second of the two central headers. The first still parses, so the
         // failure comes from the walk reaching the second.
         b[find_last(b, 0x02014B50)] = 'X';
         return b;
       },
       kInvalid + "Invalid Central Directory header"},
      {"name running past the end",
       [] {
         auto b = two_files().build();
         // Offset 28 of a central header is its name length, and 0xFFFF runs the name past the
         // archive.
         poke16(b, find_last(b, 0x02014B50) + 28, 0xFFFF);
         return b;
       },
       kInvalid + "Variable-length field extends beyond file boundary"},
      {"central header cut by the end of the archive",
       [] {
         // The first header's comment length leads to a header signature in
         // the archive comment, 6 bytes before the end.
         TestArchive a;
         a.entries = {stored("a", "1"), stored("b", "2")};
         a.comment = std::string("PK\x01\x02xx", 6);
         auto b = a.build();
         // Each one-byte-named central header is 46 + 1 = 47 bytes, so the first of the two starts
         // 94 bytes before the end record.
         const size_t first = find_last(b, 0x06054B50) - (2 * 47);
         // Offset 32 is the comment length. It is set to the gap between the end of the first
         // header (first + 47) and the archive comment's start, b.size() - 6. The next header then
         // starts there with only 6 of its 46 bytes left.
         poke16(b, first + 32, static_cast<uint16_t>(b.size() - 6 - (first + 47)));
         return b;
       },
       "invalid ZIP archive: i/o error: failed to fill whole buffer"},
      {"ZIP64 field shorter than the marked fields",
       [] {
         auto a = two_files();
         // With uncompressed marked, the reader needs 8 bytes from the ZIP64 field, but the field
         // is empty.
         a.entries[0].uncompressed = kMarker;
         a.entries[0].extra = zip64_field({});
         return a.build();
       },
       kInvalid + "ZIP64 extra field truncated"},
      {"ZIP64 field longer than every field",
       [] {
         auto a = two_files();
         // Four 8-byte values while no field of the header holds the marker.
         a.entries[0].extra = zip64_field({1, 2, 3, 4});
         return a.build();
       },
       kInvalid + "ZIP64 extra-data field is the wrong length"},
      {"NTFS times of the wrong size",
       [] {
         auto a = two_files();
         Bytes d;
         put32(d, 0);
         put16(d, 1);
         // Attribute 1 declares 8 bytes where ntfs_data's valid rows give it 24.
         put16(d, 8);
         put64(d, 0);
         a.entries[0].extra = extra_field(0x000A, d);
         return a.build();
       },
       kInvalid + "NTFS extra field has an unsupported attribute size"},
      {"NTFS field shorter than its reserved word",
       [] {
         // Two bytes cannot hold the 4-byte reserved word.
         return with_extra(0x000A, Bytes{0, 0});
       },
       kInvalid + "NTFS extra field has an unsupported length"},
      {"NTFS field with loose bytes after its attributes",
       [] {
         // A complete 24-byte attribute followed by 3 bytes that start no further attribute.
         return with_extra(0x000A, ntfs_data({{1, 24}}, 3));
       },
       kInvalid + "NTFS extra field has an unsupported length"},
      {"NTFS attribute longer than the field",
       [] {
         auto d = ntfs_data({{1, 24}});
         // The attribute still declares 24 bytes, but only 16 of them remain.
         d.resize(d.size() - 8);
         return with_extra(0x000A, d);
       },
       kInvalid + "Extra field content exceeds declared length"},
      {"NTFS attribute of another tag",
       [] {
         // The first attribute is valid, and the second has tag 2.
         return with_extra(0x000A, ntfs_data({{1, 24}, {2, 24}}));
       },
       kInvalid + "NTFS extra field has an unsupported attribute tag"},
      {"empty extended timestamp",
       [] {
         auto a = two_files();
         // 0x5455 is the extended timestamp tag, here with no data at all, not even the flags
         // byte.
         a.entries[1].extra = extra_field(0x5455, Bytes{});
         return a.build();
       },
       kInvalid + "Extended timestamp field is empty"},
      {"extended timestamp without its flagged time",
       [] {
         auto a = two_files();
         // Flag 1 announces a modification time, but no time follows.
         a.entries[1].extra = ut_field(1, {});
         return a.build();
       },
       kInvalid + "Extended timestamp field length does not fit its flags"},
      {"extra field longer than the extra data",
       [] {
         auto a = two_files();
         // The tag in little-endian bytes, a declared length of 16, and only one data byte.
         a.entries[0].extra = {0x55, 0x54, 0x10, 0x00, 0x01};
         return a.build();
       },
       kInvalid + "Extra field content truncated"},
      {"Unicode Path field with a wrong CRC",
       [] {
         auto a = two_files();
         // A CRC of 12345 instead of the CRC of the entry's raw name.
         a.entries[0].extra = unicode_path_field("a.txt", "b.txt", 12345);
         return a.build();
       },
       kInvalid + "Unicode Path extra field CRC32 does not match the file name"},
      {"UTF-8 flag on a name that is not UTF-8",
       [] {
         auto a = two_files("\xff.txt");
         // Flag 0x0800 marks the name as UTF-8, which the byte 0xFF never is.
         a.entries[0].flags = 0x0800;
         return a.build();
       },
       kInvalid + "Invalid UTF-8"},
      {"AES field cut short",
       [] {
         auto d = aes_data(2, 0x4541, 3);
         // 7 bytes become 6.
         d.pop_back();
         return with_extra(0x9901, d);
       },
       kInvalid + "AES extra field truncated"},
      {"AES field too long",
       [] {
         auto d = aes_data(2, 0x4541, 3);
         // 7 bytes become 8.
         d.push_back(0);
         return with_extra(0x9901, d);
       },
       kInvalid + "AES extra data field has an unsupported length"},
      {"AES field of an unknown version", [] { return with_extra(0x9901, aes_data(3, 0x4541, 3)); },
       kInvalid + "Invalid AES vendor version"},
      {"AES field of another vendor", [] { return with_extra(0x9901, aes_data(1, 0x5A5A, 3)); },
       kInvalid + "Invalid AES vendor"},
      {"AES field of strength 0", [] { return with_extra(0x9901, aes_data(1, 0x4541, 0)); },
       kInvalid + "Invalid AES encryption strength"},
      {"AES field of strength 4", [] { return with_extra(0x9901, aes_data(2, 0x4541, 4)); },
       kInvalid + "Invalid AES encryption strength"},
      {"AES method without its field",
       [] {
         auto a = two_files();
         // Method 99 marks AES data, but the entry has no 0x9901 field.
         a.entries[0].method = 99;
         return a.build();
       },
       kInvalid + "AES encryption without AES extra data field"},
      // The independent walk over the directory.
      {"a further header cut short",
       [] {
         auto a = two_files();
         // Four bytes after the two real headers: the signature alone, with none of a header's
         // fields.
         a.after_directory = bytes_of("PK\x01\x02");
         return a.build();
       },
       "invalid ZIP archive: truncated central directory entry"},
      {"a further header running past the archive",
       [] {
         auto a = two_files();
         Bytes h = bytes_of("PK\x01\x02");
         h.resize(46, 0);
         // A 46-byte header that is zero apart from its signature, with a name length of 0xFFFF.
         poke16(h, 28, 0xFFFF);
         a.after_directory = h;
         return a.build();
       },
       "invalid ZIP archive: central directory entry exceeds the archive"},
      {"two headers with one name",
       [] {
         TestArchive a;
         // Two headers whose raw names are identical.
         a.entries = {stored("a.txt", "1"), stored("a.txt", "2")};
         return a.build();
       },
       "invalid ZIP archive: central directory contains duplicate entry names"},
      // Per entry, in order.
      {"local header beyond the archive",
       [] {
         // "../x" would fail the path check. The local header error is reported instead, which
         // shows that the local header is read first.
         auto a = two_files("a.txt", "../x");  // the local header is read first
         a.entries[1].offset = 1000000;
         return a.build();
       },
       kInvalid + "Unexpected end of local file header"},
      {"local header without its signature",
       [] {
         auto a = two_files();
         // Offset 1 lands inside a.txt's local header, one byte after its signature starts.
         a.entries[1].offset = 1;
         return a.build();
       },
       kInvalid + "Invalid local file header"},
      {"encrypted entry, also with an unsafe name",
       [] {
         auto a = two_files("a.txt", "../b");
         // Flag bit 0 marks encryption. The expected message shows the encryption check runs
         // before the path check.
         a.entries[1].flags = 1;
         return a.build();
       },
       R"(invalid ZIP archive: encrypted entry "../b" is not supported)"},
      {"parent reference",
       [] {
         auto a = two_files("a.txt", "../x");
         return a.build();
       },
       R"(invalid ZIP archive: unsafe entry path "../x")"},
      {"parent reference past the root",
       [] {
         auto a = two_files("a/../../x");
         return a.build();
       },
       R"(invalid ZIP archive: unsafe entry path "a/../../x")"},
      {"NUL in a name, quoted",
       [] {
         // The NUL and the newline appear escaped inside the quoted path of the message.
         auto a = two_files(std::string("a\0b\n", 4));
         return a.build();
       },
       R"(invalid ZIP archive: unsafe entry path "a\0b\n")"},
      {"empty name",
       [] {
         auto a = two_files("");
         return a.build();
       },
       "invalid ZIP archive: empty entry path"},
      {"single dot",
       [] {
         auto a = two_files(".");
         return a.build();
       },
       "invalid ZIP archive: empty entry path"},
      {"a name that climbs back to the root",
       [] {
         auto a = two_files("a/..");
         return a.build();
       },
       "invalid ZIP archive: empty entry path"},
      {"compressed size near 2^64",
       [] {
         auto a = two_files();
         a.entries[1].compressed = kMarker;
         // The real compressed size comes from the ZIP64 field. UINT64_MAX - 10 plus the data
         // start cannot fit in 64 bits.
         a.entries[1].extra = zip64_field({UINT64_MAX - 10});
         return a.build();
       },
       R"(invalid ZIP archive: compressed range for "b.txt" overflows)"},
      {"data reaching into the directory",
       [] {
         auto a = two_files();
         // b.txt's data runs one byte further, into the central directory that follows it.
         a.entries[1].compressed += 1;
         return a.build();
       },
       R"(invalid ZIP archive: compressed range for "b.txt" overlaps the central directory or exceeds the archive)"},
      {"local extra length pushing the data into the directory",
       [] {
         auto b = two_files().build();
         // Offset 28 of a local header is its extra length. With 100 there, the data start moves
         // 100 bytes, past b.txt's real data.
         poke16(b, 40 + 28, 100);  // b.txt's local header starts at byte 40
         return b;
       },
       R"(invalid ZIP archive: compressed range for "b.txt" overlaps the central directory or exceeds the archive)"},
      {"declared sizes overflowing together",
       [] {
         auto a = two_files();
         for (auto& e : a.entries) {
           e.uncompressed = kMarker;
           // Each entry declares 2^63 decoded bytes, so the pair sums to 2^64.
           e.extra = zip64_field({uint64_t{1} << 63});
         }
         return a.build();
       },
       "invalid ZIP archive: total decoded size overflows u64"},
      {"declared total one byte over --max-output", [] { return two_files().build(); },
       "invalid ZIP archive: decoded output exceeds 8 bytes", 8},
      {"declared total equal to --max-output", [] { return two_files().build(); }, "", 9},
      // The layout of the whole list.
      {"two names for one path",
       [] {
         TestArchive a;
         // "./a.txt" reduces to "a.txt", so the two raw names that differ collide once reduced.
         a.entries = {stored("a.txt", "1"), stored("./a.txt", "2")};
         return a.build();
       },
       "invalid ZIP archive: duplicate entry path a.txt"},
      {"directory and file of one path",
       [] {
         TestArchive a;
         // "a/" and "a" reduce to the same path.
         a.entries = {directory("a/"), stored("a", "2")};
         return a.build();
       },
       "invalid ZIP archive: duplicate entry path a"},
      {"file standing where a directory is needed",
       [] {
         TestArchive a;
         a.entries = {stored("a", "1"), stored("a/b", "2")};
         return a.build();
       },
       "invalid ZIP archive: non-directory entry a is an ancestor of a/b"},
      {"link standing where a directory is needed, further up",
       [] {
         TestArchive a;
         // Mode 0120777 makes x a link, and it is two levels above x/y/z.
         a.entries = {stored("x/y/z", "1"), stored("x", "target", 0120777)};
         return a.build();
       },
       "invalid ZIP archive: non-directory entry x is an ancestor of x/y/z"},
      {"missing directories",
       [] {
         TestArchive a;
         // x/y is never listed and x/ comes after its file, and both are allowed.
         a.entries = {stored("x/y/z", "1"), directory("x/")};
         return a.build();
       },
       ""},
      {"two entries sharing compressed bytes",
       [] {
         auto a = two_files();
         a.entries.push_back(stored("c.txt", "gamma"));
         a.entries[2].offset = 0;  // c.txt's header points at a.txt's data
         return a.build();
       },
       "invalid ZIP archive: compressed data for a.txt overlaps c.txt"},
      {"two empty entries at one offset",
       [] {
         TestArchive a;
         a.entries = {stored("e1", ""), stored("e2", "")};
         // Both headers point at offset 0. Empty data ranges are not counted as overlapping.
         a.entries[1].offset = 0;
         return a.build();
       },
       ""},
  };
}

TEST(ZipParse, EachMessageInCheckOrder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    const Bytes data = c.archive();
    auto r = parse(data, c.max_output);
    // An empty message means the archive must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    EXPECT_FALSE(r);
    // Skips the message check when parse wrongly succeeded, so error() is never read on a success.
    if (r) continue;
    // Every rejection, including the i/o and unsupported ones, has the InvalidZip kind.
    EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidZip);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ZipParse, EmptyArchiveAndReport) {
  auto r = parse(TestArchive{}.build(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(r->decoded_bytes, 0u);
  // An archive with no entries is only the 22-byte end record.
  EXPECT_EQ(r->source_bytes, 22u);

  TestArchive a = two_files();
  a.comment = "a comment";
  const Bytes b = a.build();
  auto two = parse(b, std::nullopt);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->entries.size(), 2u);
  EXPECT_EQ(two->source_bytes, b.size());
  EXPECT_EQ(two->decoded_bytes, 9u);
  const Entry& e = two->entries[1];
  EXPECT_EQ(e.path, "b.txt");
  // a.txt's local header (30) + name (5) + data (5) puts b.txt's header at 40. Adding its header
  // (30) and name (5) gives 75.
  EXPECT_EQ(e.data_start, 30u + 5 + 5 + 30 + 5);
  EXPECT_EQ(e.data_end, e.data_start + 4);
  EXPECT_EQ(e.expected_crc, crc_of(bytes_of("beta")));
  // The data range starts exactly at the first byte of "beta".
  EXPECT_EQ(b[e.data_start], 'b');
}

TEST(ZipParse, EndRecordSearch) {
  // The signature inside the comment does not mislead the search, trailing
  // bytes after a fitting comment are tolerated, and ZIP64 records are used.
  TestArchive a = two_files();
  // A 30-byte comment that starts with the end record's signature.
  a.comment = std::string("PK\x05\x06 looks like an end record", 30);
  EXPECT_TRUE(parse(a.build(), std::nullopt));
  // The appended bytes come after a comment whose length field is correct.
  a.trailing = bytes_of("appended");
  EXPECT_TRUE(parse(a.build(), std::nullopt));
  TestArchive z = two_files();
  z.zip64 = true;
  auto r = parse(z.build(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries.size(), 2u);
  // A comment as long as the format allows.
  TestArchive longest = two_files();
  // 65535 is the largest value the 16-bit comment length holds.
  longest.comment.assign(65535, 'c');
  EXPECT_TRUE(parse(longest.build(), std::nullopt));
}

TEST(ZipParse, ExtraFieldsAndNames) {
  TestArchive a;
  TestEntry big = stored("big", "data");
  big.uncompressed = kMarker;
  big.compressed = kMarker;
  // Both sizes are marked, so the ZIP64 field must supply them in order: uncompressed, then
  // compressed, both 4 to match "data".
  big.extra = zip64_field({4, 4});
  TestEntry cp = stored("caf\x82\x9c.txt", "x");  // code page 437: é and £
  TestEntry up = stored("raw-name", "y");
  // The Unicode Path field's name replaces the raw name in the parsed path.
  up.extra = unicode_path_field("raw-name", "\xe6\x97\xa5\xe6\x9c\xac.txt");
  TestEntry utf = stored("\xc3\xa9t\xc3\xa9", "z");
  // With flag 0x0800 the name is taken as UTF-8 and kept unchanged.
  utf.flags = 0x0800;
  a.entries = {big, cp, up, utf};
  auto r = parse(a.build(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries[0].decoded_bytes, 4u);
  EXPECT_EQ(r->entries[0].compressed_bytes, 4u);
  EXPECT_EQ(r->entries[1].path, "caf\xc3\xa9\xc2\xa3.txt");
  EXPECT_EQ(r->entries[2].path, "\xe6\x97\xa5\xe6\x9c\xac.txt");
  EXPECT_EQ(r->entries[3].path, "\xc3\xa9t\xc3\xa9");
}

TEST(ZipParse, Cp437AgreesWithPython) {
  if (!test_support::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  std::string raw;
  // Every byte from 0x80 to 0xFF, the range where code page 437 differs from ASCII, compared with
  // Python's cp437 codec.
  for (int b = 0x80; b < 0x100; ++b) raw += static_cast<char>(b);
  auto py = test_support::run_capture(
      "python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(128, 256)).decode(\"cp437\").encode())'");
  ASSERT_TRUE(py);
  EXPECT_EQ(zip_read::cp437_to_utf8(raw), *py);
}

TEST(ZipName, EnclosedNameTable) {
  // nullopt is a rejection. Otherwise the rows show leading slashes, drive prefixes and UNC server
  // and share parts being dropped, and backslashes read as separators. Empty and "." components
  // disappear, and ".." is resolved inside the name and rejected only when it climbs above the
  // root. A NUL is rejected, and a colon counts only in the first component.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"/etc/passwd", "etc/passwd"},
      {R"(C:\tmp\x)", "tmp/x"},
      {R"(a\b)", "a/b"},
      {"c:notes.txt", "notes.txt"},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"a/..", ""},
      {"a/./b//c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {R"(c:..\x)", std::nullopt},
      {R"(\\server\share\dir\f)", "dir/f"},
      {"//server/share/f", "f"},
      {R"(\\server)", "server"},
      {R"(\\\x)", "x"},
      {R"(\\.\device\f)", "f"},
      {R"(\\?\C:\x\y)", "x/y"},
      {R"(\\?\UNC\srv\share\x)", "x"},
      {R"(\\?\volume\x)", "x"},
      {R"(\\?\C:\..\x)", std::nullopt},
      {R"(\\?\C:\a/../../x)", std::nullopt},  // '/' is no separator here, yet would be one on disk
      {"...", "..."},
      {"a:b/c", "b/c"},
      {"x/a:b", "x/a:b"},
  };
  for (const auto& [name, expected] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zip_read::enclosed_name(name), expected);
  }
}

TEST(ZipName, IndexFindsEveryNameAmongMany) {
  // Enough names that probes run into each other and wrap around the table.
  std::vector<std::string> names;
  // Names like "dir3/f10"; five thousand of them with only seven directory prefixes.
  for (int i = 0; i < 5000; ++i) names.push_back("dir" + std::to_string(i % 7) + "/f" + std::to_string(i));
  zip_read::NameIndex index(names.size());
  const auto name_of = [&](uint32_t k) -> std::string_view { return names[k]; };
  // insert returns nullopt for a new name.
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(index.insert(names[i], i, name_of), std::nullopt);
  for (uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(index.find(names[i], name_of), i);
    // A repeated insert returns the index already stored, i, and leaves the 99999 unused.
    EXPECT_EQ(index.insert(names[i], 99999, name_of), i);
  }
  // "dir1" begins many names but is never a whole name.
  EXPECT_EQ(index.find("dir1", name_of), std::nullopt);
  EXPECT_EQ(index.find("", name_of), std::nullopt);
}

TEST(ZipName, IndexCostCannotBeSteeredByChosenNames) {
  // Names picked, as an archive's maker can pick them, so that a fixed hash
  // (the standard library's, which the index once used) sends every one to
  // the first few slots of the table: each insert then walks every name
  // before it. Keyed by a secret, they cost what ordinary names cost.
  constexpr size_t kNames = 4096;
  // bit_ceil(2 * 4096) is 8192, so the mask keeps the hash's low 13 bits.
  const uint64_t mask = std::bit_ceil(2 * kNames) - 1;
  std::vector<std::string> chosen;
  for (uint64_t i = 0; chosen.size() < kNames; ++i) {
    std::string name = "entry-" + std::to_string(i);
    // A name is kept only if those bits are below 16, for example a masked hash of 9 but not 16.
    if ((std::hash<std::string_view>{}(name)&mask) < 16) chosen.push_back(std::move(name));
  }
  std::vector<std::string> ordinary;
  for (size_t i = 0; i < kNames; ++i) ordinary.push_back("entry-" + std::to_string(i));

  const auto cost = [](const std::vector<std::string>& names) {
    zip_read::NameIndex index(names.size());
    const auto name_of = [&](uint32_t k) -> std::string_view { return names[k]; };
    for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(index.insert(names[i], i, name_of), std::nullopt);
    for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(index.find(names[i], name_of), i);
    // The probe count sums the steps of 4096 inserts and 4096 finds.
    return index.probes();
  };
  const uint64_t chosen_cost = cost(chosen);
  const uint64_t ordinary_cost = cost(ordinary);
  // At a load of a half, a random hash averages under three probes a lookup.
  EXPECT_LT(ordinary_cost, 8 * 2 * kNames);
  EXPECT_LT(chosen_cost, 8 * 2 * kNames) << "ordinary names cost " << ordinary_cost << " probes";
}

// The sets of names from archives (the directories a ZIP extraction made, the
// names a tar extraction has in flight to its writing threads, as keys after
// a directory's 16-byte identity) take names chosen to share one value of the
// standard library's string hash, which would put them all in one bucket,
// and spread them as they spread ordinary names.
TEST(NameSet, NamesChosenAgainstTheStandardHashSpreadOut) {
  constexpr size_t kNames = 32768;
  // true asks the fixture for names chosen to share one standard hash; the false call below gives
  // the same blocks without that choice.
  const auto names = test_support::names_of_one_hash(kNames, 242, true);
  ASSERT_EQ(names.size(), kNames);
  // Sixteen bytes that stand in the place of a directory's identity ahead of each name.
  const std::string identity(16, '\x5a');
  const std::hash<std::string> standard;
  std::vector<std::string> keys;
  for (const auto& name : names) {
    ASSERT_EQ(name.size(), 242u);
    // What the fixture claims: one hash for every name, also after the identity.
    ASSERT_EQ(standard(name), standard(names[0]));
    keys.push_back(identity + name);
    ASSERT_EQ(standard(keys.back()), standard(keys[0]));
  }
  // The same blocks without the chosen partner hash apart.
  std::unordered_set<size_t> ordinary_hashes;
  for (const auto& name : test_support::names_of_one_hash(kNames, 242, false)) ordinary_hashes.insert(standard(name));
  // All 32768 ordinary names hash to distinct values.
  EXPECT_EQ(ordinary_hashes.size(), kNames);

  zip_read::NameSet set;
  // Each key is new, so every insert must report that it added the key.
  for (const auto& key : keys) ASSERT_TRUE(set.insert(key).second);
  size_t largest = 0;
  for (size_t b = 0; b < set.bucket_count(); ++b) largest = std::max(largest, set.bucket_size(b));
  // A random hash at a load of at most one puts a few names in a bucket; 16
  // or more in any bucket has a chance below one in a billion.
  EXPECT_LT(largest, 16u) << "of " << set.bucket_count() << " buckets";
  std::unordered_set<uint64_t> keyed;
  for (const auto& key : keys) keyed.insert(zip_read::keyed_hash(key));
  // The keyed hash gives 32768 distinct values for the chosen keys.
  EXPECT_EQ(keyed.size(), kNames);
}

TEST(ZipEntry, ModeTable) {
  struct Row {
    uint32_t attributes;
    uint8_t host;
    std::optional<uint32_t> mode;
    bool is_default = false;  // made up from DOS attributes
  };
  // Host 3 takes the mode from the upper 16 bits, and host 0 makes a mode from the DOS bits. A
  // zero on either host gives no mode.
  const Row rows[] = {
      {0, 3, std::nullopt},
      {0, 0, std::nullopt},
      {0x01, 0, 0100444, true},               // DOS read-only file
      {0x10, 0, 040775, true},                // DOS directory
      {0x11, 0, 040555, true},                // read-only directory
      {0x20, 0, 0100664, true},               // archive bit only
      {0100755u << 16, 3, 0100755},           //
      {0120777u << 16, 3, 0120777},           //
      {(0100600u << 16) | 0x01, 0, 0100600},  // the Unix half wins whatever the host
      {0x20, 3, 0},                           // Unix host, low bits only
      {0x20, 11, std::nullopt},               // any other host
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attributes);
    // Both functions are checked on the same row, so a made-up mode and its default flag must
    // agree.
    EXPECT_EQ(entry_mode(r.attributes, r.host), r.mode);
    EXPECT_EQ(is_default_mode(r.attributes, r.host), r.is_default);
  }
}

TEST(ZipEntry, KindFromNameAndMode) {
  TestArchive a;
  TestEntry dos_dir = stored("notadir", "");
  // The made-by high byte is 0, so the host is DOS.
  dos_dir.made_by = 0x0014;  // MS-DOS
  // The DOS directory bit on a name without a trailing slash.
  dos_dir.external = 0x10;
  TestEntry dos_ro = stored("ro.txt", "r");
  dos_ro.made_by = 0x0014;
  dos_ro.external = 0x01;
  TestEntry backslash_dir = stored("win\\", "");
  // With no attribute bits there is no mode, so the kind must come from the trailing backslash
  // alone.
  backslash_dir.external = 0;
  a.entries = {dos_dir, dos_ro, stored("link", "target", 0120777), stored("exe", "#!", 0100755), backslash_dir};
  auto r = parse(a.build(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // The directory mode alone does not make the entry a directory.
  EXPECT_EQ(r->entries[0].kind, EntryKind::File);
  EXPECT_EQ(r->entries[0].mode, 040775u);
  EXPECT_EQ(r->entries[1].mode, 0100444u);
  EXPECT_EQ(r->entries[2].kind, EntryKind::Symlink);
  EXPECT_EQ(r->entries[3].kind, EntryKind::File);
  EXPECT_EQ(r->entries[3].mode, 0100755u);
  EXPECT_EQ(r->entries[4].kind, EntryKind::Directory);
  EXPECT_EQ(r->entries[4].path, "win");
  EXPECT_EQ(r->entries[4].mode, std::nullopt);
  // Only the modes made up from DOS attributes are defaults.
  EXPECT_TRUE(r->entries[0].default_mode);
  EXPECT_TRUE(r->entries[1].default_mode);
  EXPECT_FALSE(r->entries[2].default_mode);
  EXPECT_FALSE(r->entries[3].default_mode);
  EXPECT_FALSE(r->entries[4].default_mode);
}

TEST(ZipEntry, TimeTable) {
  using TF = zip_read::TimeField;
  // The 100-nanosecond FILETIME count at the Unix epoch.
  const uint64_t epoch = zip_format::kFiletimeUnixEpoch;
  struct Row {
    const char* what;
    std::vector<TF> fields;
    std::optional<Timestamp> time;
  };
  // The first field carrying a modification time wins. An access-only extended timestamp and an
  // NTFS value too large to convert are both skipped. For example, epoch + 150000005 units is
  // 15.0000005 s, which is {15, 500}, and epoch - 1 is -1 s plus 999999900 ns.
  const std::vector<Row> rows = {
      {"none", {}, std::nullopt},
      {"access time only, then NTFS",
       {{TF::Kind::ExtendedTimestamp, std::nullopt}, {TF::Kind::Ntfs, epoch + 15'000'000'5}},
       Timestamp{15, 500}},
      {"NTFS at the epoch", {{TF::Kind::Ntfs, epoch}}, Timestamp{0, 0}},
      {"NTFS one unit before the epoch", {{TF::Kind::Ntfs, epoch - 1}}, Timestamp{-1, 999'999'900}},
      {"NTFS a whole second before", {{TF::Kind::Ntfs, epoch - 10'000'000}}, Timestamp{-1, 0}},
      {"NTFS in 1601", {{TF::Kind::Ntfs, 0}}, Timestamp{-11'644'473'600, 0}},
      {"NTFS too far to count in nanoseconds, then UT",
       {{TF::Kind::Ntfs, UINT64_MAX}, {TF::Kind::ExtendedTimestamp, 7}},
       Timestamp{7, 0}},
      {"UT before NTFS",
       {{TF::Kind::ExtendedTimestamp, 4'000'000'000u}, {TF::Kind::Ntfs, epoch}},
       Timestamp{4'000'000'000, 0}},
      {"NTFS before UT", {{TF::Kind::Ntfs, epoch + 10'000'000}, {TF::Kind::ExtendedTimestamp, 9}}, Timestamp{1, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(entry_modified(r.fields), r.time);
  }
}

TEST(ZipEntry, TimesFromExtraFields) {
  TestArchive a;
  TestEntry ut_then_ntfs = stored("a", "1");
  // Flag 2 gives only an access time, so this field is skipped for the NTFS field appended after
  // it.
  ut_then_ntfs.extra = ut_field(2, {123});  // access time only
  // One unit before the epoch, which is expected to give {-1, 999999900}.
  const Bytes ntfs = ntfs_field(zip_format::kFiletimeUnixEpoch - 1);
  ut_then_ntfs.extra.insert(ut_then_ntfs.extra.end(), ntfs.begin(), ntfs.end());
  TestEntry central_ut = stored("b", "2");
  central_ut.extra = ut_field(3, {1700000000});  // flags name both times, only one is there
  a.entries = {ut_then_ntfs, central_ut, stored("c", "3")};
  auto r = parse(a.build(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries[0].modified, (Timestamp{-1, 999'999'900}));
  EXPECT_EQ(r->entries[1].modified, (Timestamp{1700000000, 0}));
  // With no time field the entry has no modification time.
  EXPECT_EQ(r->entries[2].modified, std::nullopt);
}

}  // namespace
}  // namespace qel::zip_extract
