// The streaming reader: decoded bytes equal the reference tools' input for every
// format at several thread counts and read sizes; the checks of open in their
// order; the end of the stream and failures that stay; a release in the middle
// of a large input that ends the worker and leaves no thread behind; a worker
// that ends without a result.

#include "entry/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bzip2/decode.hpp"
#include "bzip2/scanner.hpp"
#include "core/thread_pool.hpp"
#include "support/test_support.hpp"

namespace qel::reader {
namespace {

namespace ts = test_support;
using Bytes = ts::Bytes;
using error::Error;
using error::IoKind;

constexpr const char* kZipMessage = "qel::Reader supports bzip2, gzip, and LZ4 streams";

Bytes text(size_t size, uint32_t seed) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "qel", "stream", "block", "\n"};
  const std::string s = ts::word_text(size, seed, words);
  return Bytes(s.begin(), s.end());
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Files written by the reference tools into one scratch directory.
class Files {
 public:
  // `command` reads standard input and writes standard output.
  std::string tool(const std::string& name, const std::string& command, const Bytes& plain) {
    const std::string in = dir_.file(name + ".in");
    const std::string out = dir_.file(name);
    ts::write_file(in, plain);
    if (ts::run_quiet(command + " < '" + in + "' > '" + out + "'") != 0) ADD_FAILURE() << command;
    std::filesystem::remove(in);
    return out;
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    ts::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  ts::TempDir dir_{"qel-reader"};
};

decode::DecodeOptions with_threads(size_t threads, size_t memory_limit = decode::DEFAULT_MEMORY_LIMIT) {
  decode::DecodeOptions options;
  options.threads = threads;
  options.memory_limit = memory_limit;
  return options;
}

// Everything up to the end in reads of `piece` bytes; the first failure stops it.
IoResult<Bytes> read_all(Reader& reader, size_t piece) {
  Bytes out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail_io(std::move(n.error()));
    if (*n == 0) return out;
    EXPECT_LE(*n, piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void expect_no_reader_thread() { EXPECT_EQ(ts::live_threads(kThreadName), 0u); }

void skip_without_tools() {
  for (const char* t : {"bzip2", "gzip", "lz4"}) {
    if (!ts::have_tool(t)) GTEST_SKIP() << t << " missing";
  }
}

TEST(Reader, StreamsWhatThePeersWroteAtEveryThreadCountAndReadSize) {
  skip_without_tools();
  Files files;
  const Bytes a = text(900000, 1), b = text(400000, 2), small = text(30000, 3);
  struct Case {
    std::string path;
    Bytes plain;
  };
  const std::vector<Case> cases = {
      {files.tool("a.bz2", "bzip2 -1", a), a},
      {files.write("ab.bz2", cat(ts::read_file(files.tool("a1.bz2", "bzip2 -1", a)),
                                 ts::read_file(files.tool("b9.bz2", "bzip2 -9", b)))),
       cat(a, b)},
      {files.tool("a.gz", "gzip -6", a), a},
      {files.write("ab.gz", cat(ts::read_file(files.tool("a1.gz", "gzip -1", a)),
                                ts::read_file(files.tool("b9.gz", "gzip -9", b)))),
       cat(a, b)},
      {files.tool("a.lz4", "lz4 -B4 -c", a), a},
      {files.tool("linked.lz4", "lz4 -BD -BX -c", a), a},
      {files.write("ab.lz4", cat(ts::read_file(files.tool("a1.lz4", "lz4 -c", a)),
                                 ts::read_file(files.tool("b1.lz4", "lz4 -BD -c", b)))),
       cat(a, b)},
      {files.tool("small.bz2", "bzip2", small), small},
      {files.tool("empty.bz2", "bzip2", {}), {}},
      {files.tool("empty.lz4", "lz4 -c", {}), {}},
  };
  for (const auto& c : cases) {
    for (size_t threads : {1, 3, 0}) {
      for (size_t piece : {size_t{4093}, size_t{1} << 20}) {
        SCOPED_TRACE(c.path + " threads " + std::to_string(threads) + " piece " + std::to_string(piece));
        auto reader = Reader::open(c.path, with_threads(threads));
        ASSERT_TRUE(reader) << reader.error().message();
        auto got = read_all(*reader, piece);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == c.plain);
      }
    }
  }
  // A block of 10 MB of zeros between blocks of words, which the pipe lends
  // rather than takes, read in large pieces only (small ones add nothing).
  const Bytes runs = cat(cat(a, Bytes(10000000, 0)), b);
  const std::string runs_path = files.tool("runs.bz2", "bzip2 -9", runs);
  for (size_t threads : {1, 0}) {
    SCOPED_TRACE("runs threads " + std::to_string(threads));
    auto reader = Reader::open(runs_path, with_threads(threads));
    ASSERT_TRUE(reader) << reader.error().message();
    auto got = read_all(*reader, size_t{1} << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == runs);
  }
  // Single bytes, and the bytes shown by fill_buf stay there until consumed.
  auto reader = Reader::open(cases[7].path, with_threads(2));
  ASSERT_TRUE(reader);
  auto ones = read_all(*reader, 1);
  ASSERT_TRUE(ones);
  EXPECT_TRUE(*ones == small);
  reader = Reader::open(cases[2].path, with_threads(2));
  ASSERT_TRUE(reader);
  Bytes shown;
  for (;;) {
    auto unread = reader->fill_buf();
    ASSERT_TRUE(unread);
    if (unread->empty()) break;
    auto again = reader->fill_buf();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), unread->data());
    const size_t half = (unread->size() + 1) / 2;
    shown.insert(shown.end(), unread->begin(), unread->begin() + static_cast<std::ptrdiff_t>(half));
    reader->consume(half);
  }
  EXPECT_TRUE(shown == a);
}

TEST(Reader, EndOfStreamStaysAndEmptyBuffersNeverWait) {
  skip_without_tools();
  Files files;
  const Bytes plain = text(200000, 4);
  auto reader = Reader::open(files.tool("p.gz", "gzip", plain), with_threads(0));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read({}), size_t{0});
  auto got = read_all(*reader, 65536);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == plain);
  uint8_t byte = 0;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(reader->read({&byte, 1}), size_t{0});
    EXPECT_EQ(reader->read({}), size_t{0});
  }
  // The end of the data was handled: the worker is joined.
  EXPECT_TRUE(reader->join_worker());
  expect_no_reader_thread();
}

struct OpenCase {
  const char* name;
  std::string path;
  decode::DecodeOptions options;
  Error::Kind kind;
  std::string message;
};

TEST(Reader, OpenChecksInOrderAndStartsNoThreadOnFailure) {
  skip_without_tools();
  Files files;
  const std::string missing = files.path("missing.gz");
  const std::string zip = files.write("a.zip", {0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::string junk = files.write("README", ts::random_bytes(100, 5));
  const std::string gz = files.tool("ok.gz", "gzip", text(1000, 6));
  auto options = [](decode::DecodeOptions o, stream::DecodeFormat f) {
    o.format = f;
    return o;
  };
  const std::vector<OpenCase> cases = {
      {"the floor before the file", missing, with_threads(0, decode::MIN_MEMORY_LIMIT - 1),
       Error::Kind::InvalidConfiguration, "invalid configuration: memory limit must be at least 46620004 bytes"},
      {"missing file", missing, with_threads(0), Error::Kind::Io, std::strerror(ENOENT) + std::string(" (os error 2)")},
      {"directory", files.path(""), with_threads(0), Error::Kind::Io,
       std::strerror(EISDIR) + std::string(" (os error 21)")},
      {"zip by magic", zip, with_threads(0), Error::Kind::UnsupportedFormat, kZipMessage},
      {"no format", junk, with_threads(0), Error::Kind::UnsupportedFormat,
       "cannot determine compression format for " + junk + "; expected a bzip2, gzip, LZ4, or ZIP extension or magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Reader::open(c.path, c.options);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), c.kind);
    EXPECT_EQ(reader.error().message(), c.message);
    expect_no_reader_thread();
  }
  // A requested format decides alone: gzip read as bzip2 opens, then fails.
  auto wrong = Reader::open(gz, options(with_threads(1), stream::DecodeFormat::Bzip2));
  ASSERT_TRUE(wrong);
  uint8_t byte;
  auto n = wrong->read({&byte, 1});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(n.error().message(), "bzip2 decode error at bit 0: invalid bzip2 magic");
  // A thread that cannot be started is an I/O error with the system's text
  // (for a file too large to be decoded when it is opened).
  const std::string large = files.tool("large.gz", "gzip", ts::random_bytes((size_t{1} << 20) + 4096, 7));
  {
    pipeline::fault_injection::FailThreadStart no_threads(0, EAGAIN);
    auto refused = Reader::open(large, with_threads(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Io);
    EXPECT_EQ(refused.error().message(), std::strerror(EAGAIN) + std::string(" (os error 11)"));
  }
  expect_no_reader_thread();
}

TEST(Reader, ASmallFileIsReadWithoutAThread) {
  skip_without_tools();
  Files files;
  const Bytes plain = text(5000, 9);
  for (const auto& [name, tool] : std::vector<std::pair<std::string, std::string>>{
           {"small.gz", "gzip"}, {"small.lz4", "lz4"}, {"small.bz2", "bzip2"}}) {
    SCOPED_TRACE(name);
    const std::string path = files.tool(name, tool, plain);
    // No thread could start, and none is needed.
    pipeline::fault_injection::FailThreadStart no_threads(0, EAGAIN);
    auto reader = Reader::open(path, with_threads(0));
    ASSERT_TRUE(reader);
    Bytes got;
    uint8_t piece[1000];
    for (;;) {
      auto n = reader->read(piece);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.insert(got.end(), piece, piece + *n);
    }
    EXPECT_EQ(got, plain);
  }
}

// The bytes written in each call of a serial decode: for bzip2, one block each.
struct BlockSink final : output::OutputSink {
  std::vector<Bytes> writes;
  IoResult<void> write_borrowed(output::ByteSpan bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
};

// One read after another until the first failure; returns what came before it.
Bytes read_until_failure(Reader& reader, error::IoError& failure) {
  Bytes out;
  std::vector<uint8_t> buffer(100000);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      failure = n.error();
      return out;
    }
    if (*n == 0) {
      ADD_FAILURE() << "the stream ended without the failure";
      return out;
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Reader, FailuresComeAfterTheGoodBytesAndStay) {
  skip_without_tools();
  Files files;
  const Bytes plain = text(600000, 7);
  const std::string good = files.tool("good.bz2", "bzip2 -1", plain);
  const Bytes packed = ts::read_file(good);
  BlockSink blocks;
  ASSERT_TRUE(decoder::decode_serial_with_progress(packed, blocks, {}));
  ASSERT_GE(blocks.writes.size(), 3u);
  // Past the second block's magic and CRC: its data no longer decodes.
  const format::ScanResult scan = format::scan_range(packed, 0, packed.size());
  ASSERT_GE(scan.blocks.size(), 2u);
  Bytes broken = packed;
  broken[scan.blocks[1].bit_offset / 8 + 20] ^= 0x55;
  const std::string bad = files.write("bad.bz2", broken);

  struct Case {
    const char* name;
    std::string path;
    size_t threads;
    Bytes delivered;
    IoKind kind;
    std::string prefix;
    size_t memory_limit = decode::DEFAULT_MEMORY_LIMIT;
  };
  const Bytes gz = ts::read_file(files.tool("t.gz", "gzip", plain));
  const Bytes lz = ts::read_file(files.tool("t.lz4", "lz4 -B4 -c", plain));
  const std::vector<Case> cases = {
      {"corrupt second block, serial", bad, 1, blocks.writes[0], IoKind::InvalidData, "bzip2 decode error at bit "},
      {"corrupt second block, parallel", bad, 4, blocks.writes[0], IoKind::InvalidData, "bzip2 decode error at bit "},
      {"empty gzip",
       files.write("x.gz", {}),
       0,
       {},
       IoKind::InvalidData,
       "invalid gzip stream: input contains no gzip members"},
      {"truncated gzip",
       files.write("cut.gz", Bytes(gz.begin(), gz.end() - 4)),
       0,
       {},
       IoKind::InvalidData,
       "invalid gzip stream: "},
      {"truncated lz4",
       files.write("cut.lz4", Bytes(lz.begin(), lz.end() - 4)),
       0,
       {},
       IoKind::InvalidData,
       "invalid LZ4 frame: "},
      // The decoder's configuration failure: no pool of that many threads (a limit
      // large enough for all of them). The pool is built before any output; an
      // input longer than one scan chunk gets it at once (a shorter one starts
      // no more workers than it has blocks, which any system can start).
      {"pool that cannot be built",
       files.tool("noise.bz2", "bzip2 -1", ts::random_bytes(1200000, 8)),
       SIZE_MAX,
       {},
       IoKind::InvalidInput,
       "",
       SIZE_MAX / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Reader::open(c.path, with_threads(c.threads, c.memory_limit));
    ASSERT_TRUE(reader) << reader.error().message();
    error::IoError first = error::IoError::make(IoKind::Other, "");
    const Bytes got = read_until_failure(*reader, first);
    if (!c.delivered.empty() || c.threads == SIZE_MAX) {
      EXPECT_TRUE(got == c.delivered) << got.size() << " bytes";
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    EXPECT_EQ(first.kind(), c.kind);
    EXPECT_EQ(first.message().rfind(c.prefix, 0), 0u) << first.message();
    expect_no_reader_thread();
    // The same failure again, a new error each time; empty buffers still give 0.
    for (int k = 0; k < 2; ++k) {
      uint8_t byte;
      auto again = reader->read({&byte, 1});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), first.kind());
      EXPECT_EQ(again.error().message(), first.message());
      EXPECT_EQ(reader->read({}), size_t{0});
      EXPECT_FALSE(reader->fill_buf());
    }
  }
}

TEST(Reader, FailRecordsTheKindAndTextItReturns) {
  skip_without_tools();
  Files files;
  auto reader = Reader::open(files.tool("f.gz", "gzip", text(5000, 8)), with_threads(1));
  ASSERT_TRUE(reader);
  const auto returned = reader->fail(error::IoError::from_errno(EACCES));
  EXPECT_EQ(returned.kind(), IoKind::PermissionDenied);
  EXPECT_EQ(returned.message(), std::strerror(EACCES) + std::string(" (os error 13)"));
  std::vector<uint8_t> buffer(10);
  auto n = reader->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(n.error().message(), returned.message());
  // The failure replaces an earlier one.
  reader->fail(error::IoError::make(IoKind::InvalidData, "second"));
  n = reader->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "second");
}

// A worker that ends by an exception, or without a result and without one
// (which no decode does; only the seam gets there), fails the read with a text
// of its own; the failure stays, and the worker is joined.
TEST(Reader, AWorkerEndingWithoutAResultFailsTheRead) {
  skip_without_tools();
  Files files;
  const std::string gz = files.tool("f.gz", "gzip", text(5000, 8));
  for (bool silently : {false, true}) {
    SCOPED_TRACE(silently ? "silently" : "by an exception");
    const std::string message =
        silently ? "qel decoder stopped without reporting completion" : "qel decoder worker panicked";
    fault_injection::ReaderWorkerFault fault(silently);
    auto reader = Reader::open(gz, with_threads(1));
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buffer(10);
    for (int again = 0; again < 2; ++again) {
      auto n = reader->read(buffer);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().kind(), IoKind::Other);
      EXPECT_EQ(n.error().message(), message);
    }
    expect_no_reader_thread();
  }
}

// Large inputs whose decoders each stop their own way: bzip2 between scan
// rounds and at the next block, gzip inside its parallel segments (a member
// with more than 16 MiB of deflate data), LZ4 between batches of independent
// blocks.
class ReleaseMidStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* t : {"bzip2", "gzip", "lz4"}) {
      if (!ts::have_tool(t)) return;
    }
    files_ = new Files;
    const Bytes words = text(24 << 20, 9);
    const Bytes noise = ts::random_bytes(40 << 20, 10);
    // Zeros decode to one block of 24 MiB, which the pipe lends rather than
    // takes under a limit without room for it (see the test).
    paths_ = {files_->tool("big.bz2", "bzip2 -1", words), files_->tool("big.gz", "gzip -1", noise),
              files_->tool("big.lz4", "lz4 -1 -B4 -c", cat(words, noise)),
              files_->tool("zeros.bz2", "bzip2 -9", Bytes(size_t{24} << 20, 0))};
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    if (files_ == nullptr) GTEST_SKIP() << "reference tools missing";
  }
  static Files* files_;
  static std::vector<std::string> paths_;
};

Files* ReleaseMidStream::files_ = nullptr;
std::vector<std::string> ReleaseMidStream::paths_;

TEST_F(ReleaseMidStream, EndsTheWorkerAndLeavesNoThread) {
  for (const auto& path : paths_) {
    for (size_t bytes_first : {size_t{0}, size_t{1}, size_t{3} << 20}) {
      SCOPED_TRACE(path + " after " + std::to_string(bytes_first) + " bytes");
      {
        auto options = with_threads(0);
        if (path.ends_with("zeros.bz2")) options.memory_limit = size_t{64} << 20;
        auto reader = Reader::open(path, options);
        ASSERT_TRUE(reader) << reader.error().message();
        std::vector<uint8_t> buffer(65536);
        size_t read = 0;
        while (read < bytes_first) {
          auto n = reader->read(std::span(buffer).first(std::min(buffer.size(), bytes_first - read)));
          ASSERT_TRUE(n && *n > 0);
          read += *n;
        }
        if (bytes_first > 0) {
          EXPECT_GE(ts::live_threads(kThreadName), 1u);
        }
      }  // released here, the decode still running or blocked on the pipe
      expect_no_reader_thread();
      // The codecs' pools ended with the worker.
      EXPECT_EQ(ts::live_threads("qel-"), 0u);
    }
  }
}

TEST_F(ReleaseMidStream, AMovedReaderKeepsTheStream) {
  auto first = Reader::open(paths_[0], with_threads(2));
  ASSERT_TRUE(first);
  std::vector<uint8_t> head(1000);
  ASSERT_TRUE(first->read(head));
  Reader moved = std::move(*first);
  EXPECT_TRUE(moved.read(head));
  // The reader moved from owns no pipe: using it is an internal fault.
  EXPECT_THROW((void)first->read(head), std::logic_error);
  Reader assigned = std::move(moved);
  EXPECT_TRUE(assigned.read(head));
}

}  // namespace
}  // namespace qel::reader
