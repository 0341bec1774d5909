// The parallel paths of LZ4 at several thread counts, on inputs small enough for
// the thread sanitizer (scripts/test runs the *Threads suites under it): batches
// of independent blocks on the workers with their checksums, linked blocks
// beside them, a fault or a refusing sink in the middle of a run, and the
// encoder's workers and content hasher with a failing writer or an encoder
// dropped with blocks in flight.
#include <gtest/gtest.h>

#include "lz4/decoder.hpp"
#include "lz4/encoder.hpp"
#include "lz4_support.hpp"
#include "support/encode_support.hpp"

namespace qel::lz4 {
namespace {

using testing::Bytes;

constexpr size_t kParallel[] = {2, 3, 8};

struct Decoded {
  std::string message;  // "ok" or the error
  Bytes data;
  size_t writes = 0;
};

Decoded decode(const Bytes& input, size_t threads, std::optional<size_t> fail_on_write = std::nullopt) {
  testing::RecordingSink sink;
  sink.fail_on_write = fail_on_write;
  decode::DecodeOptions options;
  options.threads = threads;
  const auto r = decompress_to_sink_with_options_and_progress(input, sink, options, {});
  EXPECT_FALSE(sink.wrong_thread);
  return {r ? "ok" : r.error().message(), std::move(sink.data), sink.writes.size()};
}

Bytes plain_input() {
  Bytes in = testing::text_bytes(1 << 20, 51);
  testing::append(in, testing::random_bytes(200000, 52));
  return in;
}

TEST(Lz4Threads, DecodesLikeTheSerialDecoder) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes plain = plain_input();
  const Bytes checked = testing::lz4_tool(plain, "-B4 -BX --content-size");
  Bytes two_frames = testing::lz4_tool(plain, "-B4 -BD");  // linked blocks
  testing::append(two_frames, testing::skippable(0x184D2A50, Bytes(100, 7)));
  testing::append(two_frames, testing::lz4_tool(plain, "-B5"));
  for (const Bytes* input : {&checked, const_cast<const Bytes*>(&two_frames)}) {
    const Decoded serial = decode(*input, 1);
    ASSERT_EQ(serial.message, "ok");
    EXPECT_EQ(serial.data.size(), input == &checked ? plain.size() : 2 * plain.size());
    for (size_t threads : kParallel) {
      const Decoded d = decode(*input, threads);
      EXPECT_EQ(d.message, "ok") << threads;
      EXPECT_TRUE(d.data == serial.data) << threads;
    }
  }
  // A damaged block in the middle: every thread count fails alike after the
  // same blocks; a sink refusing its fourth write stops the workers.
  Bytes damaged = checked;
  damaged[damaged.size() / 2] ^= 0x01;
  const Decoded serial = decode(damaged, 1);
  ASSERT_NE(serial.message, "ok");
  for (size_t threads : kParallel) {
    const Decoded d = decode(damaged, threads);
    EXPECT_EQ(d.message, serial.message) << threads;
    EXPECT_TRUE(d.data == serial.data) << threads;
    const Decoded refused = decode(checked, threads, 3);
    EXPECT_EQ(refused.message, "sink refused") << threads;
    EXPECT_EQ(refused.writes, 3u) << threads;
    EXPECT_TRUE(std::equal(refused.data.begin(), refused.data.end(), plain.begin())) << threads;
  }
}

constexpr size_t kThreeWorkers = 6553599;  // 256 KiB blocks, at most three workers

// The frame of `input` written by the encoder in writes of `chunk` bytes.
Result<Bytes> encode(const Bytes& input, size_t threads, size_t chunk, output::ByteWriter* writer = nullptr) {
  return test::encode_in_writes<lz4_encode::Encoder>(input, test::opts(threads, kThreeWorkers, 1), chunk, writer);
}

TEST(Lz4Threads, EncoderBytesIndependentOfTheThreadCount) {
  const Bytes input = plain_input();
  const auto reference = encode(input, 1, input.size());
  ASSERT_TRUE(reference) << reference.error().message();
  for (auto [threads, chunk] : {std::pair<size_t, size_t>{2, 1 << 20}, {3, 4097}, {8, 65536}}) {
    const auto out = encode(input, threads, chunk);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(*out == *reference) << threads << " threads, writes of " << chunk;
  }
  const Decoded back = decode(*reference, 3);
  EXPECT_EQ(back.message, "ok");
  EXPECT_TRUE(back.data == input);

  // A writer failing its tenth write: the error arrives and nothing follows it.
  for (size_t threads : {3, 8}) {
    test::FailingWriter writer(10, false, EPIPE, EIO);
    const auto out = encode(input, threads, 65536, &writer);
    ASSERT_FALSE(out) << threads;
    ASSERT_NE(out.error().io_error(), nullptr) << out.error().message();
    EXPECT_EQ(writer.writes, 10) << threads;
  }
  // Dropped with blocks in flight: what it wrote is a prefix of the frame.
  Bytes dropped;
  {
    output::VecWriter vw(dropped);
    auto enc = lz4_encode::Encoder::create(vw, test::opts(3, kThreeWorkers, 1));
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_all(input));
  }
  EXPECT_LT(dropped.size(), reference->size());
  EXPECT_TRUE(std::equal(dropped.begin(), dropped.end(), reference->begin()));
}

}  // namespace
}  // namespace qel::lz4
