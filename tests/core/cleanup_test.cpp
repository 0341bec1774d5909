// The registry of what is removed on an interrupt: what is registered goes,
// what has been released stays, and directories go with everything in them,
// reached through descriptors only, however deep, whatever their names lead
// to meanwhile.
#include "core/cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace qel::cleanup {
namespace {

namespace fs = std::filesystem;

TEST(Cleanup, RegisteredPathsGoReleasedOnesStay) {
  test_support::TempDir dir;
  const auto make_file = [&](const std::string& name) {
    return create_registered_file([&] {
      test_support::write_file(dir / name, "x");
      return dir.file(name);
    });
  };
  Registration temp = make_file("temp");
  Registration kept = make_file("kept");
  Registration moved = make_file("moved");
  const platform::OwnedFd parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Registration tree;
  platform::OwnedFd stage;
  ASSERT_EQ(make_registered_directory(parent.get(), "stage", 0700, tree, stage), 0);
  fs::create_directories(dir / "stage" / "a" / "b");
  test_support::write_file(dir / "stage" / "a" / "b" / "f", "x");
  fs::create_directory_symlink(dir.path(), dir / "stage" / "link");  // never followed
  // A name taken already registers nothing.
  Registration taken;
  platform::OwnedFd none;
  EXPECT_EQ(make_registered_directory(parent.get(), "stage", 0700, taken, none), EEXIST);
  EXPECT_FALSE(taken.active());
  const Registration nothing = create_registered_file([] { return std::string(); });
  EXPECT_FALSE(nothing.active());
  EXPECT_TRUE(temp.active());

  kept.release();
  EXPECT_TRUE(moved.release_after([&] {
    fs::rename(dir / "moved", dir / "final");
    return true;
  }));
  EXPECT_FALSE(moved.active());
  // A step that fails keeps the registration.
  EXPECT_FALSE(temp.release_after([] { return false; }));
  EXPECT_TRUE(temp.active());

  remove_registered();
  EXPECT_FALSE(fs::exists(dir / "temp"));
  EXPECT_FALSE(fs::exists(dir / "stage"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_TRUE(fs::exists(dir / "final"));
  // Registrations whose paths are gone release without harm.
  temp.release();
  tree = Registration();
}

// Whoever may rename entries where a registered directory was made can swap
// its name for a link to their victim's directory holding the same names, or
// move the directory away: the interrupt's removal empties the directory it
// made, wherever it is now, and nothing of the victim's goes.
TEST(Cleanup, ARegisteredDirectorySwappedForALinkTakesNothingOfTheTarget) {
  test_support::TempDir dir;
  for (const char* tree : {"victim", "made"}) {
    fs::create_directories(dir / tree / "sub");
    test_support::write_file(dir / tree / "f", tree);
    test_support::write_file(dir / tree / "sub" / "g", tree);
  }
  const platform::OwnedFd parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const bool link_at_name : {true, false}) {
    SCOPED_TRACE(link_at_name ? "a link at the name" : "the name gone");
    Registration r;
    platform::OwnedFd stage;
    ASSERT_EQ(make_registered_directory(parent.get(), "stage", 0700, r, stage), 0);
    fs::create_directories(dir / "stage" / "sub");
    test_support::write_file(dir / "stage" / "f", "staged");
    test_support::write_file(dir / "stage" / "sub" / "g", "staged");
    fs::rename(dir / "stage", dir / "moved");
    if (link_at_name) fs::create_directory_symlink(dir / "victim", dir / "stage");
    remove_registered();
    EXPECT_EQ(test_support::read_text(dir / "victim" / "f"), "victim");
    EXPECT_EQ(test_support::read_text(dir / "victim" / "sub" / "g"), "victim");
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
    EXPECT_EQ(fs::is_symlink(dir / "stage"), link_at_name);
    fs::remove(dir / "moved");
    fs::remove(dir / "stage");
  }
}

// A tree far deeper than the descriptors a process may hold goes whole, each
// level's own file and read-only directories included.
TEST(Cleanup, ATreeDeeperThanTheDescriptorLimitGoesWhole) {
  test_support::TempDir dir;
  constexpr int kDepth = 400;
  {
    platform::OwnedFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      const int fd = ::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      platform::OwnedFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(next.get(), 0);
      if (i % 50 == 49) {
        ASSERT_EQ(::fchmod(at.get(), 0500), 0);
      }
      at = std::move(next);
    }
  }
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  bool removed = false;
  {
    const platform::OwnedFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    removed = top.get() >= 0 && remove_contents(top.get());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace qel::cleanup
