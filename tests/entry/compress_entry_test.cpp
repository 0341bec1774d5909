// The compress-to-writer entry point: exact empty outputs, option checks, headers,
// totals and progress, independence from the thread count, reader and writer
// failures, and round trips through the reference tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/compress.hpp"
#include "entry/format_select.hpp"
#include "support/test_support.hpp"

namespace qel::encode {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of s one to one into bytes, so text built below can feed the byte-based
// entry points.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

using test_support::hex;

// Text of size bytes made by test_support::word_text from the words below with the given seed; the
// newline entry in the table is what breaks the text into lines.
std::string text_data(size_t size, uint32_t seed = 1) {
  static const char* const words[] = {"alpha",  "beta",  "gamma", "delta", "qel",
                                      "stream", "block", "index", "frame", "\n"};
  return test_support::word_text(size, seed, words);
}

// What one compress call gives back: its result, every byte the writer received, and each (input,
// output) pair the progress callback reported, in call order.
struct Run {
  Result<CompressTotals> result;
  Bytes out;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Reads input through a SpanReader and writes into r.out through a VecWriter; the lambda appends
// to r.progress by reference, so each report lands in the Run that is returned.
Run compress(const Bytes& input, EncodeFormat format, EncodeOptions options) {
  Run r;
  SpanReader reader(input);
  output::VecWriter writer(r.out);
  r.result = compress_to_writer_with_progress(reader, writer, format, options,
                                              [&](uint64_t in, uint64_t out) { r.progress.emplace_back(in, out); });
  return r;
}

// The three encode formats the loops below go through, in this order.
const EncodeFormat kFormats[] = {EncodeFormat::Bzip2, EncodeFormat::Gzip, EncodeFormat::Lz4};

// Label for failure messages; "?" is reached only by a value outside the three cases.
const char* name(EncodeFormat f) {
  switch (f) {
    case EncodeFormat::Bzip2: return "bzip2";
    case EncodeFormat::Gzip: return "gzip";
    case EncodeFormat::Lz4: return "lz4";
  }
  return "?";
}

// For zero input bytes each format must give exactly the hex stream of its row, report zero bytes
// in and the whole stream out, and still send at least one progress report.
TEST(CompressEntry, EmptyInputGivesTheExactStreams) {
  const std::pair<EncodeFormat, std::string> rows[] = {
      {EncodeFormat::Bzip2, "425a683917724538509000000000"},
      {EncodeFormat::Gzip, "1f8b08000000000000ff010000ffff0000000000000000"},
      {EncodeFormat::Lz4, "04224d186470b900000000055dcc02"},
  };
  for (const auto& [format, expected] : rows) {
    auto r = compress({}, format, {});
    ASSERT_TRUE(r.result) << name(format) << ": " << r.result.error().message();
    EXPECT_EQ(hex(r.out), expected) << name(format);
    EXPECT_EQ(r.result->input_bytes, 0u);
    EXPECT_EQ(r.result->output_bytes, r.out.size());
    EXPECT_EQ(r.result->format, format);
    ASSERT_FALSE(r.progress.empty());
    // The last report must be (0, size of output), so an empty input still reports the bytes its
    // stream took.
    EXPECT_EQ(r.progress.back(), std::make_pair(uint64_t{0}, uint64_t(r.out.size())));
  }
}

// Each bad option must fail with InvalidConfiguration and its exact message before any byte
// reaches the writer.
TEST(CompressEntry, OptionChecksWriteNothing) {
  struct Row {
    EncodeFormat format;
    std::optional<uint8_t> level;
    size_t memory;
    std::string message;
  };
  const std::string bad_level = "invalid configuration: compression level must be between 1 and 9";
  // Each memory row sits one byte below its floor: LZ4 655360, gzip 1114112, bzip2 3199392 at
  // level 1 and 28799392 when no level is given, which the message names as level 9. The LZ4 row
  // with level 10 and memory 0 has both options bad and expects the level message, so the level is
  // checked before the memory.
  const Row rows[] = {
      {EncodeFormat::Bzip2, 0, 1u << 30, bad_level},
      {EncodeFormat::Gzip, 10, 1u << 30, bad_level},
      {EncodeFormat::Lz4, 0, 1u << 30, bad_level},
      {EncodeFormat::Lz4, 10, 0, bad_level},  // the level is checked first
      {EncodeFormat::Bzip2, std::nullopt, 0,
       "invalid configuration: compression memory limit must be greater than zero"},
      {EncodeFormat::Gzip, std::nullopt, 0,
       "invalid configuration: compression memory limit must be greater than zero"},
      {EncodeFormat::Lz4, std::nullopt, 655359,
       "invalid configuration: compression memory limit must be at least 655360 bytes"},
      {EncodeFormat::Gzip, std::nullopt, 1114111,
       "invalid configuration: compression memory limit must be at least 1114112 bytes"},
      {EncodeFormat::Bzip2, std::nullopt, 28799391,
       "invalid configuration: bzip2 level 9 compression requires a memory limit of at least 28799392 bytes; "
       "choose a lower level or raise --memory-limit"},
      {EncodeFormat::Bzip2, 1, 3199391,
       "invalid configuration: bzip2 level 1 compression requires a memory limit of at least 3199392 bytes; "
       "choose a lower level or raise --memory-limit"},
  };
  for (const auto& r : rows) {
    EncodeOptions o;
    o.level = r.level;
    o.memory_limit = r.memory;
    // Four bytes of input are enough, since every row fails on its options.
    auto run = compress(bytes_of("data"), r.format, o);
    ASSERT_FALSE(run.result) << name(r.format);
    EXPECT_EQ(run.result.error().kind(), error::Error::Kind::InvalidConfiguration);
    EXPECT_EQ(run.result.error().message(), r.message) << name(r.format);
    EXPECT_TRUE(run.out.empty()) << name(r.format);
  }
  // At the floors compression works.
  for (const auto& [format, memory, level] :
       {std::tuple{EncodeFormat::Lz4, size_t{655360}, std::optional<uint8_t>{}},
        std::tuple{EncodeFormat::Gzip, size_t{1114112}, std::optional<uint8_t>{}},
        std::tuple{EncodeFormat::Bzip2, size_t{3199392}, std::optional<uint8_t>{1}}}) {
    // Each format at exactly its floor, bzip2 at level 1, must encode 300000 bytes, so the floors
    // are inclusive.
    EncodeOptions o;
    o.memory_limit = memory;
    o.level = level;
    auto run = compress(bytes_of(text_data(300000)), format, o);
    EXPECT_TRUE(run.result) << name(format) << ": " << run.result.error().message();
  }
}

TEST(CompressEntry, HeadersFollowLevelAndMemory) {
  // Pairs of level and the gzip header's XFL byte (byte 8) expected for it: 4 at levels 1 and 2, 2
  // at 8 and 9, 0 for the levels between.
  const std::pair<uint8_t, uint8_t> xfl[] = {{1, 4}, {2, 4}, {3, 0}, {5, 0}, {7, 0}, {8, 2}, {9, 2}};
  for (const auto& [level, expected] : xfl) {
    EncodeOptions o;
    o.level = level;
    auto r = compress(bytes_of("x"), EncodeFormat::Gzip, o);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.out[8], expected) << int(level);
    // Byte 9, the OS field, must be 0xFF, and bytes 4 to 7, the modification time, must all be
    // zero, so the header carries no time.
    EXPECT_EQ(r.out[9], 0xFF);
    EXPECT_EQ(hex(Bytes(r.out.begin() + 4, r.out.begin() + 8)), "00000000");
  }
  for (uint8_t level = 1; level <= 9; ++level) {
    EncodeOptions o;
    o.level = level;
    auto r = compress(bytes_of("x"), EncodeFormat::Bzip2, o);
    ASSERT_TRUE(r.result);
    // The fourth byte of a bzip2 stream is the level digit, '1' to '9'.
    EXPECT_EQ(r.out[3], '0' + level);
  }
  // LZ4 at its memory floor of 655360 bytes; the frame's first seven bytes must match the hex for
  // this limit.
  EncodeOptions small;
  small.memory_limit = 655360;
  auto r = compress(bytes_of("x"), EncodeFormat::Lz4, small);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(hex(Bytes(r.out.begin(), r.out.begin() + 7)), "04224d186440a7");
}

// Level 1 with 8 MiB of memory splits 700000 bytes into several units; one thread gives the
// reference bytes and totals, and 2 and 4 threads must give the very same bytes.
TEST(CompressEntry, OutputIndependentOfThreadCountAndTotalsMatch) {
  const Bytes input = bytes_of(text_data(700000, 3));
  for (const EncodeFormat format : kFormats) {
    EncodeOptions o;
    o.level = 1;
    o.memory_limit = 8u << 20;  // small units, so several of them
    o.threads = 1;
    const auto one = compress(input, format, o);
    ASSERT_TRUE(one.result) << name(format) << ": " << one.result.error().message();
    EXPECT_EQ(one.result->input_bytes, input.size());
    EXPECT_EQ(one.result->output_bytes, one.out.size());
    // Neither count in the progress pairs may ever go down, and the last pair must equal the
    // totals.
    for (size_t i = 1; i < one.progress.size(); ++i) {
      EXPECT_LE(one.progress[i - 1].first, one.progress[i].first);
      EXPECT_LE(one.progress[i - 1].second, one.progress[i].second);
    }
    EXPECT_EQ(one.progress.back(), std::make_pair(uint64_t(input.size()), uint64_t(one.out.size())));
    for (size_t threads : {2, 4}) {
      o.threads = threads;
      const auto many = compress(input, format, o);
      ASSERT_TRUE(many.result);
      EXPECT_EQ(many.out, one.out) << name(format) << " threads " << threads;
    }
  }
}

// Counts reads and hands out at most `chunk` bytes each time.
class ChunkReader final : public ByteReader {
 public:
  // With fail_after set, every read whose start position is at or past that offset fails with EIO;
  // a read starting below it may still hand out bytes beyond it, as only the start is checked.
  // Without it the reader never fails.
  ChunkReader(const Bytes& data, size_t chunk, std::optional<size_t> fail_after = {})
      : data_(data), chunk_(chunk), fail_after_(fail_after) {}
  IoResult<size_t> read(std::span<uint8_t> d) override {
    ++reads;
    if (fail_after_ && pos_ >= *fail_after_) return fail_io(error::IoError::from_errno(EIO));
    // Takes the least of the caller's buffer, the chunk and what remains; once all data is handed
    // out n is 0, which the entry point takes as the end.
    const size_t n = std::min({d.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, d.begin());
    pos_ += n;
    return n;
  }
  // Counts every call to read, the one that returns zero and the failing ones included.
  int reads = 0;

 private:
  // Held by reference, so the data must outlive the reader.
  const Bytes& data_;
  size_t chunk_;
  std::optional<size_t> fail_after_;
  size_t pos_ = 0;
};

// The input is exactly kCompressReadSize bytes, so an unlimited reader is called twice; a reader
// giving 7 bytes per call must still produce the identical gzip stream.
TEST(CompressEntry, ReadsInFixedPiecesAndAcceptsShortReads) {
  const Bytes input = bytes_of(text_data(kCompressReadSize, 5));
  ChunkReader whole(input, SIZE_MAX);
  Bytes a;
  output::VecWriter wa(a);
  ASSERT_TRUE(compress_to_writer(whole, wa, EncodeFormat::Gzip, {}));
  EXPECT_EQ(whole.reads, 2);  // one full piece, then the end

  ChunkReader trickle(input, 7);
  Bytes b;
  output::VecWriter wb(b);
  ASSERT_TRUE(compress_to_writer(trickle, wb, EncodeFormat::Gzip, {}));
  EXPECT_EQ(a, b);
}

// A reader over a regular file lets an encoder that can read files take the
// rest itself (LZ4's workers read their own blocks); the stream is the one of
// the same bytes read in pieces, from the offset the descriptor stands at. A
// pipe is read in pieces.
TEST(CompressEntry, RegularFileInputGivesTheStreamOfItsRest) {
  test_support::TempDir dir;
  const Bytes input = bytes_of(text_data(5 * (1 << 19) + 11, 13));  // LZ4: three 1 MiB blocks
  // Filler bytes before the input in the file, which must not reach the encoder.
  const size_t skip = 777;
  Bytes file(skip, 'z');
  file.insert(file.end(), input.begin(), input.end());
  test_support::write_file(dir / "in", file);
  for (const EncodeFormat format : kFormats) {
    EncodeOptions o;
    o.level = 1;
    o.memory_limit = 8u << 20;
    o.threads = 3;
    // The reference stream comes from the same bytes in memory with the same options, three
    // threads included.
    const auto ref = compress(input, format, o);
    ASSERT_TRUE(ref.result);
    const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the descriptor past the filler, so regular_file() must report offset 777 and the
    // stream must cover only the bytes after it.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
    FdReader reader(fd);
    ASSERT_TRUE(reader.regular_file());
    EXPECT_EQ(reader.regular_file()->offset, skip);
    Bytes out;
    output::VecWriter writer(out);
    // Keeps only the last progress report, which must equal the input size and the bytes written.
    std::pair<uint64_t, uint64_t> last;
    auto r = compress_to_writer_with_progress(reader, writer, format, o, [&](uint64_t in, uint64_t written) {
      last = {in, written};
    });
    ::close(fd);
    ASSERT_TRUE(r) << name(format) << ": " << r.error().message();
    EXPECT_EQ(out, ref.out) << name(format);
    EXPECT_EQ(r->input_bytes, input.size());
    EXPECT_EQ(last, std::make_pair(uint64_t(input.size()), uint64_t(out.size())));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The read end of a pipe is not a regular file, so regular_file() gives nothing.
  EXPECT_FALSE(FdReader(fds[0]).regular_file());
  ::close(fds[0]);
  ::close(fds[1]);
}

// Bytes held in memory are handed to the encoder whole, and an LZ4 input of at
// most one block gets its frame without an encoder; an input of exactly one
// block or segment written to an encoder is made without a pool, while from a
// regular file it still goes to one. Every way gives the same stream, for
// inputs around those sizes, on one thread and on several.
TEST(CompressEntry, BytesInMemoryGiveTheStreamOfTheOtherPaths) {
  test_support::TempDir dir;
  const Bytes text = bytes_of(text_data((1 << 20) + 1, 17));
  struct Row {
    EncodeFormat format;
    std::vector<uint64_t> sizes;  // around the block or segment size under the memory limit below
    std::vector<uint8_t> levels;  // LZ4: the greedy search and the chained one
  };
  // Bzip2 stays at small sizes; gzip and LZ4 also take 1 MiB and one byte past it, and LZ4 runs at
  // levels 1 and 9.
  const Row rows[] = {{EncodeFormat::Bzip2, {0, 1, 5000}, {1}},
                      {EncodeFormat::Gzip, {0, 1, 5000, 1 << 20, (1 << 20) + 1}, {1}},
                      {EncodeFormat::Lz4, {0, 1, 100, 5000, 1 << 20, (1 << 20) + 1}, {1, 9}}};
  for (const Row& row : rows) {
    for (const uint64_t size : row.sizes) {
      // Each size is a prefix of one text, and the file is rewritten for it, so all three paths
      // below encode the same bytes.
      const Bytes input(text.begin(), text.begin() + static_cast<ptrdiff_t>(size));
      test_support::write_file(dir / "in", input);
      for (const uint8_t level : row.levels) {
        for (const uint64_t threads : {1, 3}) {
          EncodeOptions o;
          o.level = level;
          o.memory_limit = 8u << 20;
          o.threads = threads;
          const std::string what = std::string(name(row.format)) + " size " + std::to_string(size) + " level " +
                                   std::to_string(level) + " threads " + std::to_string(threads);
          // Per case the reader path is the reference; compress_bytes on the whole buffer and an
          // FdReader on the file must both give the same stream, and compress_bytes the same
          // totals.
          const auto read = compress(input, row.format, o);
          ASSERT_TRUE(read.result) << what;
          Bytes whole;
          output::VecWriter writer(whole);
          const auto r = compress_bytes(input, writer, row.format, o);
          ASSERT_TRUE(r) << what << ": " << r.error().message();
          EXPECT_EQ(whole, read.out) << what;
          EXPECT_EQ(r->input_bytes, size) << what;
          EXPECT_EQ(r->output_bytes, whole.size()) << what;
          const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          FdReader file(fd);
          Bytes from_file;
          output::VecWriter file_writer(from_file);
          const auto f = compress_to_writer(file, file_writer, row.format, o);
          ::close(fd);
          ASSERT_TRUE(f) << what;
          EXPECT_EQ(from_file, read.out) << what;
        }
      }
    }
  }
  // Options are checked as the encoder checks them.
  Bytes out;
  output::VecWriter writer(out);
  // compress_bytes must reject level 10, then memory 0, without writing anything to out.
  EncodeOptions bad;
  bad.level = 10;
  EXPECT_FALSE(compress_bytes(text, writer, EncodeFormat::Lz4, bad));
  bad.level = 1;
  bad.memory_limit = 0;
  EXPECT_FALSE(compress_bytes(Bytes(10, 'a'), writer, EncodeFormat::Lz4, bad));
  EXPECT_TRUE(out.empty());
}

// Accepts each write whole while it fits in the budget; a write that does not fit fails with
// ENOSPC, or with zero set reports zero bytes written, and in both cases leaves the budget as it
// was.
class FailingWriter final : public output::ByteWriter {
 public:
  explicit FailingWriter(size_t budget, bool zero = false) : budget_(budget), zero_(zero) {}
  IoResult<size_t> write(output::ByteSpan bytes) override {
    if (bytes.size() > budget_) {
      if (zero_) return size_t{0};
      return fail_io(error::IoError::from_errno(ENOSPC));
    }
    budget_ -= bytes.size();
    return bytes.size();
  }

 private:
  size_t budget_;
  bool zero_;
};

// A reader failing at 300000 bytes must surface as an Io error carrying EIO in every format; a
// writer with room for 1000 bytes must give ENOSPC, or the WriteZero kind when it reports zero
// bytes.
TEST(CompressEntry, ReaderAndWriterFailuresAreIoErrors) {
  const Bytes input = bytes_of(text_data(1 << 20, 9));
  for (const EncodeFormat format : kFormats) {
    // SIZE_MAX lets each read fill the whole buffer; the first read starting at or past 300000
    // fails.
    ChunkReader failing(input, SIZE_MAX, 300000);
    Bytes out;
    output::VecWriter w(out);
    auto r = compress_to_writer(failing, w, format, {});
    ASSERT_FALSE(r) << name(format);
    ASSERT_EQ(r.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(r.error().io_error()->os_code(), EIO);

    for (bool zero : {false, true}) {
      SpanReader reader(input);
      FailingWriter full(1000, zero);
      auto f = compress_to_writer(reader, full, format, {});
      ASSERT_FALSE(f) << name(format);
      ASSERT_EQ(f.error().kind(), error::Error::Kind::Io) << f.error().message();
      if (zero) {
        EXPECT_EQ(f.error().io_error()->kind(), error::IoKind::WriteZero) << f.error().message();
      } else {
        EXPECT_EQ(f.error().io_error()->os_code(), ENOSPC) << f.error().message();
      }
    }
  }
}

// Round trips through the reference tools, which must read what we write.
std::string shell(const std::string& cmd) {
  // Runs cmd and returns its standard output; an empty string if popen fails, or "<failed N>" with
  // the exit status if that is nonzero, so a failing tool never matches the expected text.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // Reads the tool's output 64 KiB at a time until fread returns zero.
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out = "<failed " + std::to_string(status) + ">";
  return out;
}

TEST(CompressEntry, PeersReadWhatWeWrite) {
  // A directory named by process id under the system temp directory, removed at the end of the
  // test.
  const auto dir = std::filesystem::temp_directory_path() / ("qel-entry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // About 1 MiB of words, then 5000 repeated bytes and a short tail.
  const std::string input = text_data(1 << 20, 11) + std::string(5000, 'a') + "end";
  const std::pair<EncodeFormat, std::string> rows[] = {
      {EncodeFormat::Bzip2, "bzip2 -dc"}, {EncodeFormat::Bzip2, "lbzip2 -dc"}, {EncodeFormat::Gzip, "gzip -dc"},
      {EncodeFormat::Gzip, "pigz -dc"},   {EncodeFormat::Lz4, "lz4 -dc"},
  };
  for (const auto& [format, tool] : rows) {
    EncodeOptions o;
    o.threads = 3;
    auto r = compress(bytes_of(input), format, o);
    ASSERT_TRUE(r.result) << name(format) << ": " << r.result.error().message();
    const auto file = dir / "out";
    // The stream goes to one file, rewritten for each row; the tool decodes it from standard input
    // and must return the input exactly.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.out.data()), static_cast<std::streamsize>(r.out.size()));
    EXPECT_TRUE(shell(tool + " < " + file.string()) == input) << tool;
  }
  std::filesystem::remove_all(dir);
}

// A requested format other than Auto wins over both path and data. With Auto, the leading data
// bytes win over the extension, the extension matches in any letter case, trailing "/" and "/."
// are ignored, and a name that is only an extension, ends in a dot or has none gives
// UnsupportedFormat naming the path.
TEST(FormatSelect, Table) {
  using stream::DecodeFormat;
  using stream::Format;
  const Bytes none = bytes_of("hello");
  const Bytes bzh = bytes_of("BZh9");
  struct Row {
    DecodeFormat req;
    std::string path;
    Bytes data;
    std::optional<Format> expected;
  };
  const Row rows[] = {
      {DecodeFormat::Gzip, "x.bz2", bzh, Format::Gzip},
      {DecodeFormat::Lz4, "x", none, Format::Lz4},
      {DecodeFormat::Bzip2, "x.gz", none, Format::Bzip2},
      {DecodeFormat::Auto, "x.gz", bytes_of("BZh"), Format::Bzip2},
      {DecodeFormat::Auto, "ARCHIVE.TGZ", none, Format::Gzip},
      {DecodeFormat::Auto, "dump.tar.gz", none, Format::Gzip},
      {DecodeFormat::Auto, "dir/file.lz4/", none, Format::Lz4},
      {DecodeFormat::Auto, "dir/file.gz/.", none, Format::Gzip},
      {DecodeFormat::Auto, "a.Zip", none, Format::Zip},
      {DecodeFormat::Auto, "x.bz2", {}, Format::Bzip2},
      {DecodeFormat::Auto, "\xff.gz", none, Format::Gzip},
      {DecodeFormat::Auto, "x", Bytes{0x50, 0x2a, 0x4d, 0x18}, Format::Lz4},
      {DecodeFormat::Auto, "x.gz", Bytes{0x50, 0x4b, 0x03, 0x04}, Format::Zip},
      {DecodeFormat::Auto, "x", Bytes{0x1f, 0x8b}, Format::Gzip},
      {DecodeFormat::Auto, ".gz", none, std::nullopt},
      {DecodeFormat::Auto, "README", none, std::nullopt},
      {DecodeFormat::Auto, "file.", none, std::nullopt},
      {DecodeFormat::Auto, "/", none, std::nullopt},
      {DecodeFormat::Auto, "..", none, std::nullopt},
      {DecodeFormat::Auto, "x", Bytes{0x60, 0x2a, 0x4d, 0x18}, std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = stream::detect_path(r.req, r.path, r.data);
    if (r.expected) {
      ASSERT_TRUE(got) << r.path;
      EXPECT_EQ(*got, *r.expected) << r.path;
    } else {
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error().kind(), error::Error::Kind::UnsupportedFormat);
      EXPECT_EQ(got.error().message(), "cannot determine compression format for " + r.path +
                                           "; expected a bzip2, gzip, LZ4, or ZIP extension or magic");
    }
  }
  // A path byte that is not valid UTF-8 appears in the message as U+FFFD, whose UTF-8 bytes are EF
  // BF BD.
  auto bad = stream::detect_path(DecodeFormat::Auto, "a.\xff", none);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("for a.\xEF\xBF\xBD;"), std::string::npos);
}

}  // namespace
}  // namespace qel::encode
