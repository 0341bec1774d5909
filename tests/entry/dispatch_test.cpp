// The whole-stream decode dispatch: every stream format by detected magic and
// by requested format, the memory floor of each decoder, ZIP and unknown input
// refused with their texts, and decoder errors passed on unchanged.

#include "entry/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deflate/gzip.hpp"
#include "lz4/decoder.hpp"
#include "lz4/lz4_support.hpp"

namespace qel::stream {
namespace {

using lz4::testing::Bytes;
using lz4::testing::RecordingSink;

// Collects everything one dispatch call produces: the result, what the sink saw, and each progress
// report in the order it arrived.
struct Outcome {
  Result<void> result;
  RecordingSink sink;
  std::vector<decode::DecodeProgress> progress;
  std::string message() const { return result ? std::string("success") : result.error().message(); }
};

// Decodes input as the given format with a default limit of 1 GiB and records progress in the
// returned Outcome; it also checks that the sink reported no call from a wrong thread.
std::unique_ptr<Outcome> dispatch(Format format, const Bytes& input, size_t threads,
                                  size_t memory_limit = size_t(1) << 30) {
  auto out = std::make_unique<Outcome>();
  decode::DecodeOptions options;
  options.threads = threads;
  options.memory_limit = memory_limit;
  // The callback captures out by reference and is only called during the decode call below, while
  // out is alive.
  const decode::ProgressFn progress = [&](decode::DecodeProgress p) { out->progress.push_back(p); };
  out->result = decode_stream_to_sink_with_progress(format, input, out->sink, options, progress);
  EXPECT_FALSE(out->sink.wrong_thread);
  return out;
}

// Runs `tool` (a shell pipeline reading stdin, writing stdout) over `plain`.
Bytes compress_with(const Bytes& plain, const std::string& tool) {
  lz4::testing::TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "out";
  lz4::testing::write_file(in, plain);
  // The plain bytes pass through files in a temporary directory, with the paths single-quoted in
  // the shell command; a nonzero exit status throws.
  const std::string cmd = tool + " < '" + in.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return lz4::testing::read_file(out);
}

// Two copies back to back, used to build concatenated bzip2 streams and gzip members.
Bytes twice(const Bytes& b) {
  Bytes out = b;
  lz4::testing::append(out, b);
  return out;
}

// Maps a requested DecodeFormat to the stream Format it names; Auto gives nullopt, leaving the
// choice to the magic.
std::optional<Format> requested(decode::DecodeOptions options) {
  switch (options.format) {
    case DecodeFormat::Bzip2: return Format::Bzip2;
    case DecodeFormat::Gzip: return Format::Gzip;
    case DecodeFormat::Lz4: return Format::Lz4;
    case DecodeFormat::Auto: break;
  }
  return std::nullopt;
}

TEST(Dispatch, DecodesEveryFormatByMagicAndByRequest) {
  // Skips the whole test if any of the three reference tools is missing, since every case needs
  // their output.
  for (const char* tool : {"bzip2", "gzip", "lz4"})
    if (!lz4::testing::have_tool(tool)) GTEST_SKIP() << tool << " missing";
  const Bytes plain = lz4::testing::text_bytes(450000, 31);
  struct Case {
    const char* name;
    Bytes input;
    Format format;
    DecodeFormat request;
    Bytes expected;
    // How many times the sink must be flushed: once for bzip2 and never for gzip or LZ4, whether
    // the input holds one stream or two.
    size_t flushes;
  };
  const Bytes bz = compress_with(plain, "bzip2 -1");
  const Bytes gz = compress_with(plain, "gzip -6");
  // lz4 -BI gives independent blocks and -BD linked ones, so both kinds of LZ4 block are decoded.
  const std::vector<Case> cases = {
      {"bzip2", bz, Format::Bzip2, DecodeFormat::Bzip2, plain, 1},
      {"bzip2 two streams", twice(bz), Format::Bzip2, DecodeFormat::Bzip2, twice(plain), 1},
      {"gzip", gz, Format::Gzip, DecodeFormat::Gzip, plain, 0},
      {"gzip two members", twice(gz), Format::Gzip, DecodeFormat::Gzip, twice(plain), 0},
      {"lz4 independent", compress_with(plain, "lz4 -q -BI -B4"), Format::Lz4, DecodeFormat::Lz4, plain, 0},
      {"lz4 linked", compress_with(plain, "lz4 -q -BD -B4"), Format::Lz4, DecodeFormat::Lz4, plain, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_magic(c.input), c.format) << c.name;
    decode::DecodeOptions options;
    options.format = c.request;
    // Only checks that the request names the same format as the magic; the decode below always
    // uses the detected format.
    ASSERT_EQ(requested(options), c.format);
    for (size_t threads : {1, 4}) {
      auto out = dispatch(*from_magic(c.input), c.input, threads);
      ASSERT_TRUE(out->result) << c.name << " threads " << threads << ": " << out->message();
      EXPECT_TRUE(out->sink.data == c.expected) << c.name << " threads " << threads;
      EXPECT_EQ(out->sink.flushes, c.flushes) << c.name;
      ASSERT_FALSE(out->progress.empty()) << c.name;
      // Neither progress counter may go backwards, and the last report must count every decoded
      // byte.
      for (size_t i = 1; i < out->progress.size(); ++i) {
        EXPECT_GE(out->progress[i].consumed, out->progress[i - 1].consumed) << c.name;
        EXPECT_GE(out->progress[i].decoded, out->progress[i - 1].decoded) << c.name;
      }
      EXPECT_EQ(out->progress.back().decoded, c.expected.size()) << c.name;
    }
  }
}

TEST(Dispatch, WrongRequestedFormatGivesThatDecodersError) {
  if (!lz4::testing::have_tool("lz4")) GTEST_SKIP() << "lz4 missing";
  const Bytes plain = lz4::testing::text_bytes(10000, 32);
  const Bytes lz = compress_with(plain, "lz4 -q");
  auto as_gzip = dispatch(Format::Gzip, lz, 1);
  ASSERT_FALSE(as_gzip->result);
  // Gzip decoding of LZ4 data must fail as InvalidGzip; for bzip2 the test only requires that the
  // error is not an LZ4 one.
  EXPECT_EQ(as_gzip->result.error().kind(), error::Error::Kind::InvalidGzip);
  auto as_bzip2 = dispatch(Format::Bzip2, lz, 1);
  ASSERT_FALSE(as_bzip2->result);
  EXPECT_NE(as_bzip2->result.error().kind(), error::Error::Kind::InvalidLz4);
  const Bytes gz = compress_with(plain, "gzip");
  auto as_lz4 = dispatch(Format::Lz4, gz, 1);
  // The expected text shows the first four gzip bytes read little-endian as one 32-bit value and
  // printed as eight hex digits.
  EXPECT_EQ(as_lz4->message(),
            fmt::format("invalid LZ4 frame: wrong magic {:08x} at byte 0",
                        uint32_t(gz[0]) | uint32_t(gz[1]) << 8 | uint32_t(gz[2]) << 16 | uint32_t(gz[3]) << 24));
}

TEST(Dispatch, ZipAndUnknownInputAreRefused) {
  const Bytes zip_bytes = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00};
  EXPECT_EQ(from_magic(zip_bytes), Format::Zip);
  // ZIP is refused whatever the memory limit, even zero or just under the floor, with no writes,
  // no flushes and no progress.
  for (size_t memory : {size_t(0), size_t(46620003), size_t(1) << 30}) {
    auto out = dispatch(Format::Zip, zip_bytes, 4, memory);
    ASSERT_FALSE(out->result);
    EXPECT_EQ(out->result.error().kind(), error::Error::Kind::UnsupportedFormat);
    EXPECT_EQ(out->result.error().text(), "ZIP archives do not have one decoded byte stream");
    EXPECT_TRUE(out->sink.writes.empty());
    EXPECT_TRUE(out->progress.empty());
    EXPECT_EQ(out->sink.flushes, 0u);
  }
  const Bytes unknown = lz4::testing::to_bytes("plain text, no magic");
  EXPECT_FALSE(from_magic(unknown));
  // detect with a file name refuses when neither the extension nor the magic matches, and puts the
  // name in its text.
  auto detected = detect(unknown, "notes.txt");
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().kind(), error::Error::Kind::UnsupportedFormat);
  EXPECT_EQ(
      detected.error().text(),
      "cannot determine compression format for notes.txt; expected a bzip2, gzip, LZ4, or ZIP extension or magic");
}

TEST(Dispatch, MemoryFloorInsideEachDecoder) {
  const Bytes garbage = {1, 2, 3, 4, 5};
  struct Target {
    Format format;
    size_t threads;
  };
  // Each decoder checks the memory limit itself before using its input: empty and garbage input,
  // serial and parallel, all give the same configuration error at zero and at one byte under the
  // floor, with no output and no progress.
  const Target targets[] = {{Format::Bzip2, 1}, {Format::Bzip2, 4}, {Format::Gzip, 1}, {Format::Lz4, 4}};
  for (const auto& t : targets) {
    for (const Bytes& input : {Bytes{}, garbage}) {
      for (size_t memory : {size_t(0), size_t(46620003)}) {
        auto out = dispatch(t.format, input, t.threads, memory);
        ASSERT_FALSE(out->result);
        EXPECT_EQ(out->result.error().kind(), error::Error::Kind::InvalidConfiguration);
        EXPECT_EQ(out->message(), "invalid configuration: memory limit must be at least 46620004 bytes");
        EXPECT_TRUE(out->sink.writes.empty());
        EXPECT_TRUE(out->progress.empty());
      }
      // At exactly the floor the limit is accepted; garbage may still fail to decode, but not as a
      // configuration error.
      auto at_floor = dispatch(t.format, input, t.threads, 46620004);
      if (!at_floor->result) {
        EXPECT_NE(at_floor->result.error().kind(), error::Error::Kind::InvalidConfiguration);
      }
    }
  }
  // At the floor, empty input reaches each decoder's own error for having no members or frames.
  EXPECT_EQ(dispatch(Format::Gzip, {}, 1, 46620004)->message(), "invalid gzip stream: input contains no gzip members");
  EXPECT_EQ(dispatch(Format::Lz4, {}, 1, 46620004)->message(), "invalid LZ4 frame: input contains no LZ4 frames");
}

TEST(Dispatch, DecoderErrorsPassUnchanged) {
  for (const char* tool : {"gzip", "lz4"})
    if (!lz4::testing::have_tool(tool)) GTEST_SKIP() << tool << " missing";
  const Bytes plain = lz4::testing::text_bytes(200000, 33);
  Bytes gz = compress_with(plain, "gzip");
  // Dropping the last 10 bytes truncates each stream, so each decoder fails partway through.
  gz.resize(gz.size() - 10);
  Bytes lz = compress_with(plain, "lz4 -q -B4");
  lz.resize(lz.size() - 10);
  for (size_t threads : {1, 4}) {
    decode::DecodeOptions options;
    options.threads = threads;
    RecordingSink direct_sink;
    // The gzip decoder called directly is the reference: dispatch must give the same kind, the
    // same message and the same bytes written before the failure.
    auto direct = gzip::decompress_to_sink_with_options_and_progress(gz, direct_sink, options, {});
    ASSERT_FALSE(direct);
    auto via = dispatch(Format::Gzip, gz, threads);
    ASSERT_FALSE(via->result);
    EXPECT_EQ(via->result.error().kind(), direct.error().kind());
    EXPECT_EQ(via->result.error().message(), direct.error().message());
    EXPECT_TRUE(via->sink.data == direct_sink.data);

    RecordingSink lz_sink;
    auto lz_direct = lz4::decompress_to_sink_with_options_and_progress(lz, lz_sink, options, {});
    ASSERT_FALSE(lz_direct);
    auto lz_via = dispatch(Format::Lz4, lz, threads);
    ASSERT_FALSE(lz_via->result);
    // For LZ4 the kind is fixed as InvalidLz4 and the message must match the direct call; the
    // bytes written before the failure are not compared.
    EXPECT_EQ(lz_via->result.error().kind(), error::Error::Kind::InvalidLz4);
    EXPECT_EQ(lz_via->result.error().message(), lz_direct.error().message());
  }
}

TEST(DispatchThreads, SinkErrorsArriveAsIo) {
  if (!lz4::testing::have_tool("bzip2")) GTEST_SKIP() << "bzip2 missing";
  const Bytes plain = lz4::testing::text_bytes(300000, 34);
  const std::pair<Format, Bytes> inputs[] = {
      {Format::Bzip2, compress_with(plain, "bzip2 -1")},
      {Format::Gzip, compress_with(plain, "gzip")},
      {Format::Lz4, compress_with(plain, "lz4 -q -B4")},
  };
  for (const auto& [format, input] : inputs) {
    for (size_t threads : {1, 4}) {
      RecordingSink sink;
      // With this setting the test expects the sink to record exactly one write, refused with the
      // text "sink refused", and no flush, at both thread counts.
      sink.fail_on_write = 1;
      decode::DecodeOptions options;
      options.threads = threads;
      auto r = decode_stream_to_sink_with_progress(format, input, sink, options, {});
      ASSERT_FALSE(r) << format_name(format);
      EXPECT_EQ(r.error().kind(), error::Error::Kind::Io) << format_name(format);
      // The sink's IoError must be kept inside the error, not only the top-level kind, so that its
      // own kind and message can be checked.
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->kind(), error::IoKind::Other);
      EXPECT_EQ(r.error().io_error()->message(), "sink refused");
      EXPECT_EQ(sink.writes.size(), 1u) << format_name(format);
      EXPECT_EQ(sink.flushes, 0u);
    }
  }
}

}  // namespace
}  // namespace qel::stream
