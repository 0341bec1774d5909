// Random access through the seek index: the block cache's eviction and byte
// accounting, reads that cross block and stream ends, the decode counter, seeks
// at the edges of 64 bits, and index records that do not hold what they claim.
#include "bzip2/indexed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "bzip2/build_index.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

using indexed::BlockCache;
using indexed::IndexedReader;
using indexed::SeekFrom;

// ---------------------------------------------------------------------------
// BlockCache

struct CacheOp {
  char op;  // 'i': insert `len` bytes, expect kept; 'g': get, expect a hit
  size_t block;
  size_t len;
  bool expect;
  size_t bytes_after;
};

struct CacheCase {
  const char* name;
  size_t limit;
  std::vector<CacheOp> ops;
  std::vector<size_t> order;  // least recently used first, at the end
};

TEST(BlockCache, EvictionOrderLimitsAndByteTotals) {
  const std::vector<CacheCase> cases = {
      {"a hit refreshes: A B A C evicts B",
       20,
       {{'i', 0, 10, true, 10},
        {'i', 1, 10, true, 20},
        {'g', 0, 0, true, 20},
        {'i', 2, 10, true, 20},
        {'g', 1, 0, false, 20},
        {'g', 0, 0, true, 20}},
       {2, 0}},
      {"a block of exactly the limit evicts everything",
       20,
       {{'i', 0, 5, true, 5}, {'i', 1, 5, true, 10}, {'i', 2, 20, true, 20}, {'g', 0, 0, false, 20}},
       {2}},
      {"one byte over the limit is refused and nothing changes",
       20,
       {{'i', 0, 5, true, 5}, {'i', 1, 21, false, 5}, {'g', 1, 0, false, 5}, {'g', 0, 0, true, 5}},
       {0}},
      {"limit 0 caches nothing", 0, {{'i', 0, 1, false, 0}, {'g', 0, 0, false, 0}, {'i', 1, 100, false, 0}}, {}},
      {"several blocks leave for one, oldest first",
       30,
       {{'i', 0, 10, true, 10},
        {'i', 1, 10, true, 20},
        {'i', 2, 10, true, 30},
        {'g', 0, 0, true, 30},
        {'i', 3, 15, true, 25},
        {'g', 1, 0, false, 25},
        {'g', 2, 0, false, 25}},
       {0, 3}},
      {"inserting a cached block again replaces it",
       30,
       {{'i', 0, 10, true, 10}, {'i', 1, 10, true, 20}, {'i', 0, 15, true, 25}},
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockCache cache(c.limit);
    for (size_t k = 0; k < c.ops.size(); ++k) {
      const CacheOp& op = c.ops[k];
      SCOPED_TRACE("step " + std::to_string(k));
      if (op.op == 'i') {
        // Capacity beyond the length must not count.
        std::vector<uint8_t> bytes;
        bytes.reserve(op.len + 1000);
        bytes.assign(op.len, static_cast<uint8_t>(op.block));
        EXPECT_EQ(cache.insert(op.block, std::move(bytes)), op.expect);
      } else {
        const auto* got = cache.get(op.block);
        EXPECT_EQ(got != nullptr, op.expect);
        if (got != nullptr) {
          EXPECT_TRUE(std::all_of(got->begin(), got->end(), [&](uint8_t b) { return b == op.block; }));
        }
      }
      EXPECT_EQ(cache.bytes(), op.bytes_after);
      EXPECT_LE(cache.bytes(), cache.limit());
    }
    EXPECT_EQ(cache.order(), c.order);
    EXPECT_EQ(cache.count(), c.order.size());
  }
}

// ---------------------------------------------------------------------------
// The reader on real files

constexpr size_t kBig = size_t{64} << 20;

struct Sample {
  Bytes compressed;
  Bytes original;
  index::Index index;
};

// bzip2 -1 over 1.2 MB: a dozen blocks of one stream.
const Sample& one_stream() {
  static const Sample s = [] {
    TempDir dir;
    Sample x;
    x.original = sample_data(1200000, 11);
    x.compressed = compress_with(dir, "bzip2 -1 -c", x.original, "one");
    x.index = *decode::build_index(x.compressed, 2, kDefaultLimit);
    return x;
  }();
  return s;
}

// Two streams at different levels, the second written by pbzip2 (a stream per
// 100 kB), with an empty stream between.
const Sample& several_streams() {
  static const Sample s = [] {
    TempDir dir;
    Sample x;
    const Bytes a = sample_data(250000, 12), b = sample_data(450000, 13);
    x.original = concat({a, b});
    x.compressed = concat({compress_with(dir, "bzip2 -3 -c", a, "a"), empty_stream('5'),
                           compress_with(dir, "pbzip2 -1 -b1 -p2 -c", b, "b")});
    x.index = *decode::build_index(x.compressed, 2, kDefaultLimit);
    return x;
  }();
  return s;
}

IndexedReader open(const Sample& s, size_t cache_limit, std::optional<index::Index> idx = std::nullopt) {
  if (!idx) idx = s.index;
  auto r = IndexedReader::from_source(source::Source::from_bytes(s.compressed), std::move(idx), 1, kDefaultLimit,
                                      cache_limit);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

Bytes read_n(IndexedReader& r, size_t n) {
  Bytes out(n);
  auto got = r.read(out);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  out.resize(got ? *got : 0);
  return out;
}

Bytes slice(const Bytes& b, uint64_t at, size_t n) {
  at = std::min<uint64_t>(at, b.size());
  return Bytes(b.begin() + at, b.begin() + at + std::min<uint64_t>(n, b.size() - at));
}

TEST(IndexedReader, FixturesHaveManyBlocksAndStreams) {
  EXPECT_GE(one_stream().index.blocks.size(), 8u);
  EXPECT_EQ(one_stream().index.decoded_bytes, one_stream().original.size());
  EXPECT_GE(several_streams().index.streams.size(), 5u);
  EXPECT_EQ(several_streams().index.decoded_bytes, several_streams().original.size());
}

// The floor guards only the build: a given index needs no memory for it.
TEST(IndexedReader, BuildsItsIndexOnlyWhenNoneIsGiven) {
  const Sample& s = several_streams();
  const auto source = source::Source::from_bytes(s.compressed);
  auto built = IndexedReader::from_source(source, std::nullopt, 3, kDefaultLimit, kBig);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->index(), s.index);
  EXPECT_EQ(built->position(), 0u);
  EXPECT_EQ(built->size(), s.original.size());
  EXPECT_EQ(built->cache().limit(), kBig);

  auto floor = IndexedReader::from_source(source, std::nullopt, 3, kMinLimit - 1, kBig);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().kind(), error::Error::Kind::InvalidConfiguration);
  EXPECT_EQ(floor.error().text(), "memory limit must be at least 46620004 bytes");

  auto given = IndexedReader::from_source(source, s.index, 3, 0, kBig);
  ASSERT_TRUE(given);
  EXPECT_EQ(read_n(*given, s.original.size()), s.original);

  auto not_bzip2 = IndexedReader::from_source(source::Source::from_bytes(bytes_of("plain text")), std::nullopt, 1,
                                              kDefaultLimit, kBig);
  ASSERT_FALSE(not_bzip2);
  EXPECT_EQ(not_bzip2.error().kind(), error::Error::Kind::InvalidStreamHeader);
}

// Built from a small input, the reader starts with every block cached as the
// build decoded it, when they fit the cache: reads then decode nothing and
// give the bytes a given index's reader decodes, on one thread and on several.
TEST(IndexedReader, ABuiltIndexKeepsTheBlocksItDecodedWhenTheyFit) {
  for (const Sample* s : {&one_stream(), &several_streams()}) {
    ASSERT_LE(s->compressed.size(), size_t{1} << 20);
    const size_t total = s->original.size();
    for (size_t threads : {1, 3}) {
      for (size_t limit : {kBig, total, total - 1, size_t{0}}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " cache limit " + std::to_string(limit));
        auto built = IndexedReader::from_source(source::Source::from_bytes(s->compressed), std::nullopt, threads,
                                                kDefaultLimit, limit);
        ASSERT_TRUE(built);
        const bool kept = limit >= total;
        EXPECT_EQ(built->cache().count(), kept ? s->index.blocks.size() : 0);
        IndexedReader given = open(*s, limit);
        for (IndexedReader* r : {&*built, &given}) {
          ASSERT_TRUE(r->seek(SeekFrom::start(total / 3)));
          EXPECT_EQ(read_n(*r, 300000), slice(s->original, total / 3, 300000));
          ASSERT_TRUE(r->seek(SeekFrom::start(0)));
          EXPECT_EQ(read_n(*r, total + 1), s->original);
        }
        EXPECT_EQ(built->blocks_decoded(), kept ? 0 : given.blocks_decoded());
        EXPECT_LE(built->cache().bytes(), limit);
      }
    }
  }
}

// 10 bytes from 4 before a block's end: 4 of that block and 6 of the next, two
// decodes; the same range again costs nothing while both are cached, and two
// decodes every time without a cache.
TEST(IndexedReader, ReadsCrossBlockEndsAndDecodeEachCachedBlockOnce) {
  for (const Sample* s : {&one_stream(), &several_streams()}) {
    for (size_t limit : {size_t{0}, kBig}) {
      SCOPED_TRACE("cache limit " + std::to_string(limit));
      IndexedReader r = open(*s, limit);
      for (size_t k = 0; k + 1 < s->index.blocks.size(); ++k) {
        const auto& b = s->index.blocks[k];
        const uint64_t at = b.decoded_start + b.decoded_bytes - 4;
        for (int pass = 0; pass < 2; ++pass) {
          const uint64_t before = r.blocks_decoded();
          ASSERT_EQ(*r.seek(SeekFrom::start(at)), at);
          EXPECT_EQ(read_n(r, 10), slice(s->original, at, 10)) << "block " << k;
          EXPECT_EQ(r.position(), at + 10);
          // Block k was decoded by the previous boundary's second half already.
          const uint64_t expected = limit == 0 ? 2 : (pass == 1 ? 0 : (k == 0 ? 2 : 1));
          EXPECT_EQ(r.blocks_decoded() - before, expected) << "block " << k << " pass " << pass;
        }
      }
      EXPECT_LE(r.cache().bytes(), limit);
    }
  }
}

TEST(IndexedReader, WholeDataInPiecesOfEverySizeDecodesEachBlockOnce) {
  for (const Sample* s : {&one_stream(), &several_streams()}) {
    for (size_t piece : {size_t{1}, size_t{4096}, size_t{100001}, s->original.size() + 7}) {
      IndexedReader r = open(*s, kBig);
      Bytes all;
      for (;;) {
        Bytes got = read_n(r, piece);
        if (got.empty()) break;
        // Never short while data remain.
        EXPECT_EQ(got.size(), std::min<uint64_t>(piece, s->original.size() - all.size()));
        all.insert(all.end(), got.begin(), got.end());
      }
      EXPECT_EQ(all, s->original) << "piece " << piece;
      EXPECT_EQ(r.position(), r.size());
      EXPECT_EQ(r.blocks_decoded(), s->index.blocks.size()) << "piece " << piece;
    }
  }
}

TEST(IndexedReader, AtTheEndAndWithAnEmptyBufferNothingMoves) {
  const Sample& s = one_stream();
  IndexedReader r = open(s, kBig);
  EXPECT_EQ(*r.read({}), 0u);
  EXPECT_EQ(r.position(), 0u);
  ASSERT_EQ(*r.seek(SeekFrom::end(0)), s.original.size());
  Bytes buf(10, 0xAA);
  EXPECT_EQ(*r.read(buf), 0u);
  EXPECT_EQ(buf, Bytes(10, 0xAA));
  EXPECT_EQ(r.position(), s.original.size());
  EXPECT_EQ(r.blocks_decoded(), 0u);
  // Three bytes before the end, a read of 10 gives exactly 3.
  ASSERT_TRUE(r.seek(SeekFrom::end(-3)));
  EXPECT_EQ(read_n(r, 10), slice(s.original, s.original.size() - 3, 3));
}

TEST(IndexedReader, SeededRandomReadsEqualSlicesAtEveryCacheLimit) {
  for (const Sample* s : {&one_stream(), &several_streams()}) {
    const size_t largest =
        std::max_element(s->index.blocks.begin(), s->index.blocks.end(), [](const auto& a, const auto& b) {
          return a.decoded_bytes < b.decoded_bytes;
        })->decoded_bytes;
    for (size_t limit : {size_t{0}, largest, 3 * largest, kBig}) {
      IndexedReader r = open(*s, limit);
      std::mt19937_64 rng(limit + s->original.size());
      for (int i = 0; i < 150; ++i) {
        const uint64_t at = rng() % (s->original.size() + 1);
        const size_t n = rng() % 3 == 0 ? rng() % 300000 : rng() % 5000;
        ASSERT_TRUE(r.seek(SeekFrom::start(at)));
        ASSERT_EQ(read_n(r, n), slice(s->original, at, n)) << "at " << at << " n " << n << " limit " << limit;
        ASSERT_LE(r.cache().bytes(), limit);
      }
    }
  }
}

TEST(IndexedReader, SeeksAtTheEdgesOfSixtyFourBits) {
  const Sample& s = one_stream();
  const int64_t size = static_cast<int64_t>(s.original.size());
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* name;
    uint64_t from;  // position before the seek
    SeekFrom target;
    int64_t expect;  // -1: "seek outside decompressed data", position unchanged
  };
  const std::vector<Row> rows = {
      {"end + 0 is the size", 0, SeekFrom::end(0), size},
      {"current - position is 0", 500, SeekFrom::current(-500), 0},
      {"current - 2 at 5", 5, SeekFrom::current(-2), 3},
      {"start at the size", 7, SeekFrom::start(static_cast<uint64_t>(size)), size},
      {"end + 1 fails", 9, SeekFrom::end(1), -1},
      {"end - size is 0", 9, SeekFrom::end(-size), 0},
      {"end - size - 1 fails", 9, SeekFrom::end(-size - 1), -1},
      {"start past the size fails", 11, SeekFrom::start(static_cast<uint64_t>(size) + 1), -1},
      {"start at 2^64 - 1 fails", 11, SeekFrom::start(std::numeric_limits<uint64_t>::max()), -1},
      {"current INT64_MIN fails", 13, SeekFrom::current(kMin), -1},
      {"current INT64_MAX fails", 13, SeekFrom::current(kMax), -1},
      {"end INT64_MAX fails", 13, SeekFrom::end(kMax), -1},
      {"end INT64_MIN fails", 13, SeekFrom::end(kMin), -1},
  };
  IndexedReader r = open(s, kBig);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(*r.seek(SeekFrom::start(row.from)), row.from);
    auto got = r.seek(row.target);
    if (row.expect < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), error::IoKind::InvalidInput);
      EXPECT_EQ(got.error().message(), "seek outside decompressed data");
      EXPECT_EQ(r.position(), row.from);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, static_cast<uint64_t>(row.expect));
      EXPECT_EQ(r.position(), static_cast<uint64_t>(row.expect));
    }
  }
}

// ---------------------------------------------------------------------------
// Records that do not hold what they claim

struct Damage {
  const char* name;
  std::function<void(index::Index&, size_t k)> apply;
  // The expected text, given the damaged block's record.
  std::function<std::string(const index::BlockIndex&)> text;
  // InvalidData for the reader's own checks; Other carrying the library error
  // for a block that fails to decode.
  error::IoKind kind = error::IoKind::Other;
};

// Block b points at a stream record of its own with another level.
void own_stream_level(index::Index& x, size_t b, uint8_t level) {
  x.streams.push_back(x.streams[x.blocks[b].stream]);
  x.streams.back().block_size_100k = level;
  x.blocks[b].stream = x.streams.size() - 1;
}

std::string at_bit(uint64_t bit, const char* what) {
  return fmt::format("bzip2 decode error at bit {}: {}", bit, what);
}

// A read from inside block k - 1 across block k fails at k: the bytes of k - 1 are
// in the buffer, the position names the first byte not delivered, the good block
// is cached and the bad one is not, and the next read fails the same way.
TEST(IndexedReader, DamagedRecordsFailEveryReadThatReachesThem) {
  const Sample& s = one_stream();
  const size_t k = 3;
  const std::vector<Damage> rows = {
      {"stored CRC differs from the record's", [](index::Index& x, size_t b) { x.blocks[b].expected_crc ^= 1; },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "invalid bzip2 block structure"); }},
      {"decoded length off by one, totals kept",
       [](index::Index& x, size_t b) {
         x.blocks[b].decoded_bytes -= 1;
         x.blocks[b + 1].decoded_start -= 1;
         x.blocks[b + 1].decoded_bytes += 1;
       },
       [](const index::BlockIndex&) {
         return std::string("invalid qel index: decoded block length does not match index");
       }},
      {"end bit one short", [](index::Index& x, size_t b) { x.blocks[b].compressed_end_bit -= 1; },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_end_bit + 1, "invalid bzip2 block structure"); }},
      {"start bit off the magic", [](index::Index& x, size_t b) { x.blocks[b].compressed_start_bit += 8; },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "invalid bzip2 magic"); }},
      {"start bit past the source",
       [](index::Index& x, size_t b) {
         x.blocks[b].compressed_start_bit = x.source_bytes * 8 + 1;
         x.blocks[b].compressed_end_bit = x.source_bytes * 8 + 100;
       },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "unexpected end of bzip2 stream"); }},
      {"end bit not after the start",
       [](index::Index& x, size_t b) { x.blocks[b].compressed_end_bit = x.blocks[b].compressed_start_bit; },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "invalid bzip2 block structure"); }},
      {"a decoded gap before the block",
       [](index::Index& x, size_t b) {
         x.blocks[b].decoded_start += 1;
         x.blocks[b].decoded_bytes -= 1;
       },
       [](const index::BlockIndex&) { return std::string("index has a decoded gap"); }, error::IoKind::InvalidData},
      {"stream level 0", [](index::Index& x, size_t b) { own_stream_level(x, b, 0); },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "invalid bzip2 block structure"); }},
      {"stream level 10", [](index::Index& x, size_t b) { own_stream_level(x, b, 10); },
       [](const index::BlockIndex& b) { return at_bit(b.compressed_start_bit, "invalid bzip2 block structure"); }},
  };
  for (const Damage& d : rows) {
    SCOPED_TRACE(d.name);
    index::Index damaged = s.index;
    d.apply(damaged, k);
    const index::BlockIndex& bad = damaged.blocks[k];
    const index::BlockIndex& good = s.index.blocks[k - 1];
    IndexedReader r = open(s, kBig, damaged);
    const uint64_t from = good.decoded_start + good.decoded_bytes - 100;
    const uint64_t stop = s.index.blocks[k].decoded_start;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_TRUE(r.seek(SeekFrom::start(from)));
      Bytes buf(5000, 0);
      auto got = r.read(buf);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), d.text(bad));
      EXPECT_EQ(got.error().kind(), d.kind);
      EXPECT_EQ(got.error().wrapped() != nullptr, d.kind == error::IoKind::Other);
      EXPECT_EQ(r.position(), stop);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), slice(s.original, from, 100));
      // Try the same block again straight from where it stopped.
      auto again = r.read(buf);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), d.text(bad));
      EXPECT_EQ(r.position(), stop);
    }
    EXPECT_EQ(r.cache().order(), std::vector<size_t>{k - 1});
  }
}

}  // namespace
}  // namespace qel::bzip2_test
