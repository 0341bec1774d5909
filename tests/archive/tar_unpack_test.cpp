// Unpacking tar archives through the whole extraction (staging, unpack,
// commit): hostile archives that try to write outside the destination, the
// reader settings (modes, times, overwrites), and peer archives that must give
// the same tree as `tar -x`.

#include "archive/tar_unpack.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <optional>
#include <random>
#include <utility>

#include "archive_support.hpp"
#include "core/platform.hpp"

namespace qel::archive_test {
namespace {

using error::IoKind;

// "{S}" in a member line stands for the sentinel directory outside the destination.
std::vector<std::string> with_sentinel(std::vector<std::string> members, const fs::path& sentinel) {
  for (auto& m : members) {
    for (size_t at; (at = m.find("{S}")) != std::string::npos;) m.replace(at, 3, sentinel.string());
  }
  return members;
}

struct SlipCase {
  const char* name;
  std::vector<std::string> members;
  std::string error;  // empty: the extraction succeeds
  std::function<void(const fs::path& dest)> check = {};
  IoKind kind = IoKind::InvalidData;  // of the error
};

// Small files are written on the unpacking thread (0) or handed to workers:
// every case holds both ways.
constexpr unsigned kWorkerCounts[] = {0, 3};

void run_slip_case(const SlipCase& c, unsigned workers) {
  SCOPED_TRACE(c.name);
  SCOPED_TRACE("workers " + std::to_string(workers));
  TempDir t;
  const fs::path sentinel = t / "sentinel";
  make_dir(sentinel);
  make_file(sentinel / "secret", "secret");
  make_dir(sentinel / "outdir", 0750);
  const fs::path dest = t / "dest";
  make_dir(dest);
  make_file(dest / "keep", "keep");
  const Bytes archive = python_tar(with_sentinel(c.members, sentinel));
  ASSERT_FALSE(archive.empty());
  const std::string dest_before = listing(dest);
  const std::string sentinel_before = listing(sentinel, true);
  const std::string top_before = listing(t.path(), false, false);

  auto r = extract_raw(archive, dest, false, workers);
  EXPECT_EQ(listing(sentinel, true), sentinel_before) << "the sentinel changed";
  for (const auto& e : fs::directory_iterator(dest)) EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(io_kind(r), c.kind);
    EXPECT_EQ(listing(dest), dest_before) << "the destination changed";
  }
  if (c.check) c.check(dest);
  // Nothing appeared beside the destination either.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(t.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_THAT(top, testing::ElementsAre("dest", "sentinel"));
}

TEST(TarUnpack, HostileArchives) {
  const std::string outside = "refusing to unpack `{}`: its parent directory lies outside the extraction directory";
  auto outside_msg = [&](const char* path) {
    std::string m = outside;
    return m.replace(m.find("{}"), 2, path);
  };
  auto link_msg = [](const std::string& path, const std::string& target) {
    return "refusing hard link `" + path + "` to `" + target +
           "`: the target must be a file already unpacked inside the extraction directory";
  };
  const SlipCase cases[] = {
      {"dot-dot entries are skipped",
       {"file ../evil x", "file a/../../evil2 x", "file ok fine", "dir ../d", "sym ../l x"},
       "",
       [](const fs::path& d) {
         EXPECT_EQ(test_support::read_text(d / "ok"), "fine");
         EXPECT_FALSE(exists_nofollow(d.parent_path() / "evil"));
         EXPECT_FALSE(exists_nofollow(d / "a"));
       }},
      {"absolute paths land inside",
       {"file /abs/x data", "file ./dot/./y data2", "file //two//slashes z", "dir /", "file . nothing"},
       "",
       [](const fs::path& d) {
         EXPECT_EQ(test_support::read_text(d / "abs/x"), "data");
         EXPECT_EQ(test_support::read_text(d / "dot/y"), "data2");
         EXPECT_EQ(test_support::read_text(d / "two/slashes"), "z");
       }},
      {"link to the parent, then a file through it", {"sym up ..", "file up/pwned x"}, outside_msg("up/pwned")},
      {"chained links climb above the root",
       {"dir p/q/r2", "sym p/q/r ../..", "sym t p/q/r/../..", "file t/x pwn"},
       outside_msg("t/x")},
      {"link to an outside directory, then a file through it",
       {"sym l {S}", "file l/secret pwn"},
       outside_msg("l/secret")},
      {"link to an outside file, then a file of that name",
       {"sym f {S}/secret", "file f replaced"},
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "f")));
         EXPECT_EQ(test_support::read_text(d / "f"), "replaced");
       }},
      {"hard link out of the tree", {"link h ../sentinel/secret"}, link_msg("h", "../sentinel/secret")},
      {"hard link through a link", {"sym s {S}", "link h s/secret"}, link_msg("h", "s/secret")},
      {"hard link to a missing file", {"link h nothing"}, link_msg("h", "nothing")},
      // The link gives way to the directory; what it led to keeps its mode.
      {"directory entry over a link to an outside directory",
       {"sym d {S}/outdir", "dir d mode=0700"},
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / "d")));
         EXPECT_EQ(mode_of(d / "d"), 0700u);
       }},
      {"devices and FIFOs are never created",
       {"chr dev", "fifo pipe", "file ok x"},
       "",
       [](const fs::path& d) {
         EXPECT_FALSE(exists_nofollow(d / "dev"));
         EXPECT_FALSE(exists_nofollow(d / "pipe"));
         EXPECT_TRUE(exists_nofollow(d / "ok"));
       }},
  };
  // Where the kernel cannot resolve a path below a directory, no link is
  // followed as a parent: every refusal stays one.
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without openat2" : "with openat2");
    std::optional<fault_injection::OpenWithoutOpenat2> seam;
    if (fallback) seam.emplace();
    for (const auto& c : cases) {
      for (const unsigned workers : kWorkerCounts) run_slip_case(c, workers);
    }
  }
  // An absolute target is cleaned like a path: it names nothing inside.
  {
    TempDir t;
    const Bytes archive = python_tar({"link h /etc/passwd"});
    make_dir(t / "dest");
    auto r = extract_raw(archive, t / "dest");
    EXPECT_EQ(message(r), link_msg("h", "/etc/passwd"));
    EXPECT_TRUE(fs::is_empty(t / "dest"));
  }
  // A directory is never a hard-link target.
  {
    TempDir t;
    const Bytes archive = python_tar({"dir d", "file d/x 1", "link h d"});
    auto r = extract_raw(archive, t / "dest");
    EXPECT_EQ(message(r), link_msg("h", "d"));
  }
}

// A directory's entry makes it where the entry stands, so that a link to it
// (a root file system's `lib -> usr/lib`) leads into it for the entries after
// both, whichever of the two comes first; its mode and time still wait for
// the end, so a read-only one receives what goes in. An entry through the
// link before any entry of the directory fails, as it does for `tar -x`, and
// never makes the directory through the link.
TEST(TarUnpack, LinksToDirectoriesOfTheArchiveAsParents) {
  const SlipCase cases[] = {
      {"a directory, a link to it, a file through the link",
       {"dir real mode=0555", "sym l real", "file l/f x"},
       "",
       [](const fs::path& d) {
         EXPECT_EQ(test_support::read_text(d / "real/f"), "x");
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "l")));
         EXPECT_EQ(mode_of(d / "real"), 0555u);
       }},
      {"usr/lib, then lib linked to it and entries below lib",
       {"dir usr", "dir usr/lib", "sym lib usr/lib", "file lib/x y", "dir lib/sub mode=0700", "file lib/sub/z z",
        "link lib/h lib/x"},
       "",
       [](const fs::path& d) {
         EXPECT_EQ(test_support::read_text(d / "usr/lib/x"), "y");
         EXPECT_EQ(test_support::read_text(d / "usr/lib/sub/z"), "z");
         EXPECT_EQ(test_support::read_text(d / "usr/lib/h"), "y");
         EXPECT_EQ(mode_of(d / "usr/lib/sub"), 0700u);
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "lib")));
       }},
      {"the link before the directory's entry",
       {"sym l real", "dir real", "file l/f x"},
       "",
       [](const fs::path& d) { EXPECT_EQ(test_support::read_text(d / "real/f"), "x"); }},
      {"an entry through the link before any entry of the directory",
       {"sym l real", "file l/f x", "dir real"},
       "refusing to unpack `l/f`: the archive made `l` a link that leads to no directory"},
      {"an entry through a link to a file",
       {"file real x", "sym l real", "file l/f x"},
       "refusing to unpack `l/f`: the archive made `l` a link that leads to no directory"},
      {"a directory through a link to an outside directory",
       {"sym l {S}", "dir l/new"},
       "refusing to unpack `l/new/`: its parent directory lies outside the extraction directory"},
  };
  for (const auto& c : cases) {
    for (const unsigned workers : kWorkerCounts) run_slip_case(c, workers);
  }
}

// A name the archive uses twice ends as the later entry made it, as `tar -x`
// leaves it: a file, a link or an empty directory gives way to what comes
// next, the link itself and never what it leads to. A directory entry's mode
// and time, kept for the end, go to the directory the entry made or met, and
// to nothing when a later entry replaced it or a link on its path.
TEST(TarUnpack, ALaterEntryReplacesWhatAnEarlierOneMade) {
  const auto is_link = [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); };
  const auto is_dir = [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); };
  const auto is_file = [](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)); };
  const SlipCase cases[] = {
      {"a directory entry, then a file",
       {"dir d mode=0700", "file d 1"},
       "",
       [&](const fs::path& d) { EXPECT_EQ(test_support::read_text(d / "d"), "1"); }},
      {"a directory entry, then a link",
       {"dir d mode=0700", "sym d {S}/outdir"},
       "",
       [&](const fs::path& d) { EXPECT_TRUE(is_link(d / "d")); }},
      {"a directory entry, then a hard link",
       {"file a 1", "dir d", "link d a"},
       "",
       [&](const fs::path& d) { EXPECT_EQ(test_support::read_text(d / "d"), "1"); }},
      {"a file, then a directory entry",
       {"file d 1", "dir d mode=0700", "file d/x 2"},
       "",
       [&](const fs::path& d) {
         EXPECT_EQ(mode_of(d / "d"), 0700u);
         EXPECT_EQ(test_support::read_text(d / "d/x"), "2");
       }},
      {"a hard link, then a directory entry",
       {"file a 1", "link h a", "dir h"},
       "",
       [&](const fs::path& d) {
         EXPECT_TRUE(is_dir(d / "h"));
         EXPECT_EQ(test_support::read_text(d / "a"), "1");
       }},
      {"a link to an outside directory, then a directory entry and a file in it",
       {"sym d {S}/outdir", "dir d", "file d/x 1"},
       "",
       [&](const fs::path& d) { EXPECT_EQ(test_support::read_text(d / "d/x"), "1"); }},
      {"a link to a directory of the archive, then a directory entry and a file in it",
       {"dir real", "sym x real", "dir x", "file x/f 1"},
       "",
       [&](const fs::path& d) {
         EXPECT_TRUE(is_dir(d / "x"));
         EXPECT_EQ(test_support::read_text(d / "x/f"), "1");
         EXPECT_TRUE(fs::is_empty(d / "real"));
       }},
      {"a link to an outside file, then a hard link",
       {"file a 1", "sym x {S}/secret", "link x a"},
       "",
       [&](const fs::path& d) { EXPECT_EQ(test_support::read_text(d / "x"), "1"); }},
      // The directory made through the link keeps the mode its entry gave;
      // the name the link had is what the later entry made.
      {"a directory through a link, then a file over the link",
       {"dir real", "sym x real", "dir x/d mode=0700", "file x 1"},
       "",
       [&](const fs::path& d) {
         EXPECT_TRUE(is_file(d / "x"));
         EXPECT_EQ(mode_of(d / "real/d"), 0700u);
       }},
      {"a directory through a link, then a directory over the link",
       {"dir real", "sym x real", "dir x/d mode=0700", "dir x mode=0750"},
       "",
       [&](const fs::path& d) {
         EXPECT_EQ(mode_of(d / "x"), 0750u);
         EXPECT_TRUE(fs::is_empty(d / "x"));
         EXPECT_EQ(mode_of(d / "real/d"), 0700u);
       }},
      {"a directory, replaced, then made again",
       {"dir d mode=0700", "file d 1", "dir d mode=0750"},
       "",
       [&](const fs::path& d) { EXPECT_EQ(mode_of(d / "d"), 0750u); }},
      // A directory with anything in it is not replaced; the file in it was
      // made first, whichever thread wrote it.
      {"a directory with a file, then a link",
       {"dir d", "file d/x 1", "sym d {S}/outdir"},
       "refusing to unpack `d`: the archive made it a directory with entries in it"},
      {"a directory with a file, then a hard link",
       {"file a 1", "file d/x 1", "link d a"},
       "refusing to unpack `d`: the archive made it a directory with entries in it"},
      {"a file, then a file below it",
       {"file d 1", "file d/x 2"},
       "refusing to unpack `d/x`: the archive made `d` a file, not a directory"},
      {"a link with no target", {"sym e "}, "refusing to unpack `e`: its link target is empty"},
  };
  TempDir t;
  const fs::path sentinel = t / "sentinel";
  make_dir(sentinel);
  make_file(sentinel / "secret", "secret");
  make_dir(sentinel / "outdir", 0750);
  std::vector<std::vector<std::string>> members;
  for (const auto& c : cases) members.push_back(with_sentinel(c.members, sentinel));
  const std::vector<Bytes> archives = python_tars(members);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SlipCase& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      const fs::path dest = t / fmt::format("dest-{}-{}", i, workers);
      auto r = extract_raw(archives[i], dest, false, workers);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        c.check(dest);
      } else {
        EXPECT_EQ(message(r), c.error);
        EXPECT_EQ(io_kind(r), IoKind::InvalidData);
        EXPECT_FALSE(exists_nofollow(dest));
      }
    }
  }
  // Nothing was written through a link.
  EXPECT_EQ(test_support::read_text(sentinel / "secret"), "secret");
  EXPECT_EQ(mode_of(sentinel / "outdir"), 0750u);
  EXPECT_TRUE(fs::is_empty(sentinel / "outdir"));
  EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 2);
}

// The bits an archived mode gives: root keeps them, anyone else has the umask
// take from them, as from any new file's.
unsigned kept(unsigned bits) {
  if (::geteuid() == 0) return bits;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return bits & ~static_cast<unsigned>(mask);
}

TEST(TarUnpack, ReaderSettings) {
  TempDir t;
  const Bytes archive = python_tar({
      "dir ro mode=0555",
      "file ro/a in-ro",
      "dir ro/sub mode=0700",
      "file ro/sub/b deep",
      "file setuid x mode=06755",
      "file sticky x mode=01644",
      "file open x mode=0777",
      "file zero x mtime=0",
      "sym zlink zero mtime=0",
      "file later x mtime=1700000000",
      "sym slink later mtime=1500000000",
      "file dup one",
      "file dup two",
      "sym flip first",
      "file flip now-a-file",
      "file a b",
      "link hard a",
      "dir ro mode=0755",  // the last entry for a path wins
      "dir ro mode=0555",
      "dir none mode=0",
      "file implicit/parent/f x",
      // Directories keep sticky and set-group-ID, never set-user-ID.
      "dir tmp mode=01777",
      "dir local mode=02775",
      "dir odd mode=07755",
  });
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const fs::path dest = t / ("dest" + std::to_string(workers));
    auto r = extract_raw(archive, dest, false, workers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(dest / "ro"), kept(0555));
    EXPECT_EQ(mode_of(dest / "ro/sub"), kept(0700));
    EXPECT_EQ(test_support::read_text(dest / "ro/sub/b"), "deep");
    EXPECT_EQ(mode_of(dest / "setuid"), kept(0755));
    EXPECT_EQ(mode_of(dest / "sticky"), kept(0644));
    EXPECT_EQ(mode_of(dest / "open"), kept(0777));
    EXPECT_EQ(mode_of(dest / "none"), 0u);
    EXPECT_EQ(mode_of(dest / "tmp"), kept(01777));
    EXPECT_EQ(mode_of(dest / "local"), kept(02775));
    EXPECT_EQ(mode_of(dest / "odd"), kept(03755));
    EXPECT_EQ(mtime_of(dest / "zero"), 1);
    EXPECT_EQ(mtime_of(dest / "zlink"), 1);
    EXPECT_EQ(mtime_of(dest / "later"), 1700000000);
    EXPECT_EQ(mtime_of(dest / "slink"), 1500000000);
    struct stat st;
    ASSERT_EQ(::lstat((dest / "zero").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1);
    EXPECT_EQ(test_support::read_text(dest / "dup"), "two");
    EXPECT_EQ(test_support::read_text(dest / "flip"), "now-a-file");
    ASSERT_EQ(::lstat((dest / "hard").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // A directory made because an entry needed it keeps 0777 less the umask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(mode_of(dest / "implicit/parent"), 0777u & ~mask);
  }
}

// Below a directory with a default ACL, which decides a new file's mode in
// place of the umask, root's files and directories still get the archived
// modes; anyone else's get what the ACL grants of them, as any new file does.
// Special bits of directories stay either way.
TEST(TarUnpack, ModesUnderADefaultAcl) {
  TempDir t;
  const fs::path dest = t / "dest";
  make_dir(dest);
  // version 2; the owner rwx, the group and others nothing.
  const uint32_t none = 0xffffffff;
  std::string acl("\x02\0\0\0", 4);
  for (const auto& [tag, perm] : {std::pair<uint16_t, uint16_t>{0x01, 7}, {0x04, 0}, {0x20, 0}}) {
    acl.append(reinterpret_cast<const char*>(&tag), 2).append(reinterpret_cast<const char*>(&perm), 2);
    acl.append(reinterpret_cast<const char*>(&none), 4);
  }
  if (::setxattr(dest.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no default ACLs here";
  }
  const Bytes archive =
      python_tar({"file f x mode=0644", "file sub/g y mode=0640", "dir sub mode=0755", "dir tmp mode=01777"});
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const fs::path out = dest / ("out" + std::to_string(workers));
    auto r = extract_raw(archive, out, false, workers);
    ASSERT_TRUE(r) << r.error().message();
    const bool root = ::geteuid() == 0;
    EXPECT_EQ(mode_of(out / "f"), root ? 0644u : 0600u);
    EXPECT_EQ(mode_of(out / "sub/g"), root ? 0640u : 0600u);
    EXPECT_EQ(mode_of(out / "sub"), root ? 0755u : 0700u);
    EXPECT_EQ(mode_of(out / "tmp"), root ? 01777u : 01700u);
  }
}

// File data is written as it arrives, in pieces of whatever size the decoder
// hands over; data that ends early fails the entry it belongs to.
TEST(TarUnpack, DataInPiecesAndCutShort) {
  TempDir t;
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ",";
  Bytes archive = python_tar({"file a " + content, "file b x"});
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const std::string w = std::to_string(workers);
    for (const size_t piece : {size_t{1000}, size_t{4096}, size_t{1} << 20}) {
      const fs::path dest = t / ("whole-" + std::to_string(piece) + "-" + w);
      auto r = tar_extract::unpack(dest.string(), false, raw_decoder(archive, piece), {}, SIZE_MAX, workers);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(test_support::read_text(dest / "a") == content);
      EXPECT_EQ(test_support::read_text(dest / "b"), "x");
    }
    Bytes cut = archive;
    cut.resize(512 + 50000);
    auto r = tar_extract::unpack((t / ("cut" + w)).string(), false, raw_decoder(cut, 1000), {}, SIZE_MAX, workers);
    EXPECT_EQ(message(r), "failed to unpack `a`: the archive ends inside the entry at byte 0");
    EXPECT_FALSE(exists_nofollow(t / ("cut" + w)));
  }
}

// A file over a directory with anything in it fails, as the archive uses the
// name both ways.
TEST(TarUnpack, EntryOverADirectoryFails) {
  TempDir t;
  // The first failure in the archive is the one reported, though later
  // entries fail too: a hard link to nothing, data cut short.
  const Bytes archive = python_tar({"file d/x 1", "file d 2"});
  const Bytes link_after = python_tar({"file d/x 1", "file d 2", "file e 3", "link h missing"});
  Bytes cut_after = python_tar({"file d/x 1", "file d 2", "file e 3", "file big " + std::string(5000, 'x')});
  cut_after.resize(cut_after.size() - 4096);
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    for (const Bytes* tar : std::initializer_list<const Bytes*>{&archive, &link_after, &cut_after}) {
      auto r = extract_raw(*tar, t / "dest", false, workers);
      EXPECT_EQ(message(r), "refusing to unpack `d`: the archive made it a directory with entries in it");
      EXPECT_EQ(io_kind(r), IoKind::InvalidData);
      EXPECT_FALSE(exists_nofollow(t / "dest"));
    }
  }
}

// A file whose name is a directory that a file handed to another worker is
// still on its way into fails as one thread fails it: the directory is never
// taken for an empty one and removed, which would leave the other file in a
// directory no longer in the tree. The first file ends one batch and the
// second begins the next, so that two workers take them at once. Where the
// directory is empty (its file came before it was made again), the later
// file takes its place at every thread count.
TEST(TarUnpack, AFileOverADirectoryStillBeingFilledFails) {
  TempDir t;
  std::vector<std::string> members;
  for (int i = 0; i < 31; ++i) members.push_back(fmt::format("file f{:02} {}", i, std::string(2000, 'x')));
  members.push_back("file d/x 1");
  members.push_back("file d 2");
  const Bytes archive = python_tar(members);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const unsigned workers : kWorkerCounts) {
      auto r = extract_raw(archive, t / "dest", false, workers);
      ASSERT_EQ(message(r), "refusing to unpack `d`: the archive made it a directory with entries in it")
          << "workers " << workers;
      EXPECT_FALSE(exists_nofollow(t / "dest"));
    }
  }
  // An empty directory's entry, then a file of its name that a worker takes
  // in the same batch as 31 others, and files after both: the worker leaves
  // the file to the reading thread, which writes it in the directory's place
  // once the workers are done, and what comes after meets the file. The
  // batch decides that, not timing: a few rounds do.
  members[31] = "dir d";
  const Bytes empty = python_tar(members);
  members.push_back("file e 3");
  members.push_back("file d/y 4");
  const Bytes below = python_tar(members);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (const unsigned workers : kWorkerCounts) {
      const fs::path dest = t / fmt::format("empty-{}-{}", round, workers);
      auto r = extract_raw(empty, dest, false, workers);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(test_support::read_text(dest / "d"), "2");
      r = extract_raw(below, t / "dest", false, workers);
      ASSERT_EQ(message(r), "refusing to unpack `d/y`: the archive made `d` a file, not a directory")
          << "workers " << workers;
    }
  }
}

// Parents are remembered from one entry to the next; a link replaced by a file
// is no parent any more, and an in-tree link stays usable. (A file inside
// makes "sub" exist before the links.)
TEST(TarUnpack, ParentsFollowReplacedLinks) {
  TempDir t;
  const Bytes replaced = python_tar({"file sub/f 0", "sym l sub", "file l/x 1", "file l 2", "file l/y 3"});
  const Bytes kept = python_tar({"file sub/in/f 0", "sym l sub", "file l/in/x 1", "file sub/in/y 2", "file l/in/z 3"});
  for (const unsigned workers : kWorkerCounts) {
    const std::string w = std::to_string(workers);
    auto r = extract_raw(replaced, t / ("a" + w), false, workers);
    EXPECT_EQ(message(r), "refusing to unpack `l/y`: the archive made `l` a file, not a directory");
    r = extract_raw(kept, t / ("b" + w), false, workers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test_support::read_text(t / ("b" + w) / "sub/in/x"), "1");
    EXPECT_EQ(test_support::read_text(t / ("b" + w) / "sub/in/z"), "3");
  }
}

// Deep trees: levels past those kept open are opened again from the root,
// through an in-tree link too, and an entry whose path would outgrow a path
// fails before anything of it is made.
TEST(TarUnpack, DeepTrees) {
  const auto deep = [](int levels) {
    std::string p;
    for (int i = 0; i < levels; ++i) p += "d/";
    return p;
  };
  TempDir t;
  const Bytes archive = python_tar(
      {"file " + deep(100) + "f 1", "file " + deep(100) + "e/g 2", "file " + deep(90) + "h 3",
       "link " + deep(80) + "hl " + deep(100) + "f", "sym " + deep(100) + "l e", "file " + deep(100) + "l/i 4"},
      "PAX_FORMAT");
  const std::string too_long = deep(2100) + "f";
  const Bytes long_archive = python_tar({"file " + too_long + " x"}, "PAX_FORMAT");
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const fs::path ok = t / ("ok" + std::to_string(workers));
    auto r = extract_raw(archive, ok, false, workers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test_support::read_text(ok / (deep(100) + "f")), "1");
    EXPECT_EQ(test_support::read_text(ok / (deep(100) + "e/g")), "2");
    EXPECT_EQ(test_support::read_text(ok / (deep(90) + "h")), "3");
    EXPECT_EQ(test_support::read_text(ok / (deep(80) + "hl")), "1");
    EXPECT_EQ(test_support::read_text(ok / (deep(100) + "e/i")), "4");
    r = extract_raw(long_archive, t / "long", false, workers);
    EXPECT_EQ(message(r), "failed to unpack `" + too_long + "`: File name too long (os error 36)");
    EXPECT_FALSE(exists_nofollow(t / "long"));
  }
}

// Random archives whose names collide on purpose (files where directories
// and links are, the same name twice, hard links to files just written, links
// as parents, a large file among small ones) unpack with workers to the tree
// one thread makes, or fail with the same message.
TEST(TarUnpack, WorkersGiveWhatOneThreadGives) {
  std::mt19937 rng(20261217);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* const names[] = {"a", "b", "c"};
  const char* const modes[] = {"0000644", "0000600", "0000755", "0000444"};
  // Searchable, so that an unprivileged run lists what is inside.
  const char* const dir_modes[] = {"0000755", "0000700", "0000555", "0000750"};
  const char* const link_targets[] = {"a", "b", "c/a", ".", "../x", "/etc"};
  TempDir t;
  int failed = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int rounds = 20;  // the sanitizers look at every hand-over, slowly
#else
  const int rounds = 60;
#endif
  for (int round = 0; round < rounds; ++round) {
    Bytes tar;
    std::vector<std::string> files;
    const size_t entries = 50 + pick(250);
    // Names that collide with directories, and links that may lead out or
    // nowhere, come at a rate set per archive, so that some archives unpack.
    const size_t rare = size_t{50} << pick(4);
    for (size_t i = 0; i < entries; ++i) {
      const size_t kind = pick(40);
      std::string path;
      for (size_t d = 0, depth = 1 + pick(3); d < depth; ++d) {
        if (d) path += '/';
        path += names[pick(3)];
      }
      // Directories are named like directories, the rest mostly not.
      if ((kind >= 34 && kind < 36) == (pick(rare) == 0)) {
        path += "/f";
        path += std::to_string(i % 40);
      }
      RawHeader h(path);
      h.mode_field = modes[pick(4)];
      h.mtime_field = fmt::format("{:011o}", 1 + pick(2000000000));
      std::string data;
      if (kind < 34) {
        data.resize(kind == 0 && pick(3) == 0 ? (size_t{1} << 20) + 1000 : pick(3000));
        const size_t seed = pick(1000);
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (k * 7 + seed + k / 512) % 26);
        h.size = data.size();
      } else if (kind < 36) {
        h.type = '5';
        h.mode_field = dir_modes[pick(4)];
      } else if (kind < 38) {
        h.type = '2';
        h.link = link_targets[pick(rare) == 0 ? pick(6) : pick(4)];
      } else {
        h.type = '1';
        h.link = files.empty() || pick(rare) == 0 ? "missing" : files[pick(files.size())];
      }
      append(tar, header_block(h));
      append_data(tar, data);
      if (kind < 34) files.push_back(path);
    }
    tar.resize(tar.size() + 1024, 0);
    const fs::path one = t / fmt::format("{}-one", round);
    const fs::path many = t / fmt::format("{}-many", round);
    auto r_one = extract_raw(tar, one);
    auto r_many = extract_raw(tar, many, false, 3);
    ASSERT_EQ(message(r_many), message(r_one)) << "round " << round;
    if (r_one) {
      ASSERT_EQ(listing(many), listing(one)) << "round " << round;
    } else {
      ++failed;
      EXPECT_FALSE(exists_nofollow(many));
    }
  }
  // Both outcomes are met often.
  EXPECT_GT(failed, rounds / 5);
  EXPECT_LT(failed, rounds * 4 / 5);
}

// The staging directory given to the unpacker is created when missing, and a
// failure to do so names it.
TEST(TarUnpack, TargetDirectory) {
  TempDir t;
  const Bytes archive = python_tar({"file f x"});
  tar::SpanSource src(archive);
  tar::Reader reader(src);
  ASSERT_TRUE(tar_extract::unpack_archive(reader, (t / "new").string()));
  EXPECT_EQ(test_support::read_text(t / "new/f"), "x");
  make_file(t / "file", "");
  tar::SpanSource src2(archive);
  tar::Reader reader2(src2);
  auto r = tar_extract::unpack_archive(reader2, (t / "file/sub").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create `" + (t / "file/sub").string() + "`: Not a directory (os error 20)");
}

// Archives of the peers unpack to the tree `tar -x` makes, setuid bits aside
// (dropped) and directory times aside (left as unpacking made them).
TEST(TarUnpack, PeerArchivesMatchTarExtract) {
  for (bool ustar : {false, true}) {
    TempDir t;
    for (const auto& [name, archive] : peer_archives(t.path(), ustar)) {
      SCOPED_TRACE(name);
      const fs::path expected = t / ("expected-" + name);
      const fs::path ours = t / ("ours-" + name);
      make_dir(expected);
      // Each peer extracts its own archives: as an unprivileged user GNU tar
      // cannot fill the read-only directory of the bsdtar archive.
      const std::string extractor = name == "bsdtar" ? "bsdtar" : "tar";
      ASSERT_EQ(test_support::run_quiet(extractor + " --no-same-owner -xf " + shell_quote(archive.string()) + " -C " +
                                        shell_quote(expected.string())),
                0);
      const fs::path setuid = expected / (name == "dot" ? "setuid" : "tree/setuid");
      ASSERT_EQ(::chmod(setuid.c_str(), mode_of(setuid) & ~S_ISUID), 0);
      const std::string want = listing(expected);
      EXPECT_GT(want.size(), 500u);
      for (const unsigned workers : kWorkerCounts) {
        const fs::path ours_w = ours.string() + "-" + std::to_string(workers);
        auto r = extract_raw(test_support::read_file(archive), ours_w, false, workers);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(listing(ours_w), want) << "workers " << workers;
      }
    }
  }
}

}  // namespace
}  // namespace qel::archive_test
