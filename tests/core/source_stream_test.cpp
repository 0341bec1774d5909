#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/decode.hpp"
#include "core/source.hpp"
#include "core/stream.hpp"
#include "support/test_support.hpp"

using namespace qel;
using stream::Format;
namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::write_file;

TEST(Detect, FromMagicTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<Format> expected;
  };
  const Case cases[] = {
      {{'B', 'Z', 'h', '9'}, Format::Bzip2},
      {{'B', 'Z', 'h', 'x'}, Format::Bzip2},
      {{'B', 'Z', 'h'}, Format::Bzip2},
      {{'B', 'Z'}, std::nullopt},
      {{0x1F, 0x8B}, Format::Gzip},
      {{0x1F}, std::nullopt},
      {{0x04, 0x22, 0x4D, 0x18}, Format::Lz4},
      {{0x50, 0x2A, 0x4D, 0x18}, Format::Lz4},
      {{0x5F, 0x2A, 0x4D, 0x18}, Format::Lz4},
      {{0x60, 0x2A, 0x4D, 0x18}, std::nullopt},
      {{0x04, 0x22, 0x4D}, std::nullopt},
      {{0x50, 0x4B, 0x03, 0x04}, Format::Zip},
      {{0x50, 0x4B, 0x05, 0x06}, Format::Zip},
      {{0x50, 0x4B, 0x07, 0x08}, Format::Zip},
      {{0x50, 0x4B, 0x01, 0x02}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::from_magic(c.bytes), c.expected) << c.bytes.size();
}

TEST(Detect, FromPathTable) {
  struct Case {
    const char* path;
    std::optional<Format> expected;
  };
  const Case cases[] = {
      {"data.TGZ", Format::Gzip},
      {"DATA.Bz2", Format::Bzip2},
      {"x.tbz", Format::Bzip2},
      {"x.tbz2", Format::Bzip2},
      {"x.bzip2", Format::Bzip2},
      {"x.gzip", Format::Gzip},
      {"x.zip", Format::Zip},
      {"x.LZ4", Format::Lz4},
      {"a.tar.gz", Format::Gzip},
      {"dir/file.gz/", Format::Gzip},
      {"dir/file.gz/.", Format::Gzip},
      {"dir//file.gz//", Format::Gzip},
      {".gz", std::nullopt},
      {"gz", std::nullopt},
      {"x.", std::nullopt},
      {"-", std::nullopt},
      {"dir.gz/file", std::nullopt},
      {"a.gz.tmp", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x.g\xffz", std::nullopt},
      {"dir/.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::from_path(c.path), c.expected) << c.path;
}

TEST(Detect, MagicWinsOverNameAndUnknownNamesTheInput) {
  std::vector<uint8_t> bz = {'B', 'Z', 'h', '9'};
  EXPECT_EQ(*stream::detect(bz, "x.gz"), Format::Bzip2);
  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(*stream::detect(text, "x.lz4"), Format::Lz4);
  auto r = stream::detect(text, "notes.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::UnsupportedFormat);
  EXPECT_EQ(
      r.error().message(),
      "cannot determine compression format for notes.txt; expected a bzip2, gzip, LZ4, or ZIP extension or magic");
}

TEST(Sources, EmptyFileIsEmptyAndOneByteIsMapped) {
  TempDir d;
  write_file(d / "empty", "");
  write_file(d / "one", "x");
  auto empty = source::Source::open(d / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(empty->is_mapped());
  auto one = source::Source::open(d / "one");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->is_mapped());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->bytes()[0], 'x');
  auto copy = *one;  // shares the map
  EXPECT_EQ(copy.data(), one->data());
}

TEST(Sources, OpenFailuresAreSystemErrors) {
  TempDir d;
  auto missing = source::Source::open(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::IoKind::NotFound);
  auto dir = source::Source::open(d.path());
  // A directory either fails to open for reading or to map; never a silent empty input.
  if (dir) {
    EXPECT_EQ(dir->size(), 0u);
  } else {
    EXPECT_TRUE(dir.error().os_code().has_value());
  }
}

TEST(Sources, FifoIsReadToItsEnd) {
  TempDir d;
  fs::path fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string payload(300000, 'q');
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    size_t off = 0;
    while (off < payload.size()) {
      ssize_t n = ::write(fd, payload.data() + off, payload.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto src = source::Source::open(fifo);
  writer.join();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->size(), payload.size());
  EXPECT_FALSE(src->is_mapped());
}

// Files read whole by several threads: sizes around the readers' 4 MiB
// pieces and the 2 MiB pages, with more readers than pieces and with one.
TEST(Sources, ReadIntoMemoryHoldsTheFileExactly) {
  TempDir d;
  const size_t piece = size_t{4} << 20;
  for (size_t size : {size_t{1}, piece - 1, piece, piece + 1, (size_t{2} << 20) * 5 + 7}) {
    const auto bytes = test_support::random_bytes(size, size);
    write_file(d / "f", bytes);
    for (unsigned readers : {1u, 3u, 8u}) {
      const int fd = ::open((d / "f").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      auto src = source::Source::read_file(fd, size, readers);
      ::close(fd);
      ASSERT_TRUE(src) << size << " bytes, " << readers << " readers";
      EXPECT_FALSE(src->is_mapped());
      ASSERT_EQ(src->size(), size) << readers << " readers";
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), src->data())) << size << " bytes, " << readers << " readers";
    }
  }
}

TEST(Sources, ReadIntoMemoryOfAShrunkFileOrADirectory) {
  TempDir d;
  // Asked for more than the file holds now (it shrank after its size was
  // taken): the input changed while it was read, an I/O error naming it, never
  // a shorter input that decodes as a damaged one.
  const auto bytes = test_support::random_bytes((size_t{4} << 20) + 100, 3);
  write_file(d / "f", bytes);
  int fd = ::open((d / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto src = source::Source::read_file(fd, uint64_t{3} * bytes.size(), 4, "f");
  ::close(fd);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "f: input changed while it was read");

  // A read that fails is an error, never an input of zeros.
  fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto dir = source::Source::read_file(fd, uint64_t{9} << 20, 4);
  ::close(fd);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_code(), EISDIR);
}

// A mapped file that shrinks: reads past its new end find zeros instead of
// ending the process, and the source says it changed. Cut at a page boundary
// the reads fault; cut inside the last page they do not, and the file's length
// tells. A file that grows is read as long as it was and has not changed.
TEST(Sources, AMappedFileThatShrinksReadsAsZerosAndSaysSo) {
  TempDir d;
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto bytes = test_support::random_bytes(static_cast<size_t>(page) * 3 + 100, 9);
  const struct {
    off_t length;
    bool changed;
  } rows[] = {{page, true}, {page + 10, true}, {0, true}, {static_cast<off_t>(bytes.size()) + page * 2, false}};
  for (const auto& row : rows) {
    write_file(d / "f", bytes);
    const std::string path = (d / "f").string();
    auto src = source::Source::open(path);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->is_mapped());
    ASSERT_EQ(::truncate(path.c_str(), row.length), 0);
    const size_t kept = std::min(bytes.size(), static_cast<size_t>(row.length));
    // Every byte, those past the cut too, from the last page back, by four
    // threads at once: faults on one map may come together.
    std::atomic<size_t> differing{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        size_t seen = 0;
        for (size_t i = src->size(); i-- > 0;) seen += src->data()[i] != (i < kept ? bytes[i] : 0);
        differing += seen;
      });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(differing.load(), 0u) << row.length;
    auto same = src->unchanged();
    EXPECT_EQ(!same, row.changed) << row.length;
    if (!same) {
      EXPECT_EQ(same.error().message(), path + ": input changed while it was read");
    }
  }
}

// The handler takes only faults in watched maps: a bus error anywhere else
// (a map of our own that is not watched, or one raised) still ends the
// process by that signal, as without it. Each in a child process.
TEST(Sources, BusErrorsOutsideWatchedMapsStillEndTheProcess) {
  TempDir d;
  const long page = ::sysconf(_SC_PAGESIZE);
  write_file(d / "f", test_support::random_bytes(static_cast<size_t>(page) * 2, 4));
  const std::string path = (d / "f").string();
  for (const bool sent : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto watched = source::Source::open(path);  // the handler is in place from here
      const int fd = ::open(path.c_str(), O_RDONLY);
      void* own = ::mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_SHARED, fd, 0);
      if (!watched || own == MAP_FAILED || ::truncate(path.c_str(), 0) != 0) ::_exit(2);
      if (sent) {
        ::raise(SIGBUS);
      } else {
        (void)*static_cast<volatile const uint8_t*>(own);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A sanitizer's own handler, chained to, reports the signal and exits
    // with its code (neither 0 nor the child's 2).
    const bool ended = (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
                       (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2);
    EXPECT_TRUE(ended) << (sent ? "sent" : "fault") << ", status " << status;
    write_file(d / "f", test_support::random_bytes(static_cast<size_t>(page) * 2, 4));
  }
}

// Which regular files a whole-input decoder gets read into memory, and which
// it gets mapped; the bytes are the file's either way.
TEST(Sources, HeldForDecodingReadOnlyWhereItPays) {
  TempDir d;
  const size_t big = size_t{4} << 20;
  auto gzip_like = test_support::random_bytes(big, 5);
  gzip_like[0] = 0x1F;
  gzip_like[1] = 0x8B;
  auto lz4_like = gzip_like;
  const uint8_t lz4_magic[] = {0x04, 0x22, 0x4D, 0x18};
  std::copy(std::begin(lz4_magic), std::end(lz4_magic), lz4_like.begin());
  write_file(d / "gz", gzip_like);
  write_file(d / "lz4", lz4_like);
  write_file(d / "small", std::span<const uint8_t>(gzip_like).first(big - 1));
  struct Case {
    const char* file;
    size_t threads;
    uint64_t memory_limit;
    bool mapped;
  };
  const Case cases[] = {
      {"gz", 4, uint64_t{1} << 30, false},                                          // read
      {"gz", 1, uint64_t{1} << 30, true},                                           // one thread
      {"small", 4, uint64_t{1} << 30, true},                                        // below 4 MiB
      {"gz", 4, 4 * uint64_t{big} - 1, true},                                       // more than a quarter of the limit
      {"gz", 4, 4 * uint64_t{big}, false},    {"lz4", 4, uint64_t{1} << 30, true},  // its decoder reads with pread
  };
  for (const auto& c : cases) {
    auto src = source::Source::open_for_decoding(
        d / c.file, decode::DecodeOptions{.threads = c.threads, .memory_limit = static_cast<size_t>(c.memory_limit)});
    ASSERT_TRUE(src) << c.file;
    EXPECT_EQ(src->is_mapped(), c.mapped) << c.file << " on " << c.threads << " threads, limit " << c.memory_limit;
    const auto& want = std::string_view(c.file) == "lz4" ? lz4_like : gzip_like;
    ASSERT_EQ(src->size(), std::string_view(c.file) == "small" ? big - 1 : big) << c.file;
    EXPECT_TRUE(std::equal(src->bytes().begin(), src->bytes().end(), want.begin())) << c.file;
  }
}

TEST(DecodeOptions, ResolvedThreadsAndMemoryFloor) {
  decode::DecodeOptions o;
  o.threads = 3;
  EXPECT_EQ(o.resolved_threads(), 3u);
  o.threads = 0;
  EXPECT_GE(o.resolved_threads(), 1u);
  EXPECT_TRUE(decode::check_memory_floor(46620004));
  auto r = decode::check_memory_floor(46620003);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid configuration: memory limit must be at least 46620004 bytes");
}

// A stream read in place: the first bytes can be had before the writer is done,
// and the whole stream, across several doublings of the mapping, comes back
// byte for byte; an empty stream is an empty source.
TEST(StreamReader, FirstBytesThenTheWholeStream) {
  const auto data = test_support::random_bytes((size_t{20} << 20) + 12345, 9);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  source::StreamReader reader(fds[0]);
  ASSERT_EQ(::write(fds[1], data.data(), 4), 4);
  // Only four bytes exist yet: asking for them must not wait for more.
  auto start = reader.read_at_least(4);
  ASSERT_TRUE(start);
  ASSERT_GE(start->size(), 4u);
  EXPECT_TRUE(std::equal(start->begin(), start->begin() + 4, data.begin()));
  std::thread writer([&] {
    size_t at = 4;
    while (at < data.size()) {
      const ssize_t n = ::write(fds[1], data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto all = reader.finish();
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), data.size());
  EXPECT_TRUE(std::equal(all->bytes().begin(), all->bytes().end(), data.begin()));
  EXPECT_FALSE(all->is_mapped());

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto empty = source::StreamReader(fds[0]).finish();
  ::close(fds[0]);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}
