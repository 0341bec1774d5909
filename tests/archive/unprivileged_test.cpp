// Root passes every permission check, so the staging, commit and unpacking
// suites (and selection over an unreadable directory) run a second time as an
// unprivileged user: this test starts the same test program under setpriv in a
// world-writable scratch directory.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive_support.hpp"

namespace qel::archive_test {
namespace {

constexpr const char* kUnprivilegedUid = "65534";
constexpr const char* kSuites =
    "Staging.*:Commit.*:TarUnpack.*:TarExtract.*:ZipExtract.*:SelectTest.AnUnreadableDirectoryFailsTheSelection:"
    "Unprivileged.RunningAsExpectedUser";

TEST(Unprivileged, RunningAsExpectedUser) {
  const char* want = std::getenv("QEL_TEST_EXPECT_UID");
  if (want == nullptr) GTEST_SKIP() << "only meaningful in the unprivileged rerun";
  EXPECT_EQ(std::to_string(::geteuid()), want);
  EXPECT_NE(::geteuid(), 0u);
}

TEST(Unprivileged, PermissionSuitesPassAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: the suites already ran unprivileged";
  ASSERT_TRUE(test_support::have_tool("setpriv")) << "setpriv is needed to run the permission tests unprivileged";
  TempDir scratch("qel-unprivileged");
  ASSERT_EQ(::chmod(scratch.path().c_str(), 01777), 0);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string dir = shell_quote(scratch.path().string());
  const std::string cmd = "cd " + dir + " && env TMPDIR=" + dir + " QEL_TEST_EXPECT_UID=" + kUnprivilegedUid +
                          " setpriv --reuid=" + kUnprivilegedUid + " --regid=" + kUnprivilegedUid + " --clear-groups " +
                          shell_quote(exe) + " --gtest_filter='" + kSuites + "' 2>&1";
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
