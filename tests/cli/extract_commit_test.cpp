// The commit of an extraction, through the program, where the destination
// holds mount points or changes under it: an archive that cannot be moved
// into place whole is refused before anything of it moves or anything of the
// user's goes, and what moves goes only into the directories that were
// checked.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/swap_while_running.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// A mount made for a test, detached when it goes away (before the scratch
// directory holding it is removed).
class TestMount {
 public:
  // A fresh tmpfs at `at`; nullopt when the system refuses (not root, or in a
  // container that forbids mounts).
  static std::optional<TestMount> tmpfs(const fs::path& at) {
    if (::mount("qel-test", at.c_str(), "tmpfs", 0, "size=1m") != 0) return std::nullopt;
    return TestMount(at);
  }
  // `at` bound onto itself and made read-only: the same file system, but no
  // entry can be made in it.
  static std::optional<TestMount> read_only_bind(const fs::path& at) {
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    TestMount m(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return std::nullopt;
    return m;
  }
  TestMount(TestMount&& o) noexcept : at_(std::move(o.at_)) { o.at_.clear(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  explicit TestMount(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

// Entries below a mount point, or below a directory that is read-only, cannot
// be renamed into place: the whole archive is refused before anything moves,
// with a message naming the path, and the user's file below the mount point is
// kept (with --force too). The entries sorted before and after the refused one
// stay out.
TEST(ExtractCommit, MountPointsAndReadOnlyDirectoriesRefusedBeforeAnythingMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScratchDir dir;
  {
    // The probe: mounts may be forbidden even to root.
    fs::create_directory(dir / "probe");
    if (!TestMount::tmpfs(dir / "probe")) GTEST_SKIP() << "mounting a tmpfs failed";
  }
  const auto made =
      sh("mkdir -p amz/m new/m ro/ro && for d in amz new ro; do echo a > $d/a && echo z > $d/z; done && "
         "echo new > amz/m/file && echo new > new/m/new && echo new > ro/ro/new && tar czf amz.tgz -C amz a m z && "
         "tar czf new.tgz -C new a m z && tar czf ro.tgz -C ro a ro z && (cd amz && zip -qr ../amz.zip a m z)",
         {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string elsewhere = " is on another file system than the temporary directory\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"-f", "amz.tgz"}, "qel: amz.tgz: cannot move dest/m/file into place: dest/m" + elsewhere},
      {{"-f", "amz.zip"}, "qel: amz.zip: cannot move dest/m/file into place: dest/m" + elsewhere},
      {{"amz.tgz"}, "qel: amz.tgz: dest/m/file already exists (use --force)\n"},
      {{"new.tgz"}, "qel: new.tgz: cannot move dest/m/new into place: dest/m" + elsewhere},
      {{"ro.tgz"},
       "qel: ro.tgz: cannot move dest/ro/new into place: dest/ro is not writable: Read-only file system (os error "
       "30)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args.back());
    const fs::path dest = dir / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest / "m");
    fs::create_directories(dest / "ro");
    auto m = TestMount::tmpfs(dest / "m");
    ASSERT_TRUE(m);
    write_file(dest / "m/file", "old");
    auto ro = TestMount::read_only_bind(dest / "ro");
    ASSERT_TRUE(ro);
    std::vector<std::string> args{"d"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), {"-C", "dest"});
    const auto r = qel(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(dir.listing("dest"), (std::vector<std::string>{"m", "ro"}));
    EXPECT_EQ(dir.listing("dest/m"), std::vector<std::string>{"file"});
    EXPECT_EQ(read_file(dest / "m/file"), "old");
    EXPECT_TRUE(fs::is_empty(dest / "ro"));
  }
}

// A directory of the destination that the archive merges into is swapped for
// a link to elsewhere (a rename anyone who may rename entries in the
// destination can make) while the commit moves two thousand entries into
// it: every entry still goes into the directory that was checked, wherever its
// name is now, and nothing lands where the link leads.
TEST(ExtractCommit, MergedDirectorySwappedForALinkDuringTheCommit) {
  ScratchDir dir;
  constexpr int kFiles = 2000;
  fs::create_directories(dir / "src/sub");
  for (int i = 0; i < kFiles; ++i) write_file(dir / fmt::format("src/sub/f{:04}", i), "");
  const auto made =
      sh("tar czf many.tgz -C src sub && mkdir -p dest/sub outside && echo m > dest/sub/mine && ln -s ../outside "
         "dest/link",
         {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path dest = dir / "dest";
  Running run({"d", "-q", "many.tgz", "-C", "dest"}, dir.path());
  bool swapped = false;
  // The first entry in the directory shows that its merge has begun.
  run.wait_until([&] {
    struct stat st;
    if (::lstat((dest / "sub/f0000").c_str(), &st) != 0) return false;
    swapped = ::renameat2(AT_FDCWD, (dest / "sub").c_str(), AT_FDCWD, (dest / "link").c_str(), RENAME_EXCHANGE) == 0;
    return true;
  });
  const auto o = run.wait();
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(fs::is_empty(dir / "outside")) << "entries were moved through the link";
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The user's directory, now under the link's old name, holds all of them.
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(dest / "link")));
  EXPECT_EQ(dir.listing("dest/link").size(), kFiles + 1u);
  EXPECT_EQ(dir.listing("dest"), (std::vector<std::string>{"link", "sub"}));
}

// Whoever may write in the destination's parent (here another user, in a
// directory of mode 0777 without the sticky bit) takes the destination's name
// for a link to a directory of root's the moment root's extraction shows its
// staging directory: for a destination that does not exist yet, by planting
// the link; for one of theirs, by renaming it away first. The destination's
// path was followed when the extraction began: a new one is made where it
// was to be, and a name taken there meanwhile fails the extraction with
// nothing moved; an existing one is the directory it was then, whatever its
// name is now. Nothing ever reaches the linked directory.
TEST(ExtractRace, AnotherUserTakesTheDestinationsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user is made by dropping root's privileges";
  ScratchDir dir;
  constexpr int kDirs = 10;
  constexpr int kFiles = 100;
  for (int d = 0; d < kDirs; ++d) {
    const std::string sub = fmt::format("tree/d{:02}", d);
    fs::create_directories(dir / "src" / sub);
    for (int f = 0; f < kFiles; ++f) write_file(dir / "src" / fmt::format("{}/f{:03}", sub, f), sub);
  }
  const size_t all = kDirs * (kFiles + 1) + 1;  // the files, their directories and "tree"
  const auto made =
      sh("tar cf - -C src tree | gzip -1 > payload.tgz && cd src && zip -qr ../payload.zip tree", {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path victim = dir / "victim";
  const fs::path shared = dir / "shared";
  const auto entries_in = [](const fs::path& top) {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(".tmp", 0) != 0) ++n;
    }
    return n;
  };

  for (const std::string archive : {"payload.tgz", "payload.zip"}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(archive + (existing ? ", the other user's destination" : ", a new destination"));
      using Planting = test_support::PlantingUser::Outcome;
      Outcome o;
      Planting planting = Planting::NeverPlanted;
      // The link must come while the archive is extracted: an extraction that
      // ended first is run again, a few times at most.
      for (int attempt = 0; attempt < 3 && planting != Planting::Planted; ++attempt) {
        fs::remove_all(victim);
        fs::create_directory(victim);
        write_file(victim / "keep", "root's\n");
        fs::remove_all(shared);
        fs::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        if (existing) {
          fs::create_directory(shared / "dest");
          ASSERT_EQ(::chown((shared / "dest").c_str(), 65534, 65534), 0);
        }
        test_support::PlantingUser planter(existing ? shared / "dest" : shared, ".tmp", shared, "dest", victim.string(),
                                           existing ? "moved" : "", 65534);
        ASSERT_TRUE(planter.running());
        Running qel({"d", "-q", archive, "-C", "shared/dest"}, dir.path());
        o = qel.wait();
        planting = planter.finish();
      }
      ASSERT_EQ(planting, Planting::Planted) << "the link never came while the archive was extracted";
      EXPECT_EQ(dir.listing("victim"), std::vector<std::string>{"keep"}) << "entries went through the link";
      EXPECT_EQ(read_file(victim / "keep"), "root's\n");
      EXPECT_TRUE(fs::is_symlink(shared / "dest"));
      EXPECT_TRUE(dir.temp_files_hold_nothing("shared"));
      if (existing) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(entries_in(shared / "moved"), all);
        EXPECT_EQ(read_file(shared / "moved/tree/d09/f099"), "tree/d09");
        EXPECT_TRUE(dir.temp_files_hold_nothing("shared/moved"));
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "qel: " + archive +
                             ": shared/dest appeared while the archive was extracted; nothing was moved into it\n");
        std::vector<std::string> names = dir.listing("shared");
        names.erase(
            std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".tmp", 0) == 0; }),
            names.end());
        EXPECT_EQ(names, std::vector<std::string>{"dest"});
      }
    }
  }
}

}  // namespace
}  // namespace qel::test
