// Random mutations of valid frames and random block data: the decoder must
// end in success or an InvalidLz4 error, never read or write out of bounds
// (run under the address sanitizer), and agree with itself across thread
// counts. Bounded in iterations so that it stays quick under sanitizers.

#include <gtest/gtest.h>

#include <filesystem>

#include "lz4/decoder.hpp"
#include "lz4_support.hpp"

namespace qel::lz4 {
namespace {

using testing::Bytes;

struct MutationOutcome {
  bool ok;
  std::string message;
  Bytes data;
};

MutationOutcome decode_all(const Bytes& input, size_t threads) {
  testing::RecordingSink sink;
  decode::DecodeOptions options;
  options.threads = threads;
  auto r = decompress_to_sink_with_options_and_progress(input, sink, options, {});
  if (!r) {
    EXPECT_TRUE(r.error().kind() == error::Error::Kind::InvalidLz4) << r.error().message();
  }
  return {bool(r), r ? std::string() : r.error().message(), std::move(sink.data)};
}

Bytes mutate(const Bytes& base, std::mt19937& rng) {
  Bytes b = base;
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
      case 1: b[at] = uint8_t(rng()); break;
      case 2: b[at] = (rng() % 2) ? 0xFF : 0x00; break;
      case 3: b.resize(at); break;
      case 4: b.insert(b.begin() + at, uint8_t(rng())); break;
      case 5: b.erase(b.begin() + at); break;
    }
  }
  return b;
}

// Frames to mutate: hand-built ones always, tool-written ones when the tool is there.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  {
    Bytes f = testing::frame_header(0x74, 0x40);
    testing::put_block(f, {0x10, 'a', 0x01, 0x00}, false, true);
    testing::put_block(f, testing::to_bytes("stored!"), true, true);
    testing::put_block(f, {0x42, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x30, 'x', 'y', 'z'}, false, true);
    testing::put_u32(f, 0);
    out.push_back(f);
  }
  if (testing::have_tool("lz4")) {
    const Bytes text = testing::text_bytes(9000, 21);
    const Bytes rep = testing::repeated_bytes(70000);
    out.push_back(testing::lz4_tool(text, "-B4"));
    out.push_back(testing::lz4_tool(text, "-B1024 -BX --content-size"));
    out.push_back(testing::lz4_tool(rep, "-B4 -BD -9 --no-frame-crc"));
    out.push_back(testing::lz4_tool(testing::random_bytes(3000, 5), "-B4"));
  }
  // Keep any input that once crashed the decoder as a fixture.
  if (const char* dir = std::getenv("QEL_SOURCE_DIR")) {
    const auto fixtures = std::filesystem::path(dir) / "tests/lz4/fixtures";
    if (std::filesystem::exists(fixtures))
      for (const auto& entry : std::filesystem::directory_iterator(fixtures))
        out.push_back(testing::read_file(entry.path()));
  }
  return out;
}

TEST(Lz4Mutation, MutatedFramesFailCleanly) {
  std::mt19937 rng(12345);
  const auto bases = seeds();
  for (const Bytes& base : bases) (void)decode_all(base, 1);  // fixtures must not crash either
  for (int i = 0; i < 1500; ++i) {
    const Bytes& base = bases[size_t(i) % bases.size()];
    const Bytes input = mutate(base, rng);
    const MutationOutcome one = decode_all(input, 1);
    if (i % 5 == 0) {
      const MutationOutcome four = decode_all(input, 4);
      EXPECT_EQ(one.ok, four.ok) << i;
      EXPECT_EQ(one.message, four.message) << i;
      EXPECT_EQ(one.data, four.data) << i;
    }
  }
}

TEST(Lz4Mutation, RandomBlockData) {
  // Random sequences against small maxima and histories of every size; the
  // decoded size never passes the maximum.
  std::mt19937 rng(777);
  const Bytes history_source = testing::random_bytes(65536, 8);
  for (int i = 0; i < 20000; ++i) {
    Bytes data(1 + rng() % 64);
    for (auto& v : data) v = uint8_t(rng());
    if (rng() % 2) data[0] &= 0x3F;  // favour short literal runs so that matches get reached
    const uint64_t block_max = 1 + rng() % 300;
    const size_t hlen = (rng() % 3 == 0) ? rng() % 70 : 0;
    std::span<const uint8_t> history(history_source.data() + history_source.size() - hlen, hlen);
    auto r = decode_layout_block(data, BlockLayout{std::nullopt, 0, data.size(), false}, history, block_max);
    if (r) {
      EXPECT_LE(r->size(), block_max);
      EXPECT_EQ(r->retained(), block_max);
    } else {
      EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidLz4);
    }
  }
}

}  // namespace
}  // namespace qel::lz4
