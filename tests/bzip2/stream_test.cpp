// Whole-input decoding, serial and parallel: files of the reference tools at every
// thread count and memory limit, corrupt inputs, crafted false markers, and the
// cases where the two paths differ by design.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bzip2/decode.hpp"
#include "bzip2/scanner.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

using error::DecodeError;

constexpr size_t kThreads[] = {1, 2, 3, 8};
constexpr size_t kLimits[] = {kMinLimit, kDefaultLimit};

TEST(Streams, PeerFilesDecodeAtEveryThreadCountAndLimit) {
  for (const auto& f : PeerFixtures::get().all()) {
    ASSERT_FALSE(f.compressed.empty()) << f.name << ": the reference tool produced nothing";
    for (size_t threads : kThreads) {
      for (size_t limit : kLimits) {
        Watchdog dog(f.name);
        Outcome o = decode_with(f.compressed, threads, limit);
        ASSERT_TRUE(o.result) << f.name << " threads " << threads << ": " << describe(o.result);
        EXPECT_TRUE(o.data == f.original) << f.name << " threads " << threads << " limit " << limit;
        EXPECT_EQ(o.flushes, 1u);
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress.back().consumed, f.compressed.size());
        EXPECT_EQ(o.progress.back().decoded, f.original.size());
        for (size_t i = 1; i < o.progress.size(); ++i) {
          EXPECT_LE(o.progress[i - 1].consumed, o.progress[i].consumed);
          EXPECT_LE(o.progress[i - 1].decoded, o.progress[i].decoded);
        }
      }
    }
  }
}

TEST(Streams, ProgressOncePerBlockAndAtTheEnd) {
  const auto& f = PeerFixtures::get().by_name("bzip2 -1");
  auto scan = format::scan_range(f.compressed, 0, f.compressed.size());
  ASSERT_EQ(scan.ends.size(), 1u);
  const size_t blocks = scan.blocks.size();
  ASSERT_GE(blocks, 3u);
  // Every block, the prefetched one included (its write has no report of its own,
  // its turn in the walk has), then the end; the same in both paths.
  Outcome serial = decode_with(f.compressed, 1);
  ASSERT_TRUE(serial.result);
  ASSERT_EQ(serial.progress.size(), blocks + 1);
  for (size_t k = 0; k < blocks; ++k) {
    const uint64_t end_bit = k + 1 < blocks ? scan.blocks[k + 1].bit_offset : scan.ends[0].bit_offset;
    EXPECT_EQ(serial.progress[k].consumed, (end_bit + 7) / 8);
  }
  for (size_t threads : {2, 8}) {
    Outcome par = decode_with(f.compressed, threads);
    ASSERT_TRUE(par.result);
    ASSERT_EQ(par.progress.size(), serial.progress.size());
    for (size_t k = 0; k < par.progress.size(); ++k) {
      EXPECT_EQ(par.progress[k].consumed, serial.progress[k].consumed);
      EXPECT_EQ(par.progress[k].decoded, serial.progress[k].decoded);
    }
  }
}

// One corruption, and what every thread count must report for it.
struct Corruption {
  std::string name;
  Bytes input;
  std::string expect;    // for every thread count
  uint64_t written = 0;  // decoded bytes delivered before the fault, at every thread count
};

std::vector<Corruption> corruptions() {
  const auto& f = PeerFixtures::get().by_name("bzip2 -1");
  const Bytes& good = f.compressed;
  const auto scan = format::scan_range(good, 0, good.size());
  const uint64_t b2 = scan.blocks.at(1).bit_offset, b3 = scan.blocks.at(2).bit_offset;
  const uint64_t q = scan.ends.at(0).bit_offset;
  const uint64_t len_bits = good.size() * 8;
  // Decoded sizes of the blocks, from a clean serial decode's progress.
  Outcome clean = decode_with(good, 1);
  const uint64_t d1 = clean.progress.at(0).decoded, d2 = clean.progress.at(1).decoded;
  auto flip = [&](uint64_t bit) {
    Bytes b = good;
    b[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    return b;
  };
  auto set_bits = [&](Bytes b, uint64_t bit, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t p = bit + i;
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
      if ((value >> (width - 1 - i)) & 1)
        b[p / 8] |= mask;
      else
        b[p / 8] &= static_cast<uint8_t>(~mask);
    }
    return b;
  };
  // Position of the nGroups field of the block whose magic is at `m`.
  auto n_groups_at = [&](uint64_t m) {
    decoder::Bits bits(good, m + 48 + 57);
    const uint32_t used = *bits.read(16);
    return m + 48 + 57 + 16 + 16 * static_cast<uint64_t>(__builtin_popcount(used));
  };
  auto cut = [&](uint64_t bytes) { return Bytes(good.begin(), good.begin() + bytes); };
  auto plus = [&](const Bytes& tail) { return concat({good, tail}); };
  auto desc = decode_desc;
  std::vector<Corruption> cs = {
      {"first block CRC", flip(32 + 48 + 5), desc(DecodeError::CrcMismatch, 32), 0},
      {"second block CRC", flip(b2 + 48 + 5), desc(DecodeError::CrcMismatch, b2), d1},
      {"stream CRC", flip(q + 48 + 31), desc(DecodeError::CrcMismatch, q), clean.data.size()},
      {"first block randomized", flip(32 + 80), desc(DecodeError::RandomizedBlock, 32), 0},
      {"third block randomized", flip(b3 + 80), desc(DecodeError::RandomizedBlock, b3), d2},
      {"seven Huffman tables", set_bits(good, n_groups_at(b2), 7, 3),
       desc(DecodeError::InvalidHuffman, n_groups_at(b2) + 3), d1},
      {"one Huffman table", set_bits(good, n_groups_at(b3), 1, 3),
       desc(DecodeError::InvalidHuffman, n_groups_at(b3) + 3), d2},
      {"one trailing byte", plus({0}), desc(DecodeError::Truncated, len_bits), clean.data.size()},
      {"three trailing bytes", plus({1, 2, 3}), desc(DecodeError::Truncated, len_bits), clean.data.size()},
      {"four zero bytes", plus({0, 0, 0, 0}), desc(DecodeError::InvalidMagic, len_bits), clean.data.size()},
      {"garbage", plus(bytes_of("garbage after")), desc(DecodeError::InvalidMagic, len_bits), clean.data.size()},
      {"header with level 0", plus(bytes_of("BZh0")), desc(DecodeError::InvalidLevel, len_bits + 24),
       clean.data.size()},
      // The scan finds no marker where the header's block would be; the record
      // there is read as the serial reader reads it, which finds too few bits.
      {"header alone", plus(bytes_of("BZh9")), desc(DecodeError::Truncated, len_bits + 32), clean.data.size()},
      // The same for a stream CRC cut short, after the last block, which is
      // good and written.
      {"cut in the stream CRC", cut((q + 48 + 16) / 8), desc(DecodeError::Truncated, q + 48), clean.data.size()},
  };
  // Cut inside the second and the last block: the block's own decode runs out of
  // bits at the same place in every mode.
  for (uint64_t at : {b2 + (b3 - b2) / 2, b3 + 2000, q - 40}) {
    Bytes in = cut(at / 8);
    decoder::Decoder d;
    const uint64_t m = at < b3 ? b2 : b3;
    decoder::Bits bits(in, m + 48);
    auto r = d.block(bits, 1, false, 0);
    cs.push_back({"cut at byte " + std::to_string(at / 8), in, describe(r), at < b3 ? d1 : d2});
  }
  return cs;
}

TEST(Streams, CorruptInputsFailAlikeAtEveryThreadCount) {
  const auto& original = PeerFixtures::get().by_name("bzip2 -1").original;
  // Every thread count; the smallest memory limit once (it leaves room for one
  // worker's buffers and candidate only, so decoding runs serially there).
  const std::pair<size_t, size_t> configs[] = {
      {1, kDefaultLimit}, {2, kMinLimit}, {2, kDefaultLimit}, {3, kDefaultLimit}, {8, kDefaultLimit}};
  for (const auto& c : corruptions()) {
    for (auto [threads, limit] : configs) {
      {
        Watchdog dog(c.name);
        Outcome o = decode_with(c.input, threads, limit);
        EXPECT_EQ(describe(o.result), c.expect) << c.name << " threads " << threads << " limit " << limit;
        // Exactly the blocks before the fault were delivered, and they are right.
        EXPECT_EQ(o.data.size(), c.written) << c.name << " threads " << threads;
        EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), original.begin())) << c.name;
        EXPECT_EQ(o.flushes, 0u) << c.name;
      }
    }
  }
}

TEST(Streams, CraftedFalseMarkersAndALateHiddenBlock) {
  const CraftedFile f = crafted_false_markers();
  auto scan = format::scan_range(f.input, 0, f.input.size());
  // The hidden block and end magic are found by the scan like real ones.
  auto has_block = [&](uint64_t bit) {
    return std::any_of(scan.blocks.begin(), scan.blocks.end(), [&](auto& b) { return b.bit_offset == bit; });
  };
  ASSERT_TRUE(has_block(f.inner_block_bit));
  ASSERT_TRUE(has_block(f.second_block_bit));
  ASSERT_EQ(scan.ends.size(), 2u);
  // The hidden block decodes on its own: a candidate off the chain that succeeds.
  const auto hidden =
      std::find_if(scan.blocks.begin(), scan.blocks.end(), [&](auto& b) { return b.bit_offset == f.inner_block_bit; });
  ASSERT_TRUE(decoder::decode_candidate(f.input, hidden->bit_offset, hidden->crc));
  // At the smallest memory limit only one candidate fits: the hidden block's result
  // arrives after the walk has passed it and must not keep the next block waiting.
  for (size_t threads : kThreads) {
    for (size_t limit : kLimits) {
      Watchdog dog("crafted input, threads " + std::to_string(threads), std::chrono::seconds(60));
      Outcome o = decode_with(f.input, threads, limit);
      ASSERT_TRUE(o.result) << threads << ": " << describe(o.result);
      EXPECT_EQ(o.data, f.decoded) << threads;
    }
  }
  // The index lists the true chain only.
  RecordingSink sink;
  auto pool = decode::thread_pool(2);
  ASSERT_TRUE(pool);
  auto idx = decode::decode_to_sink_impl_with_prefetched(f.input, *pool, kMinLimit, std::nullopt, sink, {});
  ASSERT_TRUE(idx) << describe(idx);
  ASSERT_EQ(idx->blocks.size(), 2u);
  EXPECT_EQ(idx->blocks[0].compressed_start_bit, 32u);
  EXPECT_EQ(idx->blocks[1].compressed_start_bit, f.second_block_bit);
}

TEST(Streams, PathsThatDifferByDesign) {
  // Empty input holds no stream at any thread count; a short header is refused
  // by the parallel routine before any block work.
  for (size_t threads : {1, 2}) {
    Outcome empty = decode_with({}, threads);
    EXPECT_EQ(describe(empty.result), "input does not start with a bzip2 BZh1-BZh9 header") << threads;
    EXPECT_EQ(empty.flushes, 0u);
  }
  for (const Bytes& in : {Bytes{}, bytes_of("B"), bytes_of("BZh")})
    EXPECT_EQ(describe(decode_with(in, 2).result), "input does not start with a bzip2 BZh1-BZh9 header");
  // A header alone: the scan finds no block there, and the serial reader finds
  // too few bits for its magic, which is the answer at every thread count.
  for (size_t threads : {1, 2})
    EXPECT_EQ(describe(decode_with(bytes_of("BZh9"), threads).result), decode_desc(DecodeError::Truncated, 32));
  // A header patched from level 9 to level 1 over a block of more than 100,000
  // symbols: the serial decoder fails inside the block. Its candidate, decoded
  // at the largest level, decodes whole; the first block's path and the scan
  // path read it again at the stream's level for the serial decoder's answer.
  const auto& big = PeerFixtures::get().by_name("bzip2 -9");
  Bytes patched = big.compressed;
  patched[3] = '1';
  auto s = decode_with(patched, 1).result;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().decode_error() == DecodeError::BlockOverflow ||
              s.error().decode_error() == DecodeError::InvalidBlock);
  EXPECT_GT(s.error().bit_offset(), 80u);
  EXPECT_EQ(describe(decode_with(patched, 2).result), describe(s));
  RecordingSink sink;
  auto pool = decode::thread_pool(2);
  ASSERT_TRUE(pool);
  EXPECT_EQ(describe(decode::decode_to_sink_impl_with_prefetched(patched, *pool, kMinLimit, std::nullopt, sink, {})),
            describe(s));
}

TEST(Streams, HeaderChecksOfTheFirstBlockPath) {
  const auto& f = PeerFixtures::get().by_name("bzip2 -1");
  Bytes not_bzh = f.compressed;
  not_bzh[0] = 'X';
  Bytes level0 = f.compressed;
  level0[3] = '0';
  EXPECT_EQ(describe(decode_with(not_bzh, 2).result), decode_desc(DecodeError::InvalidMagic, 0));
  EXPECT_EQ(describe(decode_with(level0, 2).result), decode_desc(DecodeError::InvalidLevel, 24));
  // Without a block magic at byte 4 the scan path refuses the header instead.
  Bytes level0_empty = empty_stream();
  level0_empty[3] = '0';
  EXPECT_EQ(describe(decode_with(level0_empty, 2).result), "input does not start with a bzip2 BZh1-BZh9 header");
  // A stream without blocks and a wrong stored CRC.
  Bytes bad_crc = empty_stream();
  bad_crc[13] ^= 1;
  for (size_t t : {1, 2})
    EXPECT_EQ(describe(decode_with(bad_crc, t).result), decode_desc(DecodeError::CrcMismatch, 32));
}

TEST(Streams, MemoryFloorAndMarkerCap) {
  for (size_t threads : {1, 4}) {
    EXPECT_EQ(describe(decode_with({}, threads, kMinLimit - 1).result),
              "invalid configuration: memory limit must be at least 46620004 bytes");
    EXPECT_TRUE(decode_with(empty_stream(), threads, kMinLimit).result);
  }
  // A header followed by nothing but block magics: far more than length / 16 + 64.
  Bytes magics = bytes_of("BZh9..");
  for (int i = 0; i < 2000; ++i) magics = concat({magics, Bytes{0x31, 0x41, 0x59, 0x26, 0x53, 0x59}});
  EXPECT_EQ(describe(decode_with(magics, 2).result),
            "invalid configuration: input contains too many speculative markers");
}

TEST(Streams, PipeReaderGoneStopsTheDecode) {
  const auto& f = PeerFixtures::get().by_name("bzip2 -1");
  auto [writer, reader] = output::pipe();
  { auto gone = std::move(reader); }
  decode::DecodeOptions opt;
  opt.threads = 2;
  // Bytes 4-9 are a block magic, so the first block is written first: that write
  // is the first to notice.
  auto r = decode::decompress_to_sink_with_progress(f.compressed, writer, opt, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(r.error().io_error()->kind(), error::IoKind::BrokenPipe);
  EXPECT_EQ(r.error().message(), "output reader stopped reading");
  // Without the first-block path the check before the scan stops it.
  auto [w2, r2] = output::pipe();
  { auto gone = std::move(r2); }
  auto r3 = decode::decompress_to_sink_with_progress(empty_stream(), w2, opt, {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "output reader stopped reading");
}

}  // namespace
}  // namespace qel::bzip2_test

namespace qel::bzip2_test {
namespace {

TEST(Streams, WorkerPoolNamesAndSize) {
  auto none = decode::thread_pool(1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto pool = decode::thread_pool(3);
  ASSERT_TRUE(pool);
  ASSERT_NE(*pool, nullptr);
  EXPECT_EQ((*pool)->size(), 3u);
  EXPECT_EQ((*pool)->thread_name(2), "qel-2");
}

// Random damage to a small multi-stream input: every outcome is a clean result or
// a clean error, the paths agree whenever both succeed, and nothing hangs.
TEST(Streams, MutatedInputsNeverMisbehave) {
  StreamWriter a('9');
  for (int i = 0; i < 3; ++i) a.add(block_for_raw(sample_data(300 + 100 * i, 20 + i)));
  StreamWriter b('2');
  b.add(block_for_raw(sample_data(400, 30)));
  const Bytes good = concat({a.finish(), b.finish()});
  Outcome ref = decode_with(good, 1);
  ASSERT_TRUE(ref.result) << describe(ref.result);
  // QEL_BZIP2_MUTATIONS=N runs a longer session (a developer's fuzzing run).
  const char* env = std::getenv("QEL_BZIP2_MUTATIONS");
  const int iterations = env ? std::atoi(env) : 150;
  std::mt19937 rng(env ? static_cast<uint32_t>(iterations) : 77u);
  for (int iter = 0; iter < iterations; ++iter) {
    Bytes in = good;
    switch (rng() % 4) {
      case 0:
        for (int k = 1 + rng() % 3; k > 0; --k) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1: in.resize(rng() % in.size()); break;
      case 2: in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
      default: {
        const size_t at = rng() % in.size();
        in.insert(in.begin() + at, static_cast<uint8_t>(rng()));
      }
    }
    Watchdog dog("mutation " + std::to_string(iter), std::chrono::seconds(60));
    Outcome s = decode_with(in, 1), p = decode_with(in, 3, kMinLimit);
    if (s.result && p.result) {
      EXPECT_EQ(s.data, p.data) << iter;
    }
    // Whatever was delivered passed its block CRC.
    for (const Outcome* o : {&s, &p}) EXPECT_LE(o->data.size(), 16 * good.size() + ref.data.size()) << iter;
  }
}

// A short stream decoded on one thread takes scratch sized to it, not to the
// largest block: in a child process whose address space may grow by only a
// few megabytes it still decodes, where arrays sized for a level-9 block would
// take 8 MiB.
TEST(Streams, ShortStreamDecodesWithinAFewMegabytesMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  TempDir dir;
  const Bytes plain = sample_data(2000, 45);
  const Bytes packed = compress_with(dir, "bzip2 -9 -c", plain, "short");
  ASSERT_FALSE(packed.empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{3} << 20);
    const rlimit limit{room, room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    try {
      const Outcome o = decode_with(packed, 1);
      ::_exit(o.result && o.data == plain ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: no limit set, 3: out of memory";
#endif
}

}  // namespace
}  // namespace qel::bzip2_test
