/*
 * Checks the parallel deflate and gzip encoders by feeding them input in writes of chosen sizes
 * through gzip_with. What reaches an in-memory writer is compared with exact byte layouts, with
 * zlib's inflate in zlib_gunzip, with the gzip and pigz tools and with the project's own decoders.
 * Every encoding is also checked against the totals and CRC that finish returns, so a member that
 * decodes but misreports its sizes still fails. Output must be byte-identical across thread
 * counts, write splits and the file-reading finish. Writer failures come from a writer that fails
 * on a chosen call.
 */
#include "deflate/encoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "deflate/gzip.hpp"
#include "support/encode_support.hpp"

namespace qel::deflate_encode {
namespace {

using test::Bytes;

// The smallest accepted limit. It equals the reservation of one 64 KiB segment, (65536 + 32768) *
// 6 + 524288 = 1114112, and one byte less is refused below.
constexpr size_t kSmallLimit = 1114112;  // 64 KiB segments, one worker
constexpr size_t kSeg = 65536;

using test::opts;

// gzip-compresses `input`, handing it over in writes of `chunk` bytes.
Bytes gzip_with(const Bytes& input, const encode::EncodeOptions& o, size_t chunk = 1 << 20) {
  Bytes out;
  output::VecWriter w(out);
  auto enc = gzip::Encoder::create(w, o);
  EXPECT_TRUE(enc) << enc.error().message();
  if (!enc) return {};
  // The last write takes the remainder: 10000 bytes in writes of 4097 go as 4097, 4097, 1806.
  // Empty input makes no write at all and leaves everything to finish.
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    size_t n = std::min(chunk, input.size() - pos);
    auto r = enc->write_all(std::span(input).subspan(pos, n));
    EXPECT_TRUE(r);
  }
  // total_out must count every byte the writer received, header and trailer included, and the CRC
  // must match zlib's over the whole input.
  auto fin = enc->finish();
  EXPECT_TRUE(fin) << fin.error().message();
  if (fin) {
    EXPECT_EQ(fin->total_in, input.size());
    EXPECT_EQ(fin->total_out, out.size());
    EXPECT_EQ(fin->crc, crc32_z(0, input.data(), input.size()));
  }
  return out;
}

std::optional<Bytes> zlib_gunzip(const Bytes& in) {
  z_stream s{};
  // Window bits 31 is 15 plus 16, which makes zlib expect and check a gzip header and trailer.
  if (inflateInit2(&s, 31) != Z_OK) return std::nullopt;
  Bytes out(1 << 16);
  size_t have = 0;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    // Growing the buffer before each call keeps avail_out above zero, so Z_OK means progress. The
    // loop ends on stream end, a buffer error or a data error.
    if (have == out.size()) out.resize(out.size() * 2);
    s.next_out = out.data() + have;
    s.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&s, Z_NO_FLUSH);
    have = out.size() - s.avail_out;
  } while (rc == Z_OK);
  // Input left over after the member counts as failure, just as a truncated or corrupt stream
  // does.
  bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  out.resize(have);
  return out;
}

// 10 header bytes, an empty final stored block (01 00 00 FF FF), then a trailer of zero CRC and
// zero size: 10 + 5 + 8 = 23.
TEST(GzipEncoder, EmptyInputIsExactly23Bytes) {
  Bytes out = gzip_with({}, opts(1, 1 << 30, std::nullopt));
  EXPECT_EQ(out, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00,
                        0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(test::tool_accepts("gzip -t", out, ".gz"));
}

// The trailer is little-endian: the CRC, then the size kept modulo 2^32, so 2^32 + 100 leaves 100.
// The header has zero flags and time, the level's extra flags, and 0xFF as system.
TEST(GzipEncoder, TrailerWrapsTheSizeModulo2To32) {
  auto t = gzip::member_trailer(0x11223344u, (uint64_t{1} << 32) + 100);
  EXPECT_EQ(Bytes(t.begin(), t.end()), (Bytes{0x44, 0x33, 0x22, 0x11, 100, 0, 0, 0}));
  auto h = gzip::member_header(6);
  EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF}));
}

TEST(GzipEncoder, HeaderFlagsByLevel) {
  // The extra-flags byte for levels 1 to 9: 4 at level 1, 2 at levels 8 and 9, 0 in between.
  const uint8_t want[9] = {4, 4, 0, 0, 0, 0, 0, 2, 2};
  for (uint8_t level = 1; level <= 9; ++level) {
    Bytes out = gzip_with(Bytes{'x'}, opts(1, kSmallLimit, level));
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(out[8], want[level - 1]) << int(level);
    EXPECT_EQ(out[9], 0xFF);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), (Bytes{0, 0, 0, 0}));
  }
}

TEST(DeflateEncoder, SegmentSizeWorkersAndRefusals) {
  struct Case {
    size_t threads, limit;
    uint64_t segment;
    size_t workers;
    uint64_t in_flight;  // twice the workers while the memory limit holds them
  };
  // Worked through the reservation formula checked below. At 1 MiB segments one worker reserves
  // (1048576 + 32768) * 6 + 524288 = 7012352 bytes, so 50000000 bytes hold 7 and 8 threads get 7
  // workers. 30000000 bytes hold 4, enough for twice 2 workers in flight, while 20000000 hold only
  // 2.
  for (Case c : {Case{8, 1114112, 65536, 1, 1}, Case{4, 100000000, 1 << 20, 4, 8}, Case{8, 50000000, 1 << 20, 7, 7},
                 Case{3, 1507328, 131072, 1, 1}, Case{2, 20000000, 1 << 20, 2, 2}, Case{2, 30000000, 1 << 20, 2, 4}}) {
    output::NullWriter w;
    auto e = Encoder::create(w, opts(c.threads, c.limit, std::nullopt));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->segment_size(), c.segment);
    EXPECT_EQ(e->workers(), c.workers);
    EXPECT_EQ(e->max_in_flight(), c.in_flight);
    EXPECT_EQ(e->level(), 6);
    EXPECT_EQ(e->reservation(), (c.segment + 32768) * 6 + 524288);
  }
  // Each row gives a level, a memory limit and the exact refusal text: level 0, a zero limit, and
  // one byte under the smallest limit.
  test::expect_refusals<gzip::Encoder>({
      {0, 1 << 30, "invalid configuration: compression level must be between 1 and 9"},
      {std::nullopt, 0, "invalid configuration: compression memory limit must be greater than zero"},
      {6, 1114111, "invalid configuration: compression memory limit must be at least 1114112 bytes"},
  });
}

TEST(GzipEncoder, RoundTripsWithPeersAcrossSizesLevelsAndData) {
  const bool have_pigz = test::have_tool("pigz");
  for (const std::string kind : {"text", "binary", "random"}) {
    // Empty input, one byte, and one segment minus one, exactly and plus one probe the segment
    // edges. The last size spans three whole segments and a partial one.
    for (size_t n : {size_t{0}, size_t{1}, kSeg - 1, kSeg, kSeg + 1, 3 * kSeg + 12345}) {
      Bytes input = test::make_input(kind, n, n + 1);
      for (uint8_t level : {1, 6, 9}) {
        // Writes of 4097 bytes never line up with 64 KiB segments, so segments are assembled
        // across writes.
        Bytes gz = gzip_with(input, opts(1, kSmallLimit, level), 4097);
        auto z = zlib_gunzip(gz);
        ASSERT_TRUE(z) << kind << " " << n << " level " << int(level);
        ASSERT_EQ(*z, input);
        // The external tools run only on the two sizes that span more than one segment, and pigz
        // only where it is installed.
        if (n == kSeg + 1 || n == 3 * kSeg + 12345) {
          auto d = test::tool_decode("gzip -dc", gz, ".gz");
          ASSERT_TRUE(d) << kind << n;
          EXPECT_EQ(*d, input);
          if (have_pigz) {
            EXPECT_TRUE(test::tool_accepts("pigz -t", gz, ".gz")) << kind << n;
          }
        }
      }
    }
  }
}

TEST(GzipEncoder, SameBytesForEveryThreadCountAndWriteSplit) {
  // 1 MiB segments at this limit; the input spans several of them.
  const size_t limit = 64 << 20;
  Bytes input = test::text_bytes(3 * (1 << 20) + 4321, 5);
  Bytes tail = test::random_bytes(200000, 6);
  input.insert(input.end(), tail.begin(), tail.end());
  // One thread with 1 MiB writes is the reference that every other thread count and write size
  // must reproduce byte for byte.
  Bytes reference = gzip_with(input, opts(1, limit, 1), 1 << 20);
  for (size_t threads : {2, 8}) {
    for (size_t chunk : {size_t{1}, size_t{4097}, input.size()}) {
      if (chunk == 1 && threads == 2) continue;
      EXPECT_EQ(gzip_with(input, opts(threads, limit, 1), chunk), reference)
          << threads << " threads, writes of " << chunk;
    }
  }
  auto d = test::tool_decode("gzip -dc", reference, ".gz");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, input);
  if (test::have_tool("pigz")) {
    auto p = test::tool_decode("pigz -dc", reference, ".gz");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, input);
  }
}

TEST(GzipEncoder, InputUpToOneSegmentIsThatSegmentWhicheverThreadEncodesIt) {
  // Shorter than a segment, the input is encoded by finish on the calling
  // thread; a full segment goes to the pool. Both must give the member a
  // worker's segment makes: header, the segment, the final block, trailer.
  Bytes input = test::make_input("text", kSeg, 11);
  for (size_t n : {size_t{1}, size_t{1000}, kSeg - 1, kSeg}) {
    Bytes part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    for (size_t threads : {1, 8}) {
      Bytes want;
      const auto header = gzip::member_header(6);
      want.insert(want.end(), header.begin(), header.end());
      const Segment seg = encode_segment(part, 0, 6);
      want.insert(want.end(), seg.bytes.begin(), seg.bytes.end());
      const Bytes last = final_block();
      want.insert(want.end(), last.begin(), last.end());
      // The trailer carries zlib's CRC of the first n bytes and the size n.
      const auto trailer = gzip::member_trailer(static_cast<uint32_t>(crc32_z(0, part.data(), n)), n);
      want.insert(want.end(), trailer.begin(), trailer.end());
      EXPECT_EQ(gzip_with(part, opts(threads, kSmallLimit, 6), 4097), want) << n << " bytes, " << threads;
    }
  }
}

TEST(GzipEncoder, LaterSegmentsSeeTheirHistory) {
  // The second 64 KiB segment repeats the last 32 KiB of the first twice, so it
  // costs almost nothing on top of one stored segment.
  Bytes input = test::random_bytes(kSeg, 8);
  Bytes last(input.end() - 32768, input.end());
  input.insert(input.end(), last.begin(), last.end());
  input.insert(input.end(), last.begin(), last.end());
  Bytes gz = gzip_with(input, opts(1, kSmallLimit, 6));
  // Random bytes do not compress. The bound is met only if the second segment matches into the
  // last 32 KiB of the first instead of being stored again.
  EXPECT_LT(gz.size(), kSeg + 2000);
  EXPECT_EQ(zlib_gunzip(gz), input);
}

// Workers that read their own segments from a file give the member of the
// same bytes written in: from an offset into the file, after a part written
// first (which the file tops up to a whole segment), at every thread count,
// for empty rests and rests ending on a segment edge (an empty segment read
// at the end), with the history of each segment read from the file.
TEST(GzipEncoder, FinishFromFileGivesTheMemberOfTheSameBytes) {
  constexpr size_t S = size_t{1} << 20;
  constexpr size_t kJunk = 1000;  // before the offset: never read
  const auto path = test::temp_dir() / "gzip-file-input";
  for (size_t n : {size_t{0}, size_t{1}, S - 1, S, S + 1, 2 * S, 2 * S + 7}) {
    Bytes data = test::text_bytes(n, n + 1);
    // Repeats across segment edges, which only a segment that sees its
    // history finds.
    for (size_t at = S; at + 40000 < n; at += S) std::copy_n(data.begin() + at - 30000, 40000, data.begin() + at);
    const Bytes ref = gzip_with(data, opts(1, 1 << 30, 1));
    // Parts written before the file takes over: none, less than a segment, and more than one
    // segment. Parts longer than the input are skipped.
    for (size_t written : {size_t{0}, size_t{100}, S + 5}) {
      if (written > n) continue;
      for (size_t threads : {1, 3}) {
        // The file holds kJunk filler bytes followed by only the unwritten rest, and
        // finish_from_file starts reading at offset kJunk.
        Bytes file(kJunk, 'j');
        file.insert(file.end(), data.begin() + static_cast<ptrdiff_t>(written), data.end());
        test::write_file(path, file);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Bytes out;
        output::VecWriter w(out);
        auto enc = gzip::Encoder::create(w, opts(threads, 1 << 30, 1));
        ASSERT_TRUE(enc);
        ASSERT_TRUE(enc->write_all(std::span(data).first(written)));
        std::vector<uint64_t> seen;
        // The callback receives running input counts, which must never fall and must end at the
        // whole input size n.
        auto fin = enc->finish_from_file(fd, kJunk, [&](uint64_t in) { seen.push_back(in); });
        ::close(fd);
        ASSERT_TRUE(fin) << fin.error().message();
        EXPECT_EQ(out, ref) << n << " written " << written << " threads " << threads;
        EXPECT_EQ(fin->total_in, n);
        EXPECT_EQ(fin->total_out, out.size());
        EXPECT_EQ(fin->crc, crc32_z(0, data.data(), data.size()));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), n);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      }
    }
  }
}

TEST(GzipEncoder, FinishFromFileReportsAFailedRead) {
  const auto path = test::temp_dir() / "gzip-file-unreadable";
  test::write_file(path, test::text_bytes(5 << 20, 3));
  test::expect_failed_file_read(
      path, [](output::VecWriter& w) { return gzip::Encoder::create(w, opts(3, 1 << 30, 1)); },
      deflate_encode::kThreadPrefix);
}

// Fails the n-th write (counting from 1) with ENOSPC, or the flush with EIO.
class FailingWriter final : public test::FailingWriter {
 public:
  FailingWriter(int fail_write, bool fail_flush) : test::FailingWriter(fail_write, fail_flush, 28, 5) {}
};

TEST(GzipEncoder, WriterFailuresArriveUnchangedAndStopTheOutput) {
  Bytes input = test::random_bytes(5 * kSeg, 9);
  // Write 1 is the header; 2.. are segments.
  for (int k : {1, 2, 4}) {
    FailingWriter w(k, false);
    auto enc = gzip::Encoder::create(w, opts(1, kSmallLimit, 6));
    // Write 1 is the header, so failing it makes create itself fail.
    if (k == 1) {
      ASSERT_FALSE(enc);
      EXPECT_EQ(enc.error().kind(), error::Error::Kind::Io);
      continue;
    }
    ASSERT_TRUE(enc);
    auto wr = enc->write_all(input);
    // A segment write can fail during write_all or only once finish writes out what is pending.
    // Either way the OS code 28 arrives unchanged.
    if (wr) {
      auto fin = enc->finish();
      ASSERT_FALSE(fin);
      ASSERT_EQ(fin.error().kind(), error::Error::Kind::Io);
      EXPECT_EQ(fin.error().io_error()->os_code(), 28);
    } else {
      EXPECT_EQ(wr.error().os_code(), 28);
    }
    // Nothing after the failed write: no final block, no trailer.
    EXPECT_EQ(w.writes, k);
  }
  // No write fails here, only the flush, and finish reports its code 5.
  FailingWriter w(0, true);
  auto enc = gzip::Encoder::create(w, opts(1, kSmallLimit, 6));
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->write_all(input));
  auto fin = enc->finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().io_error()->os_code(), 5);
}

// The raw encoder writes no gzip wrapper, so zlib's raw inflate must recover the input exactly.
TEST(DeflateEncoder, RawStreamAndTotals) {
  Bytes input = test::binary_bytes(200000, 10);
  Bytes out;
  output::VecWriter w(out);
  auto enc = Encoder::create(w, opts(2, kSmallLimit * 4, 9));
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->write_all(input));
  auto fin = enc->finish();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->total_out, out.size());
  // finish hands back the writer the encoder was created with.
  EXPECT_EQ(fin->writer, &w);
  EXPECT_EQ(test::zlib_inflate_raw(out), input);
  // An empty stream is only the final block.
  Bytes empty;
  output::VecWriter we(empty);
  auto e2 = Encoder::create(we, opts(1, kSmallLimit, std::nullopt));
  ASSERT_TRUE(e2);
  ASSERT_TRUE(e2->finish());
  EXPECT_EQ(empty, final_block());
}

TEST(GzipEncoder, DecodesWithOurSerialAndParallelDecoders) {
  // Shrunken parallel constants drive the speculative path on a small member.
  gzip::ParallelTuning tuning;
  // Shrinking the parallel thresholds to 64 KiB chunks lets a 4 MiB member take the speculative
  // decoding path.
  tuning.min_parallel_bytes = 1 << 16;
  tuning.chunk = 1 << 16;
  tuning.search_window = 1 << 17;
  tuning.reservation = 1 << 20;
  Bytes input = test::text_bytes(3 << 20, 16);
  Bytes bin = test::binary_bytes(1 << 20, 17);
  input.insert(input.end(), bin.begin(), bin.end());
  for (uint8_t level : {1, 6, 9}) {
    Bytes gz = gzip_with(input, opts(4, 64 << 20, level));
    for (size_t threads : {1, 4}) {
      Bytes out;
      output::VecWriter w(out);
      output::WriterSink sink(w);
      decode::DecodeOptions o;
      o.threads = threads;
      auto r = gzip::detail::decompress_with_tuning(gz, sink, o, {}, tuning);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(out, input) << "level " << int(level) << " threads " << threads;
      ASSERT_EQ(r->members.size(), 1u);
      // The extra flags read back match the header table: 4 at level 1, 2 at level 9, 0 at level
      // 6.
      EXPECT_EQ(r->members[0].extra_flags, level == 1 ? 4 : level == 9 ? 2 : 0);
      EXPECT_EQ(r->members[0].operating_system, 255);
      if (threads > 1) {
        // With several threads at least one chunk went through speculation or fallback, which
        // shows the parallel path ran.
        EXPECT_GT(r->speculative_chunks + r->fallback_chunks, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qel::deflate_encode
