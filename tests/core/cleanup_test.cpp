// The registry of paths removed on an interrupt: what is registered goes, what
// has been released stays, and directories go with everything in them.
#include "core/cleanup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace qel::cleanup {
namespace {

namespace fs = std::filesystem;

TEST(Cleanup, RegisteredPathsGoReleasedOnesStay) {
  test_support::TempDir dir;
  const auto make_file = [&](const std::string& name) {
    return create_registered(Kind::File, [&] {
      test_support::write_file(dir / name, "x");
      return dir.file(name);
    });
  };
  Registration temp = make_file("temp");
  Registration kept = make_file("kept");
  Registration moved = make_file("moved");
  Registration tree = create_registered(Kind::Directory, [&] {
    fs::create_directories(dir / "stage" / "a" / "b");
    test_support::write_file(dir / "stage" / "a" / "b" / "f", "x");
    fs::create_directory_symlink(dir.path(), dir / "stage" / "link");  // never followed
    return dir.file("stage");
  });
  const Registration nothing = create_registered(Kind::File, [] { return std::string(); });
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

}  // namespace
}  // namespace qel::cleanup
