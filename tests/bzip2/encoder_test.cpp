#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "core/platform.hpp"
#include "peers.hpp"

namespace qel::bz2_encode::testing {
namespace {

const Bytes kEmptyLevel9 = {0x42, 0x5A, 0x68, 0x39, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};

TEST(Bzip2Encoder, EmptyInputIsTheFourteenByteStream) {
  for (size_t threads : {1, 2, 8}) {
    auto c = compress({}, std::nullopt, threads);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, kEmptyLevel9);
    auto z = compress({}, uint8_t{9}, threads, {}, 28799392);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, kEmptyLevel9);
  }
  auto one = compress({}, uint8_t{1}, 1);
  ASSERT_TRUE(one);
  Bytes expect = kEmptyLevel9;
  expect[3] = '1';
  EXPECT_EQ(*one, expect);
}

// The encoder's bytes are fixed, not just valid: the block sort, move-to-front
// and table choice may get faster but never change what is written. Periodic
// blocks (one repeated byte, a nine-byte pattern) pin the row of the first
// rotation among equal rotations; random data at the level-1 block capacity
// and one byte past it pins the split. Sizes and CRC-32s of the expected bytes.
TEST(Bzip2Encoder, OutputBytesArePinned) {
  struct Pinned {
    const char* kind;
    size_t size;
    uint8_t level;
    size_t out_size;
    uint32_t out_crc;
  };
  const Pinned cases[] = {
      {"zero", 1000000, 1, 45, 0xFD305F10},     {"zero", 1000000, 9, 45, 0xF4AB6BA7},
      {"periodic", 950000, 1, 582, 0x0019BD59}, {"periodic", 950000, 9, 134, 0x15CF5045},
      {"text", 1000000, 1, 126152, 0x8CB69CE5}, {"text", 1000000, 9, 124171, 0xA21169FF},
      {"runs", 400000, 1, 8858, 0xBEFD89E1},    {"runs", 400000, 9, 8858, 0x7721FDE9},
      {"random", 99981, 1, 100807, 0x9A5FE8AE}, {"random", 99981, 9, 100807, 0x24E0CD20},
      {"random", 99982, 1, 100829, 0xF841ECA3}, {"random", 99982, 9, 100788, 0xA356AD0A},
      {"binary", 300000, 1, 97268, 0x519013B7}, {"binary", 300000, 9, 93032, 0x4E2ED3D6},
  };
  for (const Pinned& c : cases) {
    const Bytes input = make_input(c.kind, c.size);
    for (size_t threads : {1, 8}) {
      const auto out = compress(input, c.level, threads);
      ASSERT_TRUE(out) << out.error().message();
      const uint32_t crc = static_cast<uint32_t>(::crc32_z(0, out->data(), out->size()));
      EXPECT_EQ(out->size(), c.out_size) << c.kind << " " << c.size << " -" << int{c.level} << " -P " << threads;
      EXPECT_EQ(crc, c.out_crc) << c.kind << " " << c.size << " -" << int{c.level} << " -P " << threads;
    }
  }
}

struct ConfigCase {
  std::optional<uint8_t> level;
  size_t memory_limit;
  size_t threads;
  std::string message;  // empty: accepted
  size_t workers;
};

TEST(Bzip2Encoder, OptionChecksInOrderWithExactMessagesAndNoOutput) {
  const std::string mem1 =
      "bzip2 level 1 compression requires a memory limit of at least 3199392 bytes; choose a lower level or raise "
      "--memory-limit";
  const std::string mem9 =
      "bzip2 level 9 compression requires a memory limit of at least 28799392 bytes; choose a lower level or raise "
      "--memory-limit";
  const std::vector<ConfigCase> cases = {
      {uint8_t{0}, 0, 1, "compression level must be between 1 and 9", 0},
      {uint8_t{10}, 0, 1, "compression level must be between 1 and 9", 0},
      {uint8_t{255}, size_t{1} << 30, 1, "compression level must be between 1 and 9", 0},
      {uint8_t{5}, 0, 1, "compression memory limit must be greater than zero", 0},
      {std::nullopt, 0, 1, "compression memory limit must be greater than zero", 0},
      {uint8_t{1}, 3199391, 4, mem1, 0},
      {uint8_t{9}, 28799391, 4, mem9, 0},
      {std::nullopt, 28799391, 4, mem9, 0},
      {uint8_t{1}, 3199392, 4, "", 1},
      {uint8_t{9}, 100000000, 8, "", 3},
      {uint8_t{9}, 28799392 * 2 - 1, 8, "", 1},
      {uint8_t{9}, size_t{1} << 30, 2, "", 2},
      {uint8_t{1}, size_t{1} << 30, 20, "", 20},  // a given count is not capped
  };
  for (const auto& tc : cases) {
    Bytes out;
    output::VecWriter vw(out);
    auto enc = make_encoder(vw, tc.threads, tc.level, tc.memory_limit);
    if (tc.message.empty()) {
      ASSERT_TRUE(enc) << enc.error().message();
      EXPECT_EQ(enc->workers(), tc.workers);
      EXPECT_EQ(out.size(), 4u);  // the stream header only
    } else {
      ASSERT_FALSE(enc) << tc.message;
      EXPECT_EQ(enc.error().kind(), error::Error::Kind::InvalidConfiguration);
      EXPECT_EQ(enc.error().text(), tc.message);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Bzip2Encoder, AutomaticThreadCountIsCappedAtTwelve) {
  encode::EncodeOptions opt;
  auto p = plan(opt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->threads, std::min<size_t>(platform::online_processors(), 12));
  EXPECT_EQ(p->level, 9);
  EXPECT_EQ(p->capacity, 899981u);
  EXPECT_EQ(p->reservation, 28799392u);
  for (uint8_t level = 1; level <= 9; ++level) {
    opt.level = level;
    auto q = plan(opt);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->capacity, level * 100000u - 19);
    EXPECT_EQ(q->reservation, 32 * q->capacity);
  }
}

// Every kind of input at every level, with 1, 2 and 8 threads: the three outputs
// are identical, and every peer accepts them and decodes back the input. Level 1
// and 2 inputs span several blocks; the others keep the suite fast.
TEST(Bzip2Encoder, PeersAcceptEveryLevelAndThreadCount) {
  TempDir dir;
  std::vector<PeerCase> cases;
  for (const std::string kind : {"text", "binary", "zero", "periodic", "random", "runs", "empty"}) {
    for (uint8_t level = 1; level <= 9; ++level) {
      const size_t n = kind == "empty" ? 0 : level <= 2 ? 230000 : 30000;
      const Bytes input = make_input(kind, n, level);
      std::optional<Bytes> first;
      for (size_t threads : {1, 2, 8}) {
        auto c = compress(input, level, threads);
        ASSERT_TRUE(c) << c.error().message();
        if (!first) {
          first = *c;
          cases.push_back({kind + " level " + std::to_string(level), *c, input});
        } else {
          ASSERT_EQ(*c, *first) << kind << " level " << int{level} << " threads " << threads;
        }
      }
    }
  }
  EXPECT_EQ(peer_problems(cases, dir), "");
}

// Blocks of very different cost (random next to all-zero) finish out of order on
// the pool; the stream must still hold them in input order.
TEST(Bzip2Encoder, ManyBlocksOfUnevenCostStayInOrder) {
  Bytes input;
  for (int seg = 0; seg < 10; ++seg) {
    const Bytes part = make_input(seg % 3 == 0 ? "random" : seg % 3 == 1 ? "zero" : "text", 60000, seg);
    input.insert(input.end(), part.begin(), part.end());
  }
  auto one = compress(input, uint8_t{1}, 1);
  ASSERT_TRUE(one);
  for (size_t threads : {3, 8}) {
    auto c = compress(input, uint8_t{1}, threads, {65536});
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, *one) << threads << " threads";
  }
  TempDir dir;
  EXPECT_EQ(peer_problems({{"uneven blocks", *one, input}}, dir), "");
}

// How the input is cut into writes must not matter.
TEST(Bzip2Encoder, OutputIndependentOfWriteSplits) {
  const Bytes input = make_input("runs", 260000, 3);
  auto whole = compress(input, uint8_t{1}, 2);
  ASSERT_TRUE(whole);
  const std::vector<std::vector<size_t>> splits = {
      {1}, {2, 3}, {4}, {5}, {255}, {256}, {259}, {7, 4096, 1, 131072}, {99981}, {99980, 2}};
  for (const auto& s : splits) {
    // single-byte writes over a shorter prefix keep this quick
    const Bytes in = s.size() == 1 && s[0] < 8 ? Bytes(input.begin(), input.begin() + 120000) : input;
    auto ref = s.size() == 1 && s[0] < 8 ? compress(in, uint8_t{1}, 2) : whole;
    ASSERT_TRUE(ref);
    auto c = compress(in, uint8_t{1}, 2, s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, *ref) << "pieces starting " << s[0];
  }
}

// Runs of 4, 5, 255, 256, 259 and 260 equal bytes placed so that they end right
// at, or straddle, the end of a level-1 block.
TEST(Bzip2Encoder, RunsAtBlockEdges) {
  TempDir dir;
  std::vector<PeerCase> cases;
  const size_t capacity = 99981;
  for (size_t run : {4, 5, 255, 256, 259, 260}) {
    for (size_t before : {capacity - 5, capacity - 4, capacity - 3, capacity}) {
      Bytes input;
      for (size_t i = 0; input.size() < before; ++i) input.push_back(static_cast<uint8_t>(i % 2 ? 'a' : 'b'));
      input.insert(input.end(), run, 'z');
      for (size_t i = 0; i < 3000; ++i) input.push_back(static_cast<uint8_t>("xy"[i % 2]));
      input.insert(input.end(), run, 'q');  // and one at the very end of the stream
      auto c1 = compress(input, uint8_t{1}, 1);
      auto c8 = compress(input, uint8_t{1}, 8, {before, 1, 2});
      ASSERT_TRUE(c1 && c8);
      EXPECT_EQ(*c1, *c8);
      cases.push_back({"run " + std::to_string(run) + " after " + std::to_string(before), *c1, input});
    }
  }
  EXPECT_EQ(peer_problems(cases, dir), "");
}

// A writer that accepts `budget` bytes, then fails.
class FailingWriter final : public output::ByteWriter {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  IoResult<size_t> write(output::ByteSpan bytes) override {
    if (budget_ == 0) return fail_io(error::IoError::make(error::IoKind::BrokenPipe, "sink went away"));
    const size_t n = std::min(budget_, bytes.size());
    data.insert(data.end(), bytes.begin(), bytes.begin() + n);
    budget_ -= n;
    return n;
  }
  Bytes data;

 private:
  size_t budget_;
};

TEST(Bzip2EncoderThreads, WriterFailurePassesItsIoErrorThroughAndEndsTheStream) {
  const Bytes input = make_input("random", 500000, 9);
  for (size_t budget : {size_t{0}, size_t{2}, size_t{50000}, size_t{400000}}) {
    FailingWriter fw(budget);
    auto enc = make_encoder(fw, 2, 1);
    if (budget < 4) {
      ASSERT_FALSE(enc);
      EXPECT_EQ(enc.error().kind(), error::Error::Kind::Io);
      ASSERT_NE(enc.error().io_error(), nullptr);
      EXPECT_EQ(enc.error().io_error()->kind(), error::IoKind::BrokenPipe);
      continue;
    }
    ASSERT_TRUE(enc);
    std::optional<error::IoError> werr;
    for (size_t pos = 0; pos < input.size() && !werr; pos += 65536) {
      auto w =
          enc->write_all(std::span<const uint8_t>(input.data() + pos, std::min<size_t>(65536, input.size() - pos)));
      if (!w) werr = w.error();
    }
    if (werr) {
      EXPECT_EQ(werr->kind(), error::IoKind::BrokenPipe);
      EXPECT_EQ(werr->message(), "sink went away");
      auto again = enc->write_all(input);  // abandoned: the same error again
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), error::IoKind::BrokenPipe);
    } else {
      auto f = enc->finish();
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind(), error::Error::Kind::Io);
      EXPECT_EQ(f.error().io_error()->kind(), error::IoKind::BrokenPipe);
    }
    EXPECT_EQ(fw.data.size(), budget);
  }
}

TEST(Bzip2Encoder, DroppingAnUnfinishedEncoderWritesNothingMore) {
  const Bytes input = make_input("text", 450000, 4);
  Bytes out;
  {
    output::VecWriter vw(out);
    auto enc = make_encoder(vw, 2, 1);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_all(input));
  }
  const size_t at_drop = out.size();
  auto full = compress(input, uint8_t{1}, 2);
  ASSERT_TRUE(full);
  EXPECT_LT(at_drop, full->size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), full->begin()));
}

TEST(Bzip2Encoder, TotalsAndStreamCrcFoldBlocksInOrder) {
  const Bytes input = make_input("binary", 350000, 2);
  auto c = compress(input, uint8_t{1}, 8);  // compress() also checks the totals
  ASSERT_TRUE(c);
  // The stream CRC in the last 4 to 5 bytes, unaligned: recompute it from the
  // raw blocks, which hold at most 99,981 run-length bytes each.
  uint32_t combined = 0;
  size_t pos = 0;
  rle1::Packer packer(99981, [&](rle1::FilledBlock fb) -> Result<void> {
    EXPECT_EQ(fb.crc, crc::bzip2(std::span<const uint8_t>(input.data() + pos, fb.raw_len)));
    pos += fb.raw_len;
    combined = crc::fold_stream(combined, fb.crc);
    return {};
  });
  ASSERT_TRUE(packer.write(input));
  ASSERT_TRUE(packer.finish());
  EXPECT_EQ(pos, input.size());
  // Find the end magic and read the 32 bits after it.
  const auto bit = [&](uint64_t i) { return ((*c)[i / 8] >> (7 - i % 8)) & 1; };
  const uint64_t total_bits = c->size() * 8;
  bool found = false;
  for (uint64_t start = total_bits - 80 - 7; start <= total_bits - 80 && !found; ++start) {
    uint64_t magic = 0;
    for (int k = 0; k < 48; ++k) magic = (magic << 1) | bit(start + k);
    if (magic != format::END_MAGIC) continue;
    uint32_t stored = 0;
    for (int k = 0; k < 32; ++k) stored = (stored << 1) | bit(start + 48 + k);
    EXPECT_EQ(stored, combined);
    found = true;
  }
  EXPECT_TRUE(found);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  FILE* f =
      ::popen(("for t in /proc/" + std::to_string(::getpid()) + "/task/*/comm; do cat \"$t\"; done").c_str(), "r");
  char line[64];
  while (f && std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  if (f) ::pclose(f);
  return names;
}

bool has_thread(const std::string& kernel_name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), kernel_name) != names.end();
}

TEST(Bzip2Encoder, PoolThreadsCarryTheEncoderPrefix) {
  Bytes out;
  output::VecWriter vw(out);
  auto enc = make_encoder(vw, 3, 1);
  ASSERT_TRUE(enc);
  // The pool starts with the first full block, and one thread more with each
  // block handed out while others are in flight: four blocks start all three.
  const Bytes block = make_input("text", 4 * 100001, 5);
  ASSERT_TRUE(enc->write_all(block));
  for (int i = 0; i < 3; ++i) {
    const std::string want = platform::kernel_thread_name("qel-bzip2-encode-" + std::to_string(i));
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      seen = has_thread(want);
      if (!seen) ::usleep(20000);
    }
    EXPECT_TRUE(seen) << want;
  }
  EXPECT_EQ(platform::kernel_thread_name("qel-bzip2-encode-11"), "qel-bz2enc-11");
}

// An input of one block is encoded on the calling thread: a run over many
// small files starts no pool, and the stream is the one the pool would make
// (the peers and the thread-count equality above check the bytes).
TEST(Bzip2Encoder, InputOfOneBlockStartsNoPool) {
  // Threads of pools other tests dropped may still be ending, never starting:
  // the count must not grow.
  for (size_t n : {size_t{1}, size_t{5000}, size_t{99981}}) {
    const Bytes input = make_input("text", n, 9);
    Bytes out;
    output::VecWriter vw(out);
    const size_t before = test_support::live_threads("qel-bz2enc");
    auto enc = make_encoder(vw, 8, 1);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_all(input));
    EXPECT_LE(test_support::live_threads("qel-bz2enc"), before) << n;
    auto totals = enc->finish();
    ASSERT_TRUE(totals) << totals.error().message();
    EXPECT_EQ(totals->raw_total, n);
    EXPECT_LE(test_support::live_threads("qel-bz2enc"), before) << n;
    auto again = compress(input, uint8_t{1}, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(out, *again);
    TempDir dir;
    EXPECT_EQ(peer_problems({{"one block of " + std::to_string(n), out, input}}, dir), "");
  }
}

}  // namespace
}  // namespace qel::bz2_encode::testing
