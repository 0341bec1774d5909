// The staging directory and the commit: where the staging directory goes, the
// conflict rules, merges, read-only directories and the removal of what is
// left. Permission cases run again as an unprivileged user (unprivileged_test).

#include "archive/staging.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "archive_support.hpp"
#include "core/platform.hpp"

namespace qel::archive_test {
namespace {

using archive_extract::commit;
using archive_extract::Staging;
using error::IoKind;

// Runs `body` with the current directory changed, then changes back.
template <class F>
void in_directory(const fs::path& dir, F&& body) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Staging, NameIsHiddenRandomAndOwnerOnly) {
  TempDir t;
  std::string first;
  {
    auto s = archive_extract::staging(t.path().string());
    ASSERT_TRUE(s) << s.error().message();
    const fs::path p(s->path());
    EXPECT_EQ(p.parent_path(), t.path());
    const std::string name = p.filename();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.rfind(".tmp", 0), 0u);
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << name;
    EXPECT_EQ(mode_of(p), 0700u);
    first = p.filename();
    auto s2 = archive_extract::staging(t.path().string());
    ASSERT_TRUE(s2);
    EXPECT_NE(fs::path(s2->path()).filename(), first);
  }
  EXPECT_TRUE(names_in(t.path()).empty());
}

TEST(Staging, WhereTheStagingDirectoryGoes) {
  TempDir t;
  // Destination absent with its parent absent: both ancestors are made and
  // the staging directory lands in the parent.
  {
    auto s = archive_extract::staging((t / "a/b/out").string());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(fs::path(s->path()).parent_path(), t / "a/b");
    make_file(fs::path(s->path()) / "f", "x");
    ASSERT_TRUE(commit(s->path(), (t / "a/b/out").string(), false));
  }
  EXPECT_THAT(names_in(t / "a/b"), testing::ElementsAre("out"));
  EXPECT_EQ(test_support::read_text(t / "a/b/out/f"), "x");

  // A bare name: the current directory, made absolute.
  in_directory(t.path(), [&] {
    auto s = archive_extract::staging("bare");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(fs::path(s->path()).parent_path(), t.path());
  });
  EXPECT_FALSE(exists_nofollow(t / "bare"));
}

TEST(Staging, DestinationThatIsNoDirectoryIsRefused) {
  TempDir t;
  make_file(t / "file", "x");
  make_link("file", t / "link-to-file");
  make_link("missing/dir", t / "dangling");
  const std::string before = listing(t.path(), true);
  struct Case {
    const char* name;
    const char* message;
    IoKind kind;
  };
  const Case cases[] = {
      {"file", " is not a directory", IoKind::NotADirectory},
      {"link-to-file", " is not a directory", IoKind::NotADirectory},
      {"dangling", " is a symbolic link to nothing", IoKind::NotFound},
  };
  for (const auto& c : cases) {
    auto s = archive_extract::staging((t / c.name).string());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), (t / c.name).string() + c.message);
    ASSERT_NE(s.error().io_error(), nullptr);
    EXPECT_EQ(s.error().io_error()->kind(), c.kind);
  }
  EXPECT_EQ(listing(t.path(), true), before);
}

// The destination's path is followed once, when the staging directory is
// made, through the links it holds, and held from then on. An existing
// destination is the directory it led to, whatever is renamed afterwards; a
// new one is made in the parent it led to, never through a name taken there
// meanwhile (nothing then moves, and what took the name is left as it is).
TEST(Staging, DestinationFollowedOnceAndHeld) {
  struct Case {
    const char* name;
    bool existing;
    // Renames and plants after the staging directory is made, in the scratch
    // directory `t`; the destination's path is t/ln/dest, where ln -> real.
    std::function<void(const fs::path& t)> meanwhile;
    const char* into;  // where the staged file must land, or "" when refused
    std::string error;
  };
  const auto link_at = [](const char* path) {
    return [path](const fs::path& t) { make_link((t / "victim").string(), t / path); };
  };
  const Case cases[] = {
      {"existing, nothing changed", true, [](const fs::path&) {}, "real/dest", ""},
      {"new, nothing changed", false, [](const fs::path&) {}, "real/dest", ""},
      {"existing, renamed and a link in its place", true,
       [&](const fs::path& t) {
         fs::rename(t / "real/dest", t / "real/moved");
         link_at("real/dest")(t);
       },
       "real/moved", ""},
      {"existing, the link on the way changed", true,
       [](const fs::path& t) {
         fs::remove(t / "ln");
         make_link("victim", t / "ln");
       },
       "real/dest", ""},
      {"new, the parent renamed and a link in its place", false,
       [&](const fs::path& t) {
         fs::rename(t / "real", t / "moved");
         link_at("real")(t);
       },
       "moved/dest", ""},
      {"new, a link planted at its name", false, link_at("real/dest"), "",
       "{D} appeared while the archive was extracted; nothing was moved into it"},
      {"new, a directory made at its name", false, [](const fs::path& t) { make_dir(t / "real/dest"); }, "",
       "{D} appeared while the archive was extracted; nothing was moved into it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    make_dir(t / "real");
    make_dir(t / "victim");
    make_link("real", t / "ln");
    if (c.existing) make_dir(t / "real/dest");
    const std::string dest = (t / "ln/dest").string();
    Result<void> r;
    {
      auto s = archive_extract::staging(dest);
      ASSERT_TRUE(s) << s.error().message();
      make_file(fs::path(s->path()) / "f", "staged");
      c.meanwhile(t.path());
      r = commit(*s, false);
    }
    EXPECT_TRUE(names_in(t / "victim").empty());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_THAT(names_in(t / c.into), testing::ElementsAre("f"));
      continue;
    }
    ASSERT_FALSE(r);
    std::string expected = c.error;
    expected.replace(expected.find("{D}"), 3, dest);
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(io_kind(r), IoKind::AlreadyExists);
    // Only what took the name is left, as it was.
    EXPECT_THAT(names_in(t / "real"), testing::ElementsAre("dest"));
    if (fs::is_directory(fs::symlink_status(t / "real/dest"))) {
      EXPECT_TRUE(names_in(t / "real/dest").empty());
    }
  }
}

// The destination made by the commit is swapped, right after it was made, for
// something else at its name: nothing goes into what is there now, and it is
// left as it is.
TEST(Commit, DestinationMadeIsTheOneUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> swap;
    bool root_only = false;
  };
  const Case cases[] = {
      {"a link to another directory", [](const fs::path& at) { make_link("victim", at); }},
      {"a directory with something in it",
       [](const fs::path& at) {
         make_dir(at);
         make_file(at / "theirs", "t");
       }},
      {"another user's empty directory",
       [](const fs::path& at) {
         make_dir(at);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    TempDir t;
    make_dir(t / "victim");
    const fs::path dest = t / "dest";
    auto s = archive_extract::staging(dest.string());
    ASSERT_TRUE(s) << s.error().message();
    make_file(fs::path(s->path()) / "f", "staged");
    int ran = 0;
    fault_injection::AfterDestinationMade swap([&](const std::string& at) {
      ++ran;
      EXPECT_EQ(at, dest.string());
      fs::rename(dest, t / "made");
      c.swap(dest);
    });
    auto r = commit(*s, false);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), dest.string() + " was replaced while the archive was moved into place");
    }
    EXPECT_TRUE(names_in(t / "victim").empty());
    EXPECT_TRUE(names_in(t / "made").empty());
    if (fs::is_directory(fs::symlink_status(dest))) {
      EXPECT_THAT(names_in(dest), testing::Not(testing::Contains("f")));
    }
    EXPECT_EQ(test_support::read_text(fs::path(s->path()) / "f"), "staged");
  }
}

TEST(Staging, TooManyNamesTaken) {
  TempDir t;
  auto same = [](std::span<uint8_t> out) -> IoResult<void> {
    std::fill(out.begin(), out.end(), uint8_t{7});
    return {};
  };
  auto first = archive_extract::create_staging(t.path().string(), same);
  ASSERT_TRUE(first);
  auto second = archive_extract::create_staging(t.path().string(), same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "too many temporary files exist at path \"" + t.path().string() + "\"");
  EXPECT_EQ(second.error().io_error()->kind(), IoKind::AlreadyExists);
}

// Release removes read-only and unreadable directories too, never following
// a link out of the tree.
TEST(Staging, ReleaseRemovesEverything) {
  TempDir t;
  make_dir(t / "outside");
  make_file(t / "outside/keep", "k", 0400);
  {
    auto s = archive_extract::staging(t.path().string());
    ASSERT_TRUE(s);
    const fs::path p(s->path());
    make_dir(p / "a/b", 0755);
    make_file(p / "a/b/f", "x", 0);
    make_dir(p / "a/b/c", 0755);
    make_link(t.file("outside"), p / "a/b/c/out");
    make_link(t.file("outside/keep"), p / "a/b/c/keep");
    ASSERT_EQ(::chmod((p / "a/b/c").c_str(), 0), 0);
    ASSERT_EQ(::chmod((p / "a/b").c_str(), 0311), 0);
    ASSERT_EQ(::chmod((p / "a").c_str(), 0555), 0);
  }
  EXPECT_THAT(names_in(t.path()), testing::ElementsAre("outside"));
  EXPECT_EQ(test_support::read_text(t / "outside/keep"), "k");
  EXPECT_EQ(mode_of(t / "outside"), 0755u);
}

// A staging directory whose name was swapped for another directory before the
// release: the staged tree goes through the held descriptor, and the
// directory now at the name is left with everything in it.
TEST(Staging, ReleaseLeavesWhatTookTheName) {
  TempDir t;
  make_dir(t / "moved");
  {
    auto s = archive_extract::staging((t / "dest").string());
    ASSERT_TRUE(s);
    const fs::path p(s->path());
    make_dir(p / "d", 0);
    make_file(p / "f", "staged");
    ASSERT_EQ(::rename(p.c_str(), (t / "moved/staging").c_str()), 0);
    make_dir(p);
    make_file(p / "theirs", "keep");
  }
  EXPECT_TRUE(names_in(t / "moved/staging").empty());
  const auto taken = names_in(t.path());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(test_support::read_text(t / (taken[0] == "moved" ? taken[1] : taken[0]) / "theirs"), "keep");
}

// What an interrupt does while an extraction is staged: the staging directory
// goes with everything in it, read-only and 0000 directories included, while a
// writer is still creating entries in it (each in a creation scope, as the
// extractions do; the gate holds it back until the removal is over, and then
// its creations fail); the handle then releases nothing twice, and the
// destination's other contents stay.
TEST(Staging, InterruptCleanupRemovesTheStagingDirectory) {
  TempDir t;
  make_file(t / "keep", "k", 0644);
  auto s = archive_extract::staging(t.path().string());
  ASSERT_TRUE(s);
  const fs::path p(s->path());
  make_dir(p / "a", 0755);
  make_file(p / "a/f", "x", 0644);
  make_dir(p / "ro/sub", 0755);
  make_file(p / "ro/sub/f", "x", 0644);
  make_dir(p / "none", 0755);
  make_file(p / "none/f", "x", 0644);
  ASSERT_EQ(::chmod((p / "ro/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((p / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((p / "none").c_str(), 0), 0);
  make_dir(p / "w", 0755);

  std::atomic<int> created{0};
  std::thread writer([&] {
    // Directories of a few files each, so that the removal meets both kinds;
    // bounded, should the removal leave the directory.
    for (int i = 0; i < 50000; ++i) {
      const cleanup::CreationScope creating;
      const std::string path = (p / "w" / std::to_string(i / 8)).string();
      const bool ok = i % 8 == 0 ? ::mkdir(path.c_str(), 0755) == 0 : [&] {
        const int fd = ::open((path + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::close(fd) == 0;
      }();
      if (!ok) return;
      created.fetch_add(1);
    }
  });
  while (created.load() < 200) std::this_thread::yield();
  cleanup::remove_registered();
  const int at_removal = created.load();
  writer.join();
  EXPECT_EQ(created.load(), at_removal) << "entries were created in the removed tree";
  EXPECT_THAT(names_in(t.path()), testing::ElementsAre("keep"));
  s->release();
  EXPECT_THAT(names_in(t.path()), testing::ElementsAre("keep"));
}

// One commit case: a destination state, a staged tree, the flag, and either
// the expected error or a check of the result.
struct CommitCase {
  const char* name;
  std::function<void(const fs::path& dest)> existing;  // called only when the destination should exist
  std::function<void(const fs::path& staged)> staged;
  bool force;
  std::string error;  // "{D}" stands for the destination path
  IoKind kind = IoKind::AlreadyExists;
  std::function<void(const fs::path& root)> check = {};
  bool unprivileged_only = false;  // root passes every permission check
};

void run_case(const CommitCase& c) {
  SCOPED_TRACE(c.name);
  if (c.unprivileged_only && ::geteuid() == 0) return;
  TempDir t;
  make_dir(t / "outside");
  make_file(t / "outside/keep", "outside");
  const fs::path dest = t / "dest";
  if (c.existing) {
    make_dir(dest);
    c.existing(dest);
  }
  const std::string before = listing(t.path());
  Result<void> r;
  {
    auto s = archive_extract::staging(dest.string());
    ASSERT_TRUE(s) << s.error().message();
    c.staged(fs::path(s->path()));
    r = commit(s->path(), dest.string(), c.force);
  }
  for (const auto& n : names_in(fs::exists(dest) ? dest : t.path())) EXPECT_NE(n.rfind(".tmp", 0), 0u) << n;
  if (!c.error.empty()) {
    ASSERT_FALSE(r) << "expected: " << c.error;
    std::string expected = c.error;
    for (size_t at = expected.find("{D}"); at != std::string::npos; at = expected.find("{D}", at)) {
      expected.replace(at, 3, dest.string());
    }
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(io_kind(r), c.kind);
    EXPECT_EQ(listing(t.path()), before) << "nothing may move after a refused preflight";
  } else {
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(test_support::read_text(t / "outside/keep"), "outside");
  if (c.check) c.check(t.path());
}

TEST(Commit, EdgeCases) {
  const auto nothing = [](const fs::path&) {};
  const auto one_file = [](const fs::path& s) { make_file(s / "f", "new"); };
  const CommitCase cases[] = {
      {"empty archive, destination absent",
       {},
       nothing,
       false,
       "",
       IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::is_directory(root / "dest"));
         EXPECT_TRUE(names_in(root / "dest").empty());
       }},
      {"empty archive, destination present", nothing, nothing, false, "", IoKind::AlreadyExists,
       [](const fs::path& root) { EXPECT_TRUE(names_in(root / "dest").empty()); }},
      {"file over file", [](const fs::path& d) { make_file(d / "f", "old"); }, one_file, false,
       "{D}/f already exists (use --force)"},
      {"file over file with force", [](const fs::path& d) { make_file(d / "f", "old"); }, one_file, true, "",
       IoKind::AlreadyExists, [](const fs::path& root) { EXPECT_EQ(test_support::read_text(root / "dest/f"), "new"); }},
      {"file over directory", [](const fs::path& d) { make_dir(d / "f"); }, one_file, false,
       "refusing to replace directory {D}/f with an archive entry"},
      {"file over directory with force", [](const fs::path& d) { make_dir(d / "f"); }, one_file, true,
       "refusing to replace directory {D}/f with an archive entry"},
      {"link over directory with force", [](const fs::path& d) { make_dir(d / "f"); },
       [](const fs::path& s) { make_link("x", s / "f"); }, true,
       "refusing to replace directory {D}/f with an archive entry"},
      {"directory over a link to a directory",
       [](const fs::path& d) { make_link((d.parent_path() / "outside").string(), d / "sub"); },
       [](const fs::path& s) { make_dir(s / "sub"); }, false, "{D}/sub already exists (use --force)"},
      {"directory over a link to a directory with force",
       [](const fs::path& d) { make_link((d.parent_path() / "outside").string(), d / "sub"); },
       [](const fs::path& s) {
         make_dir(s / "sub");
         make_file(s / "sub/in", "i");
       },
       true, "", IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "dest/sub")));
         EXPECT_THAT(names_in(root / "outside"), testing::ElementsAre("keep"));
       }},
      {"directory over file with force", [](const fs::path& d) { make_file(d / "sub", "old"); },
       [](const fs::path& s) {
         make_dir(s / "sub");
         make_file(s / "sub/in", "i");
         ASSERT_EQ(::chmod((s / "sub").c_str(), 0555), 0);
       },
       true, "", IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_EQ(mode_of(root / "dest/sub"), 0555u);
         EXPECT_EQ(test_support::read_text(root / "dest/sub/in"), "i");
       }},
      {"merge keeps the destination's mode",
       [](const fs::path& d) {
         make_dir(d / "m", 0750);
         make_file(d / "m/a", "a");
       },
       [](const fs::path& s) {
         make_dir(s / "m", 0700);
         make_file(s / "m/b", "b");
       },
       false, "", IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_EQ(mode_of(root / "dest/m"), 0750u);
         EXPECT_THAT(names_in(root / "dest/m"), testing::ElementsAre("a", "b"));
       }},
      {"read-only directories merged", [](const fs::path& d) { make_dir(d / "m/n"); },
       [](const fs::path& s) {
         make_dir(s / "m/n");
         make_file(s / "m/n/x", "x");
         make_dir(s / "m/n/deep");
         make_file(s / "m/n/deep/y", "y");
         ASSERT_EQ(::chmod((s / "m/n/deep").c_str(), 0), 0);
         ASSERT_EQ(::chmod((s / "m/n").c_str(), 0311), 0);
         ASSERT_EQ(::chmod((s / "m").c_str(), 0555), 0);
       },
       false, "", IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_EQ(mode_of(root / "dest/m"), 0755u);
         EXPECT_EQ(mode_of(root / "dest/m/n/deep"), 0u);
         ASSERT_EQ(::chmod((root / "dest/m/n/deep").c_str(), 0700), 0);
         EXPECT_EQ(test_support::read_text(root / "dest/m/n/deep/y"), "y");
         EXPECT_EQ(test_support::read_text(root / "dest/m/n/x"), "x");
       }},
      {"read-only directories renamed keep mode and time", nothing,
       [](const fs::path& s) {
         make_dir(s / "r");
         make_file(s / "r/x", "x");
         make_dir(s / "r/none");
         make_file(s / "r/none/y", "y");
         make_dir(s / "w", 0311);
         ASSERT_EQ(::chmod((s / "r/none").c_str(), 0), 0);
         ASSERT_EQ(::chmod((s / "r").c_str(), 0555), 0);
         set_mtime(s / "r", 1234567890);
         set_mtime(s / "w", 1234567891);
       },
       false, "", IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_EQ(mode_of(root / "dest/r"), 0555u);
         EXPECT_EQ(mode_of(root / "dest/r/none"), 0u);
         EXPECT_EQ(mode_of(root / "dest/w"), 0311u);
         EXPECT_EQ(mtime_of(root / "dest/r"), 1234567890);
         EXPECT_EQ(mtime_of(root / "dest/w"), 1234567891);
       }},
      {"unreadable staged directory checked against an existing one",
       [](const fs::path& d) {
         make_dir(d / "u");
         make_file(d / "u/x", "old");
       },
       [](const fs::path& s) {
         make_dir(s / "u");
         make_file(s / "u/x", "new");
         ASSERT_EQ(::chmod((s / "u").c_str(), 0), 0);
       },
       false, "{D}/u/x already exists (use --force)"},
      {"first conflict in byte order, depth first, and nothing moved",
       [](const fs::path& d) {
         make_dir(d / "a");
         make_file(d / "a/z", "old");
         make_file(d / "b", "old");
       },
       [](const fs::path& s) {
         make_file(s / "0new", "n");
         make_dir(s / "a");
         make_file(s / "a/z", "new");
         make_file(s / "b", "new");
       },
       false, "{D}/a/z already exists (use --force)"},
      {"link in the destination replaced by force, its target untouched",
       [](const fs::path& d) { make_link((d.parent_path() / "outside/keep").string(), d / "f"); }, one_file, true, "",
       IoKind::AlreadyExists,
       [](const fs::path& root) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "dest/f")));
         EXPECT_EQ(test_support::read_text(root / "dest/f"), "new");
       }},
      {"destination path that cannot be inspected",
       [](const fs::path& d) {
         make_dir(d / "locked");
         ASSERT_EQ(::chmod((d / "locked").c_str(), 0), 0);
       },
       [](const fs::path& s) {
         make_dir(s / "locked");
         make_file(s / "locked/x", "x");
       },
       false,
       "Permission denied (os error 13) at path \"{D}/locked/x\"",
       IoKind::PermissionDenied,
       {},
       true},
      {"entry into a directory we cannot write",
       [](const fs::path& d) { make_dir(d / "ro", 0555); },
       [](const fs::path& s) {
         make_file(s / "a", "a");
         make_dir(s / "ro");
         make_file(s / "ro/new", "n");
       },
       false,
       "cannot move {D}/ro/new into place: {D}/ro is not writable: Permission denied (os error 13)",
       IoKind::PermissionDenied,
       {},
       true},
  };
  for (const auto& c : cases) run_case(c);
}

// A name that changes after the preflight and before the rename (by another
// process, here through the seam). A name the preflight found free is never
// replaced once taken, not even an empty directory (which a plain rename would
// replace), with or without force, on every way the no-replace rename can go.
// With force a file found at the target is still there when its replacement
// is renamed over it (never removed first), and a directory put in its place
// meanwhile is never replaced.
TEST(Commit, TargetChangedBeforeTheRename) {
  enum class Seam { TakeFile, TakeDir, SeeOld };
  struct Case {
    const char* name;
    bool dir;       // the staged entry is a directory
    bool existing;  // a file is at the target when the preflight runs (force)
    Seam seam;
    bool ok;
  };
  const Case cases[] = {
      {"file, name taken", false, false, Seam::TakeFile, false},
      {"directory, name taken by an empty directory", true, false, Seam::TakeDir, false},
      {"file over a file", false, true, Seam::SeeOld, true},
      {"directory over a file", true, true, Seam::SeeOld, true},
      {"file over a file that became a directory", false, true, Seam::TakeDir, false},
      {"directory over a file that became a directory", true, true, Seam::TakeDir, false},
  };
  for (int fallback = 0; fallback < 3; ++fallback) {
    for (const auto& c : cases) {
      for (bool force : {false, true}) {
        if (c.existing && !force) continue;
        SCOPED_TRACE(testing::Message() << c.name << ", fallback " << fallback << (force ? ", force" : ""));
        TempDir t;
        make_dir(t / "dest");
        make_dir(t / "staged");
        if (c.dir) {
          make_dir(t / "staged/e");
          make_file(t / "staged/e/inside", "new");
        } else {
          make_file(t / "staged/e", "new");
        }
        if (c.existing) make_file(t / "dest/e", "checked");
        std::optional<fault_injection::RenameWithoutNoReplaceFlag> no_flag;
        if (fallback > 0) no_flag.emplace(fallback == 2);
        int ran = 0;
        fault_injection::BeforeEntryRename taken([&](const std::string& target) {
          ++ran;
          switch (c.seam) {
            case Seam::TakeFile: make_file(target, "old"); break;
            case Seam::TakeDir:
              fs::remove(target);
              make_dir(target);
              break;
            case Seam::SeeOld: EXPECT_EQ(test_support::read_text(target), "checked"); break;
          }
        });
        const std::string target = (t / "dest/e").string();
        auto r = commit((t / "staged").string(), (t / "dest").string(), force);
        EXPECT_EQ(ran, 1);
        if (c.ok) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(test_support::read_text(c.dir ? t / "dest/e/inside" : t / "dest/e"), "new");
          EXPECT_TRUE(names_in(t / "staged").empty());
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(target), std::string::npos) << r.error().message();
        if (!c.existing) {
          EXPECT_EQ(io_kind(r), IoKind::AlreadyExists) << r.error().message();
        }
        if (c.seam == Seam::TakeDir) {
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "dest/e")));
          EXPECT_TRUE(names_in(t / "dest/e").empty());
        } else {
          EXPECT_EQ(test_support::read_text(t / "dest/e"), "old");
        }
        EXPECT_EQ(test_support::read_text(c.dir ? t / "staged/e/inside" : t / "staged/e"), "new");
      }
    }
  }
}

// A directory merged on both sides swapped for a link to elsewhere (a rename
// that anyone who may rename entries in the destination can make): once the
// merge has begun, every entry still goes into the directory that was
// checked, wherever its name is now; before, the merge is refused naming the
// path. Nothing ever lands where the link leads.
TEST(Commit, MergedDirectorySwappedForALink) {
  for (const bool during : {true, false}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(testing::Message() << (during ? "during the merge" : "before the merge")
                                      << (force ? ", force" : ""));
      TempDir t;
      make_dir(t / "outside");
      const fs::path dest = t / "dest";
      make_dir(dest / "sub");
      make_file(dest / "sub/mine", "m");
      make_link((t / "outside").string(), dest / "link");
      auto s = archive_extract::staging(dest.string());
      ASSERT_TRUE(s) << s.error().message();
      const fs::path staged(s->path());
      make_file(staged / "a", "a");
      make_dir(staged / "sub");
      for (const char* name : {"f0", "f1", "f2", "f3"}) make_file(staged / "sub" / name, "new");
      const std::string swap_at = during ? (dest / "sub/f0").string() : (dest / "a").string();
      int swaps = 0;
      fault_injection::BeforeEntryRename swap([&](const std::string& target) {
        if (target != swap_at) return;
        ++swaps;
        ASSERT_EQ(::renameat2(AT_FDCWD, (dest / "sub").c_str(), AT_FDCWD, (dest / "link").c_str(), RENAME_EXCHANGE), 0);
      });
      auto r = commit(*s, force);
      EXPECT_EQ(swaps, 1);
      EXPECT_TRUE(names_in(t / "outside").empty()) << listing(t / "outside");
      // The user's directory, now under the link's old name.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "link")));
      if (during) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_THAT(names_in(dest / "link"), testing::ElementsAre("f0", "f1", "f2", "f3", "mine"));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  (dest / "sub").string() + " was replaced while the archive was moved into place");
        EXPECT_THAT(names_in(dest / "link"), testing::ElementsAre("mine"));
      }
    }
  }
}

TEST(Commit, ChildrenInByteOrder) {
  TempDir t;
  for (const char* n : {"b", "a.txt", "a", "B", "\xC3\xA9", "_"}) make_file(t / n, "");
  auto kids = archive_extract::children(t.path().string());
  ASSERT_TRUE(kids);
  std::vector<std::string> names;
  for (const auto& k : *kids) names.push_back(fs::path(k).filename());
  EXPECT_THAT(names, testing::ElementsAre("B", "_", "a", "a.txt", "b", "\xC3\xA9"));
  auto missing = archive_extract::path_metadata((t / "nope").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto through_file = archive_extract::path_metadata((t / "b/x").string());
  EXPECT_FALSE(through_file);
}

}  // namespace
}  // namespace qel::archive_test
