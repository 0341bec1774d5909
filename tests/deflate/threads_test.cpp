// The parallel paths of gzip at several thread counts, on inputs small enough
// for the thread sanitizer (scripts/test runs the *Threads suites under it):
// speculative segments, their in-order resolution and the fallback, faults in
// the middle of a run, members decoded whole by workers, and the segment
// encoder's workers with a failing writer.
#include <gtest/gtest.h>

#include "deflate/encoder.hpp"
#include "deflate/thread_counts.hpp"
#include "support/encode_support.hpp"

namespace qel::gzip::test {
namespace {

TEST(GzipThreads, SpeculativeDecodeAgreesWithTheSerialOne) {
  const Bytes text = words(120000, 61);
  // Stored stretches longer than a chunk between compressible text.
  Bytes mixed = words(30000, 62);
  const Bytes noise = random_bytes(5 * small_tuning().chunk, 63);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes tail = words(30000, 64);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const Bytes small_blocks = member_of(text, 6, 1);
  Bytes two_members = member_of(mixed, 9);
  const Bytes second = member_of(text, 1);
  two_members.insert(two_members.end(), second.begin(), second.end());
  Bytes both = mixed;
  both.insert(both.end(), text.begin(), text.end());
  const struct {
    const char* name;
    Bytes input;
    const Bytes* plain;
  } cases[] = {
      {"small blocks", small_blocks, &text},
      {"sync flushes", gzip_member(text, zlib_compress(text, 6, Z_DEFAULT_STRATEGY, -15, 2, 3000, Z_SYNC_FLUSH)),
       &text},
      {"two members with stored stretches", two_members, &both},
  };
  uint64_t speculative = 0;
  for (const auto& c : cases) speculative += check_all_thread_counts(c.input, c.name, c.plain).first;
  EXPECT_GT(speculative, 0u);  // the parallel path really ran

  // Faults in the middle: every thread count fails alike after the same bytes.
  const Bytes cut(small_blocks.begin(), small_blocks.begin() + static_cast<ptrdiff_t>(small_blocks.size() / 2));
  check_all_thread_counts(cut, "cut in the middle");
  for (size_t at : {small_blocks.size() / 3, small_blocks.size() - 6}) {
    Bytes flipped = small_blocks;
    flipped[at] ^= 0x10;
    check_all_thread_counts(flipped, "bit flipped at " + std::to_string(at));
  }
}

// Members decoded whole by workers while the calling thread decodes a long
// member in chunk runs of its own, both from one pool of buffers.
TEST(GzipThreads, MembersDecodedByWorkersBesideChunkRuns) {
  const ParallelTuning t = member_tuning();
  Members ms;
  for (uint32_t i = 0; i < 24; ++i) ms.add(words(2000 + 700 * i, 70 + i), 6, 2);
  ms.add(words(400000, 95), 6, 2);  // longer than a region's output
  for (uint32_t i = 0; i < 16; ++i) ms.add(words(3000 + 500 * i, 100 + i), 6, 2);
  check_all_thread_counts(ms.gz, "many members", &ms.text, t);
  Bytes flipped = ms.gz;
  flipped[ms.starts[30] + 40] ^= 0x08;
  check_all_thread_counts(flipped, "many members, one damaged", nullptr, t);
}

// The gzip member of `input` written by the encoder in writes of `chunk` bytes,
// with 1 MiB segments and three workers at this limit.
Result<Bytes> encode_gzip(const Bytes& input, size_t threads, size_t chunk, output::ByteWriter* writer = nullptr) {
  return qel::test::encode_in_writes<Encoder>(input, qel::test::opts(threads, 24 << 20, 1), chunk, writer);
}

TEST(GzipThreads, EncoderBytesIndependentOfTheThreadCount) {
  Bytes input = words(2 * (1 << 20) + 4321, 65);
  const Bytes noise = random_bytes(100000, 66);
  input.insert(input.end(), noise.begin(), noise.end());
  const auto reference = encode_gzip(input, 1, input.size());
  ASSERT_TRUE(reference) << reference.error().message();
  for (auto [threads, chunk] : {std::pair<size_t, size_t>{2, 1 << 20}, {3, 4097}, {8, 65536}}) {
    const auto out = encode_gzip(input, threads, chunk);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(*out == *reference) << threads << " threads, writes of " << chunk;
  }
  const Outcome back = decode_with(*reference, 3);
  ASSERT_TRUE(back.report) << error_text(back.report);
  EXPECT_TRUE(back.data == input);

  // A writer failing its third write (the header is the first): the error
  // arrives, and nothing is written after it.
  for (size_t threads : {3, 8}) {
    qel::test::FailingWriter writer(3, false, ENOSPC, EIO);
    const auto out = encode_gzip(input, threads, 65536, &writer);
    ASSERT_FALSE(out) << threads;
    ASSERT_NE(out.error().io_error(), nullptr) << out.error().message();
    EXPECT_EQ(out.error().io_error()->os_code(), ENOSPC);
    EXPECT_EQ(writer.writes, 3) << threads;
  }
}

}  // namespace
}  // namespace qel::gzip::test
