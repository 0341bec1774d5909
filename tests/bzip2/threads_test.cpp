// The parallel paths of bzip2 at several thread counts, on inputs small enough
// for the thread sanitizer (scripts/test runs the *Threads suites under it):
// the pooled magic scan, block candidates on the workers and the chain walk, a
// fault or a refusing sink in the middle of a run, and the encoder's workers
// with a writer that fails or an encoder dropped with blocks in flight, and
// indexed readers opened side by side as a process's first hashes.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bzip2/indexed.hpp"
#include "bzip2/scanner.hpp"
#include "fixtures.hpp"
#include "peers.hpp"

namespace qel::bzip2_test {
namespace {

constexpr size_t kParallel[] = {2, 3, 8};

// Text, runs and noise over several level-1 blocks, then incompressible bytes
// so that the file is longer than one scan chunk.
const Fixture& long_file() {
  static const Fixture f = [] {
    TempDir dir;
    const Bytes plain = concat({sample_data(300000, 41), test_support::random_bytes(format::SCAN_CHUNK + 100000, 42)});
    return Fixture{"bzip2 -1, longer than a scan chunk", compress_with(dir, "bzip2 -1 -c", plain, "long"), plain};
  }();
  return f;
}

TEST(Bzip2Threads, DecodesLikeTheSerialDecoder) {
  TempDir dir;
  const Bytes text = sample_data(250000, 43);
  const CraftedFile crafted = crafted_false_markers();
  const Fixture cases[] = {
      long_file(),
      {"pbzip2, one stream per block", compress_with(dir, "pbzip2 -1 -b1 -p2 -c", text, "streams"), text},
      {"crafted false markers", crafted.input, crafted.decoded},
  };
  ASSERT_GT(long_file().compressed.size(), format::SCAN_CHUNK);
  for (const Fixture& f : cases) {
    ASSERT_FALSE(f.compressed.empty()) << f.name << ": the reference tool produced nothing";
    for (size_t threads : kParallel) {
      for (size_t limit : {kMinLimit, kDefaultLimit}) {
        const Outcome o = decode_with(f.compressed, threads, limit);
        ASSERT_TRUE(o.result) << f.name << " threads " << threads << ": " << describe(o.result);
        EXPECT_TRUE(o.data == f.original) << f.name << " threads " << threads << " limit " << limit;
        EXPECT_EQ(o.flushes, 1u);
      }
    }
  }
}

// Counts the decoder's pool threads ("qel-N") when the first output arrives.
class ThreadCountingSink final : public output::OutputSink {
 public:
  IoResult<void> write_borrowed(output::ByteSpan b) override {
    if (!threads_at_first_write) threads_at_first_write = test_support::live_threads("qel-");
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
  std::optional<size_t> threads_at_first_write;
  Bytes data;
};

// A stream of one block (the common small file) is decoded without a pool:
// one is started only when more follows the first block, before any output.
TEST(Bzip2Threads, OneBlockStartsNoPool) {
  TempDir dir;
  const Bytes text = sample_data(60000, 47);
  const Bytes one = compress_with(dir, "bzip2 -1 -c", text, "one");
  ASSERT_FALSE(one.empty());
  // Threads of pools other tests dropped may still be ending, never starting.
  const size_t before = test_support::live_threads("qel-");
  ThreadCountingSink sink;
  decode::DecodeOptions opt;
  opt.threads = 8;
  const auto r = decode::decompress_to_sink_with_progress(one, sink, opt, {});
  ASSERT_TRUE(r) << describe(r);
  EXPECT_TRUE(sink.data == text);
  ASSERT_TRUE(sink.threads_at_first_write);
  EXPECT_LE(*sink.threads_at_first_write, before);
  // The same stream with anything after it goes the pooled way and still
  // decodes (a second stream) or fails (trailing bytes) as the serial decoder does.
  const Bytes two = concat({one, one});
  const Bytes trailing = concat({one, Bytes{'x', 'y'}});
  for (const Bytes* input : {&two, &trailing}) {
    const Outcome serial = decode_with(*input, 1);
    const Outcome pooled = decode_with(*input, 8);
    EXPECT_EQ(describe(pooled.result), describe(serial.result));
    EXPECT_TRUE(pooled.data == serial.data);
  }
  EXPECT_TRUE(decode_with(two, 8).data == concat({text, text}));
}

// Refuses every write after the first `allowed` ones.
class RefusingSink final : public output::OutputSink {
 public:
  explicit RefusingSink(size_t allowed) : allowed_(allowed) {}
  IoResult<void> write_borrowed(output::ByteSpan b) override {
    if (writes == allowed_) return fail_io(error::IoError::make(error::IoKind::Other, "sink refused"));
    ++writes;
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
  Bytes data;
  size_t writes = 0;

 private:
  size_t allowed_;
};

TEST(Bzip2Threads, AFaultOrARefusingSinkEndsTheRunAlike) {
  const Fixture& f = long_file();
  TempDir dir;
  const Bytes text = sample_data(500000, 44);
  const Bytes short_file = compress_with(dir, "bzip2 -1 -c", text, "short");
  const auto flipped = [](Bytes b, uint64_t bit) {
    b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    return b;
  };
  const auto scan = format::scan_range(short_file, 0, short_file.size());
  ASSERT_GE(scan.blocks.size(), 4u);
  Bytes in_third_block = f.compressed;
  in_third_block[in_third_block.size() / 4] ^= 0x24;
  // Damage inside a block of the long file, or in a short one (shorter than a
  // scan chunk, which goes to the pool all the same) in the magic of the block
  // after a good one, while the workers still decode the blocks past it: every
  // thread count delivers what one thread does, every block before the damage,
  // then the same error.
  const struct {
    const char* name;
    Bytes input;
    const Bytes& original;
  } cases[] = {
      {"a byte in the third block", in_third_block, f.original},
      {"the third block's magic", flipped(short_file, scan.blocks[2].bit_offset + 7), text},
  };
  for (const auto& c : cases) {
    const Outcome serial = decode_with(c.input, 1);
    ASSERT_FALSE(serial.result) << c.name;
    EXPECT_GT(serial.data.size(), 0u) << c.name;
    EXPECT_TRUE(std::equal(serial.data.begin(), serial.data.end(), c.original.begin())) << c.name;
    for (size_t threads : kParallel) {
      const Outcome o = decode_with(c.input, threads);
      EXPECT_EQ(describe(o.result), describe(serial.result)) << c.name << ", threads " << threads;
      EXPECT_EQ(o.data.size(), serial.data.size()) << c.name << ", threads " << threads;
      EXPECT_TRUE(o.data == serial.data) << c.name << ", threads " << threads;
      EXPECT_EQ(o.flushes, 0u);
    }
  }
  // A sink that refuses its third write stops the workers with its error.
  for (size_t threads : kParallel) {
    RefusingSink sink(2);
    decode::DecodeOptions opt;
    opt.threads = threads;
    const auto r = decode::decompress_to_sink_with_progress(f.compressed, sink, opt, {});
    ASSERT_FALSE(r) << threads;
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(r.error().message(), "sink refused");
    EXPECT_EQ(sink.writes, 2u);
    EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), f.original.begin())) << threads;
  }
}

TEST(Bzip2Threads, EncoderBytesIndependentOfTheThreadCount) {
  namespace enc = bz2_encode::testing;
  const Bytes input = concat({sample_data(350000, 44), test_support::random_bytes(60000, 45)});
  const auto reference = enc::compress(input, uint8_t{1}, 1);
  ASSERT_TRUE(reference) << describe(reference);
  for (auto [threads, piece] : {std::pair<size_t, size_t>{2, 0}, {3, 4097}, {8, 65536}}) {
    const auto out =
        enc::compress(input, uint8_t{1}, threads, piece ? std::vector<size_t>{piece} : std::vector<size_t>{});
    ASSERT_TRUE(out) << describe(out);
    EXPECT_TRUE(*out == *reference) << threads << " threads, writes of " << piece;
  }
  const Outcome back = decode_with(*reference, 3);
  ASSERT_TRUE(back.result) << describe(back.result);
  EXPECT_TRUE(back.data == input);

  // Dropped with blocks in flight: what it wrote is a prefix of the stream.
  Bytes dropped;
  {
    output::VecWriter vw(dropped);
    auto e = enc::make_encoder(vw, 3, 1);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->write_all(input));
  }
  EXPECT_LT(dropped.size(), reference->size());
  EXPECT_TRUE(std::equal(dropped.begin(), dropped.end(), reference->begin()));
}

// Opens `count` indexed readers over `packed` from as many threads at once
// and reads each through: how many gave back `text`.
size_t open_readers_at_once(size_t count, const Bytes& packed, const Bytes& text) {
  std::barrier start(static_cast<std::ptrdiff_t>(count));
  std::atomic<size_t> good{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < count; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      auto r = indexed::IndexedReader::from_source(source::Source::from_bytes(packed), std::nullopt, 1, kDefaultLimit,
                                                   size_t{1} << 20);
      if (!r) return;
      Bytes out(text.size());
      auto got = r->read(out);
      if (got && *got == text.size() && out == text) ++good;
    });
  }
  for (auto& t : readers) t.join();
  return good;
}

// Indexed readers opened from several threads at once as the first thing a
// process does (Python threads each opening one, say) hash their inputs side
// by side before anything else has hashed: the hash library detects the
// processor's features on its first use and keeps them in a global. In a
// child process of its own, started afresh (not forked from this one, which
// may have hashed already); under the thread sanitizer a race there is
// reported and fails the child.
TEST(Bzip2Threads, ReadersOpenedAtOnceAsTheProcessFirstHashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kReaders = 4;
  const Bytes text = sample_data(60000, 48);
  const auto packed = bz2_encode::testing::compress(text, uint8_t{1}, 1);
  ASSERT_TRUE(packed) << describe(packed);
  EXPECT_EXIT(std::exit(open_readers_at_once(kReaders, *packed, text) == kReaders ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::bzip2_test
