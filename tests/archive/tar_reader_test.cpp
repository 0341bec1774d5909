// The tar reader: number fields, checksums, pax records, the record kinds of
// each format, and whole archives written by the peers read entry for entry
// like Python's tarfile reads them.

#include "archive/tar_reader.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "archive_support.hpp"

namespace qel::archive_test {
namespace {

using tar::EntryType;

// A plain literal reaches the string_view through strlen and stops at its first NUL, so " 644
// \0\0\0" yields five bytes; cases that need embedded NULs or an exact width build a std::string
// with an explicit length first.
Bytes field(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Octal fields may have leading spaces and end at a NUL or space; bytes after the NUL are ignored,
// as "7777777\0junk" shows. A first byte of 0x80 starts a positive base-256 value and 0xFF a
// negative two's-complement one, so {0x80, …, 0x01, 0x02} reads as 258 and eleven 0xFF bytes then
// 0xFE read as -2.
TEST(TarNumbers, OctalAndBase256) {
  // An empty value means parse_number must refuse the field: a non-octal digit, a stray letter, or
  // a number that does not fit in int64_t either way.
  struct Case {
    Bytes bytes;
    std::optional<int64_t> value;
  } cases[] = {
      {field(std::string("0000644\0", 8)), 0644},
      {field(" 644 \0\0\0"), 0644},
      {field(std::string(8, '\0')), 0},
      {field("        "), 0},
      {field(std::string("00000000017\0", 12)), 017},
      {field(std::string("7777777\0junk", 12)), 07777777},
      {field("0000009"), std::nullopt},
      {field("12x4"), std::nullopt},
      {field("77777777777777777777777"), std::nullopt},  // past 64 bits
      {Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}, 0x0102},
      {Bytes{0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
      {Bytes{0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // 2^63
      {Bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},     // 2^64
      {Bytes(12, 0xFF), -1},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // below INT64_MIN
      {Bytes{0x80, 0, 0, 0, 0, 0, 0, 5}, 5},                                     // 8-byte field
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}, -5},
  };
  for (const auto& c : cases) {
    // The hex dump names the failing case, since the byte fields do not print readably.
    EXPECT_EQ(tar::parse_number(c.bytes), c.value) << test_support::hex(c.bytes);
  }
}

// Each header must pass under the unsigned byte sum and the signed one, and a one-bit change must
// fail both.
TEST(TarHeader, BothChecksumFormsAndNothingElse) {
  // Bytes above 0x7F make the signed and unsigned sums differ, so each of the two checks is really
  // exercised.
  RawHeader h("caf\xC3\xA9-\xFF");
  for (bool signed_sum : {false, true}) {
    h.signed_sum(signed_sum);
    Bytes b = header_block(h);
    EXPECT_TRUE(tar::checksum_matches(tar::Block(b.data(), 512))) << signed_sum;
    // Flipping the low bit of the first name byte moves the sum by one, which the stored checksum
    // no longer matches.
    b[0] ^= 1;
    EXPECT_FALSE(tar::checksum_matches(tar::Block(b.data(), 512)));
  }
  Bytes zero(512, 0);
  EXPECT_TRUE(tar::is_zero_block(tar::Block(zero.data(), 512)));
  // An all-zero block is recognised as the end marker yet never passes as a header. Its checksum
  // field counts as eight spaces, so it sums to 256 against the 0 it stores.
  EXPECT_FALSE(tar::checksum_matches(tar::Block(zero.data(), 512)));
}

// The prefix field is joined to the name with '/' only under the POSIX magic. Once gnu() switches
// the magic, the same prefix bytes are ignored.
TEST(TarHeader, PrefixOnlyUnderThePosixMagic) {
  RawHeader h = RawHeader("name").with_prefix("pre/fix");
  Bytes posix = header_block(h);
  h.gnu();
  Bytes gnu = header_block(h);
  EXPECT_EQ(tar::parse_header(tar::Block(posix.data(), 512))->name, "pre/fix/name");
  EXPECT_EQ(tar::parse_header(tar::Block(gnu.data(), 512))->name, "name");
  // A name field filling all 100 bytes has no NUL.
  h = RawHeader(std::string(100, 'q'));
  Bytes full = header_block(h);
  EXPECT_EQ(tar::parse_header(tar::Block(full.data(), 512))->name, std::string(100, 'q'));
}

// pax_record wraps "key=value" in its decimal length and a newline. The hand-written bad records
// count exactly: "9 pathab\n" is nine bytes but lacks '='; "12 path=ab\n" is eleven bytes claiming
// twelve; "10 path=ab" has the right length but no newline.
TEST(TarPax, Records) {
  const auto rec = pax_record;
  struct Case {
    std::string records;
    std::optional<std::string> error;
    // Left empty for the error cases, since v need not hold anything once parse_pax refuses.
    std::function<void(const tar::PaxValues&)> check;
  } cases[] = {
      {rec("path=a/b") + rec("linkpath=t") + rec("size=12") + rec("mtime=1600000000.25") + rec("uname=me"),
       std::nullopt,
       [](const tar::PaxValues& v) {
         EXPECT_EQ(v.path, "a/b");
         EXPECT_EQ(v.linkpath, "t");
         EXPECT_EQ(v.size, 12u);
         // The fraction .25 becomes 250000000 nanoseconds beside the whole seconds.
         EXPECT_EQ(v.mtime, (std::pair<int64_t, uint32_t>{1600000000, 250000000}));
         // sparse is set only by a GNU.sparse key, as the later case shows, never by the ordinary
         // keys.
         EXPECT_FALSE(v.sparse);
       }},
      {rec("path=first") + rec("path=second"), std::nullopt,
       [](const tar::PaxValues& v) { EXPECT_EQ(v.path, "second"); }},
      {rec("path=x") + rec("path="), std::nullopt, [](const tar::PaxValues& v) { EXPECT_FALSE(v.path); }},
      {rec("mtime=-1.5"), std::nullopt,
       [](const tar::PaxValues& v) {
         // A negative time is floored: -1.5 is -2 seconds plus 500000000 nanoseconds, so the
         // nanosecond part stays non-negative.
         EXPECT_EQ(v.mtime, (std::pair<int64_t, uint32_t>{-2, 500000000}));
       }},
      {rec("path=a=b c") + std::string(20, '\0'), std::nullopt,
       [](const tar::PaxValues& v) { EXPECT_EQ(v.path, "a=b c"); }},
      {rec("GNU.sparse.major=1"), std::nullopt, [](const tar::PaxValues& v) { EXPECT_TRUE(v.sparse); }},
      {rec(std::string("path=a\0b", 8)), "extended header value of path contains a NUL byte", {}},
      {rec(std::string("linkpath=\0", 10)), "extended header value of linkpath contains a NUL byte", {}},
      {"12 path=ab\n", "extended header record with a bad length", {}},
      {"10 path=ab", "extended header record not ended by a newline", {}},
      {"path=ab\n", "extended header record without a length", {}},
      {"x path=ab\n", "extended header record with a bad length", {}},
      {"9 pathab\n", "extended header record without '='", {}},
      {rec("size=-1"), "bad extended header size", {}},
      {rec("mtime=1.x"), "bad extended header mtime", {}},
  };
  // A fresh PaxValues per case, so no value carries over from an earlier record set.
  for (const auto& c : cases) {
    tar::PaxValues v;
    // parse_pax fills v and returns an error message, or nothing on success.
    auto err = tar::parse_pax(field(c.records), v);
    EXPECT_EQ(err, c.error) << c.records;
    if (c.check && !err) c.check(v);
  }
}

// Every entry the reader returns, one line each, data included.
struct ReadResult {
  // entries and data run in parallel: data[i] holds every byte read_data gave for entries[i].
  std::vector<tar::Entry> entries;
  std::vector<std::string> data;
  // Set by the first failing next() or read_data(). Entries completed before it are kept.
  std::optional<error::IoError> error;
};

// Returns after the end of the archive or the first error, whichever comes first.
ReadResult read_all(const Bytes& archive, size_t piece = 7) {
  // Feeds the reader in small pieces so that no read lines up with a block.
  struct Trickle final : tar::ByteSource {
    std::span<const uint8_t> rest;
    size_t piece;
    IoResult<size_t> read(std::span<uint8_t> out) override {
      // Each read returns at most piece bytes, and 0 once the input is used up, which is how the
      // reader sees the end.
      const size_t n = std::min({out.size(), rest.size(), piece});
      std::copy_n(rest.begin(), n, out.begin());
      rest = rest.subspan(n);
      return n;
    }
  } source;
  source.rest = archive;
  source.piece = piece;
  tar::Reader reader(source);
  ReadResult out;
  for (;;) {
    auto e = reader.next();
    // next() yields an error, an empty optional at the end, or the next entry.
    if (!e) {
      out.error = e.error();
      return out;
    }
    if (!*e) return out;
    std::string data;
    uint8_t buf[1000];
    for (;;) {
      // read_data is called until it returns 0; an error here ends the run before the entry is
      // stored.
      auto n = reader.read_data(buf);
      if (!n) {
        out.error = n.error();
        return out;
      }
      if (*n == 0) break;
      data.append(reinterpret_cast<const char*>(buf), *n);
    }
    // An entry is pushed only after all its data is read, so an entry whose data fails is not
    // listed.
    out.entries.push_back(std::move(**e));
    out.data.push_back(std::move(data));
  }
}

TEST(TarReader, RecordKindsOfEachFormat) {
  // 304 bytes cannot fit the 100-byte name field, even with a 155-byte prefix, so it needs a
  // long-name record.
  const std::string long_name = std::string(300, 'L') + "/end";
  const std::string long_link = std::string(200, 'K');
  Bytes a;
  // GNU long name and long link for one symbolic link.
  append(a, header_block(RawHeader("././@LongLink").of_type('L').with_size(long_name.size() + 1).gnu()));
  append_data(a, long_name + std::string(1, '\0'));
  append(a, header_block(RawHeader("././@LongLink").of_type('K').with_size(long_link.size() + 1).gnu()));
  append_data(a, long_link + std::string(1, '\0'));
  append(a, header_block(RawHeader("short").of_type('2').with_link("short-target").gnu()));
  // A global header is ignored; a pax header applies to the next entry only.
  const std::string global = pax_record("path=not-this-one");
  append(a, header_block(RawHeader("g").of_type('g').with_size(global.size())));
  append_data(a, global);
  // The pax mtime and path override the next header's own fields; size=3 matches the header here.
  const std::string pax = pax_record("path=pax/name") + pax_record("mtime=1500000000") + pax_record("size=3");
  append(a, header_block(RawHeader("x").of_type('x').with_size(pax.size())));
  append_data(a, pax);
  append(a, header_block(RawHeader("header-name").with_size(3)));
  append_data(a, "abc");
  // An unknown type is returned with its data, for the caller to skip.
  append(a, header_block(RawHeader("odd").of_type('Q').with_size(700)));
  append_data(a, std::string(700, 'q'));
  // Base-256 size; a regular type with a trailing slash is a directory.
  append(a, header_block(RawHeader("b256").with_size_field(std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12))));
  append_data(a, "12345");
  append(a, header_block(RawHeader("olddir/")));
  // Links and directories carry no data whatever their size says.
  append(a, header_block(RawHeader("hl").of_type('1').with_size(99).with_link("b256")));
  append(a, header_block(RawHeader("fifo").of_type('6').with_size(99)));
  // 'X', the extended header of older Solaris tar, reads as 'x'.
  const std::string solaris = pax_record("path=" + long_name) + pax_record("linkpath=" + long_link);
  append(a, header_block(RawHeader("X").of_type('X').with_size(solaris.size())));
  append_data(a, solaris);
  // The 'X' records give this symbolic link its path and target in place of "cut".
  append(a, header_block(RawHeader("cut").of_type('2').with_link("cut")));
  append(a, header_block(RawHeader("after").with_size(1)));
  append_data(a, "!");
  append_end(a);
  // Bytes after the two zero blocks must never surface as an entry.
  append_data(a, "data after the end is never read");

  // One byte per read, reads that never align with a block, exactly one block, and the whole
  // archive in one read.
  for (size_t piece : {1, 7, 512, 100000}) {
    SCOPED_TRACE(piece);
    auto r = read_all(a, piece);
    ASSERT_FALSE(r.error) << r.error->message();
    // The L, K, g, x and X records fold into the entries they describe: short, header-name, odd,
    // b256, olddir, hl, fifo, cut and after.
    ASSERT_EQ(r.entries.size(), 9u);
    EXPECT_EQ(r.entries[0].path, long_name);
    EXPECT_EQ(r.entries[0].link_target, long_link);
    EXPECT_EQ(r.entries[0].type, EntryType::Symlink);
    EXPECT_EQ(r.entries[1].path, "pax/name");
    EXPECT_EQ(r.entries[1].mtime, 1500000000);
    EXPECT_EQ(r.data[1], "abc");
    EXPECT_EQ(r.entries[2].type, EntryType::Other);
    EXPECT_EQ(r.data[2], std::string(700, 'q'));
    EXPECT_EQ(r.data[3], "12345");
    EXPECT_EQ(r.entries[3].mtime, 014000000000);
    EXPECT_EQ(r.entries[4].type, EntryType::Directory);
    EXPECT_EQ(r.entries[5].type, EntryType::HardLink);
    // The reader reports size 0 for a hard link whatever its header declares.
    EXPECT_EQ(r.entries[5].size, 0u);
    EXPECT_EQ(r.entries[6].type, EntryType::Special);
    EXPECT_EQ(r.entries[7].path, long_name);
    EXPECT_EQ(r.entries[7].link_target, long_link);
    EXPECT_EQ(r.entries[7].type, EntryType::Symlink);
    EXPECT_EQ(r.entries[8].path, "after");
    EXPECT_EQ(r.data[8], "!");
  }
}

TEST(TarReader, Refusals) {
  const std::string iterate = "failed to iterate over archive";
  struct Case {
    const char* name;
    Bytes archive;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Bytes a = header_block(RawHeader("f").with_size(1));
    a[0] ^= 0x20;  // checksum no longer matches
    cases.push_back({"checksum", a, iterate + ": the header at byte 0 has a bad checksum"});
    // The second header: where it begins is counted through the first one's data.
    Bytes b = header_block(RawHeader("e").with_size(600));
    append_data(b, std::string(600, 'e'));
    append(b, a);
    cases.push_back({"checksum of a later header", b, iterate + ": the header at byte 1536 has a bad checksum"});
  }
  // Text that is not a zero block fails as a header with a bad checksum at byte 0.
  cases.push_back({"text", field(std::string(2000, 'x')), iterate + ": the header at byte 0 has a bad checksum"});
  {
    Bytes a = header_block(RawHeader("f"));
    a.resize(300);
    cases.push_back({"short header", a, iterate + ": the archive ends inside the entry at byte 0"});
  }
  {
    // The declared size alone refuses it; the two gigabytes are never read.
    Bytes a = header_block(RawHeader("././@LongLink").of_type('L').with_size(uint64_t{2} << 30).gnu());
    cases.push_back(
        {"huge long name", a, iterate + ": a 'L' record of 2147483648 bytes exceeds the limit of 1048576 bytes"});
  }
  {
    // One byte over the limit is refused too.
    Bytes a = header_block(RawHeader("x").of_type('x').with_size((uint64_t{1} << 20) + 1));
    cases.push_back({"huge pax", a, iterate + ": a 'x' record of 1048577 bytes exceeds the limit of 1048576 bytes"});
  }
  {
    const std::string pax = pax_record(std::string("path=a\0b", 8));
    Bytes a = header_block(RawHeader("x").of_type('x').with_size(pax.size()));
    append_data(a, pax);
    // The error surfaces from next() before the header after the pax record is returned.
    append(a, header_block(RawHeader("f")));
    cases.push_back({"NUL in pax path", a, iterate + ": extended header value of path contains a NUL byte"});
  }
  {
    Bytes a = header_block(RawHeader("sparse").of_type('S').with_size(10));
    cases.push_back({"GNU sparse", a, iterate + ": sparse file `sparse` is not supported"});
    const std::string pax = pax_record("GNU.sparse.major=1");
    Bytes b = header_block(RawHeader("x").of_type('x').with_size(pax.size()));
    append_data(b, pax);
    append(b, header_block(RawHeader("GNUSparseFile.0/s").with_size(10)));
    cases.push_back({"pax sparse", b, iterate + ": sparse file `GNUSparseFile.0/s` is not supported"});
  }
  {
    // A long name followed by the end marker leaves an entry that never arrives; the error points
    // at the long name's header.
    Bytes a = header_block(RawHeader("././@LongLink").of_type('L').with_size(5).gnu());
    append_data(a, "name");
    append_end(a);
    cases.push_back({"long name without its entry", a, iterate + ": the archive ends inside the entry at byte 0"});
    // The entry begins at its first record's header (byte 1024): a cut in
    // the record (1536 to 2136), in its padding or in the header after it is
    // inside the entry there.
    Bytes b = header_block(RawHeader("e").with_size(1));
    append_data(b, "e");
    append(b, header_block(RawHeader("././@LongLink").of_type('L').with_size(600).gnu()));
    append_data(b, std::string(599, 'n'));
    Bytes in_record = b;
    in_record.resize(1536 + 300);
    cases.push_back({"cut in a long name", in_record, iterate + ": the archive ends inside the entry at byte 1024"});
    Bytes in_header = b;
    append(in_header, header_block(RawHeader("f")));
    in_header.resize(in_header.size() - 100);
    cases.push_back({"cut in the header after a long name", in_header,
                     iterate + ": the archive ends inside the entry at byte 1024"});
    Bytes in_padding = b;
    in_padding.resize(1536 + 700);
    cases.push_back(
        {"cut in a long name's padding", in_padding, iterate + ": the archive ends inside the entry at byte 1024"});
  }
  {
    Bytes a = header_block(RawHeader("f").with_size(10));
    append(a, field("12345"));
    // No "failed to iterate" prefix: this error comes from read_data, not next().
    cases.push_back({"data cut short", a, "the archive ends inside the entry at byte 0"});
    // Data the caller leaves unread, and the padding after it, are skipped
    // by the next call.
    Bytes b = header_block(RawHeader("dev").of_type('3'));
    append(b, header_block(RawHeader("f").with_size(700)));
    append_data(b, std::string(700, 'f'));
    b.resize(b.size() - 100);
    cases.push_back({"padding cut short", b, iterate + ": the archive ends inside the entry at byte 512"});
  }
  {
    // A 'z' in the mtime field makes it unreadable as octal.
    Bytes a = header_block(RawHeader("f").with_mtime_field("1234567890z"));
    cases.push_back({"bad number", a, iterate + ": the header at byte 0 has an unreadable mode, size or time"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_all(c.archive, 512);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    // Every refusal here, whatever its cause, is reported as invalid data.
    EXPECT_EQ(r.error->kind(), error::IoKind::InvalidData);
  }
}

TEST(TarReader, EndOfData) {
  // No entries at all, and an archive that stops between entries.
  EXPECT_TRUE(read_all({}).entries.empty());
  EXPECT_FALSE(read_all({}).error);
  Bytes a = header_block(RawHeader("f").with_size(2));
  append_data(a, "hi");
  // An archive that stops right after an entry's padding, without zero blocks, ends without error.
  auto r = read_all(a);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.entries.size(), 1u);
  // Data the caller leaves unread is skipped.
  append(a, header_block(RawHeader("g").with_size(1)));
  append_data(a, "g");
  // The data is never read here, so each next() must skip the previous entry's data and padding on
  // its own.
  tar::SpanSource src(a);
  tar::Reader reader(src);
  ASSERT_EQ((*reader.next())->path, "f");
  ASSERT_EQ((*reader.next())->path, "g");
  EXPECT_FALSE(*reader.next());
  // The zero blocks that end an archive, cut short, end it all the same.
  Bytes cut_end = a;
  // 300 zero bytes, less than one block, still end the archive cleanly.
  cut_end.resize(cut_end.size() + 300, 0);
  r = read_all(cut_end);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.entries.size(), 2u);
}

// An empty long-name record names the entry "" (which unpacking skips).
TEST(TarReader, EmptyLongName) {
  // No size, so the long-name record has no data and the path it gives is empty.
  Bytes a = header_block(RawHeader("././@LongLink").of_type('L').gnu());
  append(a, header_block(RawHeader("f").with_size(1)));
  append_data(a, "x");
  auto r = read_all(a);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "");
}

// Inputs the fuzzer once crashed on (tests/archive/fixtures) must read cleanly.
TEST(TarReader, FuzzFixtures) {
  const char* dir = std::getenv("QEL_SOURCE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "QEL_SOURCE_DIR is not set";
  const fs::path fixtures = fs::path(dir) / "tests/archive/fixtures";
  if (!fs::exists(fixtures)) GTEST_SKIP() << "no fixtures";
  // The results are discarded: each fixture only has to be read to an end or an error.
  for (const auto& f : fs::directory_iterator(fixtures)) (void)read_all(test_support::read_file(f.path()), 512);
}

// Entries as Python's tarfile sees them: name (trailing slash dropped), type,
// link target, size, permission bits, whole seconds of the time.
std::string python_view(const fs::path& archive) {
  static const char* script = R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        print('%s|%s|%s|%d|%o|%d' % (m.name, m.type.decode(), m.linkname, m.size if m.isreg() else 0, m.mode & 0o7777, int(m.mtime)))
)";
  TempDir t("qel-py");
  test_support::write_file(t / "s.py", script);
  auto out = test_support::run_capture(std::string(kPython) + " " + shell_quote((t / "s.py").string()) + " " +
                                       shell_quote(archive.string()));
  // A marker in place of an empty string, so a Python failure shows up in the comparison.
  return out.value_or("<python failed>");
}

std::string our_view(const fs::path& archive) {
  // Reads of 4096 bytes, eight blocks at a time.
  auto r = read_all(test_support::read_file(archive), 4096);
  if (r.error) return "<error: " + r.error->message() + ">";
  std::ostringstream out;
  for (const auto& e : r.entries) {
    std::string name = e.path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // A NUL typeflag is printed as '0' so the two listings can be compared line for line.
    const char type = e.typeflag == '\0' ? '0' : e.typeflag;
    out << fmt::format("{}|{}|{}|{}|{:o}|{}\n", name, type, e.link_target, e.size, e.mode, e.mtime);
  }
  return out.str();
}

TEST(TarReader, PeerArchivesReadLikeTarfile) {
  for (bool ustar : {false, true}) {
    TempDir t;
    for (const auto& archive : peer_archives(t.path(), ustar)) {
      SCOPED_TRACE(archive.name);
      const std::string expected = python_view(archive.path);
      // A listing of at least 200 bytes guards against two empty views agreeing.
      EXPECT_GT(expected.size(), 200u);
      EXPECT_EQ(our_view(archive.path), expected);
    }
  }
}

}  // namespace
}  // namespace qel::archive_test
