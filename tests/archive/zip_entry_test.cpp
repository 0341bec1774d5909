// ZIP entries from paths, their preparation in memory, and the preparation of a
// list on a pool.
#include "archive/zip_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/select.hpp"
#include "deflate/segment_encoder.hpp"
#include "tree.hpp"

namespace qel::archive_test {
namespace {

using test_support::Bytes;

// The CRC-32 of a whole buffer, seeded with 0, which is what the prepared results are checked
// against; an empty buffer gives 0.
uint32_t crc_of(const Bytes& b) { return static_cast<uint32_t>(crc32_z(0, b.data(), b.size())); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Raw deflate decoding by zlib, the reference: the whole stream must be used.
std::optional<Bytes> inflate_raw(const Bytes& in) {
  // Zero-initialised so that the allocator fields are null, which zlib takes as a request for its
  // default allocator.
  z_stream z{};
  // Window bits of -15 select a raw deflate stream with no zlib or gzip wrapper, the form that
  // zip::prepare is expected to produce for deflate entries.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Bytes out;
  std::vector<uint8_t> buf(1 << 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass offers a fresh 64 KiB buffer and keeps only the part that was filled. Any return
  // code other than Z_OK ends the loop, whether that is the stream end, an error, or Z_BUF_ERROR
  // when no progress is possible.
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  }
  // Both conditions are needed. The final block must be reached, so truncated data fails, and no
  // input may be left over, so bytes after the stream also fail. Either failure gives nullopt,
  // which never equals expected content.
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// Builds the entry from the path and then prepares it. An entry error is returned before prepare
// runs, so a bad name or kind is reported rather than a compression error.
Result<zip::Prepared> prepare_path(const std::string& source, const std::string& name, uint8_t level = 6) {
  auto e = zip::entry({source, name});
  if (!e) return fail(e.error());
  return zip::prepare(*e, level);
}

void set_mtime_ns(const std::string& path, time_t sec, long nsec) {
  // Index 0 is the access time, left alone by UTIME_OMIT. Index 1 sets the modification time to
  // sec plus nsec. AT_SYMLINK_NOFOLLOW would set a link's own time. The ASSERT returns only from
  // this helper.
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ZipEntryTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. at() joins with a plain "/" so that the result
  // compares equal to the source string that the entry keeps.
  ZipEntryTest() : tmp_("qel-zip-entry") {}
  std::string at(const std::string& rel) const { return tmp_.path().string() + "/" + rel; }
  test_support::TempDir tmp_;
};

TEST_F(ZipEntryTest, PrepareTable) {
  const Bytes random = test_support::random_bytes(100000, 7);
  const std::string text = test_support::word_text(50000, 3, std::vector<const char*>{"alpha", "beta", "gamma"});
  make_tree(tmp_.path(), {dir("d"), file("empty"), file("text", text), link("ln", "some/target")});
  test_support::write_file(at("random"), random);

  struct Case {
    const char* source;
    const char* name;
    zip::Entry::Kind kind;
    const char* zip_name;
    uint16_t method;
    Bytes content;
  } cases[] = {
      {"d", "x/d", zip::Entry::Kind::Directory, "x/d/", zip::kMethodStored, {}},
      {"ln", "ln", zip::Entry::Kind::Symlink, "ln", zip::kMethodStored, bytes_of("some/target")},
      {"empty", "./empty", zip::Entry::Kind::File, "empty", zip::kMethodStored, {}},
      {"random", "a/./random", zip::Entry::Kind::File, "a/random", zip::kMethodStored, random},
      {"text", "text", zip::Entry::Kind::File, "text", zip::kMethodDeflate, bytes_of(text)},
  };
  for (const Case& c : cases) {
    auto e = zip::entry({at(c.source), c.name});
    ASSERT_TRUE(e.has_value()) << c.source << ": " << e.error().message();
    EXPECT_EQ(e->kind, c.kind) << c.source;
    EXPECT_EQ(e->name, c.zip_name);
    EXPECT_EQ(e->source, at(c.source));
    // A directory's size is 0. Other kinds take their content's byte count, so the link counts the
    // 11 bytes of "some/target".
    EXPECT_EQ(e->size, c.kind == zip::Entry::Kind::Directory ? 0 : c.content.size()) << c.source;
    struct stat st;
    ASSERT_EQ(::lstat(at(c.source).c_str(), &st), 0);
    // Only the low 16 bits of lstat's st_mode are kept. These include the type bits, and a link is
    // not followed, so "ln" is expected with the symlink type.
    EXPECT_EQ(e->mode, st.st_mode & 0xFFFF);
    auto p = zip::prepare(*e, 6);
    ASSERT_TRUE(p.has_value()) << c.source << ": " << p.error().message();
    EXPECT_EQ(p->method, c.method) << c.source;
    EXPECT_EQ(p->uncompressed_size, c.content.size()) << c.source;
    EXPECT_EQ(p->crc, crc_of(c.content)) << c.source;
    // Random bytes are expected stored and compared byte for byte. Word text must come out
    // deflated, smaller than its input, and must inflate back exactly.
    if (c.method == zip::kMethodStored) {
      EXPECT_EQ(p->data, c.content) << c.source;
    } else {
      EXPECT_LT(p->data.size(), c.content.size());
      EXPECT_EQ(inflate_raw(p->data), c.content) << c.source;
    }
  }
}

TEST_F(ZipEntryTest, LongZeroFileIsThreeSegmentsWithHistory) {
  const Bytes zeros(2500000, 0);
  test_support::write_file(at("zeros"), zeros);
  auto p = prepare_path(at("zeros"), "zeros", 6);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->method, zip::kMethodDeflate);
  EXPECT_EQ(p->uncompressed_size, zeros.size());
  EXPECT_EQ(p->crc, crc_of(zeros));
  EXPECT_EQ(inflate_raw(p->data), zeros);

  // 1,048,576 + 1,048,576 + 402,848 bytes, the later two primed with 32 KiB.
  Bytes want;
  // Segments start every 1,048,576 bytes. The 2,500,000 zeros therefore make three segments, and
  // the last is cut at the file's end, giving 402,848 bytes.
  const uint64_t starts[] = {0, 1048576, 2097152};
  for (uint64_t start : starts) {
    // Each later segment is handed the 32,768 bytes before its start as history. For the second
    // segment, buf holds 32,768 + 1,048,576 bytes, and the history count tells encode_segment how
    // much of it is context only.
    const uint64_t history = start == 0 ? 0 : 32768;
    const uint64_t end = std::min<uint64_t>(start + 1048576, zeros.size());
    Bytes buf(zeros.begin() + static_cast<long>(start - history), zeros.begin() + static_cast<long>(end));
    auto seg = deflate_encode::encode_segment(std::move(buf), history, 6);
    want.insert(want.end(), seg.bytes.begin(), seg.bytes.end());
  }
  // These five bytes are an empty final stored block: 0x01 sets BFINAL with type stored, then LEN
  // 0000 and NLEN FFFF. The segments are joined and this block closes the stream.
  for (uint8_t b : {0x01, 0x00, 0x00, 0xFF, 0xFF}) want.push_back(b);
  EXPECT_EQ(p->data, want);
}

TEST_F(ZipEntryTest, ModificationTimes) {
  make_tree(tmp_.path(), {file("f")});
  struct Case {
    time_t sec;
    long nsec;
    bool has;
    uint32_t mtime;
  } cases[] = {
      {0, 0, true, 0},
      {1, 500000000, true, 1},  // the fraction is dropped
      {1700000000, 0, true, 1700000000},
      {4294967295, 999999999, true, 4294967295u},
      {4294967296, 0, false, 0},  // 2^32: past the field
      {-1, 0, false, 0},          // 1969-12-31 23:59:59
      {-1, 500000000, false, 0},  // half a second before 1970
  };
  // The same file is reused for each case, with its time reset before each entry is taken. Whole
  // seconds from 0 to 2^32-1 fit the 32-bit field. Later times, or times before 1970 even by half
  // a second, give no time at all.
  for (const Case& c : cases) {
    set_mtime_ns(at("f"), c.sec, c.nsec);
    auto e = zip::entry({at("f"), "f"});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->has_mtime, c.has) << c.sec;
    if (c.has) {
      EXPECT_EQ(e->mtime, c.mtime) << c.sec;
    }
  }
}

TEST_F(ZipEntryTest, ModeKeepsTypeAndSpecialBits) {
  make_tree(tmp_.path(), {file("f"), dir("d")});
  // Setuid on the file and sticky on the directory. The entry's mode must keep these special bits
  // together with S_IFREG or S_IFDIR.
  ASSERT_EQ(::chmod(at("f").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(at("d").c_str(), 01777), 0);
  auto f = zip::entry({at("f"), "f"});
  auto d = zip::entry({at("d"), "d"});
  ASSERT_TRUE(f && d);
  EXPECT_EQ(f->mode, S_IFREG | 04755u);
  EXPECT_EQ(d->mode, S_IFDIR | 01777u);
}

TEST_F(ZipEntryTest, NamesAndKindsRefused) {
  make_tree(tmp_.path(), {file("f"), fifo("p")});
  struct Case {
    const char* source;
    const char* name;
    const char* message;
  } cases[] = {
      {"f", "a/\xff/b", "invalid ZIP archive: ZIP path a/\xEF\xBF\xBD/b is not UTF-8"},
      {"f", "a/\xC0\xAF", "invalid ZIP archive: ZIP path a/\xEF\xBF\xBD\xEF\xBF\xBD is not UTF-8"},  // overlong
      {"f", "\xED\xA0\x80", "invalid ZIP archive: ZIP path \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD is not UTF-8"},
      {"f", "../x", "invalid ZIP archive: unsafe ZIP path ../x"},
      {"f", "a/../x", "invalid ZIP archive: unsafe ZIP path a/../x"},
      {"f", "/abs", "invalid ZIP archive: unsafe ZIP path /abs"},
      {"f", "./", "invalid ZIP archive: empty ZIP path"},
      {"f", "", "invalid ZIP archive: empty ZIP path"},
      {"p", "p", nullptr},
  };
  for (const Case& c : cases) {
    auto e = zip::entry({at(c.source), c.name});
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().kind(), error::Error::Kind::InvalidZip);
    // A null message marks the FIFO case. Its text names the full source path, which depends on
    // the temporary directory and so is built here.
    const std::string want = c.message ? c.message : "invalid ZIP archive: unsupported filesystem entry " + at("p");
    EXPECT_EQ(e.error().message(), want);
  }
  // Well-formed multi-byte sequences pass and are kept unchanged in the name.
  auto ok = zip::entry({at("f"), "dir/\xC3\xA9t\xC3\xA9"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "dir/\xC3\xA9t\xC3\xA9");

  // A missing source fails with an I/O error, not InvalidZip, because the path itself cannot be
  // examined.
  auto missing = zip::entry({at("nope"), "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Error::Kind::Io);
}

TEST_F(ZipEntryTest, LevelIsCheckedForFilesOnly) {
  make_tree(tmp_.path(), {file("f", "x"), dir("d")});
  // Levels 0 and 10 both fall outside 1 to 9. A file refuses both, while a directory prepares
  // anyway because it has no data to compress.
  for (uint8_t level : {0, 10}) {
    auto p = prepare_path(at("f"), "f", level);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "invalid configuration: compression level must be between 1 and 9");
    EXPECT_TRUE(prepare_path(at("d"), "d", level).has_value());
  }
}

// A file changed after it was looked at is refused, never archived with sizes
// that do not match its data, and a FIFO put in its place cannot hang the run.
TEST_F(ZipEntryTest, FileChangedSinceItsEntry) {
  make_tree(tmp_.path(), {file("grown", "abc"), file("shrunk", "abcdef"), file("swapped", "abc"), file("linked", "abc"),
                          file("target", "abc")});
  // The entries are taken first and the files are changed afterwards, so prepare meets data that
  // no longer matches what the entry recorded.
  auto grown = zip::entry({at("grown"), "grown"});
  auto shrunk = zip::entry({at("shrunk"), "shrunk"});
  auto swapped = zip::entry({at("swapped"), "swapped"});
  auto linked = zip::entry({at("linked"), "linked"});
  ASSERT_TRUE(grown && shrunk && swapped && linked);
  test_support::write_file(at("grown"), "abcd");
  test_support::write_file(at("shrunk"), "abc");
  fs::remove(at("swapped"));
  make_tree(tmp_.path(), {fifo("swapped")});
  fs::remove(at("linked"));
  make_tree(tmp_.path(), {link("linked", "target")});

  // Growing and shrinking are both caught as an Io error that names the source, so no archive is
  // written with sizes that differ from the data.
  for (auto* e : {&*grown, &*shrunk}) {
    auto p = zip::prepare(*e, 6);
    ASSERT_FALSE(p.has_value());
    ASSERT_EQ(p.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(p.error().message(), e->source + " changed size while it was read");
  }
  // The FIFO is refused as an unsupported entry instead of being read, so the test cannot block
  // waiting on it.
  auto fifo_prepared = zip::prepare(*swapped, 6);
  ASSERT_FALSE(fifo_prepared.has_value());
  EXPECT_EQ(fifo_prepared.error().message(), "invalid ZIP archive: unsupported filesystem entry " + at("swapped"));
  // ELOOP is what open reports when told not to follow a final symlink. The expectation therefore
  // shows that the file is opened without following links.
  auto link_prepared = zip::prepare(*linked, 6);
  ASSERT_FALSE(link_prepared.has_value());
  ASSERT_EQ(link_prepared.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(link_prepared.error().io_error()->os_code(), ELOOP);
}

// A tree of a few thousand mixed entries: the prepared results must not
// depend on the thread count.
TEST_F(ZipEntryTest, ParallelPreparationEqualsSerial) {
  std::vector<Node> nodes;
  std::mt19937 rng(11);
  const std::vector<const char*> words = {"lorem", "ipsum", "dolor", "sit", "amet", "qel"};
  // Every file that is compressed costs the encoder's table set-up, which is
  // slow under the sanitizers: two entries in fifteen are compressed.
  for (int i = 0; i < 3000; ++i) {
    // Files are spread over 37 directories under t. The index is part of each name, so every path
    // is distinct.
    const std::string path = "t/d" + std::to_string(i % 37) + "/f" + std::to_string(i);
    // Out of every fifteen paths: one word-text file, one random file, one link, two directories
    // and ten empty files.
    switch (i % 15) {
      case 0: nodes.push_back(file(path, test_support::word_text(rng() % 20000, i, words))); break;
      case 1: {
        const Bytes r = test_support::random_bytes(rng() % 5000, i);
        nodes.push_back(file(path, std::string(r.begin(), r.end())));
        break;
      }
      case 2: nodes.push_back(link(path, "../target-" + std::to_string(i))); break;
      case 3:
      case 4: nodes.push_back(dir(path)); break;
      default: nodes.push_back(file(path, "")); break;
    }
  }
  // At 1,200,000 bytes, more than one 1,048,576-byte segment, this file goes through the
  // multi-segment path.
  nodes.push_back(file("t/big", test_support::word_text(1200000, 5, words)));  // two segments
  nodes.push_back(dir("t/empty"));
  make_tree(tmp_.path(), nodes);

  // Entries keep the order in which select returned the inputs. The loop at the end requires both
  // runs to deliver the results in exactly that order.
  auto inputs = archive_create::select(std::vector<std::string>{at("t")}, {}, "-");
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  std::vector<zip::Entry> entries;
  for (const auto& in : *inputs) {
    auto e = zip::entry(in);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    entries.push_back(std::move(*e));
  }
  // Collects every prepared result in the order the consumer receives it, for a given thread
  // count.
  auto run = [&](size_t threads) {
    encode::EncodeOptions options;
    options.threads = threads;
    options.level = 6;
    std::vector<zip::Prepared> out;
    auto r = zip::prepare_entries(entries, options, [&](zip::Prepared p) -> Result<void> {
      out.push_back(std::move(p));
      return {};
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return out;
  };
  const std::vector<zip::Prepared> serial = run(1);
  const std::vector<zip::Prepared> parallel = run(8);
  ASSERT_EQ(serial.size(), entries.size());
  ASSERT_EQ(parallel.size(), entries.size());
  size_t deflated = 0;
  // Results are compared index by index. Checking the name ties each result to its own entry, so a
  // reordering fails even if the data match.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(parallel[i].entry.name, entries[i].name);
    EXPECT_EQ(serial[i].entry.name, entries[i].name);
    EXPECT_EQ(parallel[i].method, serial[i].method) << entries[i].name;
    EXPECT_EQ(parallel[i].crc, serial[i].crc) << entries[i].name;
    EXPECT_EQ(parallel[i].uncompressed_size, serial[i].uncompressed_size) << entries[i].name;
    EXPECT_TRUE(parallel[i].data == serial[i].data) << entries[i].name;
    if (serial[i].method == zip::kMethodDeflate) ++deflated;
  }
  // About 200 files are word text, plus t/big. Requiring more than 150 deflated results guards
  // that the deflate path really ran under both thread counts.
  EXPECT_GT(deflated, 150u);
}

// Two directories need no compression, yet with two threads and a 1000-byte limit the job
// reservation is refused before the consumer sees anything. With one thread the same list succeeds
// and both entries are consumed.
TEST_F(ZipEntryTest, ReservationBeyondTheLimitIsRefusedBeforeAnyWork) {
  make_tree(tmp_.path(), {dir("a"), dir("b")});
  std::vector<zip::Entry> entries;
  for (const char* d : {"a", "b"}) entries.push_back(*zip::entry({at(d), d}));
  encode::EncodeOptions options;
  options.memory_limit = 1000;
  options.threads = 2;
  int consumed = 0;
  auto count = [&](zip::Prepared) -> Result<void> {
    ++consumed;
    return {};
  };
  auto r = zip::prepare_entries(entries, options, count);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid configuration: a parallel job reservation exceeds the memory limit");
  EXPECT_EQ(consumed, 0);
  options.threads = 1;
  EXPECT_TRUE(zip::prepare_entries(entries, options, count).has_value());
  EXPECT_EQ(consumed, 2);
}

TEST_F(ZipEntryTest, FirstFailureEndsTheRun) {
  std::vector<Node> nodes;
  auto name = [](int i) { return std::string("f") + std::to_string(i); };
  for (int i = 0; i < 40; ++i) nodes.push_back(file(name(i), std::string(100, 'x')));
  make_tree(tmp_.path(), nodes);
  std::vector<zip::Entry> entries;
  // All entries share the name "f", so the consumers below track sources instead of names.
  for (int i = 0; i < 40; ++i) entries.push_back(*zip::entry({at(name(i)), "f"}));
  // The entry for f30 was built while the file existed. Preparing it now fails at open, at index
  // 30.
  fs::remove(at("f30"));  // fails to open
  for (size_t threads : {1, 4}) {
    encode::EncodeOptions options;
    options.threads = threads;
    std::vector<std::string> seen;
    auto r = zip::prepare_entries(entries, options, [&](zip::Prepared p) -> Result<void> {
      seen.push_back(p.entry.source);
      // Failing on the tenth result ends the run. Exactly ten results are seen even with four
      // threads, so nothing is delivered after the consumer's failure.
      if (seen.size() == 10) return fail(error::Error::invalid_zip("consumer stops"));
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid ZIP archive: consumer stops");
    EXPECT_EQ(seen.size(), 10u);

    seen.clear();
    auto missing = zip::prepare_entries(entries, options, [&](zip::Prepared p) -> Result<void> {
      seen.push_back(p.entry.source);
      return {};
    });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().io_error()->kind(), error::IoKind::NotFound);
    // These are f0 to f29, every entry before the missing file, delivered in order even when
    // preparation runs in parallel.
    EXPECT_EQ(seen.size(), 30u);  // everything before the failure, in order
  }
}

}  // namespace
}  // namespace qel::archive_test
