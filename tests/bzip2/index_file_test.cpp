// The seek index file: a golden file made by an independent writer (Python struct
// and b3sum), round trips of peer files, one table of crafted files for every
// reader and validator message, a byte-flip sweep and a seeded field mutation run.
#include "bzip2/index_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "bzip2/build_index.hpp"
#include "fixtures.hpp"

namespace qel::bzip2_test {
namespace {

// The largest 64-bit value, used where a count, length or offset must overflow as soon as anything
// is added to it.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Appends the BLAKE3 digest of `payload` as the 32-byte trailer, so a file with any payload, even
// an empty one, passes the checksum and reaches the checks after it.
Bytes with_trailer(Bytes payload) {
  const index::Hash digest = index::blake3(payload);
  payload.insert(payload.end(), digest.begin(), digest.end());
  return payload;
}

// The trailer is the last 32 bytes, so `file` must hold at least that many.
Bytes payload_of(const Bytes& file) { return Bytes(file.begin(), file.end() - 32); }

// Writes the low `width` bytes of `v` little-endian and drops the rest: put_le(b, 60, 0x0102, 2)
// stores 0x02 at 60 and 0x01 at 61.
void put_le(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A payload field changed and the trailer written again, as a careless or hostile
// writer would.
Bytes patched(const Bytes& file, size_t at, uint64_t v, size_t width) {
  // The trailer is cut off, the field rewritten, and a matching trailer appended, so the reader
  // refuses the file only for the field's value.
  Bytes p = payload_of(file);
  put_le(p, at, v, width);
  return with_trailer(std::move(p));
}

// "ok", or the bare text of an index error; any other kind of error is named.
std::string outcome(const Result<index::Index>& r) {
  // `text()` is compared rather than `message()`, which carries an "invalid qel index: " prefix; a
  // name starting "wrong kind" is what the mutation test looks for.
  if (r) return "ok";
  if (r.error().kind() != error::Error::Kind::InvalidIndex) return "wrong kind: " + r.error().message();
  return r.error().text();
}

// Two streams of two and one blocks, small enough to sweep byte by byte.
const Bytes& small_source() {
  // Levels '3' and '7' give two stream records; the three texts give three block records, two in
  // stream 0 and one in stream 1.
  static const Bytes src = [] {
    StreamWriter a('3');
    a.add(block_for_raw(bytes_of("first block of the first stream")));
    a.add(block_for_raw(bytes_of("second block, first stream")));
    StreamWriter b('7');
    b.add(block_for_raw(bytes_of("the only block of the second stream")));
    return concat({a.finish(), b.finish()});
  }();
  return src;
}

index::Index small_index() {
  // Built on one thread at the default limit; a failed build is reported before the dereference.
  auto idx = decode::build_index(small_source(), 1, kDefaultLimit);
  EXPECT_TRUE(idx) << describe(idx);
  return *idx;
}

TEST(IndexFile, GoldenEmptyStreamIndexFromAnIndependentWriter) {
  // A lone stream with no blocks: the index has one stream record and no block records.
  const Bytes src = empty_stream();
  ASSERT_EQ(src.size(), 14u);
  TempDir dir;
  write_file(dir.file("src"), src);
  // Packs the fixed header (magic, version 1, source length, digest, total 0, one stream, no
  // blocks) and one stream record (header byte 0, level 9, marker at bit 32), then appends the
  // digest of all of it.
  const std::string script =
      "import struct, subprocess, sys\n"
      "def b3(b): return subprocess.run(['b3sum', '--raw', '-'], input=b, capture_output=True, check=True).stdout\n"
      "src = open(sys.argv[1], 'rb').read()\n"
      "p = b'QEL2IDX\\0' + struct.pack('<IQ', 1, len(src)) + b3(src) + struct.pack('<QQQ', 0, 1, 0)\n"
      "p += struct.pack('<QBQQQQQI', 0, 9, 0, 0, 0, 0, 32, 0)\n"
      "sys.stdout.write((p + b3(p)).hex())\n";
  write_file(dir.file("golden.py"), script);
  auto hex = run_capture("python3 '" + dir.file("golden.py") + "' '" + dir.file("src") + "'");
  ASSERT_TRUE(hex);
  // 161 bytes is the 108 fixed bytes plus one 53-byte stream record, and hex takes two characters
  // per byte.
  ASSERT_EQ(hex->size(), 2u * 161);

  auto built = decode::build_index(src, 1, kDefaultLimit);
  ASSERT_TRUE(built) << describe(built);
  const Bytes ours = built->to_bytes();
  // The writer must match the independent one byte for byte, and other tests then trust it to
  // serialise crafted indexes.
  EXPECT_EQ(test_support::hex(ours), *hex);

  auto back = index::Index::from_bytes(ours, src);
  ASSERT_TRUE(back) << outcome(back);
  ASSERT_EQ(back->streams.size(), 1u);
  EXPECT_TRUE(back->blocks.empty());
  // The end-of-stream marker follows straight after the 4-byte stream header, at bit 32.
  EXPECT_EQ(back->streams[0].eos_bit, 32u);
  EXPECT_TRUE(*back == *built);
}

TEST(IndexFile, PeerFilesRoundTrip) {
  const auto& fx = PeerFixtures::get();
  std::vector<Fixture> sources = fx.all();
  // Two files of the compressor simply concatenated.
  sources.push_back({"cat bzip2 -1 bzip2 -9",
                     concat({fx.by_name("bzip2 -1").compressed, fx.by_name("bzip2 -9").compressed}),
                     concat({fx.by_name("bzip2 -1").original, fx.by_name("bzip2 -9").original})});
  for (const auto& f : sources) {
    // Two threads, so the index built by the parallel path is what round trips.
    auto idx = decode::build_index(f.compressed, 2, kDefaultLimit);
    ASSERT_TRUE(idx) << f.name << ": " << describe(idx);
    EXPECT_EQ(idx->decoded_bytes, f.original.size()) << f.name;
    const Bytes file = idx->to_bytes();
    // 108 fixed bytes, 53 per stream record, 44 per block record.
    EXPECT_EQ(file.size(), 108 + 53 * idx->streams.size() + 44 * idx->blocks.size()) << f.name;
    auto back = index::Index::from_bytes(file, f.compressed);
    ASSERT_TRUE(back) << f.name << ": " << outcome(back);
    EXPECT_TRUE(*back == *idx) << f.name;
  }
  // Round trips over one block and one stream would prove little; these fixtures must give several
  // blocks and several streams.
  auto lbzip2 = decode::build_index(fx.by_name("lbzip2 -1").compressed, 1, kDefaultLimit);
  auto pbzip2 = decode::build_index(fx.by_name("pbzip2 -b1").compressed, 1, kDefaultLimit);
  ASSERT_TRUE(lbzip2 && pbzip2);
  EXPECT_GT(lbzip2->blocks.size(), 2u);
  EXPECT_GT(pbzip2->streams.size(), 2u);
}

// The decoded offsets, block counts and totals recomputed from the block records
// and their stream numbers, as a forger who leaves out or moves records would.
index::Index recounted(index::Index i) {
  // Blocks are laid end to end in record order: lengths 9, 36 and 7 get starts 0, 9 and 45, and
  // the total becomes 52.
  uint64_t at = 0;
  for (auto& b : i.blocks) {
    b.decoded_start = at;
    at += b.decoded_bytes;
  }
  // Each stream takes its count and size from the blocks carrying its number, and its first block
  // and start from the streams before it, so the counting rules hold whatever records were removed
  // or moved.
  uint64_t first = 0, decoded = 0;
  for (uint64_t s = 0; s < i.streams.size(); ++s) {
    auto& st = i.streams[s];
    st.first_block = first;
    st.decoded_start = decoded;
    st.block_count = 0;
    st.decoded_bytes = 0;
    for (const auto& b : i.blocks) {
      if (b.stream != s) continue;
      ++st.block_count;
      st.decoded_bytes += b.decoded_bytes;
    }
    first += st.block_count;
    decoded += st.decoded_bytes;
  }
  i.decoded_bytes = at;
  return i;
}

// Three blocks, an empty stream, then two blocks.
const Bytes& layout_source() {
  // Blocks 0 to 2 belong to stream 0, stream 1 is empty at level '5', and blocks 3 and 4 belong to
  // stream 2; the forgeries pick records by these positions.
  static const Bytes src = [] {
    StreamWriter a('1');
    for (const char* text : {"one block", "another block, longer than the first", "a third"})
      a.add(block_for_raw(bytes_of(text)));
    StreamWriter c('9');
    c.add(block_for_raw(bytes_of("the first block of the last stream")));
    c.add(block_for_raw(bytes_of("and its second")));
    return concat({a.finish(), empty_stream('5'), c.finish()});
  }();
  return src;
}

// A named change to a built index and the bare error text (or "ok") that reading its file must
// give.
struct Forgery {
  std::string name;
  std::function<void(index::Index&)> change;
  std::string expect;
};

// Changes to the records of `layout_source()`'s index with the offsets recounted.
// Leaving a block out was once accepted, and the reader then returned the next
// block's bytes at its offsets. Repeating or swapping a block was already refused
// by the order of the start bits.
std::vector<Forgery> layout_forgeries() {
  // Removes a stream together with its blocks and shifts later stream numbers down by one, so
  // every number stays in range and only the compressed layout can show the gap.
  auto drop_stream = [](uint64_t s) {
    return [s](index::Index& i) {
      i.streams.erase(i.streams.begin() + static_cast<ptrdiff_t>(s));
      std::erase_if(i.blocks, [s](const index::BlockIndex& b) { return b.stream == s; });
      // The comparison adds 0 or 1, so only blocks of streams after `s` are renumbered.
      for (auto& b : i.blocks) b.stream -= b.stream > s;
    };
  };
  auto drop_block = [](ptrdiff_t k) { return [k](index::Index& i) { i.blocks.erase(i.blocks.begin() + k); }; };
  // Each expected text is the layout rule the change breaks once the offsets and counts have been
  // recounted.
  return {
      {"the recounted index unchanged", [](index::Index&) {}, "ok"},
      {"a middle block left out", drop_block(1), "block does not start where the previous block ends"},
      {"a stream's first block left out", drop_block(3), "first block does not follow its stream header"},
      {"a stream's last block left out", drop_block(2), "end-of-stream marker is not where the last block ends"},
      {"a block repeated", [](index::Index& i) { i.blocks.insert(i.blocks.begin() + 1, i.blocks[1]); },
       "block compressed offsets are not increasing"},
      {"two blocks swapped", [](index::Index& i) { std::swap(i.blocks[0], i.blocks[1]); },
       "block compressed offsets are not increasing"},
      {"two blocks' contents swapped, their bits kept",
       [](index::Index& i) {
         // Swapping the lengths together with the CRCs keeps every count and total consistent,
         // while each block's bits now come with the other block's CRC.
         std::swap(i.blocks[0].decoded_bytes, i.blocks[1].decoded_bytes);
         std::swap(i.blocks[0].expected_crc, i.blocks[1].expected_crc);
       },
       "block CRCs do not combine to the stream CRC"},
      {"a stream's first block one byte late", [](index::Index& i) { i.blocks[3].compressed_start_bit += 8; },
       "first block does not follow its stream header"},
      {"a gap between two blocks", [](index::Index& i) { i.blocks[0].compressed_end_bit -= 1; },
       "block does not start where the previous block ends"},
      {"an end-of-stream marker one bit late", [](index::Index& i) { i.streams[0].eos_bit += 1; },
       "end-of-stream marker is not where the last block ends"},
      {"an empty stream's marker one byte late", [](index::Index& i) { i.streams[1].eos_bit += 8; },
       "end-of-stream marker is not where the last block ends"},
      {"a stream CRC that does not combine", [](index::Index& i) { i.streams[2].expected_crc ^= 0x80000000u; },
       "block CRCs do not combine to the stream CRC"},
      {"an empty stream's CRC not zero", [](index::Index& i) { i.streams[1].expected_crc = 1; },
       "block CRCs do not combine to the stream CRC"},
      {"the first stream left out", drop_stream(0), "stream does not start where the previous stream ends"},
      {"the empty stream left out", drop_stream(1), "stream does not start where the previous stream ends"},
      {"a stream header one byte late", [](index::Index& i) { i.streams[2].header_byte += 1; },
       "stream does not start where the previous stream ends"},
      {"the last stream left out", drop_stream(2), "streams do not end at the end of the source"},
      {"no streams, no blocks", [](index::Index& i) { i.streams.clear(), i.blocks.clear(); },
       "streams do not end at the end of the source"},
  };
}

// Each row is read against `source`, which defaults to the small source.
struct Case {
  std::string name;
  Bytes file;
  std::string expect;
  Bytes source = small_source();
};

// Each row is a whole file; an index changed in memory is serialised by the writer,
// which the golden test ties to an independent one.
std::vector<Case> crafted_cases() {
  // Every row below is derived from this index and its file.
  const index::Index base = small_index();
  const Bytes good = base.to_bytes();
  // The source's length in bits, the furthest any block end or marker may lie.
  const uint64_t bits = 8 * small_source().size();
  // Edits a copy and serialises it with a fresh trailer, so only the validator can refuse the
  // result.
  auto edit = [&](const std::function<void(index::Index&)>& change) {
    index::Index i = base;
    change(i);
    return i.to_bytes();
  };
  const Bytes p = payload_of(good);
  std::vector<Case> cs;
  cs.push_back({"the written file", good, "ok"});
  // Shorter than the trailer alone, so the reader stops before checking any digest.
  cs.push_back({"31 bytes", Bytes(good.begin(), good.begin() + 31), "truncated header"});
  // Read entirely as a trailer over an empty payload, which random bytes do not match.
  cs.push_back({"32 random bytes", test_support::random_bytes(32, 5), "payload checksum mismatch"});
  cs.push_back({"one byte changed, trailer kept",
                [&] {
                  Bytes b = good;
                  // Byte 100 lies in the first stream record (bytes 76 to 128); the old trailer no
                  // longer matches.
                  b[100] ^= 0x40;
                  return b;
                }(),
                "payload checksum mismatch"});
  // The checksum passes and the parser then finds no magic.
  cs.push_back({"an empty payload with its trailer", with_trailer({}), "truncated payload"});
  cs.push_back({"7 payload bytes", with_trailer(Bytes(p.begin(), p.begin() + 7)), "truncated payload"});
  // The magic is whole but the 4-byte version after it is not.
  for (size_t extra = 0; extra < 4; ++extra) {
    cs.push_back({"magic and " + std::to_string(extra) + " bytes",
                  with_trailer(Bytes(p.begin(), p.begin() + 8 + extra)), "truncated payload"});
  }
  // One byte short of the 76-byte fixed header.
  cs.push_back({"a 75-byte payload", with_trailer(Bytes(p.begin(), p.begin() + 75)), "truncated payload"});
  cs.push_back({"bad magic", patched(good, 6, 'Y', 1), "bad magic"});
  // The version is a 4-byte field at offset 8; the trailer is recomputed, so the version check
  // itself refuses the file.
  cs.push_back({"version 2", patched(good, 8, 2, 4), "unsupported version"});
  cs.push_back({"version 2, trailer kept",
                [&] {
                  // The same change without a new trailer is refused by the checksum, which comes
                  // first.
                  Bytes b = good;
                  b[8] = 2;
                  return b;
                }(),
                "payload checksum mismatch"});
  {
    // Same length, one bit flipped, so only the digest can differ.
    Bytes other = small_source();
    other[other.size() / 2] ^= 1;
    cs.push_back({"another source of the same length", good, "source identity mismatch", other});
    Bytes longer = concat({small_source(), empty_stream()});
    cs.push_back({"another source of another length", good, "source identity mismatch", longer});
    // The length field is compared first: a matching digest does not help.
    cs.push_back({"length field changed", patched(good, 12, small_source().size() + 1, 8), "source identity mismatch"});
  }
  // The count at offset 60 now claims 53 bytes more than the file holds.
  cs.push_back({"one stream record too many", patched(good, 60, base.streams.size() + 1, 8),
                "record counts do not match payload length"});
  // The block count sits at offset 68.
  cs.push_back({"one block record too few", patched(good, 68, base.blocks.size() - 1, 8),
                "record counts do not match payload length"});
  cs.push_back({"a stray byte after the records", with_trailer(concat({p, Bytes{0}})),
                "record counts do not match payload length"});
  // 44 × 2^60 exceeds 2^64, since 2^64 / 2^60 is only 16.
  cs.push_back({"block count 2^60", patched(good, 68, uint64_t{1} << 60, 8), "record counts overflow"});
  // 53 × 2^59 exceeds 2^64, since 2^64 / 2^59 is 32.
  cs.push_back({"stream count 2^59", patched(good, 60, uint64_t{1} << 59, 8), "record counts overflow"});
  // Each product fits alone, 53 × 2^58 and 44 × 2^57 = 22 × 2^58, but their sum of 75 × 2^58
  // exceeds 64 × 2^58 = 2^64.
  cs.push_back({"record sizes whose sum overflows",
                patched(patched(good, 60, uint64_t{1} << 58, 8), 68, uint64_t{1} << 57, 8), "record counts overflow"});

  // The validator, rule by rule.
  cs.push_back({"no streams, no blocks, for an empty source", index::Index::make({}, 0, {}, {}).to_bytes(), "ok", {}});
  cs.push_back({"a decoded gap", edit([](index::Index& i) { i.blocks[1].decoded_start += 1; }),
                "block decoded offsets are not contiguous"});
  // The totals drop by the same length, so only the zero-length block is left to refuse, under the
  // contiguity rule.
  cs.push_back({"an empty block", edit([](index::Index& i) {
                  i.decoded_bytes -= i.blocks.back().decoded_bytes;
                  i.streams.back().decoded_bytes -= i.blocks.back().decoded_bytes;
                  i.blocks.back().decoded_bytes = 0;
                }),
                "block decoded offsets are not contiguous"});
  cs.push_back({"a block ending where it starts",
                edit([](index::Index& i) { i.blocks[0].compressed_end_bit = i.blocks[0].compressed_start_bit; }),
                "block compressed range is invalid"});
  // Within the source, so only the layout check refuses it.
  cs.push_back({"the last block ending at the source's end",
                edit([&](index::Index& i) { i.blocks.back().compressed_end_bit = bits; }),
                "end-of-stream marker is not where the last block ends"});
  // One bit beyond the source's last bit fails the range check before any layout check.
  cs.push_back({"the last block ending one bit past it",
                edit([&](index::Index& i) { i.blocks.back().compressed_end_bit = bits + 1; }),
                "block compressed range is invalid"});
  // The small source has streams 0 and 1 only.
  cs.push_back({"a block of a stream that does not exist", edit([](index::Index& i) { i.blocks[2].stream = 2; }),
                "block stream number is out of range"});
  cs.push_back({"a block too long to count", edit([](index::Index& i) { i.blocks[1].decoded_bytes = kU64Max; }),
                "decoded offset overflow"});
  cs.push_back({"two blocks at one bit",
                edit([](index::Index& i) { i.blocks[1].compressed_start_bit = i.blocks[0].compressed_start_bit; }),
                "block compressed offsets are not increasing"});
  cs.push_back({"overlapping blocks with increasing starts",
                edit([](index::Index& i) { i.blocks[0].compressed_end_bit = i.blocks[1].compressed_end_bit; }),
                "block does not start where the previous block ends"});
  cs.push_back({"a total that is not the blocks' sum", edit([](index::Index& i) { i.decoded_bytes += 1; }),
                "decoded size does not match block records"});
  // Levels outside 1 to 9 are refused.
  cs.push_back(
      {"level 0", edit([](index::Index& i) { i.streams[0].block_size_100k = 0; }), "stream record is inconsistent"});
  cs.push_back(
      {"level 10", edit([](index::Index& i) { i.streams[1].block_size_100k = 10; }), "stream record is inconsistent"});
  // Stream 1's blocks begin at record 2, after stream 0's two blocks.
  cs.push_back({"a wrong first block", edit([](index::Index& i) { i.streams[1].first_block = 1; }),
                "stream record is inconsistent"});
  cs.push_back({"a wrong stream start", edit([](index::Index& i) { i.streams[1].decoded_start -= 1; }),
                "stream record is inconsistent"});
  cs.push_back({"an end past the source", edit([&](index::Index& i) { i.streams[1].eos_bit = bits + 1; }),
                "stream record is inconsistent"});
  cs.push_back({"a block count that overflows", edit([](index::Index& i) { i.streams[1].block_count = kU64Max; }),
                "stream block count overflow"});
  // Two blocks from record 2 would reach past the three records.
  cs.push_back({"a block count past the records", edit([](index::Index& i) { i.streams[1].block_count = 2; }),
                "stream block range is out of bounds"});
  cs.push_back({"a block of the wrong stream", edit([](index::Index& i) { i.blocks[2].stream = 0; }),
                "block belongs to the wrong stream"});
  cs.push_back({"a stream size that overflows", edit([](index::Index& i) { i.streams[1].decoded_bytes = kU64Max; }),
                "stream size overflow"});
  cs.push_back({"a block left out of the streams", edit([](index::Index& i) { i.streams[1].block_count = 0; }),
                "stream records do not cover decoded data"});
  cs.push_back({"decoded bytes left out of the streams", edit([](index::Index& i) { i.streams[1].decoded_bytes -= 1; }),
                "stream records do not cover decoded data"});

  // The layout the records give the source, on indexes whose decoded offsets,
  // counts and totals were made consistent again after the change.
  auto layout = decode::build_index(layout_source(), 1, kDefaultLimit);
  // The forgeries pick records by position, so any other shape would make them hit other records
  // or fall out of range.
  if (!layout || layout->streams.size() != 3 || layout->blocks.size() != 5) {
    ADD_FAILURE() << "the layout source: " << describe(layout);
    return cs;
  }
  // Each forgery edits a copy that is then recounted, so the offsets and counts stay consistent
  // and only the layout rules remain to refuse it.
  for (auto& [name, change, expect] : layout_forgeries()) {
    index::Index i = *layout;
    change(i);
    cs.push_back({name, recounted(std::move(i)).to_bytes(), expect, layout_source()});
  }
  return cs;
}

TEST(IndexFile, CraftedFilesGiveEveryMessage) {
  for (const Case& c : crafted_cases()) {
    auto r = index::Index::from_bytes(c.file, c.source);
    EXPECT_EQ(outcome(r), c.expect) << c.name;
    // An accepted file must write back to the very same bytes.
    if (r) {
      EXPECT_EQ(r->to_bytes(), c.file) << c.name;
    }
  }
  index::Index huge = small_index();
  // 2^61 bytes is 2^64 bits, which does not fit in 64 bits.
  huge.source_bytes = uint64_t{1} << 61;
  auto v = huge.validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid qel index: source length overflow");
  // One byte less passes the length test; only the layout, which ends where the
  // real source ends, refuses it.
  huge.source_bytes -= 1;
  auto under = huge.validate();
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message(), "invalid qel index: streams do not end at the end of the source");

  // The cursor itself: a read past the payload, and a length whose end does not
  // fit in 64 bits (which no file can cause, its reads being at most 32 bytes).
  const Bytes four{1, 2, 3, 4};
  // A cursor over four bytes.
  index::IndexReader r(four);
  // Reading one byte moves the position to 1.
  EXPECT_EQ(*r.byte(), 1);
  // From position 1, a length of kU64Max has an end past 2^64.
  EXPECT_EQ(outcome(Result<index::Index>(fail(r.take(kU64Max).error()))), "offset overflow");
  // Three bytes are left, one short of a u32.
  EXPECT_EQ(outcome(Result<index::Index>(fail(r.u32().error()))), "truncated payload");
  // Neither failed read moved the cursor.
  EXPECT_EQ(r.position(), 1u);
  index::IndexReader le(four);
  // The u32 is read little-endian.
  EXPECT_EQ(*le.u32(), 0x04030201u);
}

TEST(IndexFile, EveryFlippedByteIsCaughtByTheTrailer) {
  const Bytes good = small_index().to_bytes();
  // Every byte, trailer bytes included, is flipped by its low bit, its high bit and all eight
  // bits; each such file is refused by the checksum.
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes b = good;
      b[at] ^= mask;
      EXPECT_EQ(outcome(index::Index::from_bytes(b, small_source())), "payload checksum mismatch") << at;
    }
  }
}

// Numeric fields rewritten with the trailer recomputed: whatever the values, the
// reader returns an index that writes back to the same bytes, or an index error;
// it never crashes and never reserves more than the file holds.
TEST(IndexFile, SeededFieldMutationsNeverCrash) {
  const index::Index base = small_index();
  const Bytes good = base.to_bytes();
  struct Field {
    size_t at, width;
  };
  // Header fields as {offset, width}: version, source length, decoded total, stream count and
  // block count; the magic and digest are left out.
  std::vector<Field> fields{{8, 4}, {12, 8}, {52, 8}, {60, 8}, {68, 8}};
  // The records start after the 76-byte header; each stream record has eight fields and each block
  // record six.
  size_t at = 76;
  for (size_t s = 0; s < base.streams.size(); ++s)
    for (size_t w : {8, 1, 8, 8, 8, 8, 8, 4}) fields.push_back({at, w}), at += w;
  for (size_t b = 0; b < base.blocks.size(); ++b)
    for (size_t w : {8, 8, 8, 8, 4, 8}) fields.push_back({at, w}), at += w;
  // The field table must end exactly where the 32-byte trailer begins.
  ASSERT_EQ(at + 32, good.size());

  // A fixed seed, so every run tries the same mutants.
  std::mt19937_64 rng(20240611);
  size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes p = payload_of(good);
    // One to three fields are changed per round.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const Field f = fields[rng() % fields.size()];
      uint64_t old = 0;
      for (size_t i = 0; i < f.width; ++i) old |= uint64_t{p[f.at + i]} << (8 * i);
      uint64_t v = 0;
      // Random values, off-by-one changes of the old value, zero, values near the maximum and
      // single powers of two.
      switch (rng() % 6) {
        case 0: v = rng(); break;
        case 1: v = old + 1; break;
        case 2: v = old - 1; break;
        case 3: v = 0; break;
        case 4: v = kU64Max - rng() % 4; break;
        default: v = uint64_t{1} << (rng() % 64); break;
      }
      put_le(p, f.at, v, f.width);
    }
    // One round in eight also cuts the payload or pads it with zeros, up to 59 bytes past its
    // length.
    if (rng() % 8 == 0) p.resize(rng() % (p.size() + 60));
    // A fresh trailer lets every mutant past the checksum, into the parser and validator.
    const Bytes file = with_trailer(std::move(p));
    auto r = index::Index::from_bytes(file, small_source());
    const std::string got = outcome(r);
    // Any error must be an index error.
    ASSERT_EQ(got.rfind("wrong kind", 0), std::string::npos) << got;
    if (r) {
      ++accepted;
      EXPECT_EQ(r->to_bytes(), file);
    }
  }
  // Values that leave the records consistent exist (a stream's level), so some
  // mutants are accepted; most are not.
  EXPECT_GT(accepted, 0u);
  // At least one mutant must be refused, so the checks are doing some refusing.
  EXPECT_LT(accepted, 4000u);
}

}  // namespace
}  // namespace qel::bzip2_test
