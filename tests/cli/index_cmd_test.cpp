// `qel index` driven as a user would: the file read back by an independent parser
// and checked against bzip2recover and b3sum, identical bytes for every thread count
// and memory limit, and the command's own rules (refused inputs, same path, skip,
// already-exists after decoding, temporary file and move, standard output, exit
// statuses with their error lines).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Prints one line per record of a ".qel2i" file, parsed with Python's struct module
// only, and checks the length and the trailer with b3sum.
constexpr const char* kDumpScript = R"(import struct, subprocess, sys
d = open(sys.argv[1], 'rb').read(); p = d[:-32]
b3 = subprocess.run(['b3sum', '--raw', '-'], input=p, capture_output=True, check=True).stdout
assert d[-32:] == b3, 'trailer'
assert p[:8] == b'QEL2IDX\0', 'magic'
ver, sb = struct.unpack_from('<IQ', p, 8); dec, S, B = struct.unpack_from('<QQQ', p, 52)
assert ver == 1 and len(d) == 108 + 53 * S + 44 * B, 'length'
print('source', sb, p[20:52].hex(), 'decoded', dec)
for i in range(S): print('stream', *struct.unpack_from('<QBQQQQQI', p, 76 + 53 * i))
for k in range(B): print('block', *struct.unpack_from('<QQQQIQ', p, 76 + 53 * S + 44 * k))
)";

class Index : public ::testing::Test {
 protected:
  // Writes `content` to a scratch input, pipes it through `tool` into `name`, and deletes the
  // scratch input so the directory afterwards holds only the files the test names.
  void make(const std::string& name, const std::string& content, const std::string& tool) {
    write_file(dir / "plain.tmpinput", content);
    const auto r = shell(tool + " < plain.tmpinput > '" + name + "'");
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
    fs::remove(dir / "plain.tmpinput");
  }
  // Runs a shell command inside the scratch directory, so relative names in the command refer to
  // the test's files.
  Outcome shell(const std::string& command) {
    RunOptions opt;
    opt.cwd = dir.path();
    return sh(command, opt);
  }
  // The working directory is always overwritten with the scratch directory, whatever the caller
  // passed, so relative input and output paths in `args` resolve there.
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    return qel(args, opt);
  }
  std::string read(const std::string& name) { return read_file(dir / name); }
  // symlink_status counts a dangling symlink as existing, where status would not.
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir / name)); }
  // Returns the script's lines in order: "source", then one "stream" line per stream, then one
  // "block" line per block. The file is 76 header bytes, 53 per stream, 44 per block and a 32-byte
  // trailer, so one stream of five blocks is 108 + 53 + 220 = 381 bytes. A failing script only
  // adds an EXPECT failure and may return fewer lines, which the callers' size assertions then
  // catch.
  std::vector<std::string> dump(const std::string& name) {
    write_file(dir / "dump.py", kDumpScript);
    const auto r = shell("python3 dump.py '" + name + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir dir;
  const std::string text = text_data(600000, 3);
};

TEST_F(Index, FileAgreesWithBzip2recoverAndB3sum) {
  make("t.bz2", text, "bzip2 -1 -c");
  const auto r = run({"index", "t.bz2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The mode of a new file under the umask.
  const auto mask = static_cast<fs::perms>(::umask(022));
  ::umask(static_cast<mode_t>(mask));
  // A new file should get read and write for all, minus the umask, with no execute bits: under
  // umask 022 that is 0644.
  EXPECT_EQ(fs::status(dir / "t.bz2.qel2i").permissions() & fs::perms::all,
            fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec & ~mask);
  // The index is written to a temporary file and moved into place, so none may remain after
  // success.
  EXPECT_FALSE(dir.has_temp_files());

  // lines[0] holds the input's size, its BLAKE3 hash as 64 hex digits (what b3sum prints first)
  // and the decoded size.
  const auto lines = dump("t.bz2.qel2i");
  ASSERT_GE(lines.size(), 3u);
  const auto b3 = shell("b3sum --no-names t.bz2");
  EXPECT_EQ(lines[0], "source " + std::to_string(fs::file_size(dir / "t.bz2")) + " " + b3.out.substr(0, 64) +
                          " decoded " + std::to_string(text.size()));
  // bzip2recover reports each block from the bit after its magic to its last bit.
  const auto rec = shell("bzip2recover t.bz2 2>&1 | awk '/runs from/ && !/incomplete/ {print $5 - 48, $7 + 1}'");
  // Each complete block becomes "start end" in bits. The start moves back over the 48-bit block
  // magic and the end becomes one past the last bit. After the 4-byte stream header, a first block
  // reported as 80 to 1000 becomes "32 1001".
  std::vector<std::string> ranges;
  std::istringstream in(rec.out);
  for (std::string line; std::getline(in, line);) ranges.push_back(line);
  ASSERT_GE(ranges.size(), 5u);  // bzip2 -1 of 600 kB: at least five blocks
  // One source line and one stream line, then exactly one block line per block bzip2recover found.
  ASSERT_EQ(lines.size(), 2 + ranges.size());
  uint64_t decoded = 0;
  // Block fields follow the script's '<QQQQIQ': start bit, end bit, decoded start, decoded length,
  // CRC, stream number.
  for (size_t k = 0; k < ranges.size(); ++k) {
    std::istringstream fields(lines[2 + k]);
    std::string tag;
    uint64_t start, end, dstart, dbytes, crc, stream;
    fields >> tag >> start >> end >> dstart >> dbytes >> crc >> stream;
    EXPECT_EQ(std::to_string(start) + " " + std::to_string(end), ranges[k]) << k;
    // Blocks must cover the decoded output back to back, so each decoded start equals the sum of
    // the lengths before it.
    EXPECT_EQ(dstart, decoded);
    EXPECT_EQ(stream, 0u);
    decoded += dbytes;
  }
  EXPECT_EQ(decoded, text.size());
}

// m.bz2 joins two streams of different levels, and lbzip2 and pbzip2 -b1 lay out their blocks
// differently. Each file's default index is the reference that every option set must reproduce
// byte for byte.
TEST_F(Index, SameBytesForEveryThreadCountLimitAndDestination) {
  make("a.bz2", text, "bzip2 -1 -c");
  make("b.bz2", "second stream\n", "bzip2 -9 -c");
  make("l.bz2", text, "lbzip2 -1 -c");
  make("p.bz2", text, "pbzip2 -1 -b1 -c");
  ASSERT_EQ(shell("cat a.bz2 b.bz2 > m.bz2").status, 0);
  for (const std::string name : {"m.bz2", "l.bz2", "p.bz2"}) {
    ASSERT_EQ(run({"index", name}).status, 0) << name;
    const std::string want = read(name + ".qel2i");
    // 46620004 is the smallest memory limit the command accepts; one byte less is refused in
    // ExitStatusesAndErrorLines.
    for (const std::vector<std::string>& opts : {std::vector<std::string>{"-P", "1"},
                                                 {"-P", "2"},
                                                 {"-P", "8"},
                                                 {"-P", "8", "--memory-limit", "46620004"},
                                                 {"-P", "2", "--memory-limit", "46620004"}}) {
      auto args = opts;
      // "-o -" sends the index to standard output, where it can be compared with the file written
      // by default.
      args.insert(args.end(), {"index", name, "-o", "-"});
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << name << " " << opts[1] << ": " << r.err;
      EXPECT_TRUE(r.out == want) << name << " " << opts[1] << " " << opts.size();
    }
  }
  const auto streams = dump("m.bz2.qel2i");
  ASSERT_GE(streams.size(), 3u);
  // The first stream record starts with 0 and then level 1, from bzip2 -1.
  EXPECT_EQ(streams[1].rfind("stream 0 1 0 ", 0), 0u) << streams[1];
  // b.bz2 was made with bzip2 -9, so a second stream record must follow the first.
  EXPECT_EQ(streams[2].rfind("stream ", 0), 0u) << streams[2];  // a second stream record
}

// Status 2 is a refused configuration, 3 is input that cannot be decoded or recognised, and 1
// covers a missing file here.
TEST_F(Index, ExitStatusesAndErrorLines) {
  make("good.bz2", text, "bzip2 -c");
  // Flipping byte 10 corrupts bits 80 to 87, inside the first block's stored CRC, so the error
  // names that block's start at bit 32. trail.bz2 gets junk after a valid stream, cut.bz2 loses
  // its last 5 bytes, and bzh.bz2 is only the three-byte prefix. hard.bz2 is a second name for
  // good.bz2.
  ASSERT_EQ(shell("python3 -c \"b=bytearray(open('good.bz2','rb').read()); b[10]^=1; "
                  "open('crc.bz2','wb').write(b)\" && cp good.bz2 trail.bz2 && printf garbage >> trail.bz2 && "
                  "head -c -5 good.bz2 > cut.bz2 && : > empty.bz2 && printf BZh > bzh.bz2 && "
                  "gzip -c good.bz2 > x.gz && printf hello > unknown.dat && ln good.bz2 hard.bz2")
                .status,
            0);
  // The appended junk in trail.bz2 begins exactly at the end of good.bz2, at bit 8 × its size.
  const std::string size_bits = std::to_string(8 * fs::file_size(dir / "good.bz2"));
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"index", "-"}, 2, "qel: invalid configuration: stdin is not supported for this command\n"},
      {{"index", "good.bz2", "-"}, 2, "qel: invalid configuration: stdin is not supported for this command\n"},
      {{"index", "good.bz2", "crc.bz2", "-o", "x"},
       2,
       "qel: invalid configuration: --output requires exactly one input\n"},
      {{"index", "x.gz"}, 2, "qel: invalid configuration: index is currently supported only for bzip2 inputs\n"},
      {{"index", "unknown.dat"},
       3,
       "qel: cannot determine compression format for unknown.dat; expected a bzip2, gzip, LZ4, or ZIP extension or "
       "magic\n"},
      {{"index", "nosuch.bz2"}, 1, "qel: nosuch.bz2: No such file or directory (os error 2)\n"},
      {{"index", "empty.bz2"}, 3, "qel: empty.bz2: input does not start with a bzip2 BZh1-BZh9 header\n"},
      {{"index", "bzh.bz2"}, 3, "qel: bzh.bz2: input does not start with a bzip2 BZh1-BZh9 header\n"},
      {{"index", "crc.bz2"}, 3, "qel: crc.bz2: bzip2 decode error at bit 32: bzip2 CRC mismatch\n"},
      {{"index", "trail.bz2"}, 3, "qel: trail.bz2: bzip2 decode error at bit " + size_bits + ": invalid bzip2 magic\n"},
      {{"index", "-P", "1", "trail.bz2"},
       3,
       "qel: trail.bz2: bzip2 decode error at bit " + size_bits + ": invalid bzip2 magic\n"},
      {{"index", "--max-output", "1000", "good.bz2"}, 3, "qel: good.bz2: decoded output exceeds 1000 B\n"},
      {{"--memory-limit", "46620003", "index", "good.bz2"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes\n"},
      {{"--memory-limit", "1M", "index", "empty.bz2"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes\n"},
      {{"index", "good.bz2", "-o", "good.bz2", "--force"},
       2,
       "qel: invalid configuration: input and output are both good.bz2\n"},
      {{"index", "good.bz2", "-o", "./good.bz2", "--skip-existing"},
       2,
       "qel: invalid configuration: input and output are both good.bz2\n"},
      {{"index", "good.bz2", "-o", "hard.bz2", "--force"},
       2,
       "qel: invalid configuration: input and output are both good.bz2\n"},
  };
  const std::string original = read("good.bz2");
  // Each failure message names the row by its second and last arguments.
  for (const auto& r : rows) {
    const auto o = run(r.args);
    EXPECT_EQ(o.status, r.status) << r.args[1] << " " << r.args.back() << ": " << o.err;
    EXPECT_EQ(o.err, r.err) << r.args[1] << " " << r.args.back();
  }
  // Nothing was written, nothing was left behind, the input survived.
  for (const auto& name : dir.listing()) EXPECT_EQ(name.find(".qel2i"), std::string::npos) << name;
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(dir.has_temp_files());
  EXPECT_TRUE(read("good.bz2") == original);
  // The hard link row shows that the same file under another name counts as the same path, and
  // neither name was written.
  EXPECT_TRUE(read("hard.bz2") == original);
  // The truncated file fails somewhere in its last block, with a bit offset.
  const auto cut = run({"index", "cut.bz2"});
  EXPECT_EQ(cut.status, 3);
  EXPECT_EQ(cut.err.rfind("qel: cut.bz2: bzip2 decode error at bit ", 0), 0u) << cut.err;
}

TEST_F(Index, ExistingIndexesSkipForceAndLateRefusal) {
  make("a.bz2", text, "bzip2 -c");
  ASSERT_EQ(shell("cp a.bz2 bad.bz2 && printf x >> bad.bz2").status, 0);
  write_file(dir / "a.bz2.qel2i", "old");
  write_file(dir / "bad.bz2.qel2i", "old");

  // Refused only after the whole input was decoded: a bad input reports its own
  // error first.
  auto r = run({"index", "a.bz2"});
  // An existing index without --force gives status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: a.bz2.qel2i already exists (use --force)\n");
  // bad.bz2 also has an index already, yet its decode error wins, so the existence check comes
  // only after decoding.
  r = run({"index", "bad.bz2"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.rfind("qel: bad.bz2: bzip2 decode error", 0), 0u) << r.err;

  // Skipped before anything is read, so even the bad input passes.
  r = run({"index", "a.bz2", "bad.bz2", "--skip-existing"});
  // Both are skipped without decoding: bad.bz2's junk is never reached.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qel: skipping existing a.bz2.qel2i\nqel: skipping existing bad.bz2.qel2i\n");
  // -q silences the skip notes but not the skip.
  r = run({"-q", "index", "a.bz2", "--skip-existing"});
  EXPECT_EQ(r.err, "");

  // --force keeps the old file when decoding fails, replaces it otherwise.
  r = run({"index", "bad.bz2", "--force"});
  EXPECT_EQ(r.status, 3);
  // A failed decode leaves the old index untouched, even under --force.
  EXPECT_EQ(read("bad.bz2.qel2i"), "old");
  r = run({"index", "a.bz2", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The replaced file must equal what the same input writes to standard output.
  EXPECT_EQ(read("a.bz2.qel2i"), run({"index", "a.bz2", "-o", "-"}).out);
  EXPECT_FALSE(dir.has_temp_files());

  // Several inputs: the first failure ends the command, earlier indexes stay.
  make("c.bz2", "c\n", "bzip2 -c");
  // Removing a.bz2's index means its reappearance proves this run wrote it.
  fs::remove(dir / "a.bz2.qel2i");
  r = run({"index", "a.bz2", "bad.bz2", "c.bz2", "--force"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(exists("a.bz2.qel2i"));
  // Processing stopped at bad.bz2, so c.bz2 was never indexed.
  EXPECT_FALSE(exists("c.bz2.qel2i"));
  EXPECT_FALSE(dir.has_temp_files());

  // An explicit output in another directory; the index names no directory of its own.
  fs::create_directory(dir / "sub");
  // The bytes match the standard output form, so the output's directory does not enter the file.
  // The temporary file is made beside the output, hence the check in "sub".
  r = run({"index", "c.bz2", "-o", "sub/c.idx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("sub/c.idx"), run({"index", "c.bz2", "-o", "-"}).out);
  EXPECT_FALSE(dir.has_temp_files("sub"));
}

}  // namespace
}  // namespace qel::test
