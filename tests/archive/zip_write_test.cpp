// The ZIP writer: record bytes against hand-written ones, the ZIP64 rules at
// their edges through the record writers with synthetic entries, the layout
// of streamed and prepared entries, writer failures, and the archives read
// back by the peers and by our own reader.
#include "archive/zip_write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archive/select.hpp"
#include "archive/zip_decode.hpp"
#include "archive/zip_format.hpp"
#include "archive/zip_validate.hpp"
#include "archive_support.hpp"
#include "tree.hpp"

namespace qel::archive_test {
namespace {

namespace zf = zip_format;

// Copies the bytes from test_support::random_bytes for this size and seed into a std::string, so
// that they can serve as file content for make_tree.
std::string random_data(size_t size, uint64_t seed) {
  const Bytes b = test_support::random_bytes(size, seed);
  return std::string(b.begin(), b.end());
}

// Reads two characters at a time as one hex byte and skips a space only where a byte would start.
// For example, "504b 0304" gives 50 4b 03 04. The loop needs two characters left, so a lone
// trailing digit is dropped.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// By default the options allow 1 GiB of compression memory and use level 6. Tests pass their own
// limit or level where the streaming threshold or the option checks depend on it.
encode::EncodeOptions opts(size_t threads, size_t memory_limit = size_t{1} << 30, uint8_t level = 6) {
  encode::EncodeOptions o;
  o.threads = threads;
  o.memory_limit = memory_limit;
  o.level = level;
  return o;
}

// Builds the whole archive in memory through a VecWriter. QEL_TRY returns any error from
// create_to_writer before the bytes are handed back.
Result<Bytes> zip_paths(const std::vector<zip::PathInput>& inputs, const encode::EncodeOptions& o) {
  Bytes out;
  output::VecWriter w(out);
  QEL_TRY(zip::create_to_writer(w, inputs, o));
  return out;
}

// Joins each root name onto `root` and passes the result to archive_create::select, with
// root/out.zip as its third argument. The selected inputs are then zipped in memory.
Result<Bytes> zip_tree(const fs::path& root, const std::vector<std::string>& roots, const encode::EncodeOptions& o) {
  std::vector<std::string> inputs;
  for (const auto& r : roots) inputs.push_back((root / r).string());
  auto selected = archive_create::select(inputs, {}, (root / "out.zip").string());
  if (!selected) return fail(selected.error());
  return zip_paths(*selected, o);
}

// Central directory names in order, read by our own reader.
std::vector<std::string> central_names(const Bytes& archive) {
  // If the archive does not open, the test gets a non-fatal failure and an empty list. Name
  // comparisons in the caller then fail instead of reading a missing result.
  auto a = zip_read::open(archive);
  std::vector<std::string> names;
  if (!a) {
    ADD_FAILURE() << a.error().text;
    return names;
  }
  for (const auto& e : a->entries) names.push_back(e.name);
  return names;
}

// The end record's fields, and whether ZIP64 records stand before it.
struct Tail {
  // The 16- and 32-bit fields of the end record, taken as written. They may hold 0xFFFF or
  // 0xFFFFFFFF where the ZIP64 record carries the real value.
  uint16_t entries = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
  bool zip64 = false;
  // These stay zero unless a ZIP64 locator stands right before the end record.
  uint64_t zip64_entries = 0;
  uint64_t zip64_size = 0;
  uint64_t zip64_offset = 0;
};

// `base`: the archive offset of b[0].
Tail tail_of(const Bytes& b, uint64_t base = 0) {
  Tail t;
  // The end record is taken to be the last kSize bytes, with no archive comment after it.
  const uint64_t eocd = b.size() - zf::eocd::kSize;
  EXPECT_EQ(zf::read_u32(b, eocd), zf::eocd::kSignature);
  t.entries = zf::read_u16(b, eocd + zf::eocd::kEntries);
  EXPECT_EQ(zf::read_u16(b, eocd + zf::eocd::kEntriesOnDisk), t.entries);
  t.size = zf::read_u32(b, eocd + zf::eocd::kDirectorySize);
  t.offset = zf::read_u32(b, eocd + zf::eocd::kDirectoryOffset);
  // The locator is looked for only when the buffer is long enough to hold the end record, the
  // locator and a ZIP64 end record.
  if (b.size() >= zf::eocd::kSize + zf::zip64_locator::kSize + zf::zip64_eocd::kSize) {
    const uint64_t loc = eocd - zf::zip64_locator::kSize;
    if (zf::read_u32(b, loc) == zf::zip64_locator::kSignature) {
      t.zip64 = true;
      // The locator stores an absolute archive offset. Subtracting `base` maps it into `b` when
      // `b` holds only the tail of the archive, as with SkippingWriter.
      const uint64_t rec = zf::read_u64(b, loc + zf::zip64_locator::kRecordOffset) - base;
      EXPECT_EQ(rec, loc - zf::zip64_eocd::kSize);
      // If the record is not right before the locator, the reads below would land on the wrong
      // bytes, so the function stops here.
      if (rec != loc - zf::zip64_eocd::kSize) return t;
      EXPECT_EQ(zf::read_u32(b, loc + zf::zip64_locator::kTotalDisks), 1u);
      EXPECT_EQ(zf::read_u32(b, rec), zf::zip64_eocd::kSignature);
      // 44 counts the fixed record without its signature and size field, 56 bytes less 12.
      EXPECT_EQ(zf::read_u64(b, rec + zf::zip64_eocd::kRecordSize), 44u);
      // 0x032D is high byte 3 with low byte 0x2D = 45, the same version as the needed field
      // checked next.
      EXPECT_EQ(zf::read_u16(b, rec + zf::zip64_eocd::kVersionMadeBy), 0x032D);
      EXPECT_EQ(zf::read_u16(b, rec + zf::zip64_eocd::kVersionNeeded), 45);
      t.zip64_entries = zf::read_u64(b, rec + zf::zip64_eocd::kEntries);
      t.zip64_size = zf::read_u64(b, rec + zf::zip64_eocd::kDirectorySize);
      t.zip64_offset = zf::read_u64(b, rec + zf::zip64_eocd::kDirectoryOffset);
    }
  }
  return t;
}

// The whole archive is checked byte by byte. The local part is 30 header bytes, the 2 bytes of
// "d/" and 9 extra bytes, plus a 16-byte descriptor, so 57 bytes. The central header is 46 + 2 + 9
// = 57 bytes too, which is why the end record gives both size and offset as 0x39.
TEST(ZipWrite, OneDirectoryArchiveIsByteExact) {
  TempDir t("qel-zipw");
  make_dir(t / "d", 0755);
  set_mtime(t / "d", 1700000000);  // 0x6553F100
  // The input is written under the archive name "d", and the expected bytes show it stored as
  // "d/". The time 0x6553F100 shows up little-endian as 00f15365 in the UT field. Mode 040755 is
  // 0x41ED, seen as ed41 at the top of the external attributes.
  auto z = zip_paths({{(t / "d").string(), "d"}}, opts(1));
  ASSERT_TRUE(z) << z.error().message();
  const Bytes want = unhex(
      // local header: version 20, flags 0x0808, stored, no time, CRC and sizes 0,
      // name "d/", extra: UT with the modification time
      "504b0304 1400 0808 0000 0000 0000 00000000 00000000 00000000 0200 0900 642f 5554 0500 01 00f15365"
      // data descriptor: CRC 0, sizes 0
      "504b0708 00000000 00000000 00000000"
      // central header: made by 0x0314, needed 20, mode 040755 << 16, offset 0
      "504b0102 1403 1400 0808 0000 0000 0000 00000000 00000000 00000000 0200 0900 0000 0000 0000 0000ed41"
      " 00000000 642f 5554 0500 01 00f15365"
      // end record: 1 entry, directory of 57 bytes at 57
      "504b0506 0000 0000 0100 0100 39000000 39000000 0000");
  EXPECT_EQ(test_support::hex(*z), test_support::hex(want));
}

// With no inputs, the archive is the 22-byte end record alone: the signature and then zero counts,
// size, offset and comment length.
TEST(ZipWrite, EmptyListIsTheEndRecordAlone) {
  auto z = zip_paths({}, opts(4));
  ASSERT_TRUE(z);
  EXPECT_EQ(test_support::hex(*z),
            "504b050600000000000000000000000000000000"
            "0000");
}

// One central entry written through write_central, with the bytes of its
// header and extra field.
struct CentralBytes {
  // The full output of write_central for one entry, including the end records it writes after the
  // directory, so tail_of can read it.
  Bytes all;
  uint16_t needed = 0;
  uint16_t made_by = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  uint32_t offset = 0;
  // The raw extra field of the central header, cut out after the fixed header and the name.
  Bytes extra;
};

// The single central header starts at offset 0 of `out`, so its fields are read at their fixed
// offsets.
CentralBytes central_of(const zip::CentralEntry& c) {
  Bytes out;
  output::VecWriter v(out);
  zip::CountingWriter w(v);
  EXPECT_TRUE(zip::write_central(w, {c}));
  CentralBytes r;
  r.all = out;
  namespace c_ = zf::central;
  r.made_by = zf::read_u16(out, c_::kVersionMadeBy);
  r.needed = zf::read_u16(out, c_::kVersionNeeded);
  r.compressed = zf::read_u32(out, c_::kCompressedSize);
  r.uncompressed = zf::read_u32(out, c_::kUncompressedSize);
  r.offset = zf::read_u32(out, c_::kLocalHeaderOffset);
  const uint16_t name_len = zf::read_u16(out, c_::kNameLength);
  const uint16_t extra_len = zf::read_u16(out, c_::kExtraLength);
  r.extra.assign(out.begin() + static_cast<ptrdiff_t>(c_::kSize + name_len),
                 out.begin() + static_cast<ptrdiff_t>(c_::kSize + name_len + extra_len));
  return r;
}

// Little-endian hex of a 64-bit value, the form ZIP64 extra values take. For example, 0x100000000
// gives "0000000001000000".
std::string le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return test_support::hex(b);
}

// Shows which values move into the ZIP64 extra field. A value of exactly 0xFFFFFFFF already moves,
// and 0xFFFFFFFE does not. "01000800" is header ID 1 with 8 data bytes. When both sizes move, the
// uncompressed size comes first: k4G before k4G + 1. Only the values that move go into the field,
// and their 32-bit slots read 0xFFFFFFFF. ZIP64 end records follow the entry's zip64 flag, not the
// extra field.
TEST(ZipWrite, CentralZip64FieldAtTheEdges) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  struct Case {
    const char* what;
    uint64_t compressed, uncompressed, offset;
    bool zip64;
    std::string extra;  // hex of the ZIP64 field, "" when absent
    // The expected 32-bit header fields and the expected version needed.
    uint32_t c32, u32, o32;
    uint16_t needed;
  } cases[] = {
      {"just below", 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, false, "", 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 20},
      {"uncompressed at the marker", 100, 0xFFFFFFFF, 0, false, "01000800" + le64(0xFFFFFFFF), 100, 0xFFFFFFFF, 0, 45},
      {"both sizes past 4 GiB, in order", k4G + 1, k4G, 0, true, "01001000" + le64(k4G) + le64(k4G + 1), 0xFFFFFFFF,
       0xFFFFFFFF, 0, 45},
      {"offset past 4 GiB", 10, 10, k4G, false, "01000800" + le64(k4G), 10, 10, 0xFFFFFFFF, 45},
      {"all three", k4G, k4G, k4G, true, "01001800" + le64(k4G) + le64(k4G) + le64(k4G), 0xFFFFFFFF, 0xFFFFFFFF,
       0xFFFFFFFF, 45},
      {"ZIP64 local records alone", 5, 5, 0, true, "", 5, 5, 0, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zip::CentralEntry e;
    e.name = "f";
    e.compressed_size = c.compressed;
    e.uncompressed_size = c.uncompressed;
    e.offset = c.offset;
    e.zip64 = c.zip64;
    e.mode = 0100644;
    const CentralBytes got = central_of(e);
    EXPECT_EQ(test_support::hex(got.extra), c.extra);
    EXPECT_EQ(got.compressed, c.c32);
    EXPECT_EQ(got.uncompressed, c.u32);
    EXPECT_EQ(got.offset, c.o32);
    EXPECT_EQ(got.needed, c.needed);
    // The version made by has high byte 3 and repeats the version needed in its low byte.
    EXPECT_EQ(got.made_by, 0x0300 + c.needed);
    // ZIP64 end records come with an entry written with ZIP64 records.
    EXPECT_EQ(tail_of(got.all).zip64, c.zip64);
  }
}

// The end record's count reads 0xFFFF in both cases. At 65535 that is the true count. At 65536
// ZIP64 records follow, with the real count. The directory is small and starts at 0, so the ZIP64
// size equals the 32-bit one.
TEST(ZipWrite, EntryCountsAroundSixtyFiveThousand) {
  for (const size_t n : {size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(n);
    std::vector<zip::CentralEntry> central(n);
    for (size_t i = 0; i < n; ++i) central[i].name = std::to_string(i);
    Bytes out;
    output::VecWriter v(out);
    zip::CountingWriter w(v);
    ASSERT_TRUE(zip::write_central(w, central));
    const Tail t = tail_of(out);
    EXPECT_EQ(t.entries, 0xFFFF);
    EXPECT_EQ(t.zip64, n == 65536);
    if (t.zip64) {
      EXPECT_EQ(t.zip64_entries, n);
      EXPECT_EQ(t.zip64_offset, 0u);
      EXPECT_EQ(t.zip64_size, t.size);
    }
  }
}

// A writer that takes everything and keeps only what comes after `skip` bytes,
// so that a central directory can stand past 4 GiB without the memory.
class SkippingWriter final : public output::ByteWriter {
 public:
  // `skip_` counts down across calls, and once it reaches zero every later byte is kept. The full
  // size is always reported, so CountingWriter still counts the dropped bytes. For example, with
  // skip 10, a 16-byte write keeps its last 6 bytes.
  explicit SkippingWriter(uint64_t skip) : skip_(skip) {}
  IoResult<size_t> write(output::ByteSpan b) override {
    const uint64_t drop = std::min<uint64_t>(skip_, b.size());
    skip_ -= drop;
    kept.insert(kept.end(), b.begin() + static_cast<ptrdiff_t>(drop), b.end());
    return b.size();
  }
  Bytes kept;

 private:
  uint64_t skip_;
};

TEST(ZipWrite, DirectoryStartAtOrPastTheMarkerGetsZip64Records) {
  // A zero block of 64 MiB is written again and again to move the CountingWriter's position up to
  // `start`. SkippingWriter drops all of these bytes.
  const Bytes block(size_t{64} << 20, 0);
  for (const uint64_t start : {uint64_t{0xFFFFFFFE}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32}) {
    SCOPED_TRACE(start);
    SkippingWriter sink(start);
    zip::CountingWriter w(sink);
    for (uint64_t left = start; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      ASSERT_TRUE(w.write_all(output::ByteSpan(block.data(), n)));
      left -= n;
    }
    zip::CentralEntry e;
    e.name = "x";
    ASSERT_TRUE(zip::write_central(w, {e}));
    // `kept` starts at archive offset `start`, so that is the base for the locator's absolute
    // offset.
    const Tail t = tail_of(sink.kept, start);
    // A directory starting at 0xFFFFFFFE keeps its 32-bit offset. At 0xFFFFFFFF and beyond, the
    // end record holds 0xFFFFFFFF and the ZIP64 record holds the real start.
    EXPECT_EQ(t.zip64, start >= 0xFFFFFFFF);
    EXPECT_EQ(t.offset, std::min<uint64_t>(start, 0xFFFFFFFF));
    if (t.zip64) {
      EXPECT_EQ(t.zip64_offset, start);
    }
  }
}

// With the last argument true, the local header needs version 45 and puts 0xFFFFFFFF in both size
// slots. The extra length 0x1d = 29 is 20 bytes of ZIP64 field plus 9 of UT. The ZIP64 field holds
// e.size and then compressed 0. The descriptor instead writes the CRC, then the 8-byte compressed
// size and then the uncompressed size.
TEST(ZipWrite, LocalHeaderAndDescriptorWithZip64) {
  zip::Entry e;
  e.name = "big";
  e.size = 0xFF000000;
  e.has_mtime = true;
  e.mtime = 1;
  Bytes out;
  output::VecWriter v(out);
  zip::CountingWriter w(v);
  ASSERT_TRUE(zip::write_local_header(w, e, zip::kMethodDeflate, true));
  ASSERT_TRUE(zip::write_descriptor(w, 0x11223344, 0x100000000, 0xFF000000, true));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(test_support::hex(out),
            "504b0304"
            "2d00"
            "0808"
            "0800"
            "0000"
            "0000"
            "00000000"
            "ffffffff"
            "ffffffff"
            "0300"
            "1d00"
            "626967"
            "01001000" +
                le64(0xFF000000) + le64(0) +
                "5554050001"
                "01000000"
                "504b0708"
                "44332211" +
                le64(0x100000000) + le64(0xFF000000));
}

// 65535 is the largest name the 16-bit length holds. The local and central writers both reject one
// byte more with the same message. Without ZIP64, the descriptor rejects a compressed or an
// uncompressed size of 2^32, each with its own message.
TEST(ZipWrite, RecordErrors) {
  Bytes out;
  output::VecWriter v(out);
  zip::CountingWriter w(v);
  zip::Entry e;
  e.name = std::string(65536, 'n');
  auto local = zip::write_local_header(w, e, 0, false);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "invalid ZIP archive: ZIP path exceeds 65535 bytes");
  zip::CentralEntry c;
  c.name = e.name;
  auto central = zip::write_central(w, {c});
  ASSERT_FALSE(central);
  EXPECT_EQ(central.error().message(), "invalid ZIP archive: ZIP path exceeds 65535 bytes");
  e.name.resize(65535);
  EXPECT_TRUE(zip::write_local_header(w, e, 0, false));

  auto big_c = zip::write_descriptor(w, 0, 0x100000000, 1, false);
  ASSERT_FALSE(big_c);
  EXPECT_EQ(big_c.error().message(), "invalid ZIP archive: compressed ZIP entry unexpectedly requires Zip64");
  auto big_u = zip::write_descriptor(w, 0, 1, 0x100000000, false);
  ASSERT_FALSE(big_u);
  EXPECT_EQ(big_u.error().message(), "invalid ZIP archive: ZIP entry unexpectedly requires Zip64");
}

// Either reports zero bytes written or fails with ENOSPC, depending on `zero`.
class FailingWriter final : public output::ByteWriter {
 public:
  explicit FailingWriter(bool zero) : zero_(zero) {}
  IoResult<size_t> write(output::ByteSpan) override {
    if (zero_) return size_t{0};
    return fail_io(error::IoError::from_errno(ENOSPC));
  }

 private:
  bool zero_;
};

TEST(ZipWrite, WriterFailuresAreIoErrors) {
  TempDir t("qel-zipw");
  make_tree(t.path(), {file("d/a", "alpha"), file("d/b", std::string(300000, 'b'))});
  auto selected = archive_create::select(std::vector<std::string>{(t / "d").string()}, {}, "-");
  ASSERT_TRUE(selected);
  // Both kinds of failure must reach the caller as Io errors. A zero-length write becomes
  // WriteZero with a "whole buffer" message, and ENOSPC keeps its OS code.
  for (const bool zero : {true, false}) {
    FailingWriter w(zero);
    auto r = zip::create_to_writer(w, *selected, opts(2));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), error::Error::Kind::Io);
    if (zero) {
      EXPECT_EQ(r.error().io_error()->kind(), error::IoKind::WriteZero);
      EXPECT_NE(r.error().message().find("failed to write whole buffer"), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().io_error()->os_code(), ENOSPC);
    }
  }
}

TEST(ZipWrite, OptionChecksComeFirst) {
  TempDir t("qel-zipw");
  make_tree(t.path(), {file("a", "x")});
  const std::vector<zip::PathInput> in{{(t / "a").string(), "a"}};
  // Level 10 is one past the accepted range of 1 to 9.
  auto level = zip_paths(in, opts(1, 1 << 30, 10));
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "invalid configuration: compression level must be between 1 and 9");
  auto memory = zip_paths(in, opts(1, 0));
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message(), "invalid configuration: compression memory limit must be greater than zero");
  // "./a" names the same archive path as "a", so the second input is rejected as a duplicate.
  auto dup = zip_paths({{(t / "a").string(), "a"}, {(t / "a").string(), "./a"}}, opts(1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "invalid ZIP archive: duplicate ZIP path a");
}

// Which files are streamed first, seen from the central directory's order.
TEST(ZipWrite, StreamedFilesComeFirst) {
  TempDir t("qel-zipw");
  const std::string mib20(20 << 20, 'z');
  make_tree(t.path(), {file("one/z", mib20), file("two/y", mib20), file("two/z", mib20), file("mix/a", "small"),
                       file("mix/b", std::string(60 << 20, 'b'))});
  // `order` is the expected central directory order, and directory entries end in "/". 134217728
  // is exactly 128 MiB, that is 2 x 60 MiB + 8 MiB. One byte less makes mix/b streamed, and it
  // moves to the front.
  struct Case {
    const char* root;
    size_t memory_limit;
    std::vector<std::string> order;
  } cases[] = {
      // A lone file uses the lower threshold, so 20 MiB is streamed.
      {"one", size_t{1} << 30, {"one/z", "one/"}},
      {"two", size_t{1} << 30, {"two/", "two/y", "two/z"}},
      // 60 MiB is prepared only when 2 x 60 MiB + 8 MiB fits the limit.
      {"mix", 134217728, {"mix/", "mix/a", "mix/b"}},
      {"mix", 134217727, {"mix/b", "mix/", "mix/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.memory_limit));
    // Each case uses 4 threads at level 1, with the case's memory limit.
    auto z = zip_tree(t.path(), {c.root}, opts(4, c.memory_limit, 1));
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(central_names(*z), c.order);
    // Local headers come in the same order.
    auto a = zip_read::open(*z);
    ASSERT_TRUE(a);
    // Local header offsets rise strictly along the central directory.
    for (size_t i = 1; i < a->entries.size(); ++i) {
      EXPECT_LT(a->entries[i - 1].local_header_offset, a->entries[i].local_header_offset);
    }
  }
}

TEST(ZipWrite, PeersReadOurArchives) {
  if (!test_support::have_tool("unzip") || !test_support::have_tool("bsdtar"))
    GTEST_SKIP() << "unzip or bsdtar missing";
  TempDir t("qel-zipw");
  make_round_trip_tree(t.path());
  auto z = zip_tree(t.path(), {"tree"}, opts(4));
  ASSERT_TRUE(z) << z.error().message();
  test_support::write_file(t / "a.zip", *z);
  const std::string a = shell_quote((t / "a.zip").string());
  EXPECT_EQ(test_support::run_quiet("unzip -tq " + a), 0);
  EXPECT_EQ(test_support::run_quiet(std::string(kPython) + " -m zipfile -t " + a), 0);
  EXPECT_EQ(test_support::run_quiet("bsdtar -tvf " + a), 0);
  auto info = test_support::run_capture("zipinfo -v " + a);
  ASSERT_TRUE(info);
  // The expected local header flags 0x0808 include the data descriptor bit, which zipinfo reports
  // as an extended local header.
  EXPECT_NE(info->find("extended local header:                          yes"), std::string::npos);

  // unzip restores the tree as it was (directory times aside).
  fs::create_directories(t / "ux");
  ASSERT_EQ(test_support::run_quiet("cd " + shell_quote((t / "ux").string()) + " && unzip -q " + a), 0);
  EXPECT_EQ(tree_listing(t / "ux/tree"), tree_listing(t / "tree"));

  // Our own reader agrees on every entry: kind, mode, time and content.
  auto report = zip_extract::parse(*z, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(zip_extract::validate_layout(report->entries));
  decode::DecodeOptions d;
  d.threads = 4;
  for (const auto& e : report->entries) {
    SCOPED_TRACE(e.path);
    const fs::path p = t / e.path;
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(e.mode);
    // Only the low 16 bits of st_mode are compared, which hold the type and permission bits.
    EXPECT_EQ(*e.mode, st.st_mode & 0xFFFF);
    ASSERT_TRUE(e.modified);
    EXPECT_EQ(e.modified->seconds, st.st_mtim.tv_sec);
    Bytes content;
    output::VecWriter v(content);
    output::WriterSink sink(v);
    ASSERT_TRUE(zip_extract::decode_entry(*z, e, sink, d, {}));
    // A regular file's content must match the file on disk, and a symlink's content is its target.
    // Any other entry, such as a directory, decodes to nothing.
    if (S_ISREG(st.st_mode)) {
      EXPECT_TRUE(content == test_support::read_file(p));
    } else if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(std::string(content.begin(), content.end()), fs::read_symlink(p).string());
    } else {
      EXPECT_TRUE(content.empty());
    }
  }
}

TEST(ZipWrite, BytesDoNotDependOnTheThreadCount) {
  TempDir t("qel-zipw");
  std::vector<Node> nodes;
  // 300 files spread over 7 directories. Every third file is random data of 1000 + 37i bytes, and
  // the rest are word data of 500 + 301i bytes, so there are both hard-to-compress and
  // compressible entries.
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("d{}/{}{}", i % 7, i % 3 == 0 ? 'r' : 't', i);
    nodes.push_back(file(name, i % 3 == 0 ? random_data(1000 + i * 37, i) : word_data(500 + i * 301, i)));
  }
  nodes.push_back(file("big/streamed", word_data(size_t{20} << 20, 3)));
  make_tree(t / "tree", nodes);
  // Under this limit the 20 MiB file is streamed: 2 x 20 MiB + 8 MiB does not fit.
  constexpr size_t kLimit = size_t{40} << 20;
  auto one = zip_tree(t.path(), {"tree"}, opts(1, kLimit));
  auto eight = zip_tree(t.path(), {"tree"}, opts(8, kLimit));
  ASSERT_TRUE(one && eight);
  // The archives built with one thread and with eight threads must match byte for byte.
  EXPECT_TRUE(*one == *eight);
  // The streamed 20 MiB file standing first shows that the streaming path was taken in both runs.
  EXPECT_EQ(central_names(*one).front(), "tree/big/streamed");
}

}  // namespace
}  // namespace qel::archive_test
