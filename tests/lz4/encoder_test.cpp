#include "lz4/encoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <thread>

#include "lz4/decoder.hpp"
#include "support/encode_support.hpp"

namespace qel::lz4_encode {
namespace {

using test::Bytes;

BlockBuffer bb(const Bytes& v) { return BlockBuffer(v.begin(), v.end()); }
Bytes plain(const BlockBuffer& v) { return Bytes(v.begin(), v.end()); }

constexpr size_t kB64 = 655360;  // limit giving 64 KiB blocks
constexpr size_t kBlock = 65536;

using test::opts;

Bytes frame_of(const Bytes& input, const encode::EncodeOptions& o, size_t chunk = 1 << 20) {
  Bytes out;
  output::VecWriter w(out);
  auto enc = Encoder::create(w, o);
  EXPECT_TRUE(enc) << enc.error().message();
  if (!enc) return {};
  for (size_t pos = 0; pos < input.size(); pos += chunk)
    EXPECT_TRUE(enc->write_all(std::span(input).subspan(pos, std::min(chunk, input.size() - pos))));
  auto fin = enc->finish();
  EXPECT_TRUE(fin) << fin.error().message();
  if (fin) {
    EXPECT_EQ(fin->input_bytes, input.size());
    EXPECT_EQ(fin->output_bytes, out.size());
    EXPECT_EQ(fin->writer, &w);
  }
  return out;
}

// Walks one compressed block and checks the end-of-block rules the format
// imposes, returning the decoded bytes.
Bytes walk_block(const Bytes& blk, size_t n_expected) {
  Bytes out;
  size_t i = 0;
  bool last_was_literal_only = false;
  while (i < blk.size()) {
    uint8_t token = blk[i++];
    size_t k = token >> 4;
    if (k == 15) {
      uint8_t b;
      do {
        b = blk.at(i++);
        k += b;
      } while (b == 255);
    }
    out.insert(out.end(), blk.begin() + i, blk.begin() + i + k);
    i += k;
    if (i == blk.size()) {
      last_was_literal_only = true;
      EXPECT_GE(k, 5u) << "fewer than five final literals";
      break;
    }
    size_t offset = blk.at(i) | (blk.at(i + 1) << 8);
    i += 2;
    size_t c = token & 15;
    if (c == 15) {
      uint8_t b;
      do {
        b = blk.at(i++);
        c += b;
      } while (b == 255);
    }
    c += 4;
    EXPECT_GE(offset, 1u);
    EXPECT_LE(offset, out.size());
    EXPECT_LE(out.size() + 12, n_expected) << "match starts within the last 12 bytes";
    for (size_t j = 0; j < c; ++j) out.push_back(out[out.size() - offset]);
    EXPECT_LE(out.size() + 5, n_expected) << "match runs into the last 5 bytes";
  }
  EXPECT_TRUE(last_was_literal_only || n_expected < 5);
  return out;
}

struct ParsedFrame {
  uint8_t bd = 0;
  std::vector<std::pair<bool, Bytes>> blocks;  // (raw, data)
  uint32_t checksum = 0;
  size_t size = 0;
};

ParsedFrame parse(const Bytes& f) {
  ParsedFrame p;
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x64}));
  p.bd = f[5];
  const uint8_t desc[2] = {f[4], f[5]};
  EXPECT_EQ(f[6], static_cast<uint8_t>(XXH32(desc, 2, 0) >> 8));
  size_t i = 7;
  for (;;) {
    uint32_t w = f[i] | (f[i + 1] << 8) | (f[i + 2] << 16) | (uint32_t(f[i + 3]) << 24);
    i += 4;
    if (w == 0) break;
    size_t len = w & 0x7FFFFFFF;
    p.blocks.push_back({(w >> 31) != 0, Bytes(f.begin() + i, f.begin() + i + len)});
    i += len;
  }
  p.checksum = f[i] | (f[i + 1] << 8) | (f[i + 2] << 16) | (uint32_t(f[i + 3]) << 24);
  p.size = i + 4;
  EXPECT_EQ(p.size, f.size());
  return p;
}

// Decodes with our own frame decoder.
std::optional<Bytes> qel_decode(const Bytes& frame, lz4::Report* report = nullptr) {
  Bytes out;
  output::VecWriter w(out);
  output::WriterSink sink(w);
  decode::DecodeOptions o;
  o.threads = 2;
  auto r = lz4::decompress_to_sink_with_options_and_progress(frame, sink, o, {});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  if (report) *report = *r;
  return out;
}

TEST(Lz4Encoder, EmptyInputFramesAreExact) {
  EXPECT_EQ(frame_of({}, opts(1, kB64, std::nullopt)),
            (Bytes{0x04, 0x22, 0x4D, 0x18, 0x64, 0x40, 0xA7, 0, 0, 0, 0, 0x05, 0x5D, 0xCC, 0x02}));
  Bytes big = frame_of({}, opts(0, 1 << 30, std::nullopt));
  EXPECT_EQ(big, (Bytes{0x04, 0x22, 0x4D, 0x18, 0x64, 0x70, 0xB9, 0, 0, 0, 0, 0x05, 0x5D, 0xCC, 0x02}));
  EXPECT_TRUE(test::tool_accepts("lz4 -t", big, ".lz4"));
  EXPECT_EQ(qel_decode(big), Bytes{});
}

TEST(Lz4Encoder, BlockSizesWorkersAndRefusals) {
  struct Case {
    size_t limit;
    uint64_t block;
    uint8_t bd;
  };
  for (Case c : {Case{655360, 65536, 0x40}, Case{1835007, 65536, 0x40}, Case{1835008, 262144, 0x50},
                 Case{6553600, 1048576, 0x60}, Case{25427968, 4194304, 0x70}}) {
    Bytes out;
    output::VecWriter w(out);
    auto e = Encoder::create(w, opts(1, c.limit, std::nullopt));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->block_size(), c.block);
    EXPECT_EQ(e->reservation(), 6 * c.block + 262144);
    EXPECT_EQ(out.size(), 7u);
    EXPECT_EQ(out[5], c.bd);
    EXPECT_EQ(e->level(), 1);
  }
  {
    output::NullWriter w;
    auto e = Encoder::create(w, opts(100, 1 << 30, 9));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->workers(), 42u);
  }
  test::expect_refusals<Encoder>({
      {0, 1 << 30, "invalid configuration: compression level must be between 1 and 9"},
      {10, 1 << 30, "invalid configuration: compression level must be between 1 and 9"},
      {std::nullopt, 0, "invalid configuration: compression memory limit must be greater than zero"},
      {1, 655359, "invalid configuration: compression memory limit must be at least 655360 bytes"},
  });
}

TEST(Lz4BlockEncoder, RunOfOneByteIsOneLiteralOneMatchFiveLiterals) {
  Block b = encode_block(bb(Bytes(65536, 'X')), 1);
  ASSERT_FALSE(b.raw);
  Bytes want = {0x1F, 'X', 0x01, 0x00};
  want.insert(want.end(), 256, 0xFF);
  want.push_back(0xE7);
  want.push_back(0x50);
  want.insert(want.end(), 5, 'X');
  EXPECT_EQ(plain(b.bytes), want);
  EXPECT_EQ(b.bytes.size(), 267u);
}

// The same parse for short runs, whose one match ends where the last five
// literals begin: around 32 bytes its length is measured by the first
// comparison alone, up to exactly its end, or past it by the byte loop.
TEST(Lz4BlockEncoder, ShortRunsMatchUpToTheLastLiterals) {
  for (size_t n = 38; n <= 80; ++n) {
    Block b = encode_block(bb(Bytes(n, 'X')), 1);
    ASSERT_FALSE(b.raw) << n;
    const size_t c = n - 10;  // the match's 4 + c bytes run from byte 1 to n - 5
    Bytes want = {static_cast<uint8_t>(0x10 | std::min<size_t>(c, 15)), 'X', 0x01, 0x00};
    if (c >= 15) want.push_back(static_cast<uint8_t>(c - 15));
    want.push_back(0x50);
    want.insert(want.end(), 5, 'X');
    EXPECT_EQ(plain(b.bytes), want) << n;
  }
}

TEST(Lz4BlockEncoder, SequencesFollowTheEndOfBlockRules) {
  std::vector<Bytes> inputs;
  for (size_t n : {12, 13, 15, 16, 17, 20, 64, 270, 5000, 65536}) {
    inputs.push_back(test::text_bytes(n, n));
    inputs.push_back(test::binary_bytes(n, n));
    inputs.push_back(Bytes(n, 'r'));
  }
  Bytes pattern = test::random_bytes(20000, 3);
  Bytes rep;
  for (int i = 0; i < 3; ++i) rep.insert(rep.end(), pattern.begin(), pattern.end());
  inputs.push_back(rep);
  for (const Bytes& in : inputs) {
    for (uint8_t level : {1, 7, 8, 9}) {
      Block b = encode_block(bb(in), level);
      EXPECT_EQ(b.input_len, in.size());
      if (b.raw) {
        EXPECT_EQ(plain(b.bytes), in);
        continue;
      }
      EXPECT_LT(b.bytes.size(), in.size());
      EXPECT_EQ(walk_block(plain(b.bytes), in.size()), in) << in.size() << " level " << int(level);
    }
  }
}

// A thread keeps its level-1 search table from block to block: what earlier
// blocks left in it never changes a block's bytes, also once the table has been
// through so many blocks that it starts over.
TEST(Lz4BlockEncoder, BlocksOfOneThreadDoNotDependOnTheBlocksBefore) {
  const Bytes probe = test::text_bytes(3000, 41);
  std::thread([&] {
    BlockBuffer first;
    ASSERT_TRUE(compress_into(probe, 1, first));
    BlockBuffer again;
    // Each block moves the table's base on by its size and the 64 KiB window:
    // 70,000 blocks run past the end of its 32-bit range.
    for (int i = 0; i < 70000; ++i) {
      const Bytes other = test::text_bytes(60 + i % 50, i);
      BlockBuffer scratch;
      compress_into(other, 1, scratch);
      if (i % 7000 == 0 || i == 69999) {
        ASSERT_TRUE(compress_into(probe, 1, again));
        ASSERT_EQ(plain(again), plain(first)) << "after " << i << " blocks";
      }
    }
  }).join();
}

// A small block hashes into fewer slots of the table than a large one: blocks
// of other widths before it, whose entries it meets hashed another way, never
// change its bytes either, and every width decodes to its input.
TEST(Lz4BlockEncoder, BlocksOfOtherTableWidthsBeforeDoNotChangeABlock) {
  const size_t sizes[] = {40, 3000, 16385, 65536, 65537, 131073, 300000};
  std::vector<Bytes> inputs;
  std::vector<Bytes> alone;
  for (size_t size : sizes) {
    inputs.push_back(test::text_bytes(size, 60 + size % 97));
    std::thread([&] {
      BlockBuffer out;
      compress_into(inputs.back(), 1, out);
      alone.push_back(plain(out));
    }).join();
  }
  std::thread([&] {
    for (size_t round = 0; round < 2; ++round) {
      for (size_t k = 0; k < inputs.size(); ++k) {
        const size_t i = round == 0 ? k : inputs.size() - 1 - k;
        BlockBuffer out;
        const bool fits = compress_into(inputs[i], 1, out);
        ASSERT_EQ(plain(out), alone[i]) << "size " << sizes[i] << " round " << round;
        if (fits) {
          EXPECT_EQ(walk_block(plain(out), inputs[i].size()), inputs[i]) << "size " << sizes[i];
        }
      }
    }
  }).join();
}

// The level-1 parse is part of the output: a change to how the search probes,
// skips or tests the window gives other bytes for the same input, which a
// round trip alone would not notice. The input runs the search through text,
// a random stretch it skips through ever faster, text repeated from before
// that stretch, and chunks repeated 65535 bytes back (in reach) and 65536
// (out of reach).
TEST(Lz4BlockEncoder, LevelOneParseIsPinned) {
  Bytes in = test::text_bytes(100000, 51);
  auto add = [&in](const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); };
  add(test::random_bytes(30000, 52));
  add(Bytes(in.begin() + 5000, in.begin() + 25000));
  for (uint64_t seed : {53, 54, 55}) {
    for (size_t reach : {65535, 65536}) {
      const Bytes chunk = test::random_bytes(64, seed * 2 + reach);
      add(chunk);
      add(test::text_bytes(reach - chunk.size(), seed * 7 + reach));
      add(chunk);
    }
  }
  ASSERT_EQ(in.size(), 543597u);
  BlockBuffer out;
  ASSERT_TRUE(compress_into(in, 1, out));
  EXPECT_EQ(out.size(), 262379u);
  EXPECT_EQ(XXH32(out.data(), out.size(), 0), 0x033afc6du);
  EXPECT_EQ(walk_block(plain(out), in.size()), in);
}

TEST(Lz4BlockEncoder, ShortAndIncompressibleBlocksAreStored) {
  for (size_t n : {1, 5, 11}) {
    Block b = encode_block(bb(Bytes(n, 'a')), 1);
    EXPECT_TRUE(b.raw) << n;
  }
  Bytes r = test::random_bytes(70000, 4);
  Block b = encode_block(bb(r), 9);
  EXPECT_TRUE(b.raw);
  EXPECT_EQ(plain(b.bytes), r);
  EXPECT_THROW(encode_block(bb({1}), 0), std::logic_error);
  EXPECT_THROW(encode_block(bb({1}), 10), std::logic_error);
}

TEST(Lz4BlockEncoder, BlockBuffersOfHugePageSizeAreAligned) {
  BlockBuffer big;
  big.reserve(4 << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % (2 << 20), 0u);
  big.assign(4 << 20, 7);
  EXPECT_EQ(big[(4 << 20) - 1], 7);
  BlockBuffer small(100, 1);
  EXPECT_EQ(small[99], 1);
}

// Buffers cut from one batch mapping are aligned, adjacent and each its own:
// filled and released one by one, in any order, while the rest keep their
// bytes; a batch with buffers left untaken and one inside another change
// nothing for the buffers made meanwhile.
TEST(Lz4BlockEncoder, BlockBuffersOfABatchAreAlignedAndIndependent) {
  constexpr size_t kSize = 4 << 20;
  std::vector<BlockBuffer> made;
  {
    const BlockBatch batch(4, kSize);
    const BlockBatch inner(3, kSize);  // ignored: the first is still open
    for (int i = 0; i < 3; ++i) {
      made.emplace_back();
      made.back().reserve(kSize);
    }
    BlockBuffer other;
    other.reserve(kSize + 1);  // another size maps on its own
    EXPECT_EQ(reinterpret_cast<uintptr_t>(other.data()) % (2 << 20), 0u);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(made[i].data()) % (2 << 20), 0u);
    if (i > 0) {
      EXPECT_EQ(made[i].data(), made[i - 1].data() + kSize);
    }
    made[i].assign(kSize, static_cast<uint8_t>(i + 1));
  }
  made[1] = BlockBuffer();  // the middle one goes first
  EXPECT_EQ(made[0][kSize - 1], 1);
  EXPECT_EQ(made[2][0], 3);
  EXPECT_EQ(made[2][kSize - 1], 3);
  {
    const BlockBatch small(4, 1 << 20);  // heap buffers: nothing to map
    BlockBuffer heap;
    heap.reserve(1 << 20);
    heap.assign(1 << 20, 5);
    EXPECT_EQ(heap[(1 << 20) - 1], 5);
  }
  // The batch is closed: the next buffer is a mapping of its own.
  BlockBuffer after;
  after.reserve(kSize);
  after.assign(kSize, 9);
  EXPECT_EQ(after[kSize - 1], 9);
}

TEST(Lz4BlockEncoder, SequenceWriters) {
  Bytes out;
  Bytes lits(15, 'a');
  write_sequence(out, lits, 0x1234, 19);
  Bytes want = {0xFF, 0x00};
  want.insert(want.end(), 15, 'a');
  want.insert(want.end(), {0x34, 0x12, 0x00});
  EXPECT_EQ(out, want);
  out.clear();
  write_last_literals(out, Bytes(270, 'b'));
  EXPECT_EQ(out[0], 0xF0);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out.size(), 273u);
}

TEST(Lz4Encoder, FramesDecodeWithPeersAndOurDecoder) {
  const size_t B = kBlock;
  std::vector<size_t> sizes = {1, 11, 12, 13, 17, 270, B - 1, B, B + 1, 2 * B, 2 * B + 1};
  std::vector<std::string> kinds = {"text", "binary", "random"};
  for (uint8_t level : {1, 6, 7, 9}) {
    Bytes all_frames, all_inputs;
    for (const auto& kind : kinds) {
      for (size_t n : sizes) {
        Bytes in = test::make_input(kind, n, n * 3 + level);
        Bytes f = frame_of(in, opts(2, kB64, level), 4097);
        ParsedFrame p = parse(f);
        EXPECT_EQ(p.bd, 0x40);
        EXPECT_EQ(p.checksum, XXH32(in.data(), in.size(), 0));
        EXPECT_EQ(p.blocks.size(), (n + B - 1) / B);
        Bytes joined;
        for (auto& [raw, data] : p.blocks) {
          size_t bn = std::min(B, n - joined.size());
          Bytes part = raw ? data : walk_block(data, bn);
          joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, in) << kind << " " << n << " level " << int(level);
        lz4::Report report;
        auto ours = qel_decode(f, &report);
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, in);
        if (n == 2 * B + 1) {
          ASSERT_EQ(report.blocks.size(), 3u);
          EXPECT_TRUE(report.blocks[2].stored);
          EXPECT_EQ(report.blocks[2].decoded_bytes, 1u);
        }
        all_frames.insert(all_frames.end(), f.begin(), f.end());
        all_inputs.insert(all_inputs.end(), in.begin(), in.end());
      }
    }
    // The peer reads concatenated frames: one call checks them all.
    auto peer = test::tool_decode("lz4 -dc", all_frames, ".lz4");
    ASSERT_TRUE(peer) << "level " << int(level);
    EXPECT_EQ(*peer, all_inputs);
    EXPECT_TRUE(test::tool_accepts("lz4 -t", all_frames, ".lz4"));
  }
}

// A higher level never compresses worse than the one below it, and every
// level's frame is read by the peer. The input mixes prose, structured binary
// and a random stretch repeated within the window: long matches whose later
// repeats only a chain that holds every matched position finds at its best.
TEST(Lz4Encoder, EachLevelCompressesAtLeastAsWellAsTheOneBelow) {
  Bytes in = test::text_bytes(400000, 31);
  Bytes bin = test::binary_bytes(400000, 32);
  in.insert(in.end(), bin.begin(), bin.end());
  Bytes unit = test::random_bytes(20000, 33);
  for (int i = 0; i < 4; ++i) {
    in.insert(in.end(), unit.begin(), unit.end());
    Bytes gap = test::text_bytes(3000, 34 + i);
    in.insert(in.end(), gap.begin(), gap.end());
  }
  size_t below = SIZE_MAX;
  for (uint8_t level = 1; level <= 9; ++level) {
    Bytes f = frame_of(in, opts(4, kB64 * 4, level));
    EXPECT_LE(f.size(), below) << "level " << int(level);
    below = f.size();
    auto peer = test::tool_decode("lz4 -dc", f, ".lz4");
    ASSERT_TRUE(peer) << "level " << int(level);
    EXPECT_EQ(*peer, in) << "level " << int(level);
  }
}

// Workers that read their own blocks from a file give the frame of the same
// bytes written in: from an offset into the file, after a part written first
// (which the file tops up to a whole block), at every thread count, for empty
// rests and rests ending on a block edge (an empty block read at the end).
TEST(Lz4Encoder, FinishFromFileGivesTheFrameOfTheSameBytes) {
  const size_t B = kBlock;
  const auto path = test::temp_dir() / "lz4-file-input";
  for (size_t n : {size_t{0}, size_t{1}, B - 1, B, B + 1, 3 * B, 3 * B + 7}) {
    Bytes data = test::text_bytes(n, n + 1);
    const Bytes ref = frame_of(data, opts(1, kB64, 1));
    for (size_t written : {size_t{0}, size_t{100}, B + 5}) {
      if (written > n) continue;
      for (size_t threads : {1, 3}) {
        const Bytes junk(1000, 'j');  // before the offset: never read
        Bytes file = junk;
        file.insert(file.end(), data.begin() + written, data.end());
        test::write_file(path, file);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Bytes out;
        output::VecWriter w(out);
        auto enc = Encoder::create(w, opts(threads, kB64, 1));
        ASSERT_TRUE(enc);
        ASSERT_TRUE(enc->write_all(std::span(data).first(written)));
        std::vector<uint64_t> seen;
        auto fin = enc->finish_from_file(fd, junk.size(), [&](uint64_t in) { seen.push_back(in); });
        ::close(fd);
        ASSERT_TRUE(fin) << fin.error().message();
        EXPECT_EQ(out, ref) << n << " written " << written << " threads " << threads;
        EXPECT_EQ(fin->input_bytes, n);
        EXPECT_EQ(fin->output_bytes, out.size());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), n);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      }
    }
  }
}

// A file holding more than its size said when it was opened (here one whose
// size reads as 0, as a file that grows before it is read) is read to its
// real end: the frame is that of every byte it holds.
TEST(Lz4Encoder, FinishFromFileReadsPastAStaleSize) {
  const char* path = "/proc/version";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << path << " cannot be opened";
  Bytes data(4096);
  const ssize_t got = ::pread(fd, data.data(), data.size(), 0);
  if (got <= 0 || source::file_size(fd) != 0) {
    ::close(fd);
    GTEST_SKIP() << path << " does not read as a file of size 0 with content";
  }
  data.resize(static_cast<size_t>(got));
  Bytes out;
  output::VecWriter w(out);
  auto enc = Encoder::create(w, opts(1, kB64, 1));
  ASSERT_TRUE(enc);
  auto fin = enc->finish_from_file(fd, 0, {});
  ::close(fd);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->input_bytes, data.size());
  EXPECT_EQ(out, frame_of(data, opts(1, kB64, 1)));
}

TEST(Lz4Encoder, FinishFromFileReportsAFailedRead) {
  const auto path = test::temp_dir() / "lz4-file-unreadable";
  test::write_file(path, test::text_bytes(5 * kBlock, 3));
  test::expect_failed_file_read(
      path, [](output::VecWriter& w) { return Encoder::create(w, opts(3, kB64, 1)); }, kThreadPrefix);
}

TEST(Lz4Encoder, RandomDataGivesStoredBlocks) {
  Bytes in = test::random_bytes(3 * kBlock + 10, 12);
  Bytes f = frame_of(in, opts(2, kB64, 1));
  ParsedFrame p = parse(f);
  ASSERT_EQ(p.blocks.size(), 4u);
  for (auto& [raw, data] : p.blocks) EXPECT_TRUE(raw);
  EXPECT_EQ(f.size(), in.size() + 7 + 4 * 4 + 8);
}

TEST(Lz4Encoder, SameBytesForEveryThreadCountWriteSplitAndGreedyLevel) {
  Bytes in = test::text_bytes(9 << 20, 13);
  Bytes tail = test::random_bytes(300000, 14);
  in.insert(in.end(), tail.begin(), tail.end());
  Bytes ref = frame_of(in, opts(1, 1 << 30, 1));
  for (size_t threads : {2, 8}) EXPECT_EQ(frame_of(in, opts(threads, 1 << 30, 1), 4097), ref);
  EXPECT_EQ(frame_of(in, opts(8, 1 << 30, 6), 131072), ref);  // levels 1..6 agree
  EXPECT_EQ(qel_decode(ref), in);
  auto peer = test::tool_decode("lz4 -dc", ref, ".lz4");
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, in);
  // Byte-at-a-time writes on a smaller input.
  Bytes small(in.begin(), in.begin() + 3 * kBlock + 99);
  Bytes small_ref = frame_of(small, opts(1, kB64, 9));
  EXPECT_EQ(frame_of(small, opts(2, kB64, 9), 1), small_ref);
  Bytes chain9 = frame_of(in, opts(8, 1 << 30, 9));
  EXPECT_EQ(frame_of(in, opts(3, 1 << 30, 9), 65537), chain9);
  EXPECT_TRUE(test::tool_accepts("lz4 -t", chain9, ".lz4"));
}

// Many blocks through few workers: the first full block sends the idle
// workers to map buffers ahead of it, and every buffer is then reused many
// times over, by blocks that compress and blocks that are stored.
constexpr size_t kLimit3 = 6553599;  // 256 KiB blocks, at most 3 workers
constexpr size_t kB = 262144;

TEST(Lz4Encoder, ManyBlocksThroughFewWorkersKeepTheirBytes) {
  Bytes in;
  for (uint64_t i = 0; i < 24; ++i) {
    Bytes part = i % 5 == 3 ? test::random_bytes(kB, 40 + i) : test::text_bytes(kB, 40 + i);
    in.insert(in.end(), part.begin(), part.end());
  }
  in.resize(in.size() - 1000);
  Bytes ref = frame_of(in, opts(1, kLimit3, 1));
  ParsedFrame p = parse(ref);
  EXPECT_EQ(p.bd, 0x50);
  ASSERT_EQ(p.blocks.size(), 24u);
  EXPECT_TRUE(p.blocks[3].first);
  EXPECT_FALSE(p.blocks[4].first);
  EXPECT_EQ(p.checksum, XXH32(in.data(), in.size(), 0));
  for (auto [threads, chunk] : {std::pair<size_t, size_t>{3, 131072}, {8, 1}, {2, kB}, {3, kB + 1}}) {
    encode::EncodeOptions o = opts(threads, kLimit3, 1);
    Bytes out;
    output::VecWriter w(out);
    auto enc = Encoder::create(w, o);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->workers(), std::min<size_t>(threads, 3));
    for (size_t pos = 0; pos < in.size(); pos += chunk)
      ASSERT_TRUE(enc->write_all(std::span(in).subspan(pos, std::min(chunk, in.size() - pos))));
    auto fin = enc->finish();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->blocks, 24u);
    EXPECT_EQ(out, ref) << threads << " threads, writes of " << chunk;
  }
  EXPECT_EQ(qel_decode(ref), in);
}

// An encoder dropped with blocks in flight, queued for hashing or just after
// its first full block stops cleanly and leaves a frame without an end mark.
TEST(Lz4Encoder, DroppedEncodersStopCleanly) {
  Bytes in = test::text_bytes(10 * kB + 7, 16);
  for (size_t written : {size_t{1}, kB, kB + 1, 6 * kB, in.size()}) {
    Bytes out;
    output::VecWriter w(out);
    {
      auto enc = Encoder::create(w, opts(3, kLimit3, 1));
      ASSERT_TRUE(enc);
      ASSERT_EQ(enc->workers(), 3u);
      ASSERT_TRUE(enc->write_all(std::span(in).first(written)));
    }
    ASSERT_GE(out.size(), 7u);
    // Whatever was written is whole blocks in order; the frame simply stops.
    size_t i = 7, blocks = 0;
    while (i + 4 <= out.size()) {
      uint32_t word = out[i] | (out[i + 1] << 8) | (out[i + 2] << 16) | (uint32_t(out[i + 3]) << 24);
      ASSERT_NE(word, 0u) << "an end mark from a dropped encoder";
      i += 4 + (word & 0x7FFFFFFF);
      ++blocks;
    }
    EXPECT_EQ(i, out.size());
    EXPECT_LE(blocks, written / kB);
  }
}

// Fails the n-th write (counting from 1) with EPIPE, or the flush with ENOSPC.
// The hasher gives the digest of the blocks in the order they were added,
// whatever their sizes, and can be dropped with blocks still queued.
TEST(Lz4ContentHasher, DigestsTheBlocksInOrderAndStopsWithWorkQueued) {
  Bytes all = test::text_bytes(3 * kB + 5, 17);
  std::vector<size_t> cuts = {0, 1, 17, kB, kB + 1, 2 * kB + 3, all.size()};
  for (size_t start_at : {size_t{0}, size_t{2}, cuts.size()}) {  // on its thread from the start, later, never
    ContentHasher hasher;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (i == start_at) hasher.start("qel-test-hash");
      hasher.add(std::make_shared<const BlockBuffer>(all.begin() + cuts[i], all.begin() + cuts[i + 1]));
      if (i == 2) hasher.wait_for(3);
    }
    EXPECT_EQ(hasher.digest(), XXH32(all.data(), all.size(), 0));
    EXPECT_EQ(hasher.digest(), XXH32(all.data(), all.size(), 0));  // asking again changes nothing
  }
  EXPECT_EQ(ContentHasher().digest(), XXH32(nullptr, 0, 0));
  ContentHasher dropped;
  dropped.start("qel-test-hash");
  for (int i = 0; i < 64; ++i) dropped.add(std::make_shared<const BlockBuffer>(all.begin(), all.end()));
}

// Blocks added by index from several threads, in any order, are hashed in
// index order; the block marked last ends the content, so the blocks after it
// count for wait_for but add nothing to the digest.
TEST(Lz4ContentHasher, BlocksAddedByIndexAreHashedInIndexOrderUpToTheLast) {
  Bytes all = test::text_bytes(40 * kB + 3, 23);
  const size_t blocks = 40;
  auto block = [&](size_t i) {
    const size_t end = i + 1 == blocks ? all.size() : (i + 1) * kB;
    return std::make_shared<const BlockBuffer>(all.begin() + i * kB, all.begin() + end);
  };
  for (size_t last : {blocks - 1, size_t{17}}) {
    // On its thread, hashed by the adding threads, or started while they add.
    for (int started : {0, 1, 2}) {
      ContentHasher hasher;
      if (started == 0) hasher.start("qel-test-hash");
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (size_t k = 0; k < blocks / 4; ++k) {
            const size_t i = (blocks / 4 - 1 - k) * 4 + (3 - t);  // every thread goes backwards
            hasher.add_at(i, block(i), i == last);
          }
        });
      }
      if (started == 2) hasher.start("qel-test-hash");
      for (auto& th : threads) th.join();
      hasher.wait_for(blocks);
      const size_t hashed = last + 1 == blocks ? all.size() : (last + 1) * kB;
      EXPECT_EQ(hasher.digest(), XXH32(all.data(), hashed, 0)) << "last " << last << " started " << started;
    }
  }
}

class FailingWriter final : public test::FailingWriter {
 public:
  FailingWriter(int fail_write, bool fail_flush) : test::FailingWriter(fail_write, fail_flush, 32, 28) {}
};

TEST(Lz4Encoder, WriterFailuresAreReportedIncludingTheFinalFlush) {
  Bytes in = test::text_bytes(5 * kBlock, 15);
  {
    FailingWriter w(1, false);  // the magic
    auto e = Encoder::create(w, opts(1, kB64, 1));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().io_error()->kind(), error::IoKind::BrokenPipe);
  }
  {
    FailingWriter w(4, false);  // the first block's size word
    auto e = Encoder::create(w, opts(1, kB64, 1));
    ASSERT_TRUE(e);
    auto wr = e->write_all(in);
    if (wr) {
      auto fin = e->finish();
      ASSERT_FALSE(fin);
      EXPECT_EQ(fin.error().io_error()->kind(), error::IoKind::BrokenPipe);
    } else {
      EXPECT_EQ(wr.error().kind(), error::IoKind::BrokenPipe);
    }
    EXPECT_EQ(w.writes, 4);
  }
  {
    FailingWriter w(0, true);
    auto e = Encoder::create(w, opts(1, kB64, 1));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->write_all(in));
    auto fin = e->finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().io_error()->os_code(), 28);
  }
}

}  // namespace
}  // namespace qel::lz4_encode
