// Root passes every permission check, so the staging, commit and unpacking
// suites (and selection over an unreadable directory) run a second time as an
// unprivileged user: this test starts a copy of the same test program, which
// that user may reach wherever the build is, under setpriv in a
// world-writable scratch directory.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive_support.hpp"
#include "support/other_user.hpp"

namespace qel::archive_test {
namespace {

constexpr const char* kSuites =
    "Staging.*:Commit.*:TarUnpack.*:TarExtract.*:ZipExtract.*:SelectTest.AnUnreadableDirectoryFailsTheSelection:"
    "Unprivileged.RunningAsExpectedUser";

TEST(Unprivileged, RunningAsExpectedUser) {
  const char* want = std::getenv("QEL_TEST_EXPECT_UID");
  if (want == nullptr) GTEST_SKIP() << "only meaningful in the unprivileged rerun";
  EXPECT_EQ(std::to_string(::geteuid()), want);
  EXPECT_NE(::geteuid(), 0u);
}

// A build in a directory only root may enter (a private temporary directory,
// /root): what the other user runs, and what that runs in turn, is a copy it
// can reach. setpriv itself still holds root's capabilities when it starts
// the program, so the case that shows the fault is a program started by one
// the user runs.
TEST(Unprivileged, AProgramOutOfTheUsersReachRunsAsItsCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: there is no other user to become";
  TempDir private_dir("qel-private");
  const fs::path script = private_dir / "say";
  make_file(script, "#!/bin/sh\necho ran as $(id -u)\n", 0755);
  const test_support::OtherUser user(script);
  ASSERT_EQ(user.unavailable(), "");
  EXPECT_EQ(fs::status(user.dir()).permissions(), fs::perms(0755));
  const auto through = [](const std::string& program) {
    std::string cmd;
    for (const std::string& a : test_support::setpriv_as_other_user()) cmd += a + " ";
    return test_support::run_capture(cmd + "/bin/sh -c \"exec " + shell_quote(program) + "\" 2>/dev/null");
  };
  EXPECT_EQ(through(script), std::nullopt) << "the private directory was reachable";
  EXPECT_EQ(through(user.program()), "ran as " + std::to_string(test_support::kOtherUid) + "\n");
  fs::path gone;
  {
    const test_support::OtherUser other(script);
    gone = other.dir();
    EXPECT_TRUE(fs::exists(gone / "say"));
  }
  EXPECT_FALSE(fs::exists(gone));
}

TEST(Unprivileged, PermissionSuitesPassAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: the suites already ran unprivileged";
  const test_support::OtherUser user(fs::read_symlink("/proc/self/exe"));
  ASSERT_EQ(user.unavailable(), "") << "the permission tests cannot run unprivileged";
  TempDir scratch("qel-unprivileged");
  ASSERT_EQ(::chmod(scratch.path().c_str(), 01777), 0);
  const std::string dir = shell_quote(scratch.path().string());
  const std::string cmd = "cd " + dir + " && env TMPDIR=" + dir +
                          " QEL_TEST_EXPECT_UID=" + std::to_string(test_support::kOtherUid) + " " + user.command() +
                          "--gtest_filter='" + kSuites + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  SKIPPED ] Unprivileged.RunningAsExpectedUser"), std::string::npos) << out;
}

}  // namespace
}  // namespace qel::archive_test
