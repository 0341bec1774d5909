// Archive extraction through the program: which inputs are extracted, ZIP and
// compressed-tar archives from the peer tools giving the same tree as the
// peers' own extraction, standard input with -x, --rm, and the exit statuses
// and messages of failures. Everything runs as root and again as an
// unprivileged user, since root passes every permission check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnprivileged = "65534";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Extract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (unprivileged()) {
      if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the other instance covers it";
      if (!tool_available("setpriv")) GTEST_SKIP() << "setpriv missing";
    }
    // The unprivileged user works in here too.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const auto r = shell(
        "umask 022 && mkdir -p tree/a/b tree/empty tree/ro && echo hello > tree/a/b/c.txt && "
        "ln -s b/c.txt tree/a/link && ln -s nowhere/x tree/dangle && echo ro > tree/ro/f && "
        "seq 1 200000 > tree/numbers && echo s > tree/suid && chmod 4755 tree/suid && echo p > tree/priv && "
        "chmod 600 tree/priv && mkdir -p tree/" +
        std::string(120, 'd') + " && echo long > tree/" + std::string(120, 'd') + "/" + std::string(130, 'f') +
        " && find tree -exec touch -h -d @1600000000 {} + && chmod 555 tree/ro");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  bool unprivileged() const { return GetParam(); }

  // Runs qel in the scratch directory, as the unprivileged user when asked.
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    std::vector<std::string> argv;
    if (unprivileged()) {
      argv = {"setpriv", std::string("--reuid=") + kUnprivileged, std::string("--regid=") + kUnprivileged,
              "--clear-groups"};
    }
    argv.push_back(qel_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, opt);
  }

  RunOptions in_dir() const {
    RunOptions opt;
    opt.cwd = dir.path();
    return opt;
  }

  // A shell command in the scratch directory as the same user as `run`.
  Outcome shell(const std::string& command) {
    if (!unprivileged()) return sh(command, in_dir());
    return run_program({"setpriv", std::string("--reuid=") + kUnprivileged, std::string("--regid=") + kUnprivileged,
                        "--clear-groups", "/bin/sh", "-c", command},
                       in_dir());
  }

  // "%P %y %m %s %T@ %l" of every path below `sub`, sorted; link and
  // directory times left out (extractors leave links at their creation time
  // and tar leaves directories at what unpacking gave them).
  std::string listing(const std::string& sub) {
    const auto r = sh("cd " + quote(sub) +
                          " && find . -mindepth 1 \\( -type l -o -type d \\) -printf '%P %y %m %s - %l\\n' -o -printf "
                          "'%P %y %m %s %T@ %l\\n' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort",
                      in_dir());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  bool staging_left(const std::string& sub) {
    for (const auto& e : fs::directory_iterator(dir.path() / sub)) {
      if (e.path().filename().string().rfind(".tmp", 0) == 0) return true;
    }
    return false;
  }

  ScratchDir dir;
};

TEST_P(Extract, PeerArchivesGiveThePeersTree) {
  // ZIP: compared with unzip, which drops the set-user-ID bit as we do.
  ASSERT_EQ(shell("zip -qry t.zip tree && unzip -q t.zip -d want-zip").status, 0);
  // Tar: compared with tar -x, without the set-user-ID bit.
  ASSERT_EQ(shell("tar --format=gnu -cf gnu.tar tree && tar --format=pax -cf pax.tar tree && "
                  "bsdtar -cf bsd.tar tree && mkdir want-tar && tar --no-same-owner -p -xf gnu.tar -C want-tar && "
                  "chmod 755 want-tar/tree/suid")
                .status,
            0);
  const std::string want_zip = listing("want-zip");
  const std::string want_tar = listing("want-tar");
  struct Row {
    std::string make;  // shell command making the archive
    std::string name;
    const std::string* want;
  };
  const Row rows[] = {
      {"true", "t.zip", &want_zip},
      {"cp t.zip T.ZIP", "T.ZIP", &want_zip},
      {"gzip -c gnu.tar > a.tar.gz", "a.tar.gz", &want_tar},
      {"pigz -c pax.tar > ARCHIVE.TGZ", "ARCHIVE.TGZ", &want_tar},
      {"bzip2 -c bsd.tar > a.tar.bz2", "a.tar.bz2", &want_tar},
      {"lbzip2 -c gnu.tar > x.Tar.Bzip2", "x.Tar.Bzip2", &want_tar},
      {"lz4 -q -c pax.tar > a.tar.lz4", "a.tar.lz4", &want_tar},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(shell(row.make).status, 0);
    for (const char* threads : {"1", "4"}) {
      const std::string out = "out" + std::to_string(n++);
      const auto r = run({"d", "-q", "-P", threads, row.name, "-C", out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(listing(out), *row.want) << threads;
      EXPECT_FALSE(staging_left(out));
    }
  }
  // Standard input and an unusual name need -x; so does a ZIP named data.bin.
  ASSERT_EQ(shell("cp t.zip data.bin").status, 0);
  RunOptions from_file;
  from_file.stdin_file = (dir.path() / "a.tar.lz4").string();
  auto r = run({"d", "-x", "-", "-C", "from-stdin"}, from_file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing("from-stdin"), want_tar);
  r = run({"d", "-x", "data.bin", "-C", "from-bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing("from-bin"), want_zip);
  // Without a destination the current directory is used, where tree/ exists.
  r = run({"d", "a.tar.gz"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "qel: ./tree/a/b/c.txt already exists (use --force)\n");
}

TEST_P(Extract, RemoveInputOnlyAfterSuccess) {
  ASSERT_EQ(
      shell("tar czf a.tgz tree && cp a.tgz b.tgz && zip -qry a.zip tree && mkdir busy && echo x > busy/tree").status,
      0);
  auto r = run({"d", "--rm", "a.tgz", "a.zip", "-C", "o"});
  EXPECT_EQ(r.status, 1);  // the ZIP's tree conflicts with the one just extracted
  EXPECT_FALSE(fs::exists(dir.path() / "a.tgz"));
  EXPECT_TRUE(fs::exists(dir.path() / "a.zip"));
  r = run({"d", "--rm", "b.tgz", "-C", "busy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qel: busy/tree already exists (use --force)\n");
  EXPECT_TRUE(fs::exists(dir.path() / "b.tgz"));
  // Forced over an older file (not over o/, whose read-only tree/ro the
  // unprivileged user cannot write into, as with any extractor).
  ASSERT_EQ(shell("mkdir -p o2/tree/a/b && echo old > o2/tree/a/b/c.txt").status, 0);
  r = run({"d", "--rm", "-f", "a.zip", "-C", "o2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
  EXPECT_EQ(read_file(dir.path() / "o2/tree/a/b/c.txt"), "hello\n");
}

TEST_P(Extract, FailuresLeaveNothingBehind) {
  ASSERT_EQ(shell("tar czf good.tgz tree && head -c -20 good.tgz > trunc.tgz && printf 'hello\\n' | gzip > notar.gz && "
                  "cp good.tgz bad-trailer.tgz && printf '\\377\\377\\377\\377' | dd of=bad-trailer.tgz bs=1 "
                  "seek=$(($(stat -c %s good.tgz) - 8)) conv=notrunc 2>/dev/null && echo plain > unknown.dat && "
                  "echo file > afile && ln -s tree linkdir && mkdir dest")
                .status,
            0);
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;     // a prefix of standard error
    bool codec = false;  // the codec's error, not the tar reader's it caused
  };
  const Row rows[] = {
      {{"d", "-x", "notar.gz", "-C", "dest/o1"}, 3, "qel: notar.gz: failed to iterate over archive"},
      {{"d", "trunc.tgz", "-C", "dest/o2"}, 3, "qel: trunc.tgz: invalid gzip stream: ", true},
      {{"d", "bad-trailer.tgz", "-C", "dest/o3"}, 3, "qel: bad-trailer.tgz: invalid gzip stream: ", true},
      {{"d", "--max-output", "1K", "good.tgz", "-C", "dest/o4"}, 3, "qel: good.tgz: decoded output exceeds 1.0 KiB"},
      {{"d", "--memory-limit", "1000", "good.tgz", "-C", "dest/o5"},
       2,
       "qel: invalid configuration: memory limit must be at least 46620004 bytes"},
      {{"d", "-x", "unknown.dat", "-C", "dest/o6"},
       3,
       "qel: cannot determine compression format for unknown.dat; expected a bzip2, gzip, LZ4, or ZIP extension or "
       "magic"},
      {{"d", "good.tgz", "-C", "afile"}, 1, "qel: afile is not a directory"},
      {{"d", "good.tgz", "-C", "linkdir"}, 1, "qel: linkdir is not a directory"},
      {{"d", "good.tgz", "--skip-existing"},
       2,
       "qel: invalid configuration: --skip-existing is not supported when extracting archives"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[2]);
    const auto r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err.substr(0, row.err.size()), row.err);
    if (row.codec) {
      EXPECT_EQ(r.err.find("failed to iterate"), std::string::npos);
    }
  }
  // Only the destinations' missing ancestors, which staging creates, remain.
  EXPECT_TRUE(fs::is_empty(dir.path() / "dest"));
  EXPECT_FALSE(staging_left("."));
  EXPECT_EQ(::access((dir.path() / "afile").c_str(), F_OK), 0);
}

// A system error while unpacking a ZIP entry names the entry, as tar
// extraction's per-entry failures do: the system's text alone ("File name too
// long") does not tell which of many entries failed.
TEST(ExtractZip, SystemErrorsNameTheEntry) {
  ScratchDir dir;
  const std::string long_name(300, 'n');
  struct Row {
    std::string entry;  // the archive's one entry, holding "x"
    std::string err;    // standard error
  };
  const Row rows[] = {
      // The file's own name is too long to open.
      {"ok/" + long_name + ".txt",
       "qel: failed to unpack `ok/" + long_name + ".txt`: File name too long (os error 36)\n"},
      // A directory above it is too long to create.
      {long_name + "/f.txt", "qel: failed to unpack `" + long_name + "/f.txt`: File name too long (os error 36)\n"},
  };
  for (const auto& [entry, err] : rows) {
    const auto made =
        sh("python3 -c \"import sys, zipfile; zipfile.ZipFile('a.zip', 'w').writestr(sys.argv[1], 'x')\" " + entry,
           {.cwd = dir.path()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto r = qel({"d", "a.zip", "-C", "out"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "ok")) << entry;
  }
  // A write the system refuses (beyond the file size limit, as on a full
  // disk), stored or deflated alike: an I/O error naming the entry, not an
  // invalid archive.
  const auto made =
      sh("python3 -c \"import zipfile\n"
         "for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):\n"
         "    with zipfile.ZipFile('m%d.zip' % method, 'w', method) as z: z.writestr('d/big.bin', bytes(range(256)) * "
         "4096)\"",
         {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string archive : {"m0.zip", "m8.zip"}) {
    const auto r =
        sh("trap '' XFSZ; ulimit -f 200; exec " + qel_quoted() + " d -P 1 " + archive + " -C " + archive + ".d",
           {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << archive << ": " << r.err;
    EXPECT_EQ(r.err, "qel: failed to unpack `d/big.bin`: File too large (os error 27)\n") << archive;
  }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndUnprivileged, Extract, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Unprivileged" : "Invoker"; });

}  // namespace
}  // namespace qel::test
