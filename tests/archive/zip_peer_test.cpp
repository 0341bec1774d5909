// Archives written by the peers (zip, Python's zipfile, bsdtar) and a
// hand-built code-page-437 one parse to the entries the peers report, and every
// entry decodes to the original bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <sstream>

#include "archive/zip_decode.hpp"
#include "core/thread_pool.hpp"
#include "zip_builder.hpp"

namespace qel::zip_extract {
namespace {

namespace fs = std::filesystem;
using namespace zip_test;
using test_support::have_tool;
using test_support::run_capture;
using test_support::run_quiet;

// One line of `zipinfo -T -l` under TZ=UTC.
struct Listed {
  std::string mode;  // "-rw-r--r--" and the like
  uint64_t decoded = 0;
  uint64_t compressed = 0;
  std::string time;  // yyyymmdd.hhmmss, UTC when the archive carries a Unix time
  std::string name;
};

std::vector<Listed> zipinfo(const fs::path& archive) {
  auto out = run_capture("TZ=UTC zipinfo -T -l '" + archive.string() + "'");
  EXPECT_TRUE(out) << "zipinfo failed on " << archive;
  std::vector<Listed> rows;
  if (!out) return rows;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 10 || line.find(" unx ") == std::string::npos) continue;  // headers, summary
    std::istringstream f(line);
    Listed r;
    std::string version, os, type, method;
    f >> r.mode >> version >> os >> r.decoded >> type >> r.compressed >> method >> r.time;
    f.get();
    std::getline(f, r.name);
    rows.push_back(r);
  }
  return rows;
}

// As zipinfo shows a Unix mode ("?" for no file type; no mode at all reads as 0).
std::string mode_string(std::optional<uint32_t> mode) {
  if (!mode) return "?---------";
  std::string s;
  switch (*mode & 0170000) {
    case 0040000: s = "d"; break;
    case 0120000: s = "l"; break;
    case 0100000: s = "-"; break;
    default: s = "?";
  }
  for (int shift = 6; shift >= 0; shift -= 3) {
    s += (*mode >> shift & 4) ? 'r' : '-';
    s += (*mode >> shift & 2) ? 'w' : '-';
    s += (*mode >> shift & 1) ? 'x' : '-';
  }
  return s;
}

std::string utc_stamp(const Timestamp& t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M%S", &tm);
  return buf;
}

Bytes decode_to_bytes(std::span<const uint8_t> archive, const Entry& e, size_t threads = 1) {
  gzip::test::CollectSink sink;
  decode::DecodeOptions options;
  options.threads = threads;
  auto r = decode_entry(archive, e, sink, options, {});
  EXPECT_TRUE(r) << e.path << ": " << r.error().message();
  return sink.data;
}

// A tree with a file of each kind the archives carry.
class PeerArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path t = dir_ / "t";
    fs::create_directories(t / "sub");
    fs::create_directories(t / "empty");
    test_support::write_file(t / "a.txt", "hello\n");
    const auto text = gzip::test::words(300000, 7);
    test_support::write_file(t / "sub" / "words.txt", text);
    test_support::write_file(t / "exe.sh", "#!/bin/sh\necho hi\n");
    ::chmod((t / "exe.sh").c_str(), 0755);
    test_support::write_file(t / "ro.txt", "read only");
    ::chmod((t / "ro.txt").c_str(), 0444);
    test_support::write_file(t / "empty.txt", "");
    fs::create_symlink("a.txt", t / "link");
  }

  // Runs `cmd` in the tree's directory.
  bool make(const std::string& cmd) { return run_quiet("cd '" + dir_.path().string() + "' && " + cmd) == 0; }

  // What an entry must decode to: the file, the link's target, or nothing.
  Bytes on_disk(const std::string& path) {
    const fs::path p = dir_ / path;
    if (fs::is_symlink(p)) return bytes_of(fs::read_symlink(p).string());
    if (fs::is_directory(p)) return {};
    return test_support::read_file(p);
  }

  // Parses the archive, compares it with zipinfo's listing and decodes every
  // entry; `contents` overrides what an entry must decode to.
  void check(const std::string& name, const std::map<std::string, Bytes>& contents = {}) {
    SCOPED_TRACE(name);
    const fs::path archive = dir_ / name;
    const Bytes data = test_support::read_file(archive);
    auto report = parse(data, std::nullopt);
    ASSERT_TRUE(report) << report.error().message();
    const auto listed = zipinfo(archive);
    ASSERT_EQ(report->entries.size(), listed.size());
    uint64_t total = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
      const Entry& e = report->entries[i];
      const Listed& l = listed[i];
      SCOPED_TRACE(l.name);
      EXPECT_EQ(e.path + (e.kind == EntryKind::Directory ? "/" : ""), l.name);
      EXPECT_EQ(e.decoded_bytes, l.decoded);
      EXPECT_EQ(e.compressed_bytes, l.compressed);
      EXPECT_EQ(mode_string(e.mode), l.mode);
      if (e.modified) {
        EXPECT_EQ(utc_stamp(*e.modified), l.time);
      }
      EXPECT_EQ(e.kind == EntryKind::Symlink, l.mode[0] == 'l');
      const auto c = contents.find(e.path);
      EXPECT_EQ(decode_to_bytes(data, e), c != contents.end() ? c->second : on_disk(e.path));
      total += e.decoded_bytes;
    }
    EXPECT_EQ(report->decoded_bytes, total);
    EXPECT_EQ(report->source_bytes, data.size());
  }

  test_support::TempDir dir_{"qel-zip-peer"};
};

TEST_F(PeerArchives, Zip) {
  if (!have_tool("zip") || !have_tool("zipinfo")) GTEST_SKIP() << "zip or zipinfo missing";
  ASSERT_TRUE(make("zip -qry deflated.zip t && zip -qry0 stored.zip t && zip -qry -fz zip64.zip t"));
  check("deflated.zip");
  check("stored.zip");
  check("zip64.zip");
  // Every entry of the forced ZIP64 archive carries its size in the ZIP64 field.
  auto r = parse(test_support::read_file(dir_ / "zip64.zip"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 9u);
}

TEST_F(PeerArchives, Bsdtar) {
  if (!have_tool("bsdtar") || !have_tool("zipinfo")) GTEST_SKIP() << "bsdtar or zipinfo missing";
  ASSERT_TRUE(make("bsdtar --format zip -cf bsdtar.zip t"));
  check("bsdtar.zip");
}

TEST_F(PeerArchives, PythonZipfile) {
  if (!have_tool("python3") || !have_tool("zipinfo")) GTEST_SKIP() << "python3 or zipinfo missing";
  ASSERT_TRUE(make(R"(python3 - <<'EOF'
import zipfile
with zipfile.ZipFile('python.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'an archive comment'
    z.write('t/a.txt', 't/a.txt')
    z.write('t/sub', 't/sub')
    z.write('t/sub/words.txt', 't/sub/words.txt')
    with z.open('big\u00e9.txt', 'w', force_zip64=True) as f:
        f.write(b'zip64 data ' * 1000)
    z.writestr('t/\u65e5\u672c.txt', 'utf-8 name')
    z.writestr(zipfile.ZipInfo('stored.bin'), b'\x00\x01\x02' * 50)
EOF
)"));
  std::string zip64_data, stored_data;
  for (int i = 0; i < 1000; ++i) zip64_data += "zip64 data ";
  for (int i = 0; i < 50; ++i) stored_data += std::string("\x00\x01\x02", 3);
  check("python.zip", {{"big\xc3\xa9.txt", bytes_of(zip64_data)},
                       {"t/\xe6\x97\xa5\xe6\x9c\xac.txt", bytes_of("utf-8 name")},
                       {"stored.bin", bytes_of(stored_data)}});
}

TEST_F(PeerArchives, HandBuiltCodePage437) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 missing";
  // Names without the UTF-8 flag are code page 437, bytes above 0x7F included.
  TestArchive a;
  a.entries = {stored("caf\x82/", "", 040755), stored("caf\x82/\x9c\xe1\xe9.txt", "pounds"),
               deflated("\xb0\xdb.bin", gzip::test::words(5000, 3))};
  const Bytes data = a.build();
  test_support::write_file(dir_ / "cp437.zip", data);
  auto py = run_capture("cd '" + dir_.path().string() +
                        "' && python3 -c 'import zipfile\n"
                        "for i in zipfile.ZipFile(\"cp437.zip\").infolist():"
                        " print(i.filename.encode().hex(), i.file_size, i.compress_size, i.CRC)'");
  ASSERT_TRUE(py);
  auto report = parse(data, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  std::ostringstream ours;
  for (const auto& e : report->entries) {
    const std::string name = e.path + (e.kind == EntryKind::Directory ? "/" : "");
    ours << test_support::hex(bytes_of(name)) << ' ' << e.decoded_bytes << ' ' << e.compressed_bytes << ' '
         << e.expected_crc << '\n';
    EXPECT_EQ(decode_to_bytes(data, e).size(), e.decoded_bytes);
  }
  EXPECT_EQ(ours.str(), *py);
  EXPECT_EQ(report->entries[1].path, "caf\xc3\xa9/\xc2\xa3\xc3\x9f\xce\x98.txt");
}

// Keeps only the CRC-32 and the length of what it is given.
class CrcSink : public output::OutputSink {
 public:
  uint32_t crc = 0;
  uint64_t bytes = 0;
  IoResult<void> write_borrowed(std::span<const uint8_t> b) override {
    crc = static_cast<uint32_t>(crc32_z(crc, b.data(), b.size()));
    bytes += b.size();
    return {};
  }
};

TEST_F(PeerArchives, HundredMebibyteEntry) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip missing";
  const Bytes content = gzip::test::words(100u << 20, 11);
  // Kept between runs: zip took more CPU time on the 100 MiB than the decodes
  // under the address sanitizer.
  const std::string cmd = "zip -q -6 big.zip big.txt";
  const auto zipped = test_support::kept_fixture(cmd + " " + std::to_string(test_support::digest(content)),
                                                 [&]() -> std::optional<Bytes> {
                                                   test_support::write_file(dir_ / "big.txt", content);
                                                   if (!make(cmd)) return std::nullopt;
                                                   return test_support::read_file(dir_ / "big.zip");
                                                 });
  ASSERT_TRUE(zipped);
  const Bytes& data = *zipped;
  auto report = parse(data, std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->entries.size(), 1u);
  const Entry& e = report->entries[0];
  ASSERT_EQ(e.compression_method, 8);
  ASSERT_GE(e.compressed_bytes, 16u << 20);
  const uint32_t crc = crc_of(content);
  for (size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    CrcSink sink;
    decode::DecodeOptions options;
    options.threads = threads;
    auto r = decode_entry(data, e, sink, options, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sink.bytes, content.size());
    EXPECT_EQ(sink.crc, crc);
  }
  // Eight threads take the parallel path: it is the only one that starts any.
  pipeline::fault_injection::FailThreadStart no_threads(0);
  CrcSink sink;
  decode::DecodeOptions options;
  options.threads = 8;
  EXPECT_FALSE(decode_entry(data, e, sink, options, {}));
}

}  // namespace
}  // namespace qel::zip_extract
