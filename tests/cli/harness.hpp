// Runs the built `qel` program and reference tools in scratch directories.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/other_user.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace qel::test {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_kib = 0;       // the program's peak resident set (ru_maxrss)
  double cpu_seconds = 0;  // user and system time of the program and its threads
};

// Standard output and error come back as text.
inline std::string read_file(const std::filesystem::path& p) { return test_support::read_text(p); }
using test_support::write_file;

inline std::string qel_path() {
  const char* dir = std::getenv("QEL_TEST_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("QEL_TEST_BIN_DIR is not set");
  return std::string(dir) + "/qel";
}

// The program's path in single quotes, for shell command lines.
inline std::string qel_quoted() {
  std::string q = "'";
  q += qel_path();
  q += '\'';
  return q;
}

// The program as the permission tests' other user runs it: a copy that user
// may reach (support/other_user.hpp), made once per test process.
inline const test_support::OtherUser& qel_for_other_user() {
  static const test_support::OtherUser user(qel_path());
  return user;
}

// setpriv, the program's copy, `args`: qel run as the other user.
inline std::vector<std::string> qel_as_other_user(const std::vector<std::string>& args) {
  return qel_for_other_user().argv(args);
}

// A scratch directory removed at the end of the test.
class ScratchDir : public test_support::TempDir {
 public:
  // Names in the directory, hidden ones included, sorted.
  std::vector<std::string> listing(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path() / sub)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool has_temp_files(const std::string& sub = "") const {
    for (const auto& n : listing(sub)) {
      if (n.rfind(".tmp", 0) == 0) return true;
    }
    return false;
  }

  // Whether every ".tmp" name left in `sub` is an empty directory: what a
  // program must leave when, as it ended, someone else held its staging
  // directory's name and the removal could not reach the directory by it.
  bool temp_files_hold_nothing(const std::string& sub = "") const {
    for (const auto& n : listing(sub)) {
      if (n.rfind(".tmp", 0) != 0) continue;
      const auto p = path() / sub / n;
      std::error_code ec;
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(p)) || !std::filesystem::is_empty(p, ec) || ec)
        return false;
    }
    return true;
  }
};

struct RunOptions {
  std::filesystem::path cwd{};
  std::optional<std::string> stdin_data{};   // fed from a file; /dev/null otherwise
  std::optional<std::string> stdin_file{};   // a path to read standard input from
  bool close_stdout = false;                 // start the program with descriptor 1 closed
  std::optional<std::string> stdout_file{};  // send standard output to this file (kept)
};

// Runs `argv` (argv[0] is looked up on PATH unless it contains a slash).
inline Outcome run_program(const std::vector<std::string>& argv, const RunOptions& opt = {}) {
  namespace fs = std::filesystem;
  ScratchDir io;
  const fs::path in = opt.stdin_file ? fs::path(*opt.stdin_file) : io / "stdin";
  if (!opt.stdin_file) write_file(in, opt.stdin_data.value_or(""));
  const fs::path out = opt.stdout_file ? fs::path(*opt.stdout_file) : io / "stdout";
  const fs::path err = io / "stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opt.stdin_data || opt.stdin_file) {
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opt.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                     : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  Outcome o;
  o.peak_kib = usage.ru_maxrss;
  o.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!opt.close_stdout && !opt.stdout_file) o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

// Runs qel with the given arguments.
inline Outcome qel(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  std::vector<std::string> argv{qel_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, opt);
}

// Starts qel with the given arguments and file actions; posix_spawn's result.
// A `wrapper` (a command that runs the rest of its line, looked up on PATH)
// goes before the program; as it may run it as the other user
// (setpriv_as_other_user), it runs the copy that user may reach.
inline int spawn_qel(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, pid_t* pid,
                     const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(wrapper.empty() ? qel_path() : qel_for_other_user().program().string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (!wrapper.empty()) return posix_spawnp(pid, raw[0], actions, nullptr, raw.data(), environ);
  return posix_spawn(pid, raw[0], actions, nullptr, raw.data(), environ);
}

// A `qel` left running while the test acts on it: standard input is a pipe the
// test writes to (or a file), standard output and error go to files. A
// `wrapper` that execs the program (setpriv) keeps its process, so signals
// reach the program.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   std::optional<std::string> stdin_file = std::nullopt, const std::vector<std::string>& wrapper = {}) {
    int fds[2] = {-1, -1};
    if (!stdin_file && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_file) {
      posix_spawn_file_actions_addopen(&actions, 0, stdin_file->c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (io_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = spawn_qel(args, &actions, &pid_, wrapper);
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    input_ = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start qel");
  }
  ~Running() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Writes to the program's standard input; false once it stopped reading.
  bool feed(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(input_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // False, sending nothing, once the program has been waited for (its id may
  // be reused by then).
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Polls (no fixed sleep decides anything) until `ready` holds; false when the
  // program ended first or it never held within the limit.
  template <class Ready>
  bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return ready();
      }
      ::usleep(2000);
    }
    return false;
  }

  Outcome wait() {
    if (pid_ > 0) {
      while (::waitpid(pid_, &status_, 0) < 0) {
      }
      pid_ = -1;
    }
    Outcome o;
    o.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    o.out = read_file(io_ / "stdout");
    o.err = read_file(io_ / "stderr");
    return o;
  }

 private:
  ScratchDir io_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
};

// Runs a shell command line (for the reference tools); returns its outcome.
inline Outcome sh(const std::string& command, const RunOptions& opt = {}) {
  return run_program({"/bin/sh", "-c", command}, opt);
}

// Deterministic text-like data: words from a small vocabulary with numbers.
inline std::string text_data(size_t size, uint32_t seed = 1) {
  static const char* const words[] = {"alpha", "beta",  "gamma", "delta",    "qel",  "stream", "block",
                                      "index", "frame", "the",   "of",       "and",  "data",   "archive",
                                      "lorem", "ipsum", "dolor", "compress", "tree", "\n"};
  return test_support::word_text(size, seed, words);
}

// Deterministic incompressible bytes.
inline std::string random_data(size_t size, uint64_t seed = 7) {
  std::string s(size, '\0');
  uint64_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline bool tool_available(const std::string& name) { return test_support::have_tool(name); }

}  // namespace qel::test
