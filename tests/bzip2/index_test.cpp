// The seek index built while decoding: its invariants on every peer file, block
// ranges against bzip2recover, the source digest against b3sum, and the record
// layouts of empty and repeated streams.
#include <gtest/gtest.h>

#include <sstream>

#include "bzip2/crc.hpp"
#include "bzip2/decode.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

Result<index::Index> build(const Bytes& in, size_t threads, size_t limit = kDefaultLimit) {
  RecordingSink sink;
  auto pool = decode::thread_pool(threads);
  if (!pool) return fail(pool.error());
  return decode::decode_to_sink_impl_with_prefetched(in, *pool, limit, std::nullopt, sink, {});
}

// Every invariant an index built by the decoder promises its readers.
void check_invariants(const index::Index& idx, const Bytes& in, const std::string& what) {
  ASSERT_FALSE(idx.streams.empty()) << what;
  EXPECT_EQ(idx.streams[0].header_byte, 0u) << what;
  EXPECT_EQ(idx.source_bytes, in.size()) << what;
  uint64_t block = 0, decoded = 0;
  for (size_t s = 0; s < idx.streams.size(); ++s) {
    const auto& st = idx.streams[s];
    const uint64_t next = (st.eos_bit + 87) / 8;
    EXPECT_EQ(next, s + 1 < idx.streams.size() ? idx.streams[s + 1].header_byte : in.size()) << what;
    EXPECT_EQ(st.first_block, block) << what;
    EXPECT_EQ(st.decoded_start, decoded) << what;
    EXPECT_GE(st.block_size_100k, 1);
    EXPECT_LE(st.block_size_100k, 9);
    uint64_t bit = st.header_byte * 8 + 32, sum = 0;
    uint32_t crc = 0;
    for (uint64_t k = st.first_block; k < st.first_block + st.block_count; ++k) {
      const auto& b = idx.blocks.at(k);
      EXPECT_EQ(b.stream, s) << what;
      EXPECT_EQ(b.compressed_start_bit, bit) << what;
      EXPECT_EQ(b.decoded_start, decoded + sum) << what;
      bit = b.compressed_end_bit;
      sum += b.decoded_bytes;
      crc = crc::fold_stream(crc, b.expected_crc);
    }
    EXPECT_EQ(st.eos_bit, bit) << what;
    EXPECT_EQ(st.decoded_bytes, sum) << what;
    EXPECT_EQ(st.expected_crc, crc) << what;
    block += st.block_count;
    decoded += sum;
  }
  EXPECT_EQ(block, idx.blocks.size()) << what;
  EXPECT_EQ(idx.decoded_bytes, decoded) << what;
  EXPECT_EQ(idx.source_hash, index::blake3(in)) << what;
}

TEST(Index, PeerFilesAgreeWithTheOraclesAtEveryThreadCount) {
  for (const auto& f : PeerFixtures::get().all()) {
    auto serial = build(f.compressed, 1);
    ASSERT_TRUE(serial) << f.name << ": " << describe(serial);
    check_invariants(*serial, f.compressed, f.name);
    EXPECT_EQ(serial->decoded_bytes, f.original.size()) << f.name;
    for (auto [threads, limit] : {std::pair{size_t{2}, kMinLimit}, std::pair{size_t{8}, kDefaultLimit}}) {
      auto par = build(f.compressed, threads, limit);
      ASSERT_TRUE(par) << f.name << " " << threads;
      EXPECT_TRUE(*par == *serial) << f.name << " " << threads;
    }
    if (f.compressed.size() > 100) {
      TempDir dir;
      write_file(dir.file("x.bz2"), f.compressed);
      // bzip2recover reports each block from the bit after its magic to its last bit.
      // (It gives up on inputs without any block.)
      auto out = serial->blocks.empty() ? std::optional<std::string>("")
                                        : run_capture("cd '" + dir.path().string() + "' && bzip2recover x.bz2 2>&1");
      ASSERT_TRUE(out) << f.name;
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      std::istringstream lines(*out);
      std::string line;
      while (std::getline(lines, line)) {
        unsigned long long n, a, b;
        // The stretch after the end of stream is listed last, marked incomplete.
        if (line.find("incomplete") == std::string::npos &&
            std::sscanf(line.c_str(), " block %llu runs from %llu to %llu", &n, &a, &b) == 3)
          ranges.emplace_back(a - 48, b + 1);
      }
      ASSERT_EQ(ranges.size(), serial->blocks.size()) << f.name;
      for (size_t k = 0; k < ranges.size(); ++k) {
        EXPECT_EQ(serial->blocks[k].compressed_start_bit, ranges[k].first) << f.name << " block " << k;
        EXPECT_EQ(serial->blocks[k].compressed_end_bit, ranges[k].second) << f.name << " block " << k;
      }
    }
    TempDir dir;
    write_file(dir.file("x.bz2"), f.compressed);
    auto sum = run_capture("b3sum --no-names '" + dir.file("x.bz2") + "'");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->substr(0, 64), test_support::hex(serial->source_hash)) << f.name;
  }
}

TEST(Index, RecordsOfEmptyAndRepeatedStreams) {
  auto one = build(empty_stream(), 2);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->streams.size(), 1u);
  const index::StreamIndex want{0, 9, 0, 0, 0, 0, 32, 0};
  EXPECT_TRUE(one->streams[0] == want);
  EXPECT_TRUE(one->blocks.empty());
  EXPECT_EQ(one->source_bytes, 14u);
  EXPECT_EQ(one->decoded_bytes, 0u);

  StreamWriter sw('5');
  sw.add(block_for_raw(bytes_of("some bytes for a block")));
  const Bytes with_block = sw.finish();
  const Bytes in = concat({empty_stream('3'), with_block});
  auto two = build(in, 3);
  ASSERT_TRUE(two);
  check_invariants(*two, in, "empty then block");
  ASSERT_EQ(two->streams.size(), 2u);
  EXPECT_EQ(two->streams[0].first_block, 0u);
  EXPECT_EQ(two->streams[1].first_block, 0u);
  EXPECT_EQ(two->streams[1].header_byte, (two->streams[0].eos_bit + 87) / 8);
  EXPECT_EQ(two->streams[1].block_size_100k, 5);
  ASSERT_EQ(two->blocks.size(), 1u);
  EXPECT_EQ(two->blocks[0].stream, 1u);

  const Bytes twice = concat({with_block, with_block});
  auto rep = build(twice, 1);
  ASSERT_TRUE(rep);
  check_invariants(*rep, twice, "twice");
  ASSERT_EQ(rep->blocks.size(), 2u);
  EXPECT_EQ(rep->blocks[1].decoded_start, rep->streams[0].decoded_bytes);
  EXPECT_GT(rep->blocks[1].decoded_start, 0u);

  // One bit of difference (in the padding of the first stream) changes the digest
  // only. The block's text leaves the end-of-stream record ending inside a byte,
  // so there is padding to change.
  Bytes padded = twice;
  const uint64_t after_crc = rep->streams[0].eos_bit + 80;
  ASSERT_NE(after_crc % 8, 0u);
  padded[after_crc / 8] ^= 1;
  auto other = build(padded, 1);
  ASSERT_TRUE(other) << describe(other);
  EXPECT_TRUE(other->streams == rep->streams);
  EXPECT_TRUE(other->blocks == rep->blocks);
  EXPECT_NE(other->source_hash, rep->source_hash);
}

}  // namespace
}  // namespace qel::bzip2_test

namespace qel::bzip2_test {
namespace {

// The first block decoded ahead is taken from its slot, never decoded and written
// again, with or without a pool.
TEST(Index, PrefetchedFirstBlockIsUsedOnce) {
  const auto& f = PeerFixtures::get().by_name("bzip2 -1");
  auto first = decoder::decode_first_candidate(f.compressed);
  ASSERT_TRUE(first);
  const uint64_t first_len = first->second.decoded_len;
  for (size_t threads : {1, 3}) {
    decode::PrefetchedBlock pre{first->first, first->second};
    pre.candidate.bytes = {};
    RecordingSink sink;
    auto pool = decode::thread_pool(threads);
    ASSERT_TRUE(pool);
    auto idx =
        decode::decode_to_sink_impl_with_prefetched(f.compressed, *pool, kDefaultLimit, std::move(pre), sink, {});
    ASSERT_TRUE(idx) << describe(idx);
    EXPECT_EQ(idx->decoded_bytes, f.original.size());
    EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), f.original.begin() + first_len));
    EXPECT_EQ(sink.data.size(), f.original.size() - first_len);
  }
}

}  // namespace
}  // namespace qel::bzip2_test
