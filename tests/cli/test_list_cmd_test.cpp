// `qel test` and `qel list` driven as a user would, over files made by the
// reference tools: silent success, the same failures as decompression, golden
// text listings, JSON documents checked field by field against independent
// programs, the failure semantics of both listing forms, names from files that
// try to forge listing lines, and the two ways a large ZIP entry is scheduled.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "harness.hpp"
#include "oracle.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Made once for every test of this file: small files whose listings are known
// by heart, and larger ones that cross the parallel thresholds of the decoders.
constexpr const char* kFixtures = R"SH(set -e
printf 'hello\n' > x.txt; touch -d @1700000000 x.txt
gzip -c x.txt > named.gz; gzip -nc x.txt > noname.gz; cat named.gz noname.gz > two.gz
printf 'first\n' | bzip2 -1 > a.bz2; printf 'second\n' | bzip2 -9 > b.bz2; cat a.bz2 b.bz2 > multi.bz2
bzip2 -1 -c text.txt > text.bz2; lbzip2 -c text.txt > l.bz2; pbzip2 -1 -b2 -p2 -c text.txt > p.bz2
pigz -c text.txt > pig.gz
python3 -c "
import gzip, sys
d = open('text.txt', 'rb').read()
with open('py.gz', 'wb') as f:
    for i, part in enumerate((d[:1000], b'', d[1000:])):
        with gzip.GzipFile(filename='part%d' % i, mode='wb', fileobj=f, mtime=1234 + i, compresslevel=1 + 4 * i) as g:
            g.write(part)
with open('ctrl.gz', 'wb') as f:
    with gzip.GzipFile(filename='evil\nmember\t9\x1b[2J', mode='wb', fileobj=f, mtime=0) as g:
        g.write(b'x')
"
lz4 -q -B4 text.txt indep.lz4; lz4 -q -BD -BX --content-size -B4 text.txt linked.lz4
printf '\120\052\115\030\004\000\000\000abcd' > skip.lz4
lz4 -q -B4 -c x.txt > small.lz4; cat indep.lz4 skip.lz4 small.lz4 > frames.lz4
mkdir -p dir/empty; cp x.txt dir/
zip -qX -0 s.zip x.txt text.txt; zip -qX -9 -r d.zip dir text.txt
python3 -c "
import zipfile
zipfile.ZipFile('empty.zip', 'w').close()
with zipfile.ZipFile('ctrl.zip', 'w') as z:
    z.writestr('evil\nentry\t9\x1b[2J.txt', b'x')
    z.writestr('caf\xe9.txt', b'y')
"
seq 1 10000 > e.txt; zip -qX -Z bzip2 bz.zip e.txt
printf hello > unknown.dat
python3 - <<'EOF'
import hashlib
def patched(src, dst, at, xor=1):
    b = bytearray(open(src, 'rb').read()); b[at] ^= xor; open(dst, 'wb').write(b)
patched('text.bz2', 'crc.bz2', 10)
patched('pig.gz', 'crc.gz', -6)
patched('indep.lz4', 'sum.lz4', -2)
patched('linked.lz4', 'blk.lz4', 40000)
patched('s.zip', 'scrc.zip', 35)
d = open('text.bz2', 'rb').read()
open('trail.bz2', 'wb').write(d + b'garbage')
open('trunc.bz2', 'wb').write(d[:len(d) // 2])
open('empty.bz2', 'wb').write(b'')
open('bzh.bz2', 'wb').write(b'BZh')
open('trunc.gz', 'wb').write(open('pig.gz', 'rb').read()[:-4])
open('trunc.lz4', 'wb').write(open('indep.lz4', 'rb').read()[:-100])
open('trunc.zip', 'wb').write(open('d.zip', 'rb').read()[:-10])
t = open('text.txt', 'rb').read()
open('mix.txt', 'wb').write(t[:300000] + hashlib.shake_256(b'qel').digest(200000) + t[300000:500000])
EOF
bzip2 -1 -c mix.txt > mix1.bz2; bzip2 -9 -c mix.txt > mix9.bz2; cat mix1.bz2 mix9.bz2 > levels.bz2
rm mix.txt mix1.bz2 mix9.bz2
)SH";

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    const std::string text = text_data(1000000, 11);
    write_file(dir_->path() / "text.txt", text);
    std::string err;
    const bool made =
        test_support::kept_fixture_dir(kFixtures + std::to_string(test_support::digest(text)), dir_->path(), [&] {
          const auto r = sh(kFixtures, {.cwd = dir_->path()});
          err = r.err;
          return r.status == 0;
        });
    ASSERT_TRUE(made) << err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir_->path();
    return qel(args, opt);
  }
  static Outcome shell(const std::string& command) { return sh(command, {.cwd = dir_->path()}); }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> Commands::dir_;

const std::vector<std::string> kValid = {"named.gz", "noname.gz", "two.gz",    "py.gz",     "pig.gz",     "multi.bz2",
                                         "text.bz2", "l.bz2",     "p.bz2",     "indep.lz4", "linked.lz4", "frames.lz4",
                                         "s.zip",    "d.zip",     "empty.zip", "ctrl.gz",   "ctrl.zip"};

// ---- test ----

TEST_F(Commands, TestOfValidInputsIsSilent) {
  // One run per thread count over every input: a failing one is named in the
  // error line, and a start of the sanitized program costs more than a test.
  for (const char* threads : {"1", "8"}) {
    std::vector<std::string> args{"test", "-P", threads};
    args.insert(args.end(), kValid.begin(), kValid.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << "-P " << threads << ": " << r.err;
    EXPECT_EQ(r.out, "") << "-P " << threads;
    EXPECT_EQ(r.err, "") << "-P " << threads;
  }
  const auto all = run({"test", "two.gz", "l.bz2", "linked.lz4", "d.zip"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out + all.err, "");
  // Stored ZIP entries need no decoder memory: any limit will do.
  EXPECT_EQ(run({"--memory-limit", "1K", "test", "s.zip"}).status, 0);
  EXPECT_EQ(run({"--memory-limit", "1K", "test", "d.zip"}).status, 2);
}

TEST_F(Commands, TestReadsStandardInputAlone) {
  const auto r = run({"test", "-"}, {.stdin_file = path("l.bz2").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const auto z = run({"test", "-"}, {.stdin_file = path("d.zip").string()});
  EXPECT_EQ(z.status, 0) << z.err;
  const auto bad = run({"test", "-"}, {.stdin_data = "hello"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.err,
            "qel: cannot determine compression format for stdin; expected a bzip2, gzip, LZ4, or ZIP extension or "
            "magic\n");
  const auto mixed = run({"test", "-", "l.bz2"}, {.stdin_file = path("l.bz2").string()});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_EQ(mixed.err, "qel: invalid configuration: stdin must be the only input\n");
}

// A corrupt stream fails the test exactly as it fails decompression: same
// status, same error line.
TEST_F(Commands, TestFailsLikeDecompress) {
  const std::string rows[] = {"crc.bz2",  "trail.bz2", "trunc.bz2", "empty.bz2", "bzh.bz2",  "crc.gz",
                              "trunc.gz", "sum.lz4",   "blk.lz4",   "trunc.lz4", "skip.lz4", "unknown.dat"};
  for (const auto& f : rows) {
    const auto t = run({"test", f});
    const auto d = run({"d", f, "-o", "-"});
    EXPECT_TRUE(t.status == 3 || t.status == 4) << f << ": " << t.status << " " << t.err;
    EXPECT_EQ(t.status, d.status) << f;
    EXPECT_EQ(t.err, d.err) << f;
    EXPECT_EQ(t.out, "") << f;
  }
  // Later inputs are not looked at once one fails.
  const auto first = run({"test", "two.gz", "crc.gz", "unknown.dat"});
  EXPECT_EQ(first.status, 3);
  EXPECT_EQ(first.err.find("unknown.dat"), std::string::npos) << first.err;
}

// Among several inputs, the one whose data failed is named in front of the
// system's text, as a system error on an input's path names it; so is
// standard input.
TEST_F(Commands, FailingInputIsNamed) {
  const std::string crc = "invalid gzip stream: at byte ";
  ScratchDir out;
  struct Row {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
    RunOptions opt = {};
  };
  const Row rows[] = {
      {{"test", "named.gz", "crc.gz", "noname.gz"}, "qel: crc.gz: " + crc},
      {{"test", "-P", "8", "named.gz", "crc.gz", "noname.gz"}, "qel: crc.gz: " + crc},
      {{"d", "-C", out.path().string(), "named.gz", "crc.gz", "noname.gz"}, "qel: crc.gz: " + crc},
      {{"list", "named.gz", "crc.gz", "noname.gz"}, "qel: crc.gz: " + crc},
      {{"list", "--json", "multi.bz2", "sum.lz4"}, "qel: sum.lz4: invalid LZ4 frame: "},
      {{"test", "-"}, "qel: stdin: " + crc, {.stdin_file = path("crc.gz").string()}},
      {{"test", "s.zip", "scrc.zip"}, "qel: scrc.zip: invalid ZIP archive: entry x.txt CRC32 mismatch"},
      {{"index", "multi.bz2", "crc.bz2"}, "qel: crc.bz2: bzip2 decode error at bit 32: bzip2 CRC mismatch\n"},
  };
  for (const auto& [args, err, opt] : rows) {
    const auto r = run(args, opt);
    EXPECT_EQ(r.status, 3) << args[0] << " " << args.back() << ": " << r.err;
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << args[0] << " " << args.back() << ": " << r.err;
  }
  fs::remove(path("multi.bz2.qel2i"));
}

// A damaged bzip2 file gets one answer from every command at every thread
// count. The parallel decoder decodes its blocks before it knows their
// stream's block size; levels.bz2 is a stream of 100 kB blocks (text, random
// bytes, text) and one of 900 kB blocks, and damage in the first stream's last
// block makes it decode on into the second stream, past its own stream's
// limit, where the largest size reads on to another error.
TEST_F(Commands, DamagedBzip2GetsOneAnswer) {
  const std::string whole = read_file(path("levels.bz2"));
  ASSERT_GT(whole.size(), 400000u);
  struct Row {
    std::string what;
    std::string bytes;
  };
  const auto flipped = [&](size_t at, char mask) {
    std::string b = whole;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  const Row rows[] = {
      {"last block of the 100 kB stream", flipped(265406, '\x80')},
      {"near that stream's end", flipped(281154, '\x21')},
      {"the final stream CRC cut short", whole.substr(0, whole.size() - 1)},
  };
  const std::string file = "damaged.bz2", index = "damaged.qel2i";
  for (const auto& [what, bytes] : rows) {
    write_file(path(file), bytes);
    std::string first;
    for (const char* threads : {"1", "2", "8"}) {
      const std::vector<std::vector<std::string>> commands = {
          {"-P", threads, "test", file},
          {"-P", threads, "d", "-o", "-", file},
          {"-P", threads, "index", "-f", "-o", index, file},
          {"-P", threads, "list", file},
      };
      for (const auto& args : commands) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 3) << what << ": " << args[2] << " -P " << threads << ": " << r.err;
        if (first.empty()) first = r.err;
        EXPECT_EQ(r.err, first) << what << ": " << args[2] << " -P " << threads;
      }
    }
    EXPECT_EQ(first.rfind("qel: damaged.bz2: bzip2 decode error at bit ", 0), 0u) << what << ": " << first;
  }
  fs::remove(path(file));
  fs::remove(path(index));
}

TEST_F(Commands, TestOfBrokenZipArchives) {
  struct Row {
    std::string file;
    std::string message;
  };
  const Row rows[] = {
      {"scrc.zip", "qel: scrc.zip: invalid ZIP archive: entry x.txt CRC32 mismatch: expected 363a3020, decoded "},
      {"bz.zip", "qel: bz.zip: invalid ZIP archive: entry e.txt uses unsupported compression method 12\n"},
      {"trunc.zip", "qel: trunc.zip: invalid "},
  };
  for (const auto& [file, message] : rows) {
    for (const char* threads : {"1", "8"}) {
      const auto r = run({"test", "-P", threads, file});
      EXPECT_EQ(r.status, 3) << file << ": " << r.err;
      EXPECT_EQ(r.err.rfind(message, 0), 0u) << file << ": " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Commands, MaxOutputBoundsEachInput) {
  EXPECT_EQ(run({"test", "--max-output", "12", "two.gz"}).status, 0);  // the sum over both members
  const auto over = run({"test", "--max-output", "11", "two.gz"});
  EXPECT_EQ(over.status, 3);
  EXPECT_EQ(over.err, "qel: two.gz: decoded output exceeds 11 B\n");
  EXPECT_EQ(run({"test", "--max-output", "12", "two.gz", "named.gz"}).status, 0);  // per input
  EXPECT_EQ(run({"test", "--max-output", "13", "multi.bz2"}).status, 0);
  EXPECT_EQ(run({"test", "--max-output", "12", "multi.bz2"}).status, 3);
  // ZIP: the declared total is refused before any entry is decoded, so a bad
  // CRC behind it is never reached.
  const auto zip = run({"test", "--max-output", "100", "scrc.zip"});
  EXPECT_EQ(zip.status, 3);
  EXPECT_NE(zip.err.find("100"), std::string::npos) << zip.err;
  EXPECT_EQ(zip.err.find("CRC"), std::string::npos) << zip.err;
  const auto list = run({"list", "--json", "--max-output", "11", "two.gz"});
  EXPECT_EQ(list.status, 3);
  EXPECT_EQ(list.out, "");
}

// One deflate entry of at least 16 MiB runs alone on the calling thread with
// every thread; beside an empty directory it is one of two entries and runs on
// the pool with one. Both arrangements decode, and both report a corrupt byte.
TEST_F(Commands, LargeZipEntryAloneAndBesideADirectory) {
  ScratchDir big;
  const auto made = sh(R"(python3 -c "
import random, zipfile
data = random.Random(5).randbytes(17 << 20)
for name, extra in (('alone.zip', False), ('pair.zip', True)):
    with zipfile.ZipFile(name, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr('big.bin', data)
        if extra:
            z.writestr(zipfile.ZipInfo('empty/'), b'')
    b = bytearray(open(name, 'rb').read()); b[9 << 20] ^= 0x55; open('bad-' + name, 'wb').write(b)
")",
                       {.cwd = big.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_GE(fs::file_size(big / "alone.zip"), size_t{17} << 20);
  for (const std::string name : {"alone.zip", "pair.zip"}) {
    for (const char* threads : {"1", "8"}) {
      const auto ok = qel({"test", "-P", threads, name}, {.cwd = big.path()});
      EXPECT_EQ(ok.status, 0) << name << " -P " << threads << ": " << ok.err;
      const auto bad = qel({"test", "-P", threads, "bad-" + name}, {.cwd = big.path()});
      EXPECT_EQ(bad.status, 3) << name << " -P " << threads;
      EXPECT_EQ(bad.err.rfind("qel: bad-" + name + ": invalid ZIP archive: entry big.bin", 0), 0u) << bad.err;
    }
    const auto listed = qel({"list", name}, {.cwd = big.path()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\tdecoded=17825792\t"), std::string::npos) << listed.out;
  }
}

// ---- list ----

TEST_F(Commands, GoldenTextListings) {
  struct Row {
    std::vector<std::string> inputs;
    std::string text;
  };
  const Row rows[] = {
      {{"named.gz"},
       "format\tgzip\ncompressed_bytes\t32\ndecoded_bytes\t6\nmembers\t1\nblocks\t1\nspeculative_chunks\t0\n"
       "fallback_chunks\t0\nmember\t0\tblocks=1\tdecoded=6\tmtime=1700000000\tos=3\tname=x.txt\n"},
      {{"noname.gz"},
       "format\tgzip\ncompressed_bytes\t26\ndecoded_bytes\t6\nmembers\t1\nblocks\t1\nspeculative_chunks\t0\n"
       "fallback_chunks\t0\nmember\t0\tblocks=1\tdecoded=6\tmtime=0\tos=3\tname=\n"},
      {{"two.gz"},
       "format\tgzip\ncompressed_bytes\t58\ndecoded_bytes\t12\nmembers\t2\nblocks\t2\nspeculative_chunks\t0\n"
       "fallback_chunks\t0\nmember\t0\tblocks=1\tdecoded=6\tmtime=1700000000\tos=3\tname=x.txt\n"
       "member\t1\tblocks=1\tdecoded=6\tmtime=0\tos=3\tname=\n"},
      {{"empty.zip"}, "format\tzip\ncompressed_bytes\t22\ndecoded_bytes\t0\nentries\t0\n"},
      {{"multi.bz2"},
       "compressed_bytes\t90\ndecoded_bytes\t13\nstreams\t2\nblocks\t2\n"
       "stream\t0\theader=0\tlevel=1\tblocks=1\tdecoded=6\nstream\t1\theader=44\tlevel=9\tblocks=1\tdecoded=7\n"},
      {{"small.lz4"},
       "format\tlz4\ncompressed_bytes\t25\ndecoded_bytes\t6\nframes\t1\nblocks\t1\n"
       "frame\t0\tmode=independent\tblock_max=65536\tblocks=1\tdecoded=6\tblock_checksums=false\t"
       "content_checksum=true\n"},
      {{"multi.bz2", "empty.zip"},
       "input\tmulti.bz2\ncompressed_bytes\t90\ndecoded_bytes\t13\nstreams\t2\nblocks\t2\n"
       "stream\t0\theader=0\tlevel=1\tblocks=1\tdecoded=6\nstream\t1\theader=44\tlevel=9\tblocks=1\tdecoded=7\n"
       "input\tempty.zip\nformat\tzip\ncompressed_bytes\t22\ndecoded_bytes\t0\nentries\t0\n"},
  };
  for (const auto& [inputs, text] : rows) {
    std::vector<std::string> args{"list"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << inputs[0] << ": " << r.err;
    EXPECT_EQ(r.out, text) << inputs[0];
    EXPECT_EQ(r.err, "");
  }
  const auto s = run({"l", "s.zip"});
  EXPECT_NE(s.out.find("entry\t0\tmethod=0\tcompressed=6\tdecoded=6\tcrc=363a3020\tpath=x.txt\n"), std::string::npos)
      << s.out;
  const auto d = run({"l", "d.zip"});
  EXPECT_NE(d.out.find("\tpath=dir/empty\n"), std::string::npos) << d.out;
}

TEST_F(Commands, JsonAgreesWithIndependentPrograms) {
  write_file(path("oracle.py"), kListOracle);
  const std::pair<std::string, std::string> rows[] = {
      {"bzip2", "multi.bz2"}, {"bzip2", "text.bz2"}, {"bzip2", "l.bz2"},  {"bzip2", "p.bz2"},   {"gzip", "two.gz"},
      {"gzip", "py.gz"},      {"gzip", "pig.gz"},    {"gzip", "ctrl.gz"}, {"lz4", "indep.lz4"}, {"lz4", "linked.lz4"},
      {"lz4", "frames.lz4"},  {"zip", "s.zip"},      {"zip", "d.zip"},    {"zip", "empty.zip"}, {"zip", "ctrl.zip"},
  };
  // One listing of every file, an array of the documents each file alone
  // gets, split into one file per document for the oracle.
  std::vector<std::string> args{"list", "--json"};
  for (const auto& row : rows) args.push_back(row.second);
  const auto r = run(args, {.stdout_file = path("all.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto split = shell(
      "python3 -c \"import json\nfor d in json.load(open('all.json')): json.dump(d, open(d['input'] + '.json', "
      "'w'))\"");
  ASSERT_EQ(split.status, 0) << split.err;
  for (const auto& [format, file] : rows) {
    const auto checked = shell("python3 oracle.py " + format + " " + file + " " + file + ".json");
    EXPECT_EQ(checked.status, 0) << file << ": " << checked.err;
    EXPECT_EQ(checked.out, "ok\n") << file;
  }
}

TEST_F(Commands, JsonLayoutSortedAndIndependentOfThreads) {
  write_file(path("sorted.py"), kSortedJson);
  // Every kind of record once; several inputs make an array even when the
  // formats agree.
  const std::vector<std::vector<std::string>> cases = {{"p.bz2"},
                                                       {"py.gz"},
                                                       {"pig.gz"},
                                                       {"frames.lz4"},
                                                       {"linked.lz4"},
                                                       {"d.zip"},
                                                       {"ctrl.zip"},
                                                       {"empty.zip"},
                                                       {"ctrl.gz"},
                                                       {"two.gz", "two.gz"},
                                                       {"multi.bz2", "d.zip", "small.lz4"}};
  for (const auto& inputs : cases) {
    std::vector<std::string> args{"list", "--json", "-P", "1"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const auto one = run(args);
    ASSERT_EQ(one.status, 0) << inputs[0] << ": " << one.err;
    args[3] = "8";
    const auto eight = run(args);
    EXPECT_TRUE(one.out == eight.out) << inputs[0];
    EXPECT_EQ(one.out.front(), inputs.size() == 1 ? '{' : '[') << inputs[0];
    const auto again = sh("python3 sorted.py", {.cwd = dir_->path(), .stdin_data = one.out});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == one.out) << inputs[0] << "\n" << one.out.substr(0, 2000);
  }
  const auto empty = run({"list", "--json", "empty.zip"});
  EXPECT_NE(empty.out.find("\n  \"entries\": [],\n"), std::string::npos) << empty.out;
  const auto nameless = run({"list", "--json", "noname.gz", "indep.lz4"});
  EXPECT_NE(nameless.out.find("\"name\": null"), std::string::npos);
  EXPECT_NE(nameless.out.find("\"declared_content_size\": null"), std::string::npos);
}

// Text prints each input's listing as soon as it is validated, so a failure
// leaves the earlier listings; JSON prints nothing unless every input passed.
TEST_F(Commands, ListFailureSemantics) {
  const auto good = run({"list", "multi.bz2"});
  const auto text = run({"list", "multi.bz2", "crc.bz2", "two.gz"});
  EXPECT_EQ(text.status, 3);
  EXPECT_EQ(text.out, "input\tmulti.bz2\n" + good.out);
  EXPECT_EQ(text.err.rfind("qel: crc.bz2: bzip2 decode error at bit ", 0), 0u) << text.err;
  const auto json = run({"list", "--json", "multi.bz2", "crc.bz2"});
  EXPECT_EQ(json.status, 3);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, text.err);

  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"list", "nosuch", "-"}, 2, "qel: invalid configuration: stdin is not supported for this command\n"},
      {{"list", "-"}, 2, "qel: invalid configuration: stdin is not supported for this command\n"},
      {{"list", "nosuch"}, 1, "qel: "},
      {{"list", "unknown.dat"},
       3,
       "qel: cannot determine compression format for unknown.dat; expected a bzip2, gzip, LZ4, or ZIP extension or "
       "magic\n"},
      {{"list", "skip.lz4"}, 3, "qel: skip.lz4: invalid LZ4 frame: input contains no LZ4 frames\n"},
      {{"list", "--memory-limit", "46620003", "two.gz"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes\n"},
      {{"list", "--memory-limit", "46620003", "small.lz4"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes\n"},
      {{"list", "--max-output", "12", "multi.bz2"}, 3, "qel: multi.bz2: decoded output exceeds 12 B\n"},
      {{"list", "scrc.zip"}, 3, "qel: scrc.zip: invalid ZIP archive: entry x.txt CRC32 mismatch"},
  };
  for (const auto& [args, status, err] : rows) {
    const auto r = run(args);
    EXPECT_EQ(r.status, status) << args.back() << ": " << r.err;
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << args.back();
  }
  for (const std::string f : {"trunc.gz", "crc.gz", "sum.lz4", "trunc.bz2", "trail.bz2"}) {
    const auto l = run({"list", "--json", f});
    const auto d = run({"d", f, "-o", "-"});
    EXPECT_EQ(l.status, d.status) << f;
    EXPECT_EQ(l.err, d.err) << f;
    EXPECT_EQ(l.out, "") << f;
  }
}

TEST_F(Commands, ListingWriteFailureIsAnIoError) {
  for (const auto& args : {std::vector<std::string>{"list", "two.gz"}, {"list", "--json", "two.gz"}}) {
    const auto r = run(args, {.stdout_file = "/dev/full"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("qel: ", 0), 0u);
  }
}

// Names stored in the files cannot forge listing lines or reach the terminal
// as control sequences in text; JSON carries them exactly, escaped.
TEST_F(Commands, ControlCharactersInNamesAreEscaped) {
  const auto gz = run({"list", "ctrl.gz"});
  ASSERT_EQ(gz.status, 0) << gz.err;
  EXPECT_NE(gz.out.find("member\t0\tblocks=1\tdecoded=1\tmtime=0\tos=255\tname=evil\\nmember\\t9\\u{1b}[2J\n"),
            std::string::npos)
      << gz.out;
  EXPECT_EQ(gz.out.find('\x1b'), std::string::npos);
  const auto zip = run({"list", "ctrl.zip"});
  ASSERT_EQ(zip.status, 0) << zip.err;
  EXPECT_NE(zip.out.find("\tpath=evil\\nentry\\t9\\u{1b}[2J.txt\n"), std::string::npos) << zip.out;
  EXPECT_NE(zip.out.find("\tpath=caf\xc3\xa9.txt\n"), std::string::npos) << zip.out;  // ordinary names unchanged
  size_t lines = 0;
  for (char c : zip.out) lines += c == '\n';
  EXPECT_EQ(lines, 6u);
  const auto json = run({"list", "--json", "ctrl.gz"});
  EXPECT_NE(json.out.find("\"name\": \"evil\\nmember\\t9\\u001b[2J\""), std::string::npos) << json.out;
}

}  // namespace
}  // namespace qel::test
