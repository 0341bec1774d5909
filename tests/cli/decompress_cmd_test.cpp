// The `qel` program driven as a user would: decompression end to end, output
// naming and placement, overwrite and skip rules, standard streams, the decoded
// size limit, exit statuses with their error lines, and the sound behaviours the
// program keeps where a literal reading would lose or misplace data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>

#include "bzip2/build_index.hpp"
#include "bzip2/scanner.hpp"
#include "core/version.hpp"
#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class Decompress : public ::testing::Test {
 protected:
  // Writes `content` compressed by a reference tool command (reading stdin).
  void make(const std::string& name, const std::string& content, const std::string& tool) {
    write_file(dir / "plain.tmpinput", content);
    const auto r = sh(tool + " < plain.tmpinput > '" + name + "'", {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
    fs::remove(dir / "plain.tmpinput");
  }
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    return qel(args, opt);
  }
  std::string read(const std::string& name) { return read_file(dir / name); }
  // Decodes the named files at -P 1 and at -P 4, into a directory per thread
  // count, with one run each (a start of the sanitized program costs more
  // than decoding one file): each must give `expected`. `labels[k]` names
  // `names[k]` in messages.
  void expect_each_decodes_to(const std::vector<std::string>& names, std::span<const std::string> labels,
                              const std::string& expected) {
    for (const char* threads : {"1", "4"}) {
      const std::string out_dir = std::string("P") + threads;
      std::vector<std::string> args{"d", "-P", threads, "-C", out_dir};
      args.insert(args.end(), names.begin(), names.end());
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << "-P " << threads << ": " << r.err;
      for (size_t k = 0; k < names.size(); ++k)
        EXPECT_TRUE(read(out_dir + "/" + names[k] + ".out") == expected) << labels[k] << " with -P " << threads;
    }
  }
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir / name)); }

  ScratchDir dir;
  const std::string text = text_data(200000);
};

TEST_F(Decompress, BarePathMeansDecompress) {
  make("dump.xml.bz2", text, "bzip2 -c");
  const auto r = run({"dump.xml.bz2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read("dump.xml"), text);
  EXPECT_TRUE(exists("dump.xml.bz2"));  // kept without --rm

  // A file named like a subcommand is taken as that subcommand only when it is
  // the exact word; "test.bz2" is a path.
  make("test.bz2", "t\n", "bzip2 -c");
  EXPECT_EQ(run({"-P", "2", "--max-output", "1G", "test.bz2"}).status, 0);
  EXPECT_EQ(read("test"), "t\n");
  make("x", "x\n", "gzip -c");
  EXPECT_EQ(run({"--", "x"}).status, 0);
  EXPECT_EQ(read("x.out"), "x\n");
}

TEST_F(Decompress, OutputNamingTable) {
  const std::pair<std::string, std::string> rows[] = {
      {"dump.xml.bz2", "dump.xml"},   {"a.GZ", "a"},  {"notes", "notes.out"}, {".gz", ".gz.out"},
      {"a.bz2.bak", "a.bz2.bak.out"}, {"b.LZ4", "b"}, {"c.GZIP", "c"},        {"d.bzip2", "d"},
  };
  for (const auto& [input, output] : rows) {
    const std::string content = "content of " + input + "\n";
    const std::string tool = input.find("bz") != std::string::npos    ? "bzip2 -c"
                             : input.find("LZ4") != std::string::npos ? "lz4 -c"
                                                                      : "gzip -c";
    make(input, content, tool);
    const auto r = run({input});
    EXPECT_EQ(r.status, 0) << input << ": " << r.err;
    EXPECT_EQ(read(output), content) << input;
  }
}

TEST_F(Decompress, PeerFixturesDecodeToIdenticalBytes) {
  const std::string big = text_data(1200000, 4);
  const std::string rows[] = {
      "bzip2 -c",
      "bzip2 -1c",
      "lbzip2 -c",
      "pbzip2 -c",
      "pbzip2 -1 -b1 -p2 -c",
      "python3 -c 'import bz2,sys; d=sys.stdin.buffer.read(); "
      "sys.stdout.buffer.write(bz2.compress(d[:1000],1)+bz2.compress(b\"\")+bz2.compress(d[1000:],9))'",
      "gzip -c",
      "gzip -9c",
      "pigz -c",
      "python3 -c 'import gzip,sys; d=sys.stdin.buffer.read(); "
      "sys.stdout.buffer.write(gzip.compress(d[:5],1)+gzip.compress(b\"\")+gzip.compress(d[5:],9))'",
      "lz4 -c",
      "lz4 -BD -BX --content-size -B4 -c",
      "lz4 -BX -B5 -c",
  };
  std::vector<std::string> names;
  for (const auto& tool : rows) {
    names.push_back("in" + std::to_string(names.size()) + ".z");
    make(names.back(), big, tool);
  }
  expect_each_decodes_to(names, rows, big);
  // Several streams and members in one file.
  make("one.bz2", "first\n", "bzip2 -c");
  make("two.bz2", "second\n", "bzip2 -9c");
  make("g1.gz", "first\n", "gzip -c");
  make("g2.gz", "second\n", "gzip -nc");
  ASSERT_EQ(sh("cat one.bz2 two.bz2 > multi.bz2 && cat g1.gz g2.gz > multi.gz", {.cwd = dir.path()}).status, 0);
  EXPECT_EQ(run({"d", "multi.bz2", "-o", "-"}).out, "first\nsecond\n");
  EXPECT_EQ(run({"d", "multi.gz", "-o", "-"}).out, "first\nsecond\n");
}

TEST_F(Decompress, ExitStatusesAndErrorLines) {
  make("good.bz2", text, "bzip2 -c");
  ASSERT_EQ(sh("python3 -c \"b=bytearray(open('good.bz2','rb').read()); b[10]^=1; "
               "open('crc.bz2','wb').write(b)\"",
               {.cwd = dir.path()})
                .status,
            0);
  write_file(dir / "unknown.dat", "hello");
  make("big.gz", text, "gzip -c");

  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error; "*" only checks the "qel: " line shape
  };
  const Row rows[] = {
      {{"nosuch.bz2"}, 1, "qel: nosuch.bz2: No such file or directory (os error 2)\n"},
      {{"d", "."}, 1, "qel: .: Is a directory (os error 21)\n"},
      {{"crc.bz2"}, 3, "qel: crc.bz2: bzip2 decode error at bit 32: bzip2 CRC mismatch\n"},
      {{"unknown.dat"},
       3,
       "qel: cannot determine compression format for unknown.dat; expected a bzip2, gzip, LZ4, or ZIP extension or "
       "magic\n"},
      {{"c", "unknown.dat"},
       2,
       "qel: invalid configuration: compression format must be selected by --format or the --output filename\n"},
      {{"d", "big.gz", "--max-output", "1000", "-o", "lim"}, 3, "qel: big.gz: decoded output exceeds 1000 B\n"},
      {{"d", "big.gz", "--max-output", "1536", "-o", "lim"}, 3, "qel: big.gz: decoded output exceeds 1.5 KiB\n"},
      {{"--memory-limit", "46620003", "good.bz2", "-o", "m"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes\n"},
      {{"d", "good.bz2", "big.gz", "-o", "x"}, 2, "qel: invalid configuration: --output requires exactly one input\n"},
      {{"d", "-", "good.bz2"}, 2, "qel: invalid configuration: stdin must be the only input\n"},
      {{"d", "x.zip", "-o", "y"}, 2, "qel: invalid configuration: --output is not supported for ZIP archives\n"},
      {{"d", "x.tgz", "--skip-existing"},
       2,
       "qel: invalid configuration: --skip-existing is not supported when extracting archives\n"},
      {{"d", "good.bz2", "-o", "good.bz2", "--force"},
       2,
       "qel: invalid configuration: input and output are both good.bz2\n"},
      {{"d", "./good.bz2", "-o", "good.bz2", "--force"},
       2,
       "qel: invalid configuration: input and output are both ./good.bz2\n"},
      {{"list", "good.bz2", "-"}, 2, "qel: invalid configuration: stdin is not supported for this command\n"},
      {{"d", "x.tgz"}, 1, "qel: x.tgz: No such file or directory (os error 2)\n"},
  };
  for (const auto& r : rows) {
    const auto o = run(r.args);
    EXPECT_EQ(o.status, r.status) << r.args[0] << " " << r.args.back() << ": " << o.err;
    EXPECT_EQ(o.err, r.err) << r.args[0] << " " << r.args.back();
  }
  EXPECT_EQ(read("good.bz2").size(), fs::file_size(dir / "crc.bz2"));  // the input survived
  EXPECT_FALSE(exists("lim"));
  EXPECT_FALSE(dir.has_temp_files());

  // Parser outcomes: help and version succeed, usage errors give 2.
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage:"), std::string::npos);
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version comes from the build's project version, major.minor.patch.
  EXPECT_TRUE(std::regex_match(std::string(kVersion), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << kVersion;
  EXPECT_EQ(version.out, "qel " + std::string(kVersion) + "\n");
  EXPECT_EQ(run({"-V", "x.bz2"}).out, version.out);
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  qel c src docs -o source.zip -i -E .git Create a filtered archive\n"
                          "  qel c src -o src.tar.gz -ni            Preview archive contents\n"),
            std::string::npos);
  EXPECT_EQ(run({"help", "c"}).status, 0);
  EXPECT_NE(run({"c", "-h"}).out.find("Archive selection"), std::string::npos);
  EXPECT_EQ(run({"-q"}).status, 2);
  EXPECT_EQ(run({"d", "--forse", "good.bz2"}).status, 2);
}

TEST_F(Decompress, ExistingOutputsForceAndSkip) {
  make("a.bz2", text, "bzip2 -c");
  write_file(dir / "a", "old");

  auto r = run({"a.bz2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: a already exists (use --force)\n");
  EXPECT_EQ(read("a"), "old");
  EXPECT_FALSE(dir.has_temp_files());

  r = run({"a.bz2", "--skip-existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qel: skipping existing a\n");
  EXPECT_EQ(read("a"), "old");
  r = run({"a.bz2", "--skip-existing", "-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // --force replaces only after a complete decode: a corrupt input keeps the old file.
  ASSERT_EQ(sh("head -c 3000 a.bz2 > cut.bz2", {.cwd = dir.path()}).status, 0);
  r = run({"cut.bz2", "-o", "a", "--force"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(read("a"), "old");
  EXPECT_FALSE(dir.has_temp_files());

  r = run({"a.bz2", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("a"), text);

  // --force never puts a regular file in place of a FIFO (or a device): it is
  // written into.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  r = sh(
      std::string("cat fifo > from-fifo & '").append(qel_path()).append("' a.bz2 -o fifo --force; s=$?; wait; exit $s"),
      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read("from-fifo") == text);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_FALSE(dir.has_temp_files());

  // The same file under another name (a hard link) is refused like the same path.
  fs::create_hard_link(dir / "a.bz2", dir / "link.bz2");
  r = run({"a.bz2", "-o", "link.bz2", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qel: invalid configuration: input and output are both a.bz2\n");
  EXPECT_EQ(fs::file_size(dir / "link.bz2"), fs::file_size(dir / "a.bz2"));
}

TEST_F(Decompress, OutputDirectoryAndRemoval) {
  fs::create_directories(dir / "src");
  make("src/x.lz4", text, "lz4 -c");
  auto r = run({"d", "src/x.lz4", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("out/x"), text);
  EXPECT_TRUE(exists("src/x.lz4"));

  // The directory is made even when every input is then skipped.
  r = run({"d", "src/x.lz4", "-C", "new/sub", "--skip-existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_directory(dir / "new/sub"));

  // --rm removes an input only after its output is complete.
  make("ok.gz", "ok\n", "gzip -c");
  make("bad.gz", text, "gzip -c");
  ASSERT_EQ(sh("truncate -s -4 bad.gz", {.cwd = dir.path()}).status, 0);
  r = run({"d", "--rm", "ok.gz", "bad.gz"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(exists("ok.gz"));
  EXPECT_EQ(read("ok"), "ok\n");
  EXPECT_TRUE(exists("bad.gz"));
  EXPECT_FALSE(exists("bad"));
  EXPECT_FALSE(dir.has_temp_files());

  make("o.bz2", "to stdout\n", "bzip2 -c");
  r = run({"d", "o.bz2", "-o", "-", "--rm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "to stdout\n");
  EXPECT_FALSE(exists("o.bz2"));
}

TEST_F(Decompress, FirstFailureStopsLaterInputs) {
  make("a.bz2", "a\n", "bzip2 -c");
  write_file(dir / "b.bz2", "BZh9 not really");
  make("c.bz2", "c\n", "bzip2 -c");
  const auto r = run({"a.bz2", "b.bz2", "c.bz2"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read("a"), "a\n");
  EXPECT_FALSE(exists("b"));
  EXPECT_FALSE(exists("c"));
  EXPECT_FALSE(dir.has_temp_files());
}

TEST_F(Decompress, StandardStreams) {
  make("in.gz", text, "gzip -c");
  auto r = run({"-"}, {.stdin_file = (dir / "in.gz").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == text);

  // Standard input with --output FILE goes into that file under the file rules.
  r = run({"d", "-", "-o", "from-stdin"}, {.stdin_file = (dir / "in.gz").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read("from-stdin") == text);
  EXPECT_EQ(r.out, "");
  r = run({"d", "-", "-o", "from-stdin"}, {.stdin_file = (dir / "in.gz").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: from-stdin already exists (use --force)\n");
  r = run({"d", "-", "-o", "from-stdin", "--skip-existing"}, {.stdin_file = (dir / "in.gz").string()});
  EXPECT_EQ(r.err, "qel: skipping existing from-stdin\n");
  r = run({"d", "-", "-o", "from-stdin", "--force", "--rm"}, {.stdin_file = (dir / "in.gz").string()});
  EXPECT_EQ(r.status, 0);
  // No metadata to copy: the mode of a new file under the umask.
  const auto mask = static_cast<fs::perms>(::umask(022));
  ::umask(static_cast<mode_t>(mask));
  EXPECT_EQ(fs::status(dir / "from-stdin").permissions() & fs::perms::all,
            fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec & ~mask);

  // Unknown data on standard input is named "stdin".
  r = run({"d", "-"}, {.stdin_data = "hello"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "qel: cannot determine compression format for stdin; expected a bzip2, gzip, LZ4, or ZIP extension or "
            "magic\n");

  // A ZIP archive has no single decoded stream.
  ASSERT_EQ(sh("printf x > x.txt && zip -q s.zip x.txt && cp s.zip s.bin", {.cwd = dir.path()}).status, 0);
  r = run({"d", "s.bin", "-o", "-"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "qel: ZIP archives do not have one decoded byte stream\n");
}

// Standard input is extracted only with -x: without it an output directory
// is refused before anything is made or written, with a pointer to -x.
TEST_F(Decompress, StandardInputWithAnOutputDirectoryPointsAtExtract) {
  ASSERT_EQ(sh("printf x > x.txt && tar czf proj.tgz x.txt && rm x.txt", {.cwd = dir.path()}).status, 0);
  const RunOptions tgz_on_stdin{.stdin_file = (dir / "proj.tgz").string()};
  auto r = run({"d", "-", "-C", "out"}, tgz_on_stdin);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "qel: invalid configuration: --output-dir applies to standard input only when it is extracted\n"
            "tip: use -x to extract an archive from standard input\n");
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
  EXPECT_FALSE(exists("out"));
  r = run({"d", "-x", "-", "-C", "out"}, tgz_on_stdin);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("out/x.txt"), "x");
}

// A ZIP archive under a name not taken for one (a jar, a wheel, an egg) is
// not decompressed; the error points at -x, which extracts it.
TEST_F(Decompress, ZipArchivesUnderOtherNamesPointAtExtract) {
  ASSERT_EQ(sh("printf x > x.txt && zip -q lib.jar x.txt && cp lib.jar pkg.whl && cp lib.jar old.egg && rm x.txt",
               {.cwd = dir.path()})
                .status,
            0);
  const std::string zip_tip = "qel: ZIP archives do not have one decoded byte stream\ntip: use -x to extract it\n";
  Outcome r;
  for (const char* name : {"lib.jar", "pkg.whl", "old.egg"}) {
    r = run({"d", name, "-C", "zips"});
    EXPECT_EQ(r.status, 3) << name;
    EXPECT_EQ(r.err, zip_tip) << name;
    EXPECT_FALSE(exists(std::string("zips/") + name + ".out")) << name;
  }
  r = run({"d", "-"}, {.stdin_file = (dir / "lib.jar").string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, zip_tip);
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
  r = run({"d", "-x", "pkg.whl", "-C", "zips"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("zips/x.txt"), "x");
}

TEST_F(Decompress, ClosedOrFailingStandardOutputKeepsTheInput) {
  make("in.gz", "payload\n", "gzip -c");
  make("empty.gz", "", "gzip -c");
  for (const char* input : {"in.gz", "empty.gz"}) {
    const auto r = run({"d", input, "-o", "-", "--rm"}, {.close_stdout = true});
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.err, "qel: Bad file descriptor (os error 9)\n") << input;
    EXPECT_TRUE(exists(input));
  }
  if (fs::exists("/dev/full")) {
    const auto r = run({"d", "in.gz", "-o", "-", "--rm"}, {.stdout_file = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel: No space left on device (os error 28)\n");
    EXPECT_TRUE(exists("in.gz"));
  }
}

TEST_F(Decompress, DecodedSizeLimit) {
  make("a.bz2", text, "bzip2 -c");
  const std::string n = std::to_string(text.size());
  auto r = run({"d", "a.bz2", "-o", "-", "--max-output", n});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == text);
  r = run({"d", "a.bz2", "--max-output", std::to_string(text.size() - 1)});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "qel: a.bz2: decoded output exceeds 195.3 KiB\n");
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(dir.has_temp_files());
  make("empty.gz", "", "gzip -c");
  r = run({"d", "empty.gz", "-o", "-", "--max-output", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The magic wins over the name.
  make("fake.gz", "bzip2 inside\n", "bzip2 -c");
  EXPECT_EQ(run({"d", "fake.gz", "-o", "-"}).out, "bzip2 inside\n");
}

// Compressed files of several MiB are read into memory for parallel decoding
// and mapped for one thread: both give the peers' bytes, through d, test and
// extraction alike.
TEST_F(Decompress, LargeInputsAlikeOnOneAndSeveralThreads) {
  const std::string big = random_data(5 << 20) + text_data(1 << 20);
  const std::string rows[] = {"gzip -1c", "pigz -c", "bzip2 -1c", "lz4 -c"};
  std::vector<std::string> names;
  for (const auto& tool : rows) {
    names.push_back("big" + std::to_string(names.size()) + ".z");
    make(names.back(), big, tool);
    ASSERT_GT(fs::file_size(dir / names.back()), size_t{4} << 20) << tool;
  }
  expect_each_decodes_to(names, rows, big);
  std::vector<std::string> test_args{"-P", "4", "test"};
  test_args.insert(test_args.end(), names.begin(), names.end());
  const auto tested = run(test_args);
  EXPECT_EQ(tested.status, 0) << tested.err;

  write_file(dir / "member", big);
  ASSERT_EQ(sh("tar -cf - member | gzip -1 > big.tar.gz && rm member", {.cwd = dir.path()}).status, 0);
  const auto x = run({"d", "-P", "4", "big.tar.gz", "-C", "tree"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(read("tree/member") == big);
}

// A file that gzip wrote as many members (pieces of 256 KiB, as tools that
// cut their output into independent members write it), large enough for the
// workers to decode whole members ahead: the same bytes on every path.
TEST_F(Decompress, ManyMembersAlikeOnOneAndSeveralThreads) {
  const std::string big = random_data(17 << 20) + text_data(1 << 20);
  write_file(dir / "plain", big);
  ASSERT_EQ(sh("split -b 262144 --filter='gzip -1' plain > many.gz && rm plain", {.cwd = dir.path()}).status, 0);
  for (const char* threads : {"1", "4"}) {
    const auto r = run({"d", "-P", threads, "many.gz", "-o", std::string("out") + threads});
    EXPECT_EQ(r.status, 0) << "-P " << threads << ": " << r.err;
    EXPECT_TRUE(read(std::string("out") + threads) == big) << "-P " << threads;
  }
  const auto tested = run({"-P", "4", "test", "many.gz"});
  EXPECT_EQ(tested.status, 0) << tested.err;
}

// Damaged bzip2 input decoded to standard output: before the error every
// thread count writes the same bytes, exactly the blocks before the damage,
// and then fails with status 3 and the same message. A block whose CRC checked
// is written even where what follows it (the next block's magic, the end of
// the stream) is damaged or cut off, and a damaged stream CRC fails only after
// every block. The file is shorter than a scan chunk and holds more than two
// blocks, which several threads decode on a pool. (The streaming reader's
// table holds the same rows with gzip members and LZ4 frames beside them: a
// row there costs less than three starts of the program.)
TEST_F(Decompress, DamageWritesTheSameGoodBytesAtEveryThreadCount) {
  const std::string plain = text_data(450000, 53);
  make("in.bz2", plain, "bzip2 -1 -c");
  const std::string packed = read("in.bz2");
  ASSERT_LT(packed.size(), format::SCAN_CHUNK);
  const auto index = decode::build_index(std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size()), 1,
                                         decode::MIN_MEMORY_LIMIT);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->streams.size(), 1u);
  ASSERT_GE(index->blocks.size(), 5u);
  const uint64_t block_bit = index->blocks[3].compressed_start_bit;
  const uint64_t before = index->blocks[3].decoded_start;
  const uint64_t eos_bit = index->streams[0].eos_bit;

  struct Row {
    std::string label;
    std::optional<uint64_t> flip_bit;  // else the input is cut after `cut` bytes
    uint64_t cut;
    uint64_t written;   // the original's first bytes, and nothing else
    std::string error;  // the end of the message
  };
  const Row rows[] = {
      {"a block's magic", block_bit + 5, 0, before, "invalid bzip2 magic"},
      {"the end-of-stream magic", eos_bit + 5, 0, plain.size(), "invalid bzip2 magic"},
      {"the stream CRC", eos_bit + 48 + 5, 0, plain.size(), "bzip2 CRC mismatch"},
      {"a block's CRC", block_bit + 48 + 5, 0, before, "bzip2 CRC mismatch"},
      // The lowest bit of the origin pointer: the block decodes, to other bytes.
      {"a block's origin pointer", block_bit + 104, 0, before, "bzip2 CRC mismatch"},
      {"cut in a block's magic", std::nullopt, block_bit / 8 + 3, before, "unexpected end of bzip2 stream"},
  };
  for (const auto& row : rows) {
    std::string damaged = packed;
    if (row.flip_bit) {
      damaged[*row.flip_bit / 8] = static_cast<char>(damaged[*row.flip_bit / 8] ^ (0x80 >> (*row.flip_bit % 8)));
    } else {
      damaged.resize(row.cut);
    }
    write_file(dir / "damaged.bz2", damaged);
    std::optional<Outcome> one;
    for (const char* threads : {"1", "2", "8"}) {
      const std::string label = row.label + " at -P " + threads;
      const auto o = run({"-P", threads, "d", "damaged.bz2", "-o", "-"});
      EXPECT_EQ(o.status, 3) << label << ": " << o.err;
      EXPECT_TRUE(o.err.starts_with("qel: damaged.bz2: ") && o.err.ends_with(row.error + "\n"))
          << label << ": " << o.err;
      if (!one) {
        EXPECT_EQ(o.out.size(), row.written) << label;
        EXPECT_TRUE(plain.starts_with(o.out)) << label;
        one = o;
        continue;
      }
      EXPECT_EQ(o.out.size(), one->out.size()) << label << ": " << o.err;
      EXPECT_TRUE(o.out == one->out) << label;
      EXPECT_EQ(o.err, one->err) << label;
    }
  }
}

// An input that shrinks while it is decoded (log rotation truncates files in
// place) is an I/O error naming it, never a signal, and the temporary output
// goes as on any error. qel is stopped while the file shrinks, as soon as its
// temporary file exists, so the shrink lands as decoding starts; the inputs
// stay mapped (one thread; several threads with a file below the size worth
// copying in). Cut at a page boundary, the first read past the end faults; cut
// inside a page, the rest of that page reads as zeros without a fault.
TEST_F(Decompress, AnInputThatShrinksMidDecodeIsAnErrorNamingIt) {
  const std::string plain = text_data(4 << 20, 43);
  write_file(dir / "plain", plain);
  ASSERT_EQ(run({"-P", "4", "c", "plain", "--format", "bzip2", "-o", "plain.bz2"}).status, 0);
  ASSERT_EQ(run({"-P", "4", "c", "plain", "-o", "plain.tar.bz2"}).status, 0);
  fs::remove(dir / "plain");
  const std::string compressed = read("plain.bz2");
  const std::string archive = read("plain.tar.bz2");
  ASSERT_LT(archive.size(), size_t{4} << 20);
  // What each run must not leave behind, besides its temporary files: the
  // output file, or the extracted entry.
  struct Row {
    off_t cut;
    std::vector<std::string> args;
    std::string made;
  };
  const Row rows[] = {
      {65536, {"-P", "1", "d", "in.bz2", "-o", "out"}, "out"},
      {65536, {"-P", "8", "--memory-limit", "64M", "d", "in.bz2", "-o", "out"}, "out"},
      {1000, {"-P", "1", "d", "in.bz2", "-o", "out"}, "out"},
      {65536, {"-P", "1", "d", "in.tar.bz2", "-C", "tree"}, "tree/plain"},
  };
  // A temporary output beside its destination, or a staging directory in the
  // extraction's.
  const auto temp_files = [&] { return dir.has_temp_files() || (exists("tree") && dir.has_temp_files("tree")); };
  for (const auto& [cut, args, made] : rows) {
    const std::string input = args[args.size() - 3];
    const std::string label = input + " at -P " + args[1] + " cut at " + std::to_string(cut);
    std::optional<Outcome> o;
    // A run whose decoder had read all of the input before it shrank rightly
    // succeeds and proves nothing: tried again, a bounded number of times.
    for (int attempt = 0; attempt < 8 && !o; ++attempt) {
      write_file(dir / input, input == "in.bz2" ? compressed : archive);
      Running qel(args, dir.path());
      ASSERT_TRUE(qel.wait_until(temp_files)) << label;
      qel.signal(SIGSTOP);
      ASSERT_EQ(::truncate((dir / input).c_str(), cut), 0);
      qel.signal(SIGCONT);
      auto ended = qel.wait();
      if (ended.status == 0 && read(made) == plain) {
        fs::remove(dir / made);
        continue;
      }
      o = std::move(ended);
    }
    ASSERT_TRUE(o) << label << ": the shrink never landed mid-decode";
    EXPECT_EQ(o->status, 1) << label << ": " << o->err;
    EXPECT_NE(o->err.find(input + ": input changed while it was read"), std::string::npos) << label << ": " << o->err;
    EXPECT_FALSE(temp_files()) << label;
    EXPECT_FALSE(exists(made)) << label;
  }
}

TEST_F(Decompress, MetadataIsCopiedThroughTheOpenFile) {
  make("m.gz", "meta\n", "gzip -c");
  ASSERT_EQ(sh("touch -d '2001-02-03 04:05:06.123456789' m.gz && chmod 0444 m.gz", {.cwd = dir.path()}).status, 0);
  auto r = run({"m.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("stat -c '%a %y' m.gz", {.cwd = dir.path()}).out, sh("stat -c '%a %y' m", {.cwd = dir.path()}).out);

  // Special bits are copied only from the user's own files.
  make("s.gz", "suid\n", "gzip -c");
  ::chmod((dir / "s.gz").c_str(), 04755);
  r = run({"s.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("stat -c '%a' s", {.cwd = dir.path()}).out, "4755\n");
  if (::geteuid() == 0) {
    make("o.gz", "other\n", "gzip -c");
    ASSERT_EQ(::chown((dir / "o.gz").c_str(), 65534, 65534), 0);
    ::chmod((dir / "o.gz").c_str(), 06755);
    r = run({"o.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("stat -c '%a' o", {.cwd = dir.path()}).out, "755\n");
  }
}

}  // namespace
}  // namespace qel::test
