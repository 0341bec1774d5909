// Acting as another user. CI runs as root, who passes every permission check,
// so a test of what a permission refuses runs its program again as an
// unprivileged user through setpriv. That user must be able to reach what it
// runs: a build inside a directory only root may enter (a private temporary
// directory, /root) is out of its reach, and it would fail with "Permission
// denied" before the program starts. So whatever it runs is a copy, in a fresh
// directory anyone may enter.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.hpp"

namespace qel::test_support {

// The user the permission tests act as ("nobody"), with its own group alone.
inline constexpr uid_t kOtherUid = 65534;

// setpriv with the arguments that run the rest of its command line as kOtherUid.
inline std::vector<std::string> setpriv_as_other_user() {
  const std::string id = std::to_string(kOtherUid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Copies of programs (and of whatever they read from the build or source
// tree) that kOtherUid may run and read, in a directory of mode 0755 under the
// temporary directory, removed with the object. `unavailable()` says why that
// user cannot run them (no setpriv, not root, the copies out of reach), or
// is empty when it can: a test skips with that reason.
class OtherUser {
 public:
  // Copies `program` (and every file or tree of `with` beside it, under its
  // own name).
  explicit OtherUser(const std::filesystem::path& program, const std::vector<std::filesystem::path>& with = {})
      : dir_("qel-other-user"), program_(dir_.path() / program.filename()) {
    const std::string uid = std::to_string(kOtherUid);
    if (::geteuid() != 0) {
      why_ = "not running as root: there is no other user to become";
      return;
    }
    if (!have_tool("setpriv")) {
      why_ = "setpriv is needed to run as uid " + uid;
      return;
    }
    std::error_code ec;
    open_to_all(dir_.path(), ec);
    if (!ec) copy(program, program_, ec);
    for (const std::filesystem::path& p : with) {
      if (!ec) copy(p, dir_.path() / p.filename(), ec);
    }
    if (ec) {
      why_ = "cannot copy " + program.string() + " for uid " + uid + ": " + ec.message();
    } else if (!may_run(program_)) {
      why_ = "uid " + uid + " cannot reach " + dir_.path().string();
    }
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  const std::string& unavailable() const { return why_; }
  // The copy of the program.
  const std::filesystem::path& program() const { return program_; }
  // Where the copies are.
  const std::filesystem::path& dir() const { return dir_.path(); }

  // setpriv, the copy of the program, `args`: an argument vector.
  std::vector<std::string> argv(const std::vector<std::string>& args = {}) const {
    std::vector<std::string> v = setpriv_as_other_user();
    v.push_back(program_.string());
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

  // The same as the start of a shell command line, quoted, ending in a space.
  std::string command() const {
    std::string out;
    for (const std::string& a : argv()) out += quoted(a) + " ";
    return out;
  }

 private:
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // Copies a file or a tree, each copy readable by everyone, and runnable or
  // searchable where its owner's is, whatever the umask and the modes were.
  static void copy(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    namespace fs = std::filesystem;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) open_to_all(to, ec);
    if (ec || !fs::is_directory(fs::symlink_status(to))) return;
    for (fs::recursive_directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) open_to_all(*it, ec);
  }

  static void open_to_all(const std::filesystem::path& p, std::error_code& ec) {
    namespace fs = std::filesystem;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) return;
    fs::perms add = fs::perms::group_read | fs::perms::others_read;
    if ((st.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      add |= fs::perms::group_exec | fs::perms::others_exec;
    }
    fs::permissions(p, add, fs::perm_options::add, ec);
  }

  // Whether kOtherUid may run `path`: asked as that user, in a child that
  // makes system calls only.
  static bool may_run(const std::filesystem::path& path) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
        ::_exit(2);
      }
      ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  std::filesystem::path program_;
  std::string why_;
};

}  // namespace qel::test_support
