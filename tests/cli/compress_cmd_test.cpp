// The compress command: what it writes is read back by the reference tools and by
// our own decompressor, across formats, levels, thread counts and edge sizes; and
// it follows the output rules (skip, same path, already exists, temporary file,
// --force, --rm, metadata, standard streams).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class Compress : public ::testing::Test {
 protected:
  // Always runs `qel` in this test's scratch directory and replaces any cwd the caller passed, so
  // outputs and temporary files land where `listing` and `has_temp_files` look.
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    return qel(args, opt);
  }
  Outcome shell(const std::string& cmd) { return sh(cmd, {.cwd = dir.path()}); }
  std::string read(const std::string& name) { return read_file(dir / name); }
  // Uses symlink_status so the link itself is checked: a dangling symlink or a FIFO counts as
  // existing, and a link is never followed to its target.
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir / name)); }
  ScratchDir dir;
};

// Compresses every input with every level and thread count, then has the
// reference tool test and decode the result and our own decompressor decode it.
// One `qel` run compresses all inputs of a level and thread count into a
// directory of its own, and one decompresses every result beside it: each
// start of a sanitized `qel` costs more than the work on these inputs.
void interop(const ScratchDir& dir, const std::string& format, const std::string& suffix, const std::string& tool_test,
             const std::string& tool_decode, const std::string& second_decoder) {
  // The name is both the input file in the scratch directory and the base of its compressed name,
  // so `name + suffix` in each output directory finds the result.
  struct Input {
    std::string name;
    std::string data;
  };
  // Edge sizes: empty, one byte, exactly 131072 bytes and one byte more, so both sides of that
  // size are covered, plus a large file mixing text, random bytes and a long run of one byte.
  const Input inputs[] = {
      {"empty", ""},
      {"one", "x"},
      {"exact", text_data(131072, 2)},
      {"over", text_data(131073, 3)},
      {"text", text_data(1 << 20, 5) + random_data(100000) + std::string(3000, 'z')},
  };
  for (const auto& in : inputs) write_file(dir / in.name, in.data);
  struct Run {
    std::string label;
    std::string out_dir;
    bool second;
  };
  // `runs` remembers each level and thread combination for the checks, while `decode` grows into a
  // single `qel d` command over every result of every run.
  std::vector<Run> runs;
  std::vector<std::string> decode{"d"};
  // An empty level adds no `-l` flag, which tests the default; its directory is then named
  // "ldefault", so level "" with threads "4" writes into "ldefault-P4".
  for (const char* level : {"1", "", "9"}) {
    for (const char* threads : {"1", "4"}) {
      const std::string label = format + " -l" + level + " -P" + threads;
      const std::string out_dir = std::string("l") + (*level ? level : "default") + "-P" + threads;
      std::vector<std::string> args{"c", "-P", threads, "--format", format, "-C", out_dir};
      if (*level) args.insert(args.end(), {"-l", level});
      for (const auto& in : inputs) args.push_back(in.name);
      const auto c = qel(args, {.cwd = dir.path()});
      ASSERT_EQ(c.status, 0) << label << ": " << c.err;
      // For example, "l9-P1/over.bz2". The decompressor writes "l9-P1/over" beside it, which the
      // last `cmp` in the check compares with the input.
      for (const auto& in : inputs) decode.push_back(out_dir + "/" + in.name + suffix);
      // `second` is set only for the default level, so the second decoder runs on six outputs'
      // worth of work less than it would at every level.
      runs.push_back({label, out_dir, *level == '\0'});
    }
  }
  // A single decompression covers all 30 outputs, since each sanitized start costs more than the
  // work; it must run before the checks, which read what it wrote.
  const auto d = qel(decode, {.cwd = dir.path()});
  EXPECT_EQ(d.status, 0) << d.err;
  for (const auto& run : runs) {
    for (const auto& in : inputs) {
      const std::string out = run.out_dir + "/" + in.name + suffix;
      // The `&&` chain makes the shell status nonzero at the first failing step: the tool's own
      // test, then its decode compared with the input, then our decode compared with the input.
      std::string check = tool_test + " " + out + " && " + tool_decode + " " + out + " | cmp - " + in.name +
                          " && cmp " + run.out_dir + "/" + in.name + " " + in.name;
      // The second decoder reads only the large mixed input, and only at the default level.
      if (in.name == "text" && run.second) check += " && " + second_decoder + " " + out + " | cmp - " + in.name;
      const auto r = sh(check, {.cwd = dir.path()});
      EXPECT_EQ(r.status, 0) << run.label << " " << in.name << ": " << r.out << r.err;
    }
  }
}

TEST_F(Compress, Bzip2ReadBackByPeersAndQel) { interop(dir, "bzip2", ".bz2", "bzip2 -t", "bzip2 -dc", "lbzip2 -dc"); }
TEST_F(Compress, GzipReadBackByPeersAndQel) { interop(dir, "gzip", ".gz", "gzip -t", "gzip -dc", "pigz -dc"); }
TEST_F(Compress, Lz4ReadBackByPeersAndQel) {
  interop(dir, "lz4", ".lz4", "lz4 -qt", "lz4 -dc", "python3 -c 'import sys; sys.stdout.write(\"\")' && lz4 -dc");
}

TEST_F(Compress, NamesFormatsAndChecks) {
  write_file(dir / "data.txt", "some data\n");
  write_file(dir / "b", "b\n");
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks a configuration refused before any work; status 1 marks a failure while
  // running, such as an input that does not exist.
  const Row rows[] = {
      {{"c", "data.txt"},
       2,
       "qel: invalid configuration: compression format must be selected by --format or the --output filename\n"},
      {{"c", "data.txt", "-o", "-"},
       2,
       "qel: invalid configuration: compression format must be selected by --format or the --output filename\n"},
      {{"c", "data.txt", "-o", "x.gz", "--format", "bzip2"},
       2,
       "qel: invalid configuration: --format conflicts with the --output filename\n"},
      {{"c", "data.txt", "b", "-o", "out.gz", "--format", "gzip"},
       2,
       "qel: invalid configuration: --output requires exactly one input\n"},
      {{"c", "data.txt", "--format", "gzip", "-i"},
       2,
       "qel: invalid configuration: archive selection options require tar or ZIP compression\n"},
      {{"c", "data.txt", "--format", "gzip", "-E", "x"},
       2,
       "qel: invalid configuration: archive selection options require tar or ZIP compression\n"},
      {{"c", "data.txt", "--format", "zip", "--rm"},
       2,
       "qel: invalid configuration: --rm is not supported when creating archives\n"},
      {{"c", "-", "b", "--format", "gzip"}, 2, "qel: invalid configuration: stdin must be the only input\n"},
      {{"c", "data.txt", "b", "--format", "zip"},
       2,
       "qel: invalid configuration: archive compression with multiple inputs requires --output\n"},
      {{"--memory-limit", "655359", "c", "data.txt", "--format", "lz4"},
       2,
       "qel: invalid configuration: compression memory limit must be at least 655360 bytes\n"},
      {{"c", "data.txt", "--format", "gzip", "-l", "10"},
       2,
       "qel: invalid configuration: compression level must be between 1 and 9\n"},
      {{"c", "nosuch", "--format", "gzip"}, 1, "qel: nosuch: No such file or directory (os error 2)\n"},
  };
  for (const auto& r : rows) {
    const auto o = run(r.args);
    // Rows are labelled by their second and last arguments, because many rows share the first.
    EXPECT_EQ(o.status, r.status) << r.args[1] << " " << r.args.back();
    EXPECT_EQ(o.err, r.err) << r.args[1] << " " << r.args.back();
  }
  // None of the refused rows may leave an output or a temporary file.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"b", "data.txt"}));  // nothing left behind

  EXPECT_EQ(run({"c", "data.txt", "--format", "gzip"}).status, 0);
  EXPECT_EQ(shell("gzip -dc data.txt.gz").out, "some data\n");
  // The format comes from the output extension, matched regardless of case.
  EXPECT_EQ(run({"c", "data.txt", "-o", "inferred.BZ2"}).status, 0);
  EXPECT_EQ(shell("bzip2 -dc inferred.BZ2").out, "some data\n");
  // An extension that names no format is accepted when `--format` picks one.
  EXPECT_EQ(run({"c", "data.txt", "-o", "x.data", "--format", "bzip2"}).status, 0);
  EXPECT_EQ(shell("bzip2 -dc x.data").out, "some data\n");
  auto out = run({"c", "data.txt", "-o", "-", "--format", "lz4"});
  EXPECT_EQ(out.status, 0);
  write_file(dir / "std.lz4", out.out);
  EXPECT_EQ(shell("lz4 -dc std.lz4").out, "some data\n");
  // At the smallest accepted limit the output still starts with a valid frame header; the first
  // seven bytes are compared exactly.
  auto small = run({"--memory-limit", "655360", "c", "data.txt", "--format", "lz4", "-o", "-"});
  EXPECT_EQ(small.out.substr(0, 7), "\x04\x22\x4d\x18\x64\x40\xa7");

  fs::create_directories(dir / "src");
  write_file(dir / "src/a", "a\n");
  EXPECT_EQ(run({"c", "src/a", "--format", "gzip", "-C", "dst"}).status, 0);
  EXPECT_TRUE(exists("dst/a.gz"));
  // Asking for both an output directory and standard output is refused as a configuration error.
  EXPECT_EQ(run({"c", "src/a", "--format", "gzip", "-C", "dst2/deep", "--skip-existing", "-o", "-"}).status, 2);
  EXPECT_EQ(run({"c", "src/a", "--format", "gzip", "-C", "dst", "--skip-existing"}).err,
            "qel: skipping existing dst/a.gz\n");
  // An output directory that does not exist yet is created.
  EXPECT_EQ(run({"c", "src/a", "--format", "gzip", "-C", "dst3", "--skip-existing"}).status, 0);
  EXPECT_TRUE(exists("dst3/a.gz"));
}

TEST_F(Compress, OutputRules) {
  const std::string text = text_data(300000, 8);
  write_file(dir / "a", text);
  write_file(dir / "a.gz", "old");

  auto r = run({"c", "a", "--format", "gzip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: a.gz already exists (use --force)\n");
  EXPECT_FALSE(dir.has_temp_files());
  r = run({"c", "a", "--format", "gzip", "--skip-existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qel: skipping existing a.gz\n");
  EXPECT_EQ(run({"c", "a", "--format", "gzip", "--skip-existing", "-q"}).err, "");
  // A failing compression leaves the old output alone.
  r = run({"c", "a", "--format", "gzip", "--force", "-l", "10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read("a.gz"), "old");
  EXPECT_FALSE(dir.has_temp_files());
  r = run({"c", "a", "--format", "gzip", "--force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(shell("gzip -dc a.gz").out == text);

  // The same path: refused, unless the existing output is skipped first.
  r = run({"c", "a", "-o", "a", "--format", "gzip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qel: invalid configuration: input and output are both a\n");
  // "./a" is recognised as the input itself although it is spelt differently, and `--force` does
  // not override this; the input keeps its content.
  r = run({"c", "a", "-o", "./a", "--format", "gzip", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read("a"), text);
  r = run({"c", "a", "-o", "a", "--format", "gzip", "--skip-existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qel: skipping existing a\n");

  // Metadata follows the input; --rm only after success.
  ASSERT_EQ(shell("touch -d '2001-02-03 04:05:06.123456789' a && chmod 0640 a").status, 0);
  r = run({"c", "a", "--format", "lz4", "--rm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("a"));
  // Only the leading mode field is compared; the time is checked on the next line.
  EXPECT_EQ(shell("stat -c '%a %y' a.lz4").out.substr(0, 4), "640 ");
  EXPECT_NE(shell("stat -c '%y' a.lz4").out.find("2001-02-03 04:05:06.123456789"), std::string::npos);

  // --force never replaces a FIFO (or a device) with a regular file: it is
  // written into.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  write_file(dir / "f", "f\n");
  // `cat` drains the FIFO in the background so `qel` can write into it. `s=$?` keeps `qel`'s
  // status, and `wait` makes sure `cat` has finished writing `f.gz` before it is read.
  r = shell(std::string("cat fifo > f.gz & '")
                .append(qel_path())
                .append("' c f --format gzip -o fifo --force; s=$?; wait; exit $s"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shell("gzip -dc f.gz").out, "f\n");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_FALSE(dir.has_temp_files());

  write_file(dir / "s", "to stdout\n");
  // With standard output as the destination, `--rm` still removes the input once the write
  // succeeds.
  r = run({"c", "s", "--format", "bzip2", "-o", "-", "--rm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("s"));
  write_file(dir / "k", "kept\n");
  // A closed standard output makes the write fail, status 1, so the input is kept.
  r = run({"c", "k", "--format", "bzip2", "-o", "-", "--rm"}, {.close_stdout = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists("k"));
}

TEST_F(Compress, DirectoryAmongInputsStopsThere) {
  write_file(dir / "x.txt", "x\n");
  fs::create_directories(dir / "d");
  write_file(dir / "b", "b\n");
  // Inputs are handled in order and the run stops at the first failure: `x.txt` is compressed and
  // removed, the directory fails, and `b` is never attempted.
  const auto r = run({"c", "x.txt", "d", "b", "--format", "gzip", "--rm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: d: Is a directory (os error 21)\n");
  EXPECT_TRUE(exists("x.txt.gz"));
  EXPECT_FALSE(exists("x.txt"));
  EXPECT_FALSE(exists("d.gz"));
  EXPECT_FALSE(exists("b.gz"));
  EXPECT_TRUE(exists("b"));
  EXPECT_FALSE(dir.has_temp_files());
}

TEST_F(Compress, StandardInput) {
  const std::string text = text_data(400000, 12);
  write_file(dir / "in", text);
  auto r = run({"c", "-", "--format", "bzip2"}, {.stdin_file = (dir / "in").string()});
  EXPECT_EQ(r.status, 0);
  write_file(dir / "stdout.bz2", r.out);
  EXPECT_TRUE(shell("bzip2 -dc stdout.bz2").out == text);

  // Standard input into a named file: the file rules apply, no metadata, never --rm.
  r = run({"c", "-", "-o", "out.gz", "--rm"}, {.stdin_file = (dir / "in").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(shell("gzip -dc out.gz").out == text);
  // No metadata to copy: the mode of a new file under the umask.
  const auto mask = static_cast<fs::perms>(::umask(022));
  ::umask(static_cast<mode_t>(mask));
  // The expected mode is read and write for everyone less the mask: with a mask of 022 that is
  // 0644.
  EXPECT_EQ(fs::status(dir / "out.gz").permissions() & fs::perms::all,
            fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec & ~mask);
  // A named output from standard input follows the same existing-file rule as a file input.
  r = run({"c", "-", "-o", "out.gz"}, {.stdin_file = (dir / "in").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: out.gz already exists (use --force)\n");
  EXPECT_FALSE(dir.has_temp_files());
}

}  // namespace
}  // namespace qel::test
