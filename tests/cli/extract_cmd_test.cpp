// Archive extraction through the program: which inputs are extracted, ZIP and
// compressed-tar archives from the peer tools giving the same tree as the
// peers' own extraction, standard input with -x, --rm, the notices of skipped
// entries, the exit statuses and messages of failures, and interrupts at many
// points of an extraction. Everything runs as root and again as an
// unprivileged user, since root passes every permission check.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "archive/tar_write.hpp"
#include "core/platform.hpp"
#include "harness.hpp"
#include "support/colliding_names.hpp"
#include "support/swap_while_running.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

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
      if (const std::string& why = qel_for_other_user().unavailable(); !why.empty()) GTEST_SKIP() << why;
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

  // The program these tests run; for the unprivileged user, the copy it may
  // reach. They hide the harness's own, so that every command line of a test
  // names a program its user can run.
  std::string qel_path() const { return unprivileged() ? qel_for_other_user().program().string() : test::qel_path(); }
  std::string qel_quoted() const { return quote(qel_path()); }

  // Runs qel in the scratch directory, as the unprivileged user when asked.
  Outcome run(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.cwd = dir.path();
    std::vector<std::string> argv = unprivileged() ? test_support::setpriv_as_other_user() : std::vector<std::string>{};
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
    std::vector<std::string> argv = test_support::setpriv_as_other_user();
    argv.insert(argv.end(), {"/bin/sh", "-c", command});
    return run_program(argv, in_dir());
  }

  // "%P %y %m %s %T@ %l" of every path below `sub`, sorted; link times left
  // out (extractors leave links at their creation time).
  std::string listing(const std::string& sub) {
    const auto r =
        sh("cd " + quote(sub) +
               " && find . -mindepth 1 \\( -type l -printf '%P %y %m %s - %l\\n' \\) -o \\( -type d -printf "
               "'%P %y %m %s %T@\\n' \\) -o -printf '%P %y %m %s %T@ %l\\n' | LC_ALL=C sort && find . -type f "
               "-exec md5sum {} + | LC_ALL=C sort",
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
                  "bsdtar -cf bsd.tar tree && mkdir want-tar && tar --no-same-owner -xf gnu.tar -C want-tar && "
                  "chmod u-s want-tar/tree/suid")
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
  EXPECT_EQ(r.err, "qel: a.tar.gz: ./tree/a/b/c.txt already exists (use --force)\n");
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
  EXPECT_EQ(r.err, "qel: b.tgz: busy/tree already exists (use --force)\n");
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
                  "echo file > afile && ln -s nowhere dangling && mkdir dest")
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
      {{"d", "good.tgz", "-C", "afile"}, 1, "qel: good.tgz: afile is not a directory"},
      {{"d", "good.tgz", "-C", "dangling"}, 1, "qel: good.tgz: dangling is a symbolic link to nothing"},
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere")));
}

// A destination named through symbolic links is followed as the shell's `cd`
// follows it: the archive goes into the directory the links lead to, and a
// destination that does not exist yet is made there; the links stay. A link to
// nothing, or to a file, fails, nothing made.
TEST_P(Extract, DestinationNamedByALink) {
  ASSERT_EQ(shell("tar czf good.tgz tree && zip -qry good.zip tree && mkdir -p real/in && ln -s real linkdir && "
                  "ln -s linkdir linklink && ln -s real/in/.. linkdir2 && echo f > afile && ln -s afile linkfile && "
                  "ln -s missing/dir dangling")
                .status,
            0);
  struct Row {
    std::string archive;
    std::string destination;
    std::string into;  // where the tree must land
  };
  const Row rows[] = {
      {"good.tgz", "linkdir", "real"},
      {"good.zip", "linklink/in", "real/in"},
      {"good.tgz", "linkdir2/new/deeper", "real/new/deeper"},
      {"good.zip", "linklink/new.zip", "real/new.zip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive + " -C " + row.destination);
    const auto r = run({"d", row.archive, "-C", row.destination});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string plain = "plain-" + row.archive;
    if (!fs::exists(dir.path() / plain)) {
      ASSERT_EQ(run({"d", row.archive, "-C", plain}).status, 0);
    }
    EXPECT_EQ(listing(row.into + "/tree"), listing(plain + "/tree"));
    EXPECT_FALSE(staging_left(row.into));
  }
  EXPECT_EQ(dir.listing("real"), (std::vector<std::string>{"in", "new", "new.zip", "tree"}));
  for (const char* link : {"linkdir", "linklink", "linkdir2", "linkfile", "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
  }
  struct Refused {
    std::string archive;
    std::string destination;
    std::string err;
  };
  const Refused refused[] = {
      {"good.tgz", "dangling", "qel: good.tgz: dangling is a symbolic link to nothing\n"},
      {"good.zip", "dangling", "qel: good.zip: dangling is a symbolic link to nothing\n"},
      {"good.tgz", "linkfile", "qel: good.tgz: linkfile is not a directory\n"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.archive + " -C " + row.destination);
    const auto r = run({"d", row.archive, "-C", row.destination});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(read_file(dir.path() / "afile"), "f\n");
  EXPECT_FALSE(staging_left("."));
}

// The permission bits ZIP entries get. A Unix mode keeps its bits whatever the
// umask, as unzip applies them. A file loses set-user-ID, set-group-ID and
// sticky; a directory keeps sticky and set-group-ID, which grant no one
// anything (a world-writable tmp/ without its sticky bit would let anyone
// remove everyone's files), and loses set-user-ID, which means nothing on a
// directory. An entry with DOS attributes only carries no bits of its own: it
// becomes what a new file or directory becomes, the DOS defaults reduced by
// the umask like everything else the program makes (a private extraction
// stays private), or shaped by a default ACL of the destination instead.
TEST_P(Extract, ZipEntryModes) {
  struct Setting {
    const char* umask;
    bool acl;  // the destination has a default ACL: owner and group rwx, others r-x
  };
  const Setting settings[] = {{"022", false}, {"077", false}, {"077", true}};
  struct Row {
    const char* name;
    unsigned attributes;  // external attributes
    unsigned system;      // host system: 3 Unix, 0 MS-DOS
    unsigned expected[std::size(settings)];
  };
  const Row rows[] = {
      {"unix-all/", (047777u << 16) | 0x10, 3, {03777, 03777, 03777}},
      {"unix-all-file", 0107777u << 16, 3, {0777, 0777, 0777}},
      {"unix-group/", (042750u << 16) | 0x10, 3, {02750, 02750, 02750}},
      {"unix-tmp/", (041777u << 16) | 0x10, 3, {01777, 01777, 01777}},
      {"unix-local/", (042775u << 16) | 0x10, 3, {02775, 02775, 02775}},
      {"unix-setuid", 0104755u << 16, 3, {0755, 0755, 0755}},
      {"unix-private", 0100600u << 16, 3, {0600, 0600, 0600}},
      {"unix-shared", 0100664u << 16, 3, {0664, 0664, 0664}},
      {"dos/", 0x10, 0, {0755, 0700, 0775}},
      {"dos-file", 0x20, 0, {0644, 0600, 0664}},
      {"dos-read-only-file", 0x21, 0, {0444, 0400, 0444}},
      {"dos-read-only/", 0x11, 0, {0555, 0500, 0555}},
      {"dos-read-only/inside", 0x20, 0, {0644, 0600, 0664}},
  };
  std::string make = "import zipfile\nwith zipfile.ZipFile('modes.zip', 'w') as z:\n";
  for (const auto& r : rows) {
    make += fmt::format(
        "    i = zipfile.ZipInfo('{}', (2001, 9, 9, 1, 46, 40)); i.create_system = {}; i.external_attr = {}\n"
        "    z.writestr(i, b'' if i.is_dir() else b'x')\n",
        r.name, r.system, r.attributes);
  }
  write_file(dir.path() / "make.py", make);
  // The ACL's binary form: version 2, then (tag, permissions, id) for the
  // owner, the owning group and others.
  write_file(dir.path() / "acl.py",
             "import os, struct, sys\n"
             "entries = [(0x01, 7), (0x04, 7), (0x20, 5)]\n"
             "os.setxattr(sys.argv[1], 'system.posix_acl_default', struct.pack('<I', 2) + "
             "b''.join(struct.pack('<HHI', t, p, 0xFFFFFFFF) for t, p in entries))\n");
  ASSERT_EQ(shell("python3 make.py").status, 0);
  for (size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    SCOPED_TRACE(fmt::format("umask {}{}", s.umask, s.acl ? " and a default ACL" : ""));
    const std::string out = fmt::format("out{}", i);
    if (s.acl) {
      const auto set = shell("mkdir " + out + " && python3 acl.py " + out);
      if (set.status != 0) {
        std::cout << "no default ACL here: " << set.err;
        continue;
      }
    }
    const auto r = shell(std::string("umask ") + s.umask + "; exec " + qel_quoted() + " d modes.zip -C " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& row : rows) {
      struct stat st;
      ASSERT_EQ(::lstat((dir.path() / out / row.name).c_str(), &st), 0) << row.name;
      EXPECT_EQ(st.st_mode & 07777, row.expected[i]) << row.name << ": " << fmt::format("{:o}", st.st_mode & 07777);
    }
  }
}

// The modes tar entries get, beside those of `tar -x` run by the same user
// under the same umask. Root keeps the archived bits; anyone else has them
// reduced by the umask, as any new file's are (npm packages store their files
// as 0666: no other user may rewrite them). Files lose set-user-ID and
// set-group-ID. Directories keep sticky and set-group-ID, which grant no one
// anything, and lose set-user-ID. There qel departs from an ordinary user's
// `tar -x`, which drops every special bit: a tmp/ stored 1777 would become
// 0777 under umask 000 without its sticky bit, and anyone could remove
// everyone's files in it.
TEST_P(Extract, TarEntryModes) {
  const char* const umasks[] = {"022", "077"};
  struct Row {
    const char* name;
    bool dir;
    unsigned stored;
    unsigned root;     // under either umask
    unsigned user[2];  // by umask
  };
  const Row rows[] = {
      {"tmp", true, 01777, 01777, {01755, 01700}},      {"local", true, 02775, 02775, {02755, 02700}},
      {"odd", true, 07755, 03755, {03755, 03700}},      {"tmp/run", false, 04755, 0755, {0755, 0700}},
      {"local/both", false, 06775, 0775, {0755, 0700}}, {"index.js", false, 0666, 0666, {0644, 0600}},
      {"private", false, 0600, 0600, {0600, 0600}},
  };
  std::string make = "import io, tarfile\nwith tarfile.open('modes.tar', 'w') as t:\n";
  for (const auto& r : rows) {
    make += fmt::format("    i = tarfile.TarInfo('{}'); i.mode = 0o{:o}; i.mtime = 1600000000\n", r.name, r.stored);
    make += r.dir ? "    i.type = tarfile.DIRTYPE; t.addfile(i)\n" : "    i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n";
  }
  write_file(dir.path() / "make.py", make);
  ASSERT_EQ(shell("/usr/bin/python3 make.py && gzip -k modes.tar").status, 0);
  const auto octal = [](unsigned mode) { return fmt::format("{:04o}", mode); };
  const auto mode_at = [&](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat((dir.path() / path).c_str(), &st), 0) << path;
    return octal(st.st_mode & 07777);
  };
  for (size_t i = 0; i < std::size(umasks); ++i) {
    SCOPED_TRACE(fmt::format("umask {}", umasks[i]));
    const std::string out = fmt::format("out{}", i);
    const std::string want = fmt::format("want{}", i);
    const std::string umask = std::string("umask ") + umasks[i] + "; ";
    auto r = shell(umask + "exec " + qel_quoted() + " d modes.tar.gz -C " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    r = shell(umask + "mkdir " + want + " && tar --no-same-owner -xf modes.tar -C " + want);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& row : rows) {
      const std::string got = mode_at(out + "/" + row.name);
      EXPECT_EQ(got, octal(unprivileged() ? row.user[i] : row.root)) << row.name;
      const unsigned peer = std::stoul(mode_at(want + "/" + row.name), nullptr, 8);
      EXPECT_EQ(got, octal((peer & 0777) | (row.dir ? row.stored & 03000 : 0)))
          << row.name << ", tar -x gives " << octal(peer);
    }
  }
}

TEST_P(Extract, SkippedEntriesAreNamedUnlessQuiet) {
  // Entries no extraction makes: a name with "..", a FIFO, devices, a type
  // this reader does not know. The root entry "./" is the destination itself
  // and goes unmentioned.
  const std::string make = R"(import io, tarfile
def entry(name, kind, data=b""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data)
    info.mtime = 1600000000
    t.addfile(info, io.BytesIO(data) if data else None)
with tarfile.open("odd.tar", "w", format=tarfile.GNU_FORMAT) as t:
    entry("./", tarfile.DIRTYPE)
    entry("../evil", tarfile.REGTYPE, b"evil")
    entry("a/../../evil2", tarfile.REGTYPE, b"evil")
    entry("fifo", tarfile.FIFOTYPE)
    entry("tty", tarfile.CHRTYPE)
    entry("disk", tarfile.BLKTYPE)
    entry("label", b"V")
    entry("ok.txt", tarfile.REGTYPE, b"ok")
)";
  write_file(dir.path() / "make.py", make);
  ASSERT_EQ(shell("python3 make.py && gzip -c odd.tar > odd.tgz && mkfifo p && tar cf - p | bzip2 > p.tar.bz2").status,
            0);
  auto r = run({"d", "odd.tgz", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "qel: skipping \"../evil\": its name has a \"..\" component\n"
            "qel: skipping \"a/../../evil2\": its name has a \"..\" component\n"
            "qel: skipping \"fifo\": FIFOs are not extracted\n"
            "qel: skipping \"tty\": character devices are not extracted\n"
            "qel: skipping \"disk\": block devices are not extracted\n"
            "qel: skipping \"label\": entries of type \"V\" are not extracted\n");
  EXPECT_EQ(dir.listing("out"), std::vector<std::string>{"ok.txt"});
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  r = run({"d", "-q", "odd.tgz", "-C", "quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.listing("quiet"), std::vector<std::string>{"ok.txt"});
  // A FIFO archived by tar itself.
  r = run({"d", "p.tar.bz2", "-C", "from-tar"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "qel: skipping \"p\": FIFOs are not extracted\n");
}

// Long names and link targets carried in 'X' headers, the extended header of
// older Solaris tar, are read as those of 'x' headers are, as by `tar -x`. The
// archive is a pax one from Python's tarfile with its 'x' headers retyped.
TEST(ExtractTar, SolarisExtendedHeaders) {
  ScratchDir dir;
  write_file(dir.path() / "solaris.py", R"(import io, tarfile
d = 'd' * 120
with tarfile.open('x.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo(d + '/' + 'f' * 130); i.size = 4; i.mtime = 1600000000
    t.addfile(i, io.BytesIO(b'long'))
    i = tarfile.TarInfo(d + '/link'); i.type = tarfile.SYMTYPE; i.linkname = 'f' * 130; i.mtime = 1600000000
    t.addfile(i)
data = bytearray(open('x.tar', 'rb').read())
pos = retyped = 0
while data[pos:pos + 512] != bytes(512):
    size = int(data[pos + 124:pos + 136].strip(b'\0 ') or b'0', 8)
    if data[pos + 156] == ord('x'):
        data[pos + 156] = ord('X')
        data[pos + 148:pos + 156] = b' ' * 8
        data[pos + 148:pos + 156] = b'%06o\0 ' % sum(data[pos:pos + 512])
        retyped += 1
    pos += 512 + (size + 511) // 512 * 512
assert retyped == 2, retyped
open('x.tar', 'wb').write(data)
)");
  ASSERT_EQ(
      sh("/usr/bin/python3 solaris.py && gzip -k x.tar && mkdir want && tar -xf x.tar -C want", {.cwd = dir.path()})
          .status,
      0);
  const auto r = qel({"d", "x.tar.gz", "-C", "out"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string d(120, 'd');
  const std::string f(130, 'f');
  for (const char* top : {"want", "out"}) {
    SCOPED_TRACE(top);
    EXPECT_EQ(dir.listing(top), std::vector<std::string>{d});
    EXPECT_EQ(read_file(dir.path() / top / d / f), "long");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir.path() / top / d / "link", ec), f) << ec.message();
  }
}

// A directory, a link to it, then entries through the link, as a root file
// system's `lib -> usr/lib` is followed by entries under `lib/`: `tar -x` puts
// them in the directory, and so does qel at any thread count, whether the
// directory's entry comes before the link or after it. An entry through the
// link before any entry of the directory fails for both; qel then leaves
// nothing. The archives are made by `tar` in the member order of each row.
// Directory times aside: `tar -x` gives a directory its time when it goes on
// to an entry outside it, and a file written through the link changes it
// after that; qel gives every directory the archived time at the end.
TEST_P(Extract, EntriesThroughALinkToADirectoryOfTheArchive) {
  ASSERT_EQ(shell("mkdir -p links/real links/usr/lib && echo f > links/real/f && echo x > links/usr/lib/x && "
                  "ln -s real links/l && ln -s usr/lib links/lib && find links -exec touch -h -d @1600000000 {} +")
                .status,
            0);
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto without_directory_times = [&](const std::string& text) {
    std::string out;
    for (const auto& line : lines_of(text)) {
      out += line.find(" d ") != std::string::npos ? line.substr(0, line.rfind(' ')) : line;
      out += '\n';
    }
    return out;
  };
  struct Row {
    const char* members;  // in archive order
    bool extracts;
  };
  const Row rows[] = {
      {"real/ l l/f", true},
      {"usr/ usr/lib/ lib lib/x", true},
      {"l real/ l/f", true},
      {"l l/f real/", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    const std::string tar = "links" + std::to_string(n++);
    ASSERT_EQ(shell("printf '%s\\n' " + std::string(row.members) + " > " + tar +
                    ".list && tar --no-recursion -C links -cf " + tar + ".tar -T " + tar + ".list && gzip -k " + tar +
                    ".tar && mkdir " + tar + ".want && tar --no-same-owner -xf " + tar + ".tar -C " + tar + ".want")
                      .status == 0,
              row.extracts);
    for (const std::vector<std::string>& threads : {std::vector<std::string>{"-P", "1"}, std::vector<std::string>{}}) {
      const std::string out = tar + (threads.empty() ? ".default" : ".one");
      std::vector<std::string> args = {"d", "-q"};
      args.insert(args.end(), threads.begin(), threads.end());
      args.insert(args.end(), {tar + ".tar.gz", "-C", out});
      const auto r = run(args);
      if (row.extracts) {
        ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        const std::string got = listing(out);
        EXPECT_EQ(without_directory_times(got), without_directory_times(listing(tar + ".want"))) << out;
        for (const auto& line : lines_of(got)) {
          EXPECT_TRUE(line.find(" d ") == std::string::npos || line.ends_with(" 1600000000.0000000000")) << line;
        }
      } else {
        EXPECT_EQ(r.status, 3) << out;
        EXPECT_EQ(r.err, "qel: " + tar +
                             ".tar.gz: refusing to unpack `l/f`: the archive made `l` a link that leads "
                             "to no directory\n")
            << out;
        EXPECT_FALSE(fs::exists(dir.path() / out)) << out;
      }
    }
  }
}

// Every path below `root`, sorted: its type, mode, time (not a link's) and
// what it holds (a file's bytes, a link's target). Read here, since a
// process per listing costs more than the extractions compared.
std::string tree_of(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const auto& e = *it;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) return "cannot read " + e.path().string();
    std::string line = fmt::format("{} {:o}", e.path().lexically_relative(root).string(), st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(e.path()).string();
    } else {
      line += fmt::format(" {}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) line += " " + read_file(e.path());
    }
    lines.push_back(line);
  }
  if (ec) return "cannot read " + root.string() + ": " + ec.message();
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A name used twice in one archive, as appending (`tar -r`) and concatenated
// backups make them: the later entry replaces what the earlier one made there
// (a file, a link, an empty directory), as `tar -x` leaves it, at one thread
// and at the default count, and nothing is written through a link it
// replaces. A directory with entries in it is no such thing: `tar -x` fails
// on it, and qel fails the extraction as an archive that uses a name in two
// ways that cannot both hold.
TEST(ExtractTar, ALaterEntryOfANameReplacesWhatTheEarlierMade) {
  struct Step {
    const char* make;     // Python statements run in a fresh directory
    const char* members;  // added from there, in this order
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string err;  // empty: extracts as `tar -x` does; else qel's message after the archive's name
  };
  const std::string uses_a_full_directory = "`: the archive made it a directory with entries in it\n";
  const Row rows[] = {
      {"a directory, then a file", {{"mkdir('x')", "x"}, {"put('x', 'later')", "x"}}, ""},
      {"a file, then a directory", {{"put('x', 'earlier')", "x"}, {"mkdir('x')", "x"}}, ""},
      {"a link to a directory, then a directory and a file in it",
       {{"mkdir('real'); symlink('real', 'x')", "real x"}, {"mkdir('x'); put('x/f', 'f')", "x x/f"}},
       ""},
      {"a hard link, then a file", {{"put('a', 'a'); link('a', 'h')", "a h"}, {"put('h', 'later')", "h"}}, ""},
      {"a hard link, then a directory", {{"put('a', 'a'); link('a', 'h')", "a h"}, {"mkdir('h')", "h"}}, ""},
      {"a file, then a link", {{"put('x', 'x')", "x"}, {"symlink('target', 'x')", "x"}}, ""},
      {"a link to a file, then a file",
       {{"put('real', 'real'); symlink('real', 'x')", "real x"}, {"put('x', 'x')", "x"}},
       ""},
      {"a directory, then a link", {{"mkdir('x')", "x"}, {"symlink('elsewhere', 'x')", "x"}}, ""},
      {"a file, then another", {{"put('x', 'one')", "x"}, {"put('x', 'two')", "x"}}, ""},
      {"a directory with a file, then a file",
       {{"mkdir('x'); put('x/f', 'f')", "x x/f"}, {"put('x', 'x')", "x"}},
       "refusing to unpack `x" + uses_a_full_directory},
      {"a file below a directory, then a link",
       {{"mkdir('x'); put('x/f', 'f')", "x/f"}, {"symlink('elsewhere', 'x')", "x"}},
       "refusing to unpack `x" + uses_a_full_directory},
      {"a file, then a file below it",
       {{"put('x', 'x')", "x"}, {"mkdir('x'); put('x/f', 'f')", "x/f"}},
       "refusing to unpack `x/f`: the archive made `x` a file, not a directory\n"},
  };
  // One process makes every archive, a step's members appended as `tar -r`
  // appends them (a hard link to a member added with it), and has `tar -x`
  // unpack each.
  ScratchDir dir;
  std::string make = R"(import gzip, os, shutil, subprocess, tarfile
from os import mkdir, symlink, link
def put(name, text):
    with open(name, "w") as f: f.write(text + "\n")
def archive(name, steps):
    with tarfile.open(name + ".tar", "w", format=tarfile.GNU_FORMAT) as t:
        for i, (make, members) in enumerate(steps):
            step = "%s.step%d" % (name, i)
            mkdir(step); os.chdir(step); exec(make); os.chdir("..")
            t.inodes = {}
            for m in members.split():
                path = os.path.join(step, m)
                os.utime(path, (1600000000, 1600000000), follow_symlinks=False)
                t.add(path, arcname=m, recursive=False)
    with open(name + ".tar", "rb") as f, gzip.open(name + ".tar.gz", "wb") as z: shutil.copyfileobj(f, z)
    mkdir(name + ".want")
    unpacked = subprocess.run(["tar", "--no-same-owner", "-p", "-xf", name + ".tar", "-C", name + ".want"],
                              stderr=subprocess.DEVNULL)
    put(name + ".status", str(unpacked.returncode))
os.umask(0o22)
)";
  for (size_t i = 0; i < std::size(rows); ++i) {
    make += fmt::format("archive('twice{}', [", i);
    for (const auto& step : rows[i].steps) make += fmt::format("(\"{}\", \"{}\"), ", step.make, step.members);
    make += "])\n";
  }
  write_file(dir / "make.py", make);
  const auto made = sh("python3 make.py", {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string tar = fmt::format("twice{}", i);
    EXPECT_EQ(read_file(dir / (tar + ".status")) == "0\n", row.err.empty()) << "tar -x";
    for (const std::vector<std::string>& threads : {std::vector<std::string>{"-P", "1"}, std::vector<std::string>{}}) {
      const std::string out = tar + (threads.empty() ? ".default" : ".one");
      std::vector<std::string> args = {"d", "-q"};
      args.insert(args.end(), threads.begin(), threads.end());
      args.insert(args.end(), {tar + ".tar.gz", "-C", out});
      const auto r = qel(args, {.cwd = dir.path()});
      if (row.err.empty()) {
        EXPECT_EQ(r.status, 0) << out << ": " << r.err;
        EXPECT_EQ(tree_of(dir / out), tree_of(dir / (tar + ".want"))) << out;
      } else {
        EXPECT_EQ(r.status, 3) << out;
        EXPECT_EQ(r.err, "qel: " + tar + ".tar.gz: " + row.err) << out;
        EXPECT_FALSE(fs::exists(dir / out)) << out;
      }
    }
  }
}

// A failed extraction names the archive and says what is wrong with it: where
// the tar ends inside an entry (its header, a long-name record, its data or
// the padding after it), which header has a bad checksum, which link leads
// nowhere. What the archive holds is the cause there (exit 3); where the
// system refuses, here a file larger than the process may write, the exit is
// 1 and the message is the system's.
TEST(ExtractTar, AFailedExtractionSaysWhatIsWrongWithTheArchive) {
  ScratchDir dir;
  write_file(dir / "make.py", R"(import gzip, io, os, tarfile
def archive(name, members):
    with tarfile.open(name, "w", format=tarfile.GNU_FORMAT) as t:
        for path, data in members:
            info = tarfile.TarInfo(path)
            info.mtime = 1600000000
            if data is None:
                info.type, info.linkname = tarfile.SYMTYPE, "usr/lib"
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data else None)
    return open(name, "rb").read()
def save(name, data):
    with gzip.open(name + ".gz", "wb") as z: z.write(data)
# a: header at 0, data 512..1212, padding to 1536; b: header at 1536.
two = archive("two.tar", [("a", b"a" * 700), ("b", b"b\n")])
save("cut-data.tar", two[:1000])
save("cut-padding.tar", two[:1300])
save("cut-header.tar", two[:1700])
save("bad-checksum.tar", two[:1540] + b"Z" + two[1541:])
# A long name: its record's header at 1024, the record 1536..2048.
save("cut-record.tar", archive("long.tar", [("a", b"a\n"), ("l" * 150, b"x\n")])[:1600])
save("dangling.tar", archive("dangling.tar", [("lib", None), ("lib/libfoo.so.1", b"f\n")]))
save("big.tar", archive("big.tar", [("big", bytes(300 * 1024))]))
)");
  const auto made = sh("python3 make.py", {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Row {
    std::string archive;
    int status;
    std::string err;       // after "qel: ARCHIVE: "
    bool limited = false;  // run with a file size limit of 200 KiB
  };
  const std::string iterate = "failed to iterate over archive: ";
  const Row rows[] = {
      {"cut-data.tar.gz", 3, "failed to unpack `a`: the archive ends inside the entry at byte 0"},
      {"cut-padding.tar.gz", 3, iterate + "the archive ends inside the entry at byte 0"},
      {"cut-header.tar.gz", 3, iterate + "the archive ends inside the entry at byte 1536"},
      {"cut-record.tar.gz", 3, iterate + "the archive ends inside the entry at byte 1024"},
      {"bad-checksum.tar.gz", 3, iterate + "the header at byte 1536 has a bad checksum"},
      {"dangling.tar.gz", 3,
       "refusing to unpack `lib/libfoo.so.1`: the archive made `lib` a link that leads to no directory"},
      {"big.tar.gz", 1, "failed to unpack `big`: File too large (os error 27)", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    for (const char* threads : {"1", "4"}) {
      const std::string out = "failed" + std::to_string(n++);
      const std::vector<std::string> args = {"d", "-P", threads, row.archive, "-C", out};
      const auto r = row.limited ? sh("trap '' XFSZ; ulimit -f 200; exec " + qel_quoted() + " d -P " + threads + " " +
                                          row.archive + " -C " + out,
                                      {.cwd = dir.path()})
                                 : qel(args, {.cwd = dir.path()});
      EXPECT_EQ(r.status, row.status) << threads;
      EXPECT_EQ(r.err, "qel: " + row.archive + ": " + row.err + "\n") << threads;
      EXPECT_FALSE(fs::exists(dir / out)) << threads;
    }
  }
}

// Entries below `path` (the directory itself not counted); 0 when it is missing.
size_t entries_below(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return 0;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The staging directory in `parent`, or an empty path.
fs::path staging_in(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".tmp", 0) == 0) return it->path();
  }
  return {};
}

// An interrupt at many points of running extractions: the exit status is 130,
// no staging directory is left anywhere, and the destination holds either
// nothing of the archive or all of it. The points are found by watching the
// staging directory and the destination (a ZIP's files appearing directory by
// directory, a tar's read-only and 0000 directories sealed while the rest of
// the stream is still read, a large tar's commit moving entries into place).
TEST_P(Extract, AnInterruptLeavesNothingOrAllOfTheArchive) {
  // The many small files are written here: a process per file would cost more
  // than the extractions.
  for (int d = 10; d < 50; ++d) {
    const fs::path sub = dir.path() / fmt::format("many/d{}", d);
    fs::create_directories(sub);
    const std::string content = std::string(99, 'x') + "\n";
    for (int f = 10; f < 50; ++f) write_file(sub / fmt::format("f{}", f), content);
  }
  fs::create_directory(dir.path() / "big");
  for (int f = 10000; f < 14000; ++f) write_file(dir.path() / "big" / fmt::format("f{}", f), "");
  // As root: the tar of a 0000 directory needs to read it.
  const auto made =
      sh("umask 022 && find many | LC_ALL=C sort | zip -q many.zip -@ && mkdir -p rotree/ro/sub rotree/none && "
         "echo f > rotree/ro/f && echo g > rotree/ro/sub/g && chmod 555 rotree/ro/sub rotree/ro && chmod 000 "
         "rotree/none && (tar cf - rotree | gzip -1; head -c 24M /dev/zero | gzip -1) > ro.tgz && tar cf - -C big . | "
         "gzip -1 > big.tgz && chmod 644 many.zip ro.tgz big.tgz",
         in_dir());
  ASSERT_EQ(made.status, 0) << made.err;
  const size_t many_all = 40 * 41;  // the directories and their files
  const size_t ro_all = 6;
  const size_t big_all = 4000;

  std::vector<std::string> wrapper;
  if (unprivileged()) {
    wrapper = test_support::setpriv_as_other_user();
  }
  struct Point {
    std::string archive;
    std::string threads;
    std::string dest;
    bool dest_exists;  // made empty but for one file of its own
    size_t all;
    std::string name;
    // Whether the extraction has reached the point; `staging` may be empty.
    std::function<bool(const fs::path& staging, const fs::path& dest)> reached;
  };
  std::vector<Point> points;
  const auto staged_dir_begun = [](int d) {
    return [d](const fs::path& staging, const fs::path&) {
      return !staging.empty() && entries_below(staging / "many" / ("d" + std::to_string(d))) > 0;
    };
  };
  points.push_back({"many.zip", "4", "zip-out", false, many_all, "zip staging made",
                    [](const fs::path& staging, const fs::path&) { return !staging.empty(); }});
  for (int d = 10; d <= 30; d += 10) {
    points.push_back({"many.zip", d % 4 == 0 ? "4" : "1", "zip-out", false, many_all,
                      "zip files of d" + std::to_string(d) + " begun", staged_dir_begun(d)});
  }
  points.push_back(
      {"ro.tgz", "2", "ro-out", true, ro_all, "tar directories sealed", [](const fs::path& staging, const fs::path&) {
         struct stat st;
         return !staging.empty() && ::lstat((staging / "rotree/none").c_str(), &st) == 0 && (st.st_mode & 07777) == 0;
       }});
  points.push_back({"big.tgz", "2", "big-out", false, big_all, "commit made the destination",
                    [](const fs::path&, const fs::path& dest) { return fs::exists(dest); }});
  points.push_back({"big.tgz", "2", "big-out", false, big_all, "commit moved entries",
                    [](const fs::path&, const fs::path& dest) { return entries_below(dest) > 0; }});

  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path dest = dir.path() / p.dest;
    // What a failed point left must not be taken for the next point's.
    ASSERT_EQ(sh("chmod -R u+rwx " + p.dest + " .tmp* 2>/dev/null; rm -rf " + p.dest + " .tmp*", in_dir()).status, 0);
    if (p.dest_exists) {
      ASSERT_EQ(shell("mkdir " + p.dest + " && echo k > " + p.dest + "/keep").status, 0);
    }
    const size_t before = entries_below(dest);
    Running qel({"d", "-q", "-P", p.threads, p.archive, "-C", p.dest}, dir.path(), std::nullopt, wrapper);
    // The staging directory goes inside an existing destination, else beside it.
    const fs::path staging_parent = p.dest_exists ? dest : dir.path();
    // A busy machine may let the extraction end before the point is seen;
    // then no signal is sent and it must have succeeded.
    qel.wait_until([&] { return p.reached(staging_in(staging_parent), dest); });
    const bool interrupted = qel.signal(SIGINT);
    const auto o = qel.wait();
    // A signal sent as the program ends (its commit done, or already exited
    // and not yet waited for) finds nothing to undo: then it ends with 0 and
    // the whole archive in place.
    if (interrupted && o.status != 0) {
      EXPECT_EQ(o.status, 130) << o.err;
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(entries_below(dest), before + p.all);
    }
    EXPECT_EQ(staging_in(dir.path()), fs::path());
    if (fs::exists(dest)) {
      EXPECT_EQ(staging_in(dest), fs::path());
    }
    const size_t after = entries_below(dest);
    if (after != before) {
      EXPECT_EQ(after, before + p.all) << "part of the archive was left in the destination";
    } else {
      EXPECT_EQ(fs::exists(dest), p.dest_exists) << "the destination was left made but empty";
    }
  }
}

// A system error while unpacking a ZIP entry names the archive and the entry,
// as tar extraction's per-entry failures do: the system's text alone ("File
// name too long") does not tell which of many entries failed.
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
       "qel: a.zip: failed to unpack `ok/" + long_name + ".txt`: File name too long (os error 36)\n"},
      // A directory above it is too long to create.
      {long_name + "/f.txt",
       "qel: a.zip: failed to unpack `" + long_name + "/f.txt`: File name too long (os error 36)\n"},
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
    EXPECT_EQ(r.err, "qel: " + archive + ": failed to unpack `d/big.bin`: File too large (os error 27)\n") << archive;
  }
}

// Whoever may rename entries of the destination can exchange the staging
// directory with a link to elsewhere for a moment, over and over, having made
// the archive's directories there: nothing is created or changed through the
// link, and the destination holds all of the archive or, after a failure,
// nothing of it.
TEST(ExtractZip, AStagingDirectorySwappedForALinkIsNeverFollowed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a race of 3,000 files costs too much sanitized; the ZIP extraction tests run there";
#endif
  ScratchDir dir;
  // 3,000 files: 300 at the top, 90 in each of 30 directories that have their
  // own mode and time to be applied at the end.
  const auto made =
      sh("python3 -c \"import zipfile\n"
         "with zipfile.ZipFile('a.zip', 'w') as z:\n"
         "    for f in range(300): z.writestr('f%03d' % f, 'f%03d' % f)\n"
         "    for d in range(30):\n"
         "        i = zipfile.ZipInfo('tree/d%02d/' % d, (2001, 9, 9, 1, 46, 40))\n"
         "        i.external_attr = (0o40750 << 16) | 0x10\n"
         "        z.writestr(i, b'')\n"
         "        for f in range(90): z.writestr('tree/d%02d/f%03d' % (d, f), 'd%02d/f%03d' % (d, f))\"",
         {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(dest);
  for (int d = 0; d < 30; ++d) fs::create_directories(outside / fmt::format("tree/d{:02}", d));
  fs::create_directory_symlink("../outside", dest / "swap");
  const auto outside_listing = [&] {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      lines.push_back(
          fmt::format("{} {:o} {}", e.path().lexically_relative(outside).string(), st.st_mode, st.st_mtim.tv_sec));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto outside_before = outside_listing();

  Running run({"d", "a.zip", "-x", "-C", "dest"}, dir.path());
  test_support::SwapWhileRunning swapping(dest, ".tmp", "swap", std::chrono::milliseconds(20));
  const Outcome o = run.wait();
  swapping.stop();

  EXPECT_GT(swapping.swaps(), 0u);
  EXPECT_EQ(outside_listing(), outside_before);
  EXPECT_TRUE(dir.temp_files_hold_nothing("dest"));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(dest).string());
  }
  if (o.status != 0) {
    EXPECT_EQ(names, std::vector<std::string>()) << o.err;
    EXPECT_FALSE(fs::exists(dest / "tree")) << o.err;
    return;
  }
  EXPECT_EQ(names.size(), 3000u);
  for (const auto& name : names) {
    // Each file holds its name without the leading "tree/".
    EXPECT_EQ(read_file(dest / name), name.rfind("tree/", 0) == 0 ? name.substr(5) : name);
  }
  struct stat st;
  ASSERT_EQ(::lstat((dest / "tree/d29").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Whoever may rename entries in the destination can exchange the staging
// directory with a link to another directory and back while a tar is
// unpacked and while it is moved into place: every write still lands in the
// staging directory or the destination, and the outcome is the whole archive
// in the destination or nothing of it.
TEST(ExtractTar, StagingSwappedForALinkMeanwhile) {
  ScratchDir dir;
  const std::string content = "small file\n";
  for (int d = 10; d < 40; ++d) {
    const fs::path sub = dir.path() / fmt::format("src/d{}", d);
    fs::create_directories(sub);
    for (int f = 100; f < 200; ++f) write_file(sub / fmt::format("f{}", f), content);
  }
  const size_t all = 30 * 101;
  ASSERT_EQ(sh("tar cf - -C src . | gzip -1 > arch.tgz", {.cwd = dir.path()}).status, 0);
  const fs::path dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(dest);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dest / "swap");

  Running qel({"d", "-q", "-P", "2", "arch.tgz", "-C", "dest"}, dir.path());
  test_support::SwapWhileRunning swapping(dest, ".tmp", "swap", std::chrono::milliseconds(5));
  const auto o = qel.wait();
  swapping.stop();
  EXPECT_GT(swapping.swaps(), 0u) << "the extraction ended before its staging directory was seen";
  EXPECT_EQ(entries_below(outside), 0u) << "entries were written through the link";
  EXPECT_TRUE(fs::is_symlink(dest / "swap"));
  fs::remove(dest / "swap");
  EXPECT_TRUE(dir.temp_files_hold_nothing("dest"));
  for (const auto& e : fs::directory_iterator(dest)) {
    if (e.path().filename().string().rfind(".tmp", 0) == 0) fs::remove(e.path());
  }
  if (o.status == 0) {
    EXPECT_EQ(entries_below(dest), all);
  } else {
    EXPECT_EQ(entries_below(dest), 0u) << o.err;
  }
}

// Whoever may write in the destination (here another user, in a directory of
// mode 0777 without the sticky bit) exchanges the staging directory with a
// link to a directory of root's, as fast as it can, while root's extractions
// are interrupted at many moments. The interrupt's cleanup reaches the staged
// tree only through the descriptors it holds: nothing of the linked directory
// is ever removed, even where it holds the archive's own names, and the
// destination holds nothing or all of the archive.
TEST(ExtractRace, InterruptsWhileAnotherUserSwapsTheStagingDirectory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a race of many extractions costs too much sanitized; the release build runs it";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "the swapping user is made by dropping root's privileges";
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // 3,000 files in 30 directories below one top-level directory, and a
  // victim directory of root's holding the same names and one more in each.
  const fs::path victim = dir.path() / "victim";
  for (int d = 0; d < 30; ++d) {
    const std::string sub = fmt::format("tree/d{:02}", d);
    fs::create_directories(dir.path() / "src" / sub);
    fs::create_directories(victim / sub);
    for (int f = 0; f < 100; ++f) {
      const std::string name = fmt::format("{}/f{:03}", sub, f);
      write_file(dir.path() / "src" / name, name + "\n");
      write_file(victim / name, "victim's " + name + "\n");
    }
    write_file(victim / sub / "keep", "not in the archive\n");
  }
  const size_t all = 30 * 101 + 1;  // the files, their directories and "tree"
  const auto made =
      sh("tar cf - -C src tree | gzip -1 > payload.tgz && cd src && zip -qr ../payload.zip tree", {.cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto victim_listing = [&] {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(victim)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      lines.push_back(fmt::format("{} {} {}", e.path().lexically_relative(victim).string(), st.st_ino, st.st_size));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto victim_before = victim_listing();
  const fs::path dest = dir.path() / "dest";
  const auto staging_seen = [&] {
    for (const auto& e : fs::directory_iterator(dest)) {
      const std::string name = e.path().filename();
      if ((name.rfind(".tmp", 0) == 0 || name == "swap") && fs::is_directory(fs::symlink_status(e.path()))) {
        return true;
      }
    }
    return false;
  };

  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  constexpr int kRuns = 12;
  size_t interrupted_runs = 0;
  for (const std::string archive : {"payload.tgz", "payload.zip"}) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", archive, run));
      fs::remove_all(dest);
      fs::create_directory(dest);
      ASSERT_EQ(::chmod(dest.c_str(), 0777), 0);
      fs::create_directory_symlink(victim, dest / "swap");
      test_support::SwappingUser swapper(dest, ".tmp", "swap", test_support::kOtherUid);
      ASSERT_TRUE(swapper.running());
      Running qel({"d", "-q", "-P", run % 2 == 0 ? "1" : "4", archive, "-C", "dest"}, dir.path());
      qel.wait_until(staging_seen);
      // From the staging directory's first moment to past the end of the
      // extraction.
      std::this_thread::sleep_for(std::chrono::microseconds(run * 4000));
      const int sig = kSignals[run % 3];
      const bool sent = qel.signal(sig);
      const auto o = qel.wait();
      swapper.stop();
      const auto victim_now = victim_listing();
      ASSERT_EQ(victim_now.size(), victim_before.size())
          << "the interrupt's cleanup removed files outside the destination";
      ASSERT_EQ(victim_now, victim_before);
      if (sent && o.status == 128 + sig) ++interrupted_runs;
      // The swapper may take the staging directory's name between its making
      // and its opening: the extraction is then refused.
      const bool refused = o.status == 1 && o.err.find("was replaced while it was made") != std::string::npos;
      if (o.status != 0 && o.status != 128 + sig && !refused) ADD_FAILURE() << o.status << ": " << o.err;
      // Beside the archive's entries only the staging directory may be left
      // (under its own name or the link's, where the swapper held it as the
      // program ended), and empty.
      size_t entries = 0;
      for (const auto& e : fs::directory_iterator(dest)) {
        const std::string name = e.path().filename();
        if (name.rfind(".tmp", 0) == 0 || name == "swap") {
          std::error_code ec;
          if (fs::is_directory(fs::symlink_status(e.path()))) {
            EXPECT_TRUE(fs::is_empty(e.path(), ec)) << name;
          }
          continue;
        }
        entries += 1 + (fs::is_directory(fs::symlink_status(e.path())) ? entries_below(e.path()) : 0);
      }
      if (o.status == 0) {
        EXPECT_EQ(entries, all);
      } else if (entries != 0) {
        EXPECT_EQ(entries, all) << "part of the archive was left in the destination";
      }
    }
  }
  EXPECT_GT(interrupted_runs, 0u) << "no extraction was interrupted";
}

// Names are chosen by whoever made the archive. 32,768 names of 242 bytes
// that hash alike under the standard library's string hash once made the set
// of names handed to the writing threads one long chain, walked at every
// file: at the default thread count that archive cost six times the CPU time
// of ordinary names of the same length (20 s against 3.3 s; 18 s against
// 2.2 s of wall time), while one thread, which hands nothing over, took 2.4 s.
// Both now cost about the same; the bound leaves room for a loaded machine.
TEST(ExtractTar, NamesChosenToCollideCostWhatOrdinaryNamesCost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "tens of thousands of files cost too much sanitized, where times say nothing anyway";
#endif
  constexpr size_t kNames = 32768;
  ScratchDir dir;
  const auto cpu_seconds = [&](bool colliding) {
    const std::string stem = colliding ? "colliding" : "ordinary";
    const auto names = test_support::names_of_one_hash(kNames, 242, colliding);
    {
      std::ofstream tar(dir / (stem + ".tar"), std::ios::binary);
      for (const auto& name : names) {
        tar_write::Member m;
        m.name = name;
        m.mode = 0644;
        m.mtime = 1600000000;
        const auto h = tar_write::headers(m);
        tar.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
      }
      tar << std::string(1024, '\0');
    }
    const auto made = sh("gzip -1 " + stem + ".tar", {.cwd = dir.path()});
    EXPECT_EQ(made.status, 0) << made.err;
    const auto r = qel({"d", "-q", stem + ".tar.gz", "-C", stem}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.listing(stem).size(), kNames) << stem;
    EXPECT_TRUE(fs::is_regular_file(dir / stem / names.back())) << stem;
    return r.cpu_seconds;
  };
  const double ordinary = cpu_seconds(false);
  const double colliding = cpu_seconds(true);
  EXPECT_LT(colliding, 3 * ordinary) << "ordinary names took " << ordinary << " s of CPU time, colliding ones "
                                     << colliding << " s";
}

INSTANTIATE_TEST_SUITE_P(AsRootAndUnprivileged, Extract, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Unprivileged" : "Invoker"; });

}  // namespace
}  // namespace qel::test
