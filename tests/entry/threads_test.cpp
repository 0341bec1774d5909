// The library face at several thread counts, on inputs small enough for the
// thread sanitizer (scripts/test runs the *Threads suites under it): the
// compress entry drives each encoder's workers and the decode dispatch each
// decoder's; neither output depends on the thread count.
#include <gtest/gtest.h>

#include "entry/compress.hpp"
#include "entry/dispatch.hpp"
#include "lz4/lz4_support.hpp"

namespace qel::encode {
namespace {

using lz4::testing::Bytes;

Result<Bytes> compress_bytes(const Bytes& input, EncodeFormat format, EncodeOptions options) {
  Bytes out;
  SpanReader reader(input);
  output::VecWriter writer(out);
  auto r = compress_to_writer(reader, writer, format, options);
  if (!r) return fail(r.error());
  return out;
}

Result<Bytes> decode(const Bytes& input, size_t threads) {
  lz4::testing::RecordingSink sink;
  decode::DecodeOptions options;
  options.threads = threads;
  const auto format = stream::from_magic(input);
  if (!format) return fail(error::Error::invalid_configuration("no format magic"));
  auto r = stream::decode_stream_to_sink_with_progress(*format, input, sink, options, {});
  EXPECT_FALSE(sink.wrong_thread);
  if (!r) return fail(r.error());
  return std::move(sink.data);
}

TEST(EntryThreads, EveryFormatCompressesAndDecodesAlikeAtEveryThreadCount) {
  // Each limit gives several blocks or segments and several workers.
  const struct {
    EncodeFormat format;
    size_t input_bytes;
    size_t memory_limit;
  } cases[] = {
      {EncodeFormat::Bzip2, 450000, size_t{1} << 30},    // 100 kB blocks at level 1
      {EncodeFormat::Gzip, (2 << 20) + 5000, 24 << 20},  // 1 MiB segments, three workers
      {EncodeFormat::Lz4, (1 << 20) + 5000, 6553599},    // 256 KiB blocks, three workers
  };
  for (const auto& c : cases) {
    const Bytes input = lz4::testing::text_bytes(c.input_bytes, 61);
    EncodeOptions o;
    o.level = 1;
    o.memory_limit = c.memory_limit;
    o.threads = 1;
    const auto reference = compress_bytes(input, c.format, o);
    ASSERT_TRUE(reference) << reference.error().message();
    for (size_t threads : {2, 3, 8}) {
      o.threads = threads;
      const auto out = compress_bytes(input, c.format, o);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(*out == *reference) << int(c.format) << " threads " << threads;
      const auto back = decode(*reference, threads);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == input) << int(c.format) << " threads " << threads;
    }
  }
}

}  // namespace
}  // namespace qel::encode
