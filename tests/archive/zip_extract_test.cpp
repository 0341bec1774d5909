// ZIP extraction through staging and commit: the link-target rule, what one
// entry becomes on disk (modes, times, links), peer archives that must give the
// same tree as `unzip`, and hostile archives that must leave the destination
// and everything beside it untouched.

#include "archive/zip_extract.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>

#include "archive_support.hpp"
#include "core/platform.hpp"
#include "zip_builder.hpp"

namespace qel::archive_test {
namespace {

using zip_test::TestArchive;
using zip_test::TestEntry;

decode::DecodeOptions options(size_t threads = 4) {
  decode::DecodeOptions o;
  o.threads = threads;
  return o;
}

Result<void> extract_zip(const Bytes& archive, const fs::path& dest, bool force = false,
                         std::optional<uint64_t> max_output = std::nullopt, size_t threads = 4) {
  auto report = zip_extract::parse(archive, max_output);
  if (!report) return fail(std::move(report.error()));
  return zip_extract::extract(archive, *report, dest.string(), force, options(threads), {});
}

Bytes build(std::vector<TestEntry> entries) {
  TestArchive a;
  a.entries = std::move(entries);
  return a.build();
}

TestEntry symlink_entry(std::string name, std::string_view target) {
  return zip_test::stored(std::move(name), target, 0120777);
}

// `listing` without the times of links, which extractors leave at the time
// they created them.
std::string listing_without_link_times(const fs::path& dir) {
  std::string out;
  std::istringstream lines(listing(dir, true));
  for (std::string line; std::getline(lines, line);) {
    const size_t type_at = line.find(' ') + 1;
    if (line[type_at] == 'l') {
      size_t time_at = type_at;
      for (int i = 0; i < 3; ++i) time_at = line.find(' ', time_at) + 1;
      const size_t time_end = line.find(' ', time_at);
      out.append(line, 0, time_at);
      out += '-';
      out.append(line, time_end, std::string::npos);
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

bool no_staging_left(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(".tmp", 0) == 0) return false;
  }
  return true;
}

TEST(ZipExtract, LinkTargetRule) {
  struct Case {
    const char* path;
    std::string_view target;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a/b/l", "../../x", nullptr},
      {"a/b/l", "../../../x", "entry a/b/l has escaping symlink target ../../../x"},
      {"l", "../x", "entry l has escaping symlink target ../x"},
      {"l", "/etc/passwd", "entry l has absolute symlink target /etc/passwd"},
      {"top", "x/../../y", "entry top has escaping symlink target x/../../y"},
      // Each passes the depth count alone; together p/q/r -> ../.. and
      // t -> p/q/r/../.. would resolve above the root.
      {"p/q/r", "../..", nullptr},
      {"t", "p/q/r/../..", "entry t has escaping symlink target p/q/r/../.."},
      {"a/l", "b/../c", "entry a/l has escaping symlink target b/../c"},
      {"a/l", "././/b/./c", nullptr},
      {"a/l", "..//./x", nullptr},
      {"a/l", "", nullptr},  // refused later by the system
      {"a/b/l", std::string_view("..\0x", 4), "entry a/b/l has escaping symlink target"},
  };
  for (const auto& c : cases) {
    const auto r = zip_extract::check_link_target(c.path, c.target);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.path << " -> " << c.target << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path << " -> " << c.target;
      EXPECT_EQ(r.error().message().substr(0, 21 + std::strlen(c.error)),
                std::string("invalid ZIP archive: ") + c.error);
    }
  }
}

// The same tree whether the kernel walks the paths below the staging
// directory (openat2) or the extraction does, one component at a time.
TEST(ZipExtract, WhatEachEntryBecomes) {
  for (const bool component_walk : {false, true}) {
    SCOPED_TRACE(component_walk ? "component walk" : "openat2");
    std::optional<fault_injection::OpenWithoutOpenat2> seam;
    if (component_walk) seam.emplace();
    TempDir t;
    TestEntry setuid = zip_test::stored("setuid", "#!/bin/sh\n", 0104755);
    TestEntry plain = zip_test::stored("plain", "no mode");
    plain.external = 0;
    plain.made_by = 0x0014;  // MS-DOS: no Unix mode
    TestEntry old = zip_test::stored("old", "before 1970");
    // 1969-12-31 as a FILETIME (100 ns steps since 1601).
    old.extra = zip_test::ntfs_field((uint64_t{11644473600} - 86400) * 10000000);
    TestEntry write_only = zip_test::stored("write-only", "secret", 0100200);
    write_only.extra = zip_test::ut_field(1, {1600000000});
    TestEntry ro = zip_test::directory("ro/");
    ro.external = 040555u << 16;
    ro.extra = zip_test::ut_field(1, {1500000000});
    // Modes without owner read, the inner one applied before the outer.
    TestEntry search_only = zip_test::directory("wx/");
    search_only.external = 040300u << 16;
    search_only.extra = zip_test::ut_field(1, {1400000000});
    TestEntry closed = zip_test::directory("wx/none/");
    closed.external = 040000u << 16;
    closed.extra = zip_test::ut_field(1, {1300000000});
    const Bytes archive =
        build({ro, zip_test::stored("ro/inside", "x"), search_only, closed, zip_test::stored("wx/none/f", "f"), setuid,
               plain, old, write_only, zip_test::deflated("x/y.txt", gzip::test::words(100000, 5)),
               symlink_entry("x/link", "y.txt"), symlink_entry("x/up", "../plain")});
    auto r = extract_zip(archive, t / "out");
    ASSERT_TRUE(r) << r.error().message();
    const fs::path o = t / "out";
    EXPECT_EQ(mode_of(o / "setuid"), 0755u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(o / "plain"), 0666u & ~mask);
    EXPECT_EQ(mtime_of(o / "old"), -86400);
    EXPECT_EQ(mode_of(o / "write-only"), 0200u);
    EXPECT_EQ(mtime_of(o / "write-only"), 1600000000);
    // Directories get their mode and time after their entries are written;
    // the one made for x/y.txt alone keeps the default bits.
    EXPECT_EQ(mode_of(o / "ro"), 0555u);
    EXPECT_EQ(mtime_of(o / "ro"), 1500000000);
    EXPECT_EQ(test_support::read_text(o / "ro/inside"), "x");
    EXPECT_EQ(mode_of(o / "wx"), 0300u);
    EXPECT_EQ(mtime_of(o / "wx"), 1400000000);
    EXPECT_EQ(mode_of(o / "wx/none"), 0u);
    EXPECT_EQ(mtime_of(o / "wx/none"), 1300000000);
    EXPECT_EQ(mode_of(o / "x"), 0777u & ~mask);
    EXPECT_EQ(fs::read_symlink(o / "x/link"), "y.txt");
    EXPECT_EQ(fs::read_symlink(o / "x/up"), "../plain");
    EXPECT_EQ(test_support::read_file(o / "x/y.txt"), gzip::test::words(100000, 5));
    EXPECT_TRUE(no_staging_left(o));
  }
}

TEST(ZipExtract, LinkEntryFailures) {
  TestEntry bad_crc = symlink_entry("l", "target");
  bad_crc.crc ^= 1;
  TestEntry huge = symlink_entry("l", "x");
  huge.uncompressed = 65537;
  const std::string longest(65536, 'a');
  struct Case {
    const char* what;
    TestEntry entry;
    std::string message;
  };
  const Case cases[] = {
      {"CRC", bad_crc, "invalid ZIP archive: entry l CRC32 mismatch"},
      {"declared too large", huge, "invalid ZIP archive: symlink target in l is too large"},
      // The size test passes; the system refuses a target that long, or an
      // empty one, and the message names the entry.
      {"longest target", symlink_entry("l", longest), "failed to unpack `l`: File name too long (os error 36)"},
      {"empty target", symlink_entry("l", ""), "failed to unpack `l`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto r = extract_zip(build({c.entry}), t / "out");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.what;
    EXPECT_FALSE(exists_nofollow(t / "out/l")) << c.what;
    EXPECT_TRUE(no_staging_left(t.path())) << c.what;
  }
}

// The peer tree (nested and empty directories, in-tree and dangling links,
// modes 0555, 0600 and 04755, long names, fixed times) archived by `zip -r -y`
// and by Python's zipfile: extracting gives what `unzip` gives.
TEST(ZipExtract, PeerArchivesMatchUnzip) {
  if (!test_support::have_tool("zip") || !test_support::have_tool("unzip")) GTEST_SKIP() << "zip or unzip missing";
  TempDir t;
  make_peer_tree(t.path(), false);
  const std::string in = "cd " + shell_quote(t.path().string()) + " && ";
  ASSERT_EQ(test_support::run_quiet(in + "zip -qry zip.zip tree && zip -qry0 stored.zip tree"), 0);
  // Python's zipfile with a Unix mode and an extended timestamp on every
  // entry, links stored as their targets.
  ASSERT_TRUE(python(R"(
import os, stat, struct, sys, time, zipfile
os.chdir(sys.argv[1])
def add(z, path):
    st = os.lstat(path)
    name = path + '/' if stat.S_ISDIR(st.st_mode) else path
    info = zipfile.ZipInfo(name, time.localtime(st.st_mtime)[:6])
    info.create_system = 3
    info.external_attr = (st.st_mode & 0xFFFF) << 16
    info.extra = struct.pack('<HHBI', 0x5455, 5, 1, int(st.st_mtime))
    if stat.S_ISLNK(st.st_mode):
        z.writestr(info, os.readlink(path))
    elif stat.S_ISDIR(st.st_mode):
        z.writestr(info, b'')
    else:
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, 'rb') as f:
            z.writestr(info, f.read())
with zipfile.ZipFile('python.zip', 'w') as z:
    for root, dirs, files in os.walk('tree'):
        dirs.sort()
        add(z, root)
        for name in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            add(z, os.path.join(root, name))
)",
                     {t.path().string()}));
  for (const char* name : {"zip.zip", "stored.zip", "python.zip"}) {
    SCOPED_TRACE(name);
    const fs::path expected = t / (std::string(name) + ".unzip");
    ASSERT_EQ(test_support::run_quiet(in + "unzip -q " + name + " -d " + shell_quote(expected.string())), 0);
    const Bytes archive = test_support::read_file(t / name);
    for (size_t threads : {1, 4}) {
      const fs::path ours = t / (std::string(name) + "." + std::to_string(threads));
      auto r = extract_zip(archive, ours, false, std::nullopt, threads);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(listing_without_link_times(ours), listing_without_link_times(expected)) << threads;
      EXPECT_TRUE(no_staging_left(ours));
    }
  }
}

// Hostile archives: refused with the destination, and a sentinel directory
// beside it, unchanged byte for byte, and no staging directory left.
TEST(ZipExtract, HostileArchives) {
  const auto overlapping = [] {
    // Two central entries pointing at one local record.
    TestArchive a;
    a.entries = {zip_test::stored("a", "shared"), zip_test::stored("b", "shared")};
    a.entries[1].offset = 0;
    return a.build();
  };
  TestEntry lying = zip_test::deflated("liar", gzip::test::words(100000, 9));
  lying.uncompressed = 1000;
  struct Case {
    const char* what;
    Bytes archive;
    std::string message;  // a prefix of the error's display
    bool force = false;
    std::optional<uint64_t> max_output = std::nullopt;
  };
  const Case cases[] = {
      {"dot-dot name", build({zip_test::stored("../x", "evil")}), "invalid ZIP archive: unsafe entry path"},
      {"absolute link target", build({symlink_entry("l", "/etc")}),
       "invalid ZIP archive: entry l has absolute symlink target /etc"},
      {"escaping link target", build({symlink_entry("a/l", "../../sentinel")}),
       "invalid ZIP archive: entry a/l has escaping symlink target ../../sentinel"},
      {"chained links", build({symlink_entry("p/q/r", "../.."), symlink_entry("t", "p/q/r/../..")}),
       "invalid ZIP archive: entry t has escaping symlink target p/q/r/../.."},
      {"file through a link entry", build({symlink_entry("l", "."), zip_test::stored("l/x", "pwn")}),
       "invalid ZIP archive: "},
      {"NUL in a link target", build({symlink_entry("a/l", std::string_view("..\0x", 4))}),
       "invalid ZIP archive: entry a/l has escaping symlink target"},
      {"duplicate entries", build({zip_test::stored("d", "1"), zip_test::stored("d", "2")}), "invalid ZIP archive: "},
      {"overlapping entries", overlapping(), "invalid ZIP archive: "},
      {"entry inflating past its size", build({lying}), "invalid ZIP archive: entry liar: "},
      {"over --max-output", build({zip_test::stored("big", std::string(5000, 'b'))}), "invalid ZIP archive: ", false,
       4999},
      {"file over an existing directory", build({zip_test::stored("dir", "file")}), "refusing to replace directory "},
      {"file over an existing directory, forced", build({zip_test::stored("dir", "file")}),
       "refusing to replace directory ", true},
      {"file over an existing file", build({zip_test::stored("ok", "new"), zip_test::stored("keep", "new")}),
       "already exists (use --force)"},
      {"directory over a link in the destination",
       build({zip_test::directory("link/"), zip_test::stored("link/f", "x")}), "already exists (use --force)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path sentinel = t / "sentinel";
    make_dir(sentinel);
    make_file(sentinel / "secret", "secret");
    const fs::path dest = t / "dest";
    make_dir(dest);
    make_file(dest / "keep", "keep");
    make_dir(dest / "dir");
    make_link("../sentinel", dest / "link");
    // The staging directory came and went inside the destination, which
    // changes its time; everything else keeps its times too.
    const auto snapshot = [&] { return listing(t.path()) + listing(dest / "dir", true) + listing(sentinel, true); };
    const std::string before = snapshot();
    auto r = extract_zip(c.archive, dest, c.force, c.max_output);
    ASSERT_FALSE(r);
    const std::string message = r.error().message();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(no_staging_left(dest));
  }
}

TEST(ZipExtract, ForceReplacesFilesAndLinksButMerges) {
  TempDir t;
  const fs::path dest = t / "dest";
  make_dir(dest);
  make_dir(dest / "d", 0750);
  make_file(dest / "d/old", "old");
  make_file(dest / "f", "old");
  make_dir(t / "outside");
  make_link("../outside", dest / "link");
  TestEntry d = zip_test::directory("d/");
  d.external = 040555u << 16;
  const Bytes archive = build({d, zip_test::stored("d/new", "new"), zip_test::stored("f", "new"),
                               zip_test::directory("link/"), zip_test::stored("link/x", "x")});
  auto r = extract_zip(archive, dest, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mode_of(dest / "d"), 0750u);  // merged: the destination keeps its bits
  EXPECT_EQ(test_support::read_text(dest / "d/old"), "old");
  EXPECT_EQ(test_support::read_text(dest / "d/new"), "new");
  EXPECT_EQ(test_support::read_text(dest / "f"), "new");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "link")));
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  EXPECT_TRUE(no_staging_left(dest));
}

TEST(ZipExtract, EmptyArchiveCreatesTheDestination) {
  TempDir t;
  auto r = extract_zip(build({}), t / "a/b/out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_directory(t / "a/b/out"));
  EXPECT_TRUE(fs::is_empty(t / "a/b/out"));
  EXPECT_TRUE(no_staging_left(t / "a/b"));
}

}  // namespace
}  // namespace qel::archive_test
