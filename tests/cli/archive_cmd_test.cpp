// The compress command for archives: the output rules (derived names, skip,
// already exists, temporary file, the mode of a new file, standard output),
// --dry-run, the peers reading what every archive format writes, and bytes
// that do not depend on the thread count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

RunOptions in_dir(const fs::path& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

class Archive : public ::testing::Test {
 protected:
  Archive() {
    fs::create_directories(dir / "t/a/b");
    fs::create_directories(dir / "t/empty");
    write_file(dir / "t/a/b/c.txt", text_data(3000, 4));
    write_file(dir / "t/a.txt", text_data(100000, 5));
    write_file(dir / "t/r.bin", random_data(50000));
    write_file(dir / "t/.env", "");
    fs::create_symlink("a", dir / "t/to-a");
  }
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    if (opt.cwd.empty()) opt.cwd = dir.path();
    return qel(args, opt);
  }
  Outcome shell(const std::string& cmd) { return sh(cmd, in_dir(dir.path())); }
  ScratchDir dir;
};

const std::string kEntries = "t/\nt/.env\nt/a/\nt/a/b/\nt/a/b/c.txt\nt/a.txt\nt/empty/\nt/r.bin\nt/to-a\n";

TEST_F(Archive, DryRunListsTheSelectionAndCreatesNothing) {
  auto o = run({"c", "t", "-o", "t.zip", "-n"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kEntries);
  EXPECT_EQ(o.err, "9 entries would be archived to t.zip\n");
  auto q = run({"c", "t", "--format", "tar-gzip", "-n", "-q", "-E", "a"});
  EXPECT_EQ(q.out, "t/\nt/.env\nt/a.txt\nt/empty/\nt/r.bin\nt/to-a\n");
  EXPECT_EQ(q.err, "");
  auto one = run({"c", "t/a.txt", "--format", "zip", "-n"});
  EXPECT_EQ(one.out, "t/a.txt\n");
  EXPECT_EQ(one.err, "1 entries would be archived to t/a.txt.zip\n");
  // Not even an output that would be refused, nor the output directory.
  write_file(dir / "exists.zip", "old");
  auto refused = run({"c", "t", "-o", "exists.zip", "-n", "-q"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(run({"c", "t", "--format", "zip", "--output-dir", "od", "-n", "-q"}).status, 0);
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"exists.zip", "t"}));
}

TEST_F(Archive, OutputRules) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{"c", "t", "t", "--format", "zip"},
       2,
       "qel: invalid configuration: archive compression with multiple inputs requires --output\n"},
      {{"c", "-", "--format", "tar-lz4"},
       2,
       "qel: invalid configuration: archive compression with multiple inputs requires --output\n"},
      {{"c", "-", "-o", "x.zip"}, 2, "qel: invalid configuration: stdin cannot be used as an archive entry\n"},
      {{"c", "t", "-o", "x.zip", "--include", "*.none"},
       2,
       "qel: invalid configuration: no archive entries matched the filters\n"},
  };
  for (const auto& r : rows) {
    const auto o = run(r.args);
    EXPECT_EQ(o.status, r.status) << r.args.back();
    EXPECT_EQ(o.err, r.err) << r.args.back();
  }
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"t"}));

  // Derived names, beside the input or in --output-dir; mode 0644 under umask 022.
  auto made = shell("umask 022 && '" + qel_path() + "' c t --format zip && '" + qel_path() +
                    "' c t --format tar-bzip2 --output-dir out/sub && '" + qel_path() + "' c t/ --format tar-gzip");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* name : {"t.zip", "out/sub/t.tar.bz2", "t/.tar.gz"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  struct stat od {};
  ASSERT_EQ(::stat((dir / "out/sub").c_str(), &od), 0);
  EXPECT_EQ(od.st_mode & 07777, 0755u);
  // The archive beside its own tree does not take itself in.
  EXPECT_EQ(shell("tar -tzf t/.tar.gz | grep -c tar.gz").out, "0\n");

  // An existing output: refused, skipped with a notice, or replaced.
  auto exists = run({"c", "t", "--format", "zip"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.err, "qel: t.zip already exists (use --force)\n");
  write_file(dir / "t.zip", "old");
  auto skipped = run({"c", "t", "--format", "zip", "--skip-existing"});
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.err, "qel: skipping existing t.zip\n");
  EXPECT_EQ(read_file(dir / "t.zip"), "old");
  EXPECT_EQ(run({"c", "t", "--format", "zip", "--skip-existing", "-q"}).err, "");
  EXPECT_EQ(run({"c", "t", "--format", "zip", "-f"}).status, 0);
  EXPECT_EQ(shell("unzip -tq t.zip").status, 0);
  EXPECT_FALSE(dir.has_temp_files());
}

TEST_F(Archive, StandardOutputNeedsNoTemporaryFile) {
  // procfs takes no new files, not even from root: a temporary file in the
  // working directory would fail the run.
  const std::string tree = (dir / "t").string();
  for (const char* format : {"zip", "tar-gzip"}) {
    auto o = run({"c", tree, "--format", format, "-o", "-"}, in_dir("/proc"));
    ASSERT_EQ(o.status, 0) << format << ": " << o.err;
    write_file(dir / "std.out", o.out);
    const std::string list = std::string(format) == "zip" ? "unzip -Z1 std.out" : "tar -tzf std.out";
    EXPECT_EQ(shell(list + " | LC_ALL=C sort").out, shell("printf '" + kEntries + "' | LC_ALL=C sort").out) << format;
  }
}

TEST_F(Archive, EveryFormatIsReadByThePeersAndIdenticalForAnyThreadCount) {
  write_file(dir / "t/big.txt", text_data(20 << 20, 9));  // streamed when it stands alone
  struct Format {
    const char* name;
    const char* ext;
    const char* check;
  } formats[] = {
      {"zip", "zip", "unzip -tq {0} && /usr/bin/python3 -m zipfile -t {0} && bsdtar -tf {0} >/dev/null"},
      {"tar-gzip", "tar.gz", "gzip -t {0} && tar -tzf {0} >/dev/null && bsdtar -tf {0} >/dev/null"},
      {"tar-bzip2", "tar.bz2", "bzip2 -t {0} && tar -tjf {0} >/dev/null && bsdtar -tf {0} >/dev/null"},
      {"tar-lz4", "tar.lz4", "lz4 -t {0} && lz4 -dc {0} | tar -tf - >/dev/null && bsdtar -tf {0} >/dev/null"},
  };
  for (const auto& f : formats) {
    for (const char* input : {"t", "t/big.txt"}) {
      const std::string label = std::string(f.name) + " " + input;
      const std::string a = std::string("p1.") + f.ext;
      const std::string b = std::string("p8.") + f.ext;
      ASSERT_EQ(run({"-P", "1", "c", input, "--format", f.name, "-o", a, "-f"}).status, 0) << label;
      ASSERT_EQ(run({"-P", "8", "c", input, "--format", f.name, "-o", b, "-f"}).status, 0) << label;
      EXPECT_EQ(read_file(dir / a), read_file(dir / b)) << label;
      std::string check = f.check;
      for (size_t at; (at = check.find("{0}")) != std::string::npos;) check.replace(at, 3, a);
      const auto r = shell(check);
      EXPECT_EQ(r.status, 0) << label << ": " << r.out << r.err;
    }
  }
}

TEST_F(Archive, NoTemporaryFileLeftAfterAnUnreadableFile) {
  // Root reads anything: drop to an unprivileged user when we are root.
  const bool root = ::geteuid() == 0;
  if (const std::string& why = qel_for_other_user().unavailable(); root && !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  write_file(dir / "t/secret", "no");
  ASSERT_EQ(::chmod((dir / "t/secret").c_str(), 0), 0);
  const std::string program = root ? qel_for_other_user().command() : qel_quoted() + " ";
  for (const char* out : {"x.zip", "x.tar.gz"}) {
    const auto o = shell(program + "c t -o " + out);
    EXPECT_EQ(o.status, 1) << out << ": " << o.err;
    EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / out));
    EXPECT_FALSE(dir.has_temp_files()) << out;
  }
}

// Kernel files give a size that is not what reading them gives: procfs says
// 0 bytes and has more, sysfs says 4096 and has fewer. Through the program
// they stand for a file that grows or shrinks while it is archived, at no
// cost and at no particular moment: every writer fails naming the file and
// keeps nothing, the ZIP entry streamed under a small memory limit too.
TEST_F(Archive, AFileWhoseSizeChangesWhileReadFailsTheArchive) {
  struct Way {
    const char* output;
    std::vector<std::string> options;
  };
  const Way ways[] = {
      {"x.zip", {"--memory-limit", "2M"}},  // 2 x size + 8 MiB above the limit: streamed
      {"x.zip", {}},                        // prepared in memory
      {"x.tar.gz", {}},
  };
  size_t tried = 0;
  for (const std::string file : {"/proc/version", "/sys/devices/system/cpu/online"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || read_file(file).size() == static_cast<size_t>(st.st_size)) continue;
    ++tried;
    for (const Way& w : ways) {
      std::vector<std::string> args{"c", file, "-o", w.output};
      args.insert(args.end(), w.options.begin(), w.options.end());
      SCOPED_TRACE(file + " " + w.output + (w.options.empty() ? "" : " " + w.options[0]));
      const auto o = run(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "qel: " + file + " changed size while it was read\n");
      EXPECT_FALSE(fs::exists(dir / w.output));
      EXPECT_FALSE(dir.has_temp_files());
      fs::remove(dir / w.output);
    }
  }
  if (tried == 0) GTEST_SKIP() << "no procfs or sysfs file whose size differs from its content";
}

// A sparse file of 0xFF000000 bytes is written with ZIP64 records, which the
// peers accept. Slow: run by its own ctest entry labelled "slow".
TEST(ArchiveSlow, DISABLED_SparseFileNeedsZip64) {
  ScratchDir dir;
  fs::create_directories(dir / "big");
  write_file(dir / "big/f", "");
  ASSERT_EQ(::truncate((dir / "big/f").c_str(), 0xFF000000), 0);
  const auto c = qel({"c", "big", "-o", "big.zip"}, in_dir(dir.path()));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(sh("unzip -tq big.zip", in_dir(dir.path())).status, 0);
  const auto size =
      sh("/usr/bin/python3 -c \"import zipfile; print(zipfile.ZipFile('big.zip').getinfo('big/f').file_size)\"",
         in_dir(dir.path()));
  EXPECT_EQ(size.out, "4278190080\n") << size.err;
  // The ZIP64 end record and locator stand before the end record.
  const auto tail = sh("tail -c 98 big.zip | head -c 4 | od -An -tx1", in_dir(dir.path()));
  EXPECT_EQ(tail.out, " 50 4b 06 06\n");
}

}  // namespace
}  // namespace qel::test
