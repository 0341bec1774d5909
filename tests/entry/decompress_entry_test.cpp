// Whole-input decoding into a byte writer: the format taken from the request or
// the magic (never from anything else), round trips through every encoder, and
// the refusals: no magic, ZIP, a writer that fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/compress.hpp"
#include "entry/decompress.hpp"
#include "entry/format_select.hpp"
#include "support/test_support.hpp"

namespace qel::stream {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The exact refusal text for input that is empty or matches no known magic under
// DecodeFormat::Auto; both detect_bytes and decompress_to_writer are checked against it.
const char* const kNoMagic =
    "cannot determine compression format; expected bzip2, gzip, or LZ4 magic, or an explicit DecodeFormat";

TEST(DetectBytes, RequestThenMagic) {
  struct Row {
    DecodeFormat request;
    Bytes data;
    std::optional<Format> expected;
  };
  // An explicit request wins even over another format's magic or no bytes at all: Gzip requested
  // over "BZh9" still gives Gzip. Under Auto, "BZh" alone is enough for bzip2, while "x.gz" shows
  // that a name-like text counts for nothing. The last Lz4-shaped row differs from the one before
  // it only in its first byte, and is expected to be refused.
  const Row rows[] = {
      {DecodeFormat::Gzip, bytes_of("BZh9"), Format::Gzip},
      {DecodeFormat::Bzip2, Bytes{0x1f, 0x8b}, Format::Bzip2},
      {DecodeFormat::Lz4, {}, Format::Lz4},
      {DecodeFormat::Auto, bytes_of("BZh"), Format::Bzip2},
      {DecodeFormat::Auto, Bytes{0x1f, 0x8b}, Format::Gzip},
      {DecodeFormat::Auto, Bytes{0x04, 0x22, 0x4d, 0x18}, Format::Lz4},
      {DecodeFormat::Auto, Bytes{0x5f, 0x2a, 0x4d, 0x18}, Format::Lz4},
      {DecodeFormat::Auto, Bytes{0x50, 0x4b, 0x05, 0x06}, Format::Zip},
      {DecodeFormat::Auto, {}, std::nullopt},
      {DecodeFormat::Auto, bytes_of("x.gz"), std::nullopt},
      {DecodeFormat::Auto, Bytes{0x60, 0x2a, 0x4d, 0x18}, std::nullopt},
  };
  // Every row that should not resolve must fail as UnsupportedFormat with the shared text; the hex
  // dump of the input marks which row failed.
  for (const auto& r : rows) {
    auto got = detect_bytes(r.request, r.data);
    if (r.expected) {
      ASSERT_TRUE(got) << test_support::hex(r.data);
      EXPECT_EQ(*got, *r.expected) << test_support::hex(r.data);
    } else {
      ASSERT_FALSE(got) << test_support::hex(r.data);
      EXPECT_EQ(got.error().kind(), error::Error::Kind::UnsupportedFormat);
      EXPECT_EQ(got.error().message(), kNoMagic);
    }
  }
}

// Encodes input with two threads through the public encoder; a failed encode is recorded as a test
// failure, but whatever was written is still returned.
Bytes compressed(const Bytes& input, encode::EncodeFormat format) {
  Bytes out;
  encode::SpanReader reader(input);
  output::VecWriter writer(out);
  encode::EncodeOptions options;
  options.threads = 2;
  EXPECT_TRUE(encode::compress_to_writer(reader, writer, format, options));
  return out;
}

TEST(DecompressToWriter, RoundTripsEveryFormatByMagicAndByRequest) {
  static const char* const words[] = {"alpha", "beta", "gamma", "qel", "\n"};
  // Repetitive word text from a fixed seed, so every run compresses and compares the same input.
  const std::string text = test_support::word_text(700000, 3, words);
  const Bytes input(text.begin(), text.end());
  const std::pair<encode::EncodeFormat, DecodeFormat> formats[] = {
      {encode::EncodeFormat::Bzip2, DecodeFormat::Bzip2},
      {encode::EncodeFormat::Gzip, DecodeFormat::Gzip},
      {encode::EncodeFormat::Lz4, DecodeFormat::Lz4},
  };
  for (auto [encode_as, request] : formats) {
    const Bytes packed = compressed(input, encode_as);
    // Each packed input is decoded four ways: detected and explicitly requested format, each at
    // one and four threads, and all four must reproduce the input exactly.
    for (DecodeFormat asked : {DecodeFormat::Auto, request}) {
      for (size_t threads : {1, 4}) {
        Bytes out;
        output::VecWriter writer(out);
        decode::DecodeOptions options;
        options.threads = threads;
        options.format = asked;
        auto r = decompress_to_writer(packed, writer, options);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(out, input);
      }
    }
  }
}

TEST(DecompressToWriter, Refusals) {
  decode::DecodeOptions options;
  output::NullWriter discard;
  auto none = decompress_to_writer({}, discard, options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoMagic);

  // Detection takes this as ZIP, and whole-input decoding then refuses it with its own text rather
  // than the no-magic text.
  const Bytes zip = {0x50, 0x4b, 0x03, 0x04, 0, 0, 0, 0};
  auto archive = decompress_to_writer(zip, discard, options);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(), "ZIP archives do not have one decoded byte stream");

  // An explicit request is not second-guessed by the magic.
  const Bytes gz = compressed(bytes_of("some gzip data"), encode::EncodeFormat::Gzip);
  options.format = DecodeFormat::Bzip2;
  options.threads = 1;
  auto asked = decompress_to_writer(gz, discard, options);
  ASSERT_FALSE(asked);
  // The text is the bzip2 decoder's own, which shows that decoder ran on the gzip bytes.
  EXPECT_EQ(asked.error().message(), "bzip2 decode error at bit 0: invalid bzip2 magic");
}

// Every write fails with an Other I/O error, so the first output the decoder hands over aborts the
// decode.
class FailingWriter final : public output::ByteWriter {
 public:
  IoResult<size_t> write(output::ByteSpan) override {
    return fail_io(error::IoError::make(error::IoKind::Other, "disk on fire"));
  }
};

TEST(DecompressToWriter, WriterFailureComesBackWhole) {
  const Bytes packed = compressed(bytes_of(std::string(100000, 'q')), encode::EncodeFormat::Gzip);
  FailingWriter writer;
  // Default options decode with detection from the magic; the writer's I/O error must come back as
  // Kind::Io with its message unchanged, not wrapped in decoder text.
  auto r = decompress_to_writer(packed, writer, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(r.error().message(), "disk on fire");
}

}  // namespace
}  // namespace qel::stream
