// Peak memory under --memory-limit, whatever the input holds: the program's
// peak resident set (as its parent sees it when it ends) stays within the
// limit plus the mapped input plus 64 MiB of everything else, and what cannot
// fit fails with a message naming the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "harness.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr long kSlackKiB = 64 * 1024;

long bound_kib(long limit_mib, const fs::path& input) {
  return limit_mib * 1024 + static_cast<long>(fs::file_size(input) / 1024) + kSlackKiB;
}

// A ustar header block of the given name, type and size.
std::string header(const std::string& name, char type, size_t size) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0755);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// A directory entry whose pax extended header gives it `path`.
std::string pax_directory(const std::string& path) {
  const std::string body = " path=" + path + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  std::string record = std::to_string(length) + body;
  std::string out = header("PaxHeader", 'x', record.size()) + record;
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out + header("d", '5', 0);
}

// Directory entries are kept to the end to get their modes and times; an
// archive of nothing but directory entries with 1 MiB pax names once kept all
// of them (200 of them peaked near 230 MiB at a 64 MiB limit). A directory is
// now made when its entry is met, so such a name fails at once as too long,
// and the same entry of a name a path can hold, repeated, fills the limit.
TEST(MemoryLimit, KeptDirectoryEntriesStayWithinTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized program's shadow memory and quarantine are not its own";
#endif
  ScratchDir dir;
  struct Row {
    std::string component;  // repeated to make up a name of about `size` bytes
    size_t size;
    int entries;
    std::string err;  // a piece of standard error
  };
  const Row rows[] = {
      // A name a path can hold (3,619 bytes): the kept entries outgrow the
      // limit (a quarter of 64 MiB, some 4,500 such entries).
      {std::string(200, 'x'), 3900, 6000,
       "qel: a.tar.gz: directory entries to set at the end need more than the memory limit allows (--memory-limit)\n"},
      // A name longer than a path can be: the entry fails at once.
      {std::string(200, 'x'), size_t{1} << 20, 200, "File name too long (os error 36)\n"},
      // A component no directory can have: the entry fails at once.
      {std::string(300, 'y'), size_t{1} << 20, 200, "File name too long (os error 36)\n"},
  };
  for (const auto& [component, size, entries, err] : rows) {
    // One directory entry (its pax header and its own header, without the end
    // of the archive) as one gzip member; the archive repeats it `entries`
    // times, then ends with a member of the two zero blocks.
    std::string name = "d";
    while (name.size() + 1 + component.size() < size - 64) name += "/" + component;
    write_file(dir / "one.tar", pax_directory(name));
    const auto made = sh("gzip -1 < one.tar > one.gz && head -c 1024 /dev/zero | gzip > end.gz", {.cwd = dir.path()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string one = read_file(dir / "one.gz");
    std::string archive;
    for (int i = 0; i < entries; ++i) archive += one;
    archive += read_file(dir / "end.gz");
    write_file(dir / "a.tar.gz", archive);
    fs::remove_all(dir / "out");
    const auto r = qel({"--memory-limit", "64M", "d", "-x", "a.tar.gz", "-C", "out"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << name.size();
    EXPECT_TRUE(r.err.ends_with(err)) << name.size() << ": " << r.err.substr(0, 200);
    EXPECT_LE(r.peak_kib, bound_kib(64, dir / "a.tar.gz")) << name.size();
    EXPECT_FALSE(fs::exists(dir / "out" / "d"));
  }
}

// `bytes` as one bzip2 -9 stream.
std::string bzip2_stream(const ScratchDir& dir, const std::string& bytes) {
  write_file(dir / "plain", bytes);
  const auto made = sh("bzip2 -9 < plain > plain.bz2", {.cwd = dir.path()});
  EXPECT_EQ(made.status, 0) << made.err;
  return read_file(dir / "plain.bz2");
}

// A bzip2 -9 stream of `n` zeros: blocks of 45 MB each from a few bytes.
std::string zeros_stream(const ScratchDir& dir, size_t n) {
  const auto made = sh("head -c " + std::to_string(n) + " /dev/zero | bzip2 -9 > zeros.bz2", {.cwd = dir.path()});
  EXPECT_EQ(made.status, 0) << made.err;
  return read_file(dir / "zeros.bz2");
}

// Blocks of zeros decode to 45 MB each from a few bytes: candidates decoded
// ahead, the one being written and the buffers kept for reuse all once sat
// partly outside the limit (this file peaked at 203 MiB under 128M).
TEST(MemoryLimit, Bzip2BlocksOfZerosStayWithinTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized program's shadow memory and quarantine are not its own";
#endif
  ScratchDir dir;
  // Eight streams of 50 MB of zeros each, one after the other.
  const std::string one = zeros_stream(dir, 50000000);
  ASSERT_FALSE(one.empty());
  std::string input;
  for (int i = 0; i < 8; ++i) input += one;
  write_file(dir / "z.bz2", input);
  const auto r = qel({"-P", "8", "--memory-limit", "128M", "d", "z.bz2", "-o", "/dev/null"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(r.peak_kib, bound_kib(128, dir / "z.bz2"));
}

// An archive of one large file holds, beyond what decoding its stream holds,
// only what the pipe holds ahead of the unpacker: 16 MiB, and two chunks of
// at most 8 MiB (the one being read and one waiting). The decoder's 45 MB
// blocks once went into the pipe whole, outside its limit, while it decoded
// the next: one file of 100 MB of zeros peaked at 101 MiB under 64M, where
// decoding the stream alone peaked at 55 MiB.
TEST(MemoryLimit, Bzip2BlocksOfZerosInATarStayWithinTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized program's shadow memory and quarantine are not its own";
#endif
  constexpr long kPipeKiB = 32 * 1024;
  ScratchDir dir;
  // The tar stream as bzip2 streams one after the other: the header, the
  // file's zeros (two full blocks and a short one), then its padding and the
  // two end blocks.
  constexpr size_t kFile = 100000000;
  const std::string zeros = zeros_stream(dir, kFile);
  ASSERT_FALSE(zeros.empty());
  const std::string end((512 - kFile % 512) % 512 + 1024, '\0');
  write_file(dir / "z.tar.bz2", bzip2_stream(dir, header("z", '0', kFile)) + zeros + bzip2_stream(dir, end));
  const auto decoded =
      qel({"-P", "8", "--memory-limit", "64M", "d", "z.tar.bz2", "-o", "/dev/null"}, {.cwd = dir.path()});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const auto extracted = qel({"-P", "8", "--memory-limit", "64M", "d", "z.tar.bz2", "-C", "out"}, {.cwd = dir.path()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(fs::file_size(dir / "out" / "z"), kFile);
  EXPECT_LE(extracted.peak_kib, decoded.peak_kib + kPipeKiB) << decoded.peak_kib;
  EXPECT_LE(extracted.peak_kib, bound_kib(64, dir / "z.tar.bz2"));
}

}  // namespace
}  // namespace qel::test
