#include "core/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

using qel::platform::kernel_thread_name;

TEST(ThreadNames, KernelFormFitsAndKeepsTheIndex) {
  struct Case {
    const char* logical;
    const char* kernel;
  } cases[] = {
      {"qel-3", "qel-3"},
      {"qel-deflate-0", "qel-deflate-0"},
      {"qel-bzip2-encode-3", "qel-bz2enc-3"},
      {"qel-lz4-encode-11", "qel-lz4enc-11"},
      {"qel-zip-encode-7", "qel-zipenc-7"},
      {"qel-deflate-1000", "qel-deflat-1000"},
  };
  for (auto c : cases) {
    EXPECT_EQ(kernel_thread_name(c.logical), c.kernel);
    EXPECT_LE(kernel_thread_name(c.logical).size(), 15u);
  }
}

TEST(ThreadNames, NamingAThreadSetsBothForms) {
  std::thread t([] {
    qel::platform::name_current_thread("qel-bzip2-encode-3");
    EXPECT_EQ(qel::platform::current_thread_name(), "qel-bzip2-encode-3");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_STREQ(buf, "qel-bz2enc-3");
  });
  t.join();
}

TEST(TestEnvironment, CtestPassesBuildAndSourceDirs) {
  EXPECT_NE(std::getenv("QEL_TEST_BIN_DIR"), nullptr);
  EXPECT_NE(std::getenv("QEL_SOURCE_DIR"), nullptr);
}

namespace {

// The process's mapped address space in KiB, as the kernel counts it.
long mapped_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

}  // namespace

TEST(AnonymousMappings, AlignedOnesStartOnTheBoundaryAndHoldOnlyTheirSize) {
  constexpr size_t kAlign = size_t{2} << 20;
  for (size_t size : {kAlign, 2 * kAlign, 3 * kAlign + 4096}) {
    const long before = mapped_kib();
    ASSERT_GT(before, 0);
    auto* p = static_cast<unsigned char*>(qel::platform::map_anonymous_aligned(size, kAlign));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kAlign, 0u) << size;
    // The slack taken to find the boundary is given back: only the block stays.
    EXPECT_EQ(mapped_kib() - before, static_cast<long>(size / 1024)) << size;
    std::memset(p, 0x5a, size);
    EXPECT_EQ(p[0], 0x5a);
    EXPECT_EQ(p[size - 1], 0x5a);
    qel::platform::unmap_anonymous(p, size);
    EXPECT_EQ(mapped_kib(), before) << size;
  }
}

// A masked feature reads as absent, the others as the processor has them, and
// the seam's end gives it back: the dispatch of the vector forms asks at every
// call, so a test can run each narrower form on this machine.
TEST(CpuFeatures, MaskTakesFeaturesAwayUntilItEnds) {
  using qel::platform::cpu_has;
  using qel::platform::CpuFeature;
  const CpuFeature all[] = {CpuFeature::Popcnt, CpuFeature::Clmul, CpuFeature::Avx2, CpuFeature::Avx512Vbmi};
  constexpr int n = 4;
  bool had[n];
  for (int i = 0; i < n; ++i) had[i] = cpu_has(all[i]);
  for (int m = 0; m < n; ++m) {
    {
      qel::fault_injection::MaskCpuFeatures mask({all[m]});
      for (int i = 0; i < n; ++i) EXPECT_EQ(cpu_has(all[i]), i == m ? false : had[i]) << m << " " << i;
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(cpu_has(all[i]), had[i]) << m << " " << i;
  }
}

namespace {
namespace fs = std::filesystem;
using qel::test_support::read_text;
}  // namespace

// The no-replace rename on every way it can take: the kernel's flag, a file
// system without the flag (a link, then an unlink), and one without hard
// links either (a check, then a plain rename). Files, directories and
// symbolic links move to a free name; none ever replaces what is there, and
// both sides stay as they were.
TEST(RenameNoReplace, NeverReplacesOnAnyWay) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "flag" : way == 1 ? "link and unlink" : "check and rename");
    std::optional<qel::fault_injection::RenameWithoutNoReplaceFlag> seam;
    if (way > 0) seam.emplace(way == 2);
    qel::test_support::TempDir dir;
    const fs::path d = dir.path();
    qel::test_support::write_file(d / "file", "new");
    qel::test_support::write_file(d / "taken", "old");
    fs::create_directory(d / "dir");
    qel::test_support::write_file(d / "dir" / "inner", "x");
    fs::create_directory(d / "taken-dir");
    fs::create_symlink("file", d / "link");

    auto onto_file = qel::platform::rename_noreplace(d / "file", d / "taken");
    ASSERT_FALSE(onto_file);
    EXPECT_EQ(onto_file.error().kind(), qel::error::IoKind::AlreadyExists);
    EXPECT_EQ(read_text(d / "file"), "new");
    EXPECT_EQ(read_text(d / "taken"), "old");

    auto dir_onto_dir = qel::platform::rename_noreplace(d / "dir", d / "taken-dir");
    ASSERT_FALSE(dir_onto_dir);
    EXPECT_EQ(dir_onto_dir.error().kind(), qel::error::IoKind::AlreadyExists);
    EXPECT_TRUE(fs::exists(d / "dir" / "inner"));
    EXPECT_TRUE(fs::is_empty(d / "taken-dir"));

    auto dir_onto_file = qel::platform::rename_noreplace(d / "dir", d / "taken");
    ASSERT_FALSE(dir_onto_file);
    EXPECT_EQ(dir_onto_file.error().kind(), qel::error::IoKind::AlreadyExists);
    EXPECT_EQ(read_text(d / "taken"), "old");

    ASSERT_TRUE(qel::platform::rename_noreplace(d / "file", d / "moved"));
    EXPECT_FALSE(fs::exists(d / "file"));
    EXPECT_EQ(read_text(d / "moved"), "new");
    ASSERT_TRUE(qel::platform::rename_noreplace(d / "dir", d / "moved-dir"));
    EXPECT_FALSE(fs::exists(d / "dir"));
    EXPECT_EQ(read_text(d / "moved-dir" / "inner"), "x");
    ASSERT_TRUE(qel::platform::rename_noreplace(d / "link", d / "moved-link"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d / "link")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "moved-link")));
    EXPECT_EQ(fs::read_symlink(d / "moved-link"), "file");
  }
}

// Both ways of open_beneath (the kernel's openat2 and the walk one component
// at a time) keep every path below the directory: a link leading out, an
// absolute link and ".." fail, so does any link where none may be followed,
// and a link that stays inside is followed only where that is allowed (the
// walk follows none).
TEST(OpenBeneath, NeverLeavesTheDirectory) {
  using qel::platform::Beneath;
  qel::test_support::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "root" / "a" / "b");
  fs::create_directory(d / "outside");
  qel::test_support::write_file(d / "root" / "a" / "b" / "f", "in");
  qel::test_support::write_file(d / "outside" / "f", "out");
  fs::create_symlink("../outside", d / "root" / "up");
  fs::create_symlink(d / "outside", d / "root" / "abs");
  fs::create_symlink("a/b", d / "root" / "in");
  const int root = ::open((d / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  const qel::platform::OwnedFd hold(root);
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "openat2" : "one component at a time");
    std::optional<qel::fault_injection::OpenWithoutOpenat2> seam;
    if (!kernel) seam.emplace();
    const auto open = [&](const std::string& rel, Beneath how) {
      return qel::platform::open_beneath(root, rel, O_RDONLY, 0, how);
    };
    for (const Beneath how : {Beneath::NoLinks, Beneath::LinksInside}) {
      EXPECT_TRUE(open("a/b/f", how));
      EXPECT_TRUE(open("", how));
      EXPECT_FALSE(open("up/f", how));
      EXPECT_FALSE(open("abs/f", how));
      EXPECT_FALSE(open("../outside/f", how));
      EXPECT_FALSE(open("in/f", Beneath::NoLinks));
    }
    EXPECT_EQ(open("in/f", Beneath::LinksInside).has_value(), kernel);
    // Creation never goes through a link at the final name either.
    fs::create_symlink("../outside/new", d / "root" / "dangling");
    EXPECT_FALSE(
        qel::platform::open_beneath(root, "dangling", O_WRONLY | O_CREAT | O_EXCL, 0600, Beneath::LinksInside));
    fs::remove(d / "root" / "dangling");
    auto made = qel::platform::open_beneath(root, "a/new", O_WRONLY | O_CREAT | O_EXCL, 0600, Beneath::NoLinks);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::exists(d / "root" / "a" / "new"));
    fs::remove(d / "root" / "a" / "new");
  }
  EXPECT_FALSE(fs::exists(d / "outside" / "new"));
}
