// The program as a new user meets it: interrupts leave nothing behind, outputs
// that are devices or FIFOs, the mode of outputs with no input file to take it
// from, a reader that goes away, terminals, answers that do not depend on the
// thread count, error lines that name the file, and habits from other tools
// answered with a tip.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class User : public ::testing::Test {
 protected:
  void make(const std::string& name, const std::string& content, const std::string& tool) {
    write_file(dir / "plain.input", content);
    const auto r = sh(tool + " < plain.input > '" + name + "'", {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
    fs::remove(dir / "plain.input");
  }
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    return qel(args, opt);
  }
  // Runs qel through the shell, so that a umask or a pipe can be set up first.
  Outcome shell(const std::string& before_qel, const std::string& args) {
    return sh(before_qel + " '" + qel_path() + "' " + args, {.cwd = dir.path()});
  }
  std::string read(const std::string& name) { return read_file(dir / name); }
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir / name)); }
  fs::perms mode(const std::string& name) { return fs::status(dir / name).permissions() & fs::perms::all; }

  ScratchDir dir;
};

TEST_F(User, InterruptRemovesTemporaryFilesAndExitsWith128PlusTheSignal) {
  write_file(dir / "out.gz", "keep");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Standard input stays open, so qel is still compressing when the signal comes.
    Running qel({"c", "-", "--format", "gzip", "-o", "out.gz", "--force"}, dir.path());
    ASSERT_TRUE(qel.feed(text_data(1 << 20, static_cast<uint32_t>(sig))));
    ASSERT_TRUE(qel.wait_until([&] { return dir.has_temp_files(); })) << sig;
    qel.signal(sig);
    const auto o = qel.wait();
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_FALSE(dir.has_temp_files()) << sig;
    EXPECT_EQ(read("out.gz"), "keep") << sig;  // the destination is untouched
  }
  // Decoding a stream: the temporary file exists once its first bytes are read.
  make("in.gz", text_data(1 << 20), "gzip -c");
  const std::string compressed = read("in.gz");
  write_file(dir / "out", "keep");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Running qel({"d", "-", "-o", "out", "--force"}, dir.path());
    ASSERT_TRUE(qel.feed(compressed.substr(0, compressed.size() / 2)));
    ASSERT_TRUE(qel.wait_until([&] { return dir.has_temp_files(); })) << sig;
    qel.signal(sig);
    const auto o = qel.wait();
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_FALSE(dir.has_temp_files()) << sig;
    EXPECT_EQ(read("out"), "keep") << sig;
  }
}

TEST_F(User, AStreamThatIsNoCompressedDataIsRefusedFromItsFirstBytes) {
  // /dev/zero never ends: it must be refused without reading on.
  auto o = run({"d", "/dev/zero", "-o", "x"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "qel: cannot determine compression format for /dev/zero; expected a bzip2, gzip, LZ4, or ZIP extension or "
            "magic\n");
  // Standard input still open: the answer comes without its end.
  Running qel({"d", "-", "-o", "y"}, dir.path());
  ASSERT_TRUE(qel.feed("not compressed at all"));
  o = qel.wait();
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "qel: cannot determine compression format for stdin; expected a bzip2, gzip, LZ4, or ZIP extension or "
            "magic\n");
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(exists("y"));
  EXPECT_FALSE(dir.has_temp_files());
}

// An output with no input file to take its mode from (one written from
// standard input, an archive, an index) gets the mode of a newly created file,
// as the peers' archives do.
TEST_F(User, OutputsWithoutAnInputFileGetTheModeOfANewFile) {
  make("in.gz", "payload\n", "gzip -c");
  make("in.bz2", "payload\n", "bzip2 -c");
  write_file(dir / "plain", "payload\n");
  struct Row {
    const char* umask;
    fs::perms expected;
  };
  using P = fs::perms;
  const Row rows[] = {
      {"022", P::owner_read | P::owner_write | P::group_read | P::others_read},
      {"027", P::owner_read | P::owner_write | P::group_read},
      {"077", P::owner_read | P::owner_write},
      {"000", P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write},
  };
  const char* const outputs[] = {"d.out", "c.gz", "a.zip", "a.tar.gz", "in.bz2.qel2i", "peer.zip", "peer.tgz"};
  for (const auto& r : rows) {
    for (const char* name : outputs) fs::remove(dir / name);
    const std::string umask = std::string("umask ") + r.umask + ";";
    auto o = shell(umask + " cat in.gz |", "d - -o d.out");
    ASSERT_EQ(o.status, 0) << o.err;
    o = shell(umask + " cat plain |", "c - -o c.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* archive : {"a.zip", "a.tar.gz"}) {
      o = shell(umask, std::string("c plain -o ") + archive);
      ASSERT_EQ(o.status, 0) << o.err;
    }
    o = shell(umask, "index in.bz2");
    ASSERT_EQ(o.status, 0) << o.err;
    o = sh(umask + " zip -q peer.zip plain && tar czf peer.tgz plain", {.cwd = dir.path()});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* name : outputs) EXPECT_EQ(mode(name), r.expected) << name << " under umask " << r.umask;
  }
}

// A reader that goes away (head closing the pipe, a FIFO's reader leaving)
// ends the program as the signal ends the usual tools: status 141, nothing on
// standard error, nothing left behind, and the input kept under --rm.
TEST_F(User, AReaderThatGoesAwayEndsTheProgramQuietly) {
  // Far more than a pipe holds, so the writes go on after the reader left.
  make("f.bz2", text_data(2 << 20), "bzip2 -1 -c");
  make("f.gz", text_data(2 << 20), "gzip -1 -c");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string q = qel_quoted();
  const std::string rows[] = {
      "{ " + q + " d f.bz2 -o - --rm 2>err; echo $? >status; } | head -c 10 >/dev/null",
      "{ " + q + " d -P 4 f.gz -o - 2>err; echo $? >status; } | head -c 10 >/dev/null",
      "cat f.gz | { " + q + " d - 2>err; echo $? >status; } | head -c 10 >/dev/null",
      "{ " + q + " c f.bz2 --format lz4 -o - 2>err; echo $? >status; } | head -c 10 >/dev/null",
      "head -c 10 fifo >/dev/null & " + q + " d f.bz2 -o fifo 2>err; echo $? >status; wait",
  };
  for (const auto& row : rows) {
    const auto o = sh(row, {.cwd = dir.path()});
    ASSERT_EQ(o.status, 0) << row << ": " << o.err;
    EXPECT_EQ(read("status"), "141\n") << row;
    EXPECT_EQ(read("err"), "") << row;
    EXPECT_FALSE(dir.has_temp_files()) << row;
    EXPECT_TRUE(exists("f.bz2")) << row;
  }
}

TEST_F(User, DevicesAndFifosAreWrittenIntoDirectly) {
  const std::string text = text_data(300000);
  make("a.gz", text, "gzip -c");
  make("b.bz2", text, "bzip2 -c");

  auto o = run({"d", "a.gz", "-o", "/dev/null"});
  EXPECT_EQ(o.status, 0) << o.err;
  o = run({"c", "a.gz", "-o", "/dev/null", "--format", "lz4"});
  EXPECT_EQ(o.status, 0) << o.err;
  // --rm removes the input only after success.
  fs::copy_file(dir / "a.gz", dir / "gone.gz");
  o = run({"d", "gone.gz", "-o", "/dev/null", "--rm"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(exists("gone.gz"));
  o = run({"d", "b.bz2", "-o", "/dev/full", "--rm"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qel: /dev/full: No space left on device (os error 28)\n");
  EXPECT_TRUE(exists("b.bz2"));

  // A FIFO gets the decoded bytes; nothing is created beside it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  o = shell("cat fifo > got & ", "d b.bz2 -o fifo; s=$?; wait; exit $s");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(read("got") == text);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  o = shell("cat fifo > got.gz & ", "c got -o fifo --format gzip; s=$?; wait; exit $s");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("gzip -dc got.gz | cmp - got", {.cwd = dir.path()}).status, 0);
  EXPECT_FALSE(dir.has_temp_files());

  // A directory stays refused, with a pointer to -C.
  fs::create_directory(dir / "outdir");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"d", "a.gz", "-o", "outdir"},
        std::vector<std::string>{"d", "a.gz", "-o", "outdir", "--force"},
        std::vector<std::string>{"c", "got", "-o", "outdir", "--format", "lz4"}}) {
    o = run(args);
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_EQ(o.err, "qel: outdir already exists (use --force)\ntip: use -C outdir to write into a directory\n");
  }
  // A socket stays refused.
  ASSERT_EQ(sh("python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\"", {.cwd = dir.path()}).status,
            0);
  o = run({"d", "a.gz", "-o", "sock", "--force"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qel: sock is not a regular file\n");
  EXPECT_FALSE(dir.has_temp_files());
}

TEST_F(User, AnEmptyInputIsNoBzip2StreamAtAnyThreadCount) {
  write_file(dir / "x.bz2", "");
  for (const char* threads : {"1", "2", "8"}) {
    const auto o = run({"-P", threads, "x.bz2"});
    EXPECT_EQ(o.status, 3) << threads;
    EXPECT_EQ(o.err, "qel: x.bz2: input does not start with a bzip2 BZh1-BZh9 header\n") << threads;
    EXPECT_FALSE(exists("x"));
  }
}

TEST_F(User, MemoryStaysWithinTheLimitAtAnyThreadCount) {
  const std::string text = text_data(6 << 20, 31);
  make("t.bz2", text, "bzip2 -9 -c");
  make("t.gz", text, "gzip -c");
  make("t.lz4", text, "lz4 -c");
  // Far more threads than could ever start: the answer and the output are right.
  for (const char* input : {"t.bz2", "t.gz", "t.lz4"}) {
    const auto o = run({"d", "-P", "100000", input, "-o", "-"});
    EXPECT_EQ(o.status, 0) << input << ": " << o.err;
    EXPECT_TRUE(o.out == text) << input;
  }
  // Peak memory at the smallest limit with many threads: the limit, the mapped
  // input and 64 MiB at most.
  if (fs::exists("/usr/bin/time")) {
    for (const char* threads : {"2", "8", "64"}) {
      const auto o = shell("/usr/bin/time -f %M -o rss",
                           std::string("d -P ") + threads + " --memory-limit 46620004 t.bz2 -o /dev/null");
      ASSERT_EQ(o.status, 0) << o.err;
      const uint64_t kib = std::stoull(read("rss"));
      EXPECT_LE(kib * 1024, 46620004 + fs::file_size(dir / "t.bz2") + (uint64_t{64} << 20)) << threads;
    }
  }
}

// Runs qel with standard input or output (`terminal_fd`) on a pseudo-terminal.
Outcome run_on_terminal(const std::vector<std::string>& args, int terminal_fd, const fs::path& cwd) {
  ScratchDir io;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminal_fd == 0) {
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, slave);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = spawn_qel(args, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    throw std::runtime_error("cannot start qel");
  }
  // Whatever qel writes to the terminal is drained, so it never blocks on it.
  std::thread drain([master] {
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  drain.join();  // the read ends once no process holds the terminal
  ::close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", read_file(io / "err")};
}

TEST_F(User, CompressedDataNeverGoesToOrComesFromATerminal) {
  write_file(dir / "plain", "x");
  auto o = run_on_terminal({"c", "-", "--format", "gzip"}, 1, dir.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "qel: invalid configuration: compressed data is not written to a terminal; use -o FILE or redirect "
            "standard output\n");
  o = run_on_terminal({"c", "plain", "-o", "-", "--format", "bzip2"}, 1, dir.path());
  EXPECT_EQ(o.status, 2);
  o = run_on_terminal({"d", "-"}, 0, dir.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "qel: invalid configuration: compressed data is not read from a terminal; name an input file or redirect "
            "standard input\n");
  o = run_on_terminal({"-"}, 0, dir.path());
  EXPECT_EQ(o.status, 2);
  // Decoded data may go to a terminal.
  make("x.gz", "hello\n", "gzip -c");
  EXPECT_EQ(run_on_terminal({"d", "x.gz", "-o", "-"}, 1, dir.path()).status, 0);
}

TEST_F(User, InputOutputErrorsNameTheFile) {
  make("a.gz", "payload\n", "gzip -c");
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"missing.gz"}, "qel: missing.gz: No such file or directory (os error 2)\n"},
      {{"c", "missing", "--format", "gzip"}, "qel: missing: No such file or directory (os error 2)\n"},
      {{"d", "sub"}, "qel: sub: Is a directory (os error 21)\n"},
      {{"c", "sub", "--format", "gzip"}, "qel: sub: Is a directory (os error 21)\n"},
      {{"d", "a.gz", "-o", "nodir/a"}, "qel: nodir/a: No such file or directory (os error 2)\n"},
      {{"c", "a.gz", "-o", "nodir/a.lz4"}, "qel: nodir/a.lz4: No such file or directory (os error 2)\n"},
  };
  for (const auto& r : rows) {
    const auto o = run(r.args);
    EXPECT_EQ(o.status, 1) << r.args[1];
    EXPECT_EQ(o.err, r.err);
  }
  // Permissions are dropped to a user who cannot write into "locked".
  if (qel_for_other_user().unavailable().empty()) {
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    const auto o = run_program(qel_as_other_user({"d", "a.gz", "-o", "locked/a"}), {.cwd = dir.path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "qel: locked/a: Permission denied (os error 13)\n");
  }
  EXPECT_FALSE(dir.has_temp_files("sub"));
}

TEST_F(User, FlagsTakeNoValues) {
  make("a.gz", "payload\n", "gzip -c");
  for (const char* flag : {"--force=yes", "--rm=0", "--quiet=1", "--skip-existing=no", "--force=true"}) {
    const auto o = run({"d", "a.gz", flag});
    EXPECT_EQ(o.status, 2) << flag;
    EXPECT_FALSE(exists("a")) << flag;
  }
  EXPECT_TRUE(exists("a.gz"));
}

TEST_F(User, StdinMustBeTheOnlyInputOfTest) {
  const auto o = run({"test", "-", "a.bz2"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "qel: invalid configuration: stdin must be the only input\n");
}

TEST_F(User, HabitsFromOtherToolsGetATip) {
  make("a.gz", "payload\n", "gzip -c");
  struct Row {
    std::vector<std::string> args;
    std::string tip;
  };
  const Row rows[] = {
      {{"-d", "a.gz"}, "tip: to decompress, use qel d FILE"},
      {{"d", "-c", "a.gz"}, "tip: to write to standard output, use -o -"},
      {{"--stdout", "a.gz"}, "tip: to write to standard output, use -o -"},
      {{"-dc", "a.gz"}, "tip: to decompress to standard output, use qel d FILE -o -"},
      {{"d", "-k", "a.gz"}, "tip: inputs are kept unless --rm is given"},
      {{"-t", "a.gz"}, "tip: to test, use qel test FILE"},
      {{"d", "-v", "a.gz"}, "tip: progress is shown on a terminal unless -q is given"},
      {{"c", "-9", "a.gz", "--format", "gzip"}, "tip: to choose a compression level, use -l 9"},
      {{"c", "-1", "a.gz", "--format", "gzip"}, "tip: to choose a compression level, use -l 1"},
      {{"-9", "a.gz"}, "tip: to choose a compression level, use -l 9"},
      {{"d", "-p", "4", "a.gz"}, "tip: to choose the number of threads, use -P 4"},
  };
  for (const auto& r : rows) {
    const auto o = run(r.args);
    EXPECT_EQ(o.status, 2) << r.args[0] << " " << r.args[1];
    EXPECT_NE(o.err.find(r.tip + "\n"), std::string::npos) << o.err;
    size_t tips = 0;
    for (size_t at = o.err.find("tip:"); at != std::string::npos; at = o.err.find("tip:", at + 1)) ++tips;
    EXPECT_EQ(tips, 1u) << o.err;
  }
  // "-9" is never a file name, even when such a file exists.
  write_file(dir / "-9", "not compressed");
  EXPECT_EQ(run({"-9"}).status, 2);
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("a.gz.gz"));
}

}  // namespace
}  // namespace qel::test
