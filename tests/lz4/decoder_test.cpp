// The frame decode driver: files written by the lz4 tool at several thread
// counts, hand-built frames, the structural report, progress and failures.

#include "lz4/decoder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <thread>

#include "core/thread_pool.hpp"
#include "lz4_support.hpp"

namespace qel::lz4 {
namespace {

using testing::Bytes;

// Everything a decode run leaves behind: the report or error, the recording sink with its bytes
// and writes, and each progress callback in order.
struct Outcome {
  // Starts as an empty report, so message() reads "success" until a decode result is assigned.
  Result<Report> result = Report{};
  testing::RecordingSink sink;
  std::vector<decode::DecodeProgress> progress;

  std::string message() const { return result ? std::string("success") : result.error().message(); }
};

// The Outcome lives on the heap, so the sink and progress vector keep their addresses while the
// pointer is returned.
std::unique_ptr<Outcome> run(const Bytes& input, size_t threads, size_t memory_limit = size_t(1) << 30,
                             bool fail_check_reader = false, int input_fd = -1) {
  auto out = std::make_unique<Outcome>();
  out->sink.fail_check_reader = fail_check_reader;
  decode::DecodeOptions options;
  options.threads = threads;
  options.memory_limit = memory_limit;
  options.input_fd = input_fd;
  // Captures by reference the local `out` pointer, which outlives the decode call below.
  decode::ProgressFn progress = [&](decode::DecodeProgress p) { out->progress.push_back(p); };
  out->result = decompress_to_sink_with_options_and_progress(input, out->sink, options, progress);
  // Every run fails if the sink's wrong_thread flag was set during the decode.
  EXPECT_FALSE(out->sink.wrong_thread);
  return out;
}

// Multi-thread tests repeat each input at these counts and compare the results.
constexpr size_t kThreadCounts[] = {1, 2, 4};

// `bytes` in a scratch file, open for reading: the descriptor the program
// passes with an input mapped from a file.
class InputFile {
 public:
  // Writes the bytes and opens them read-only with close-on-exec; a failed open records a test
  // failure and leaves fd_ at -1.
  explicit InputFile(std::span<const uint8_t> bytes) {
    testing::write_file(dir_ / "input.lz4", bytes);
    fd_ = ::open(dir_.file("input.lz4").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  // Closes only a descriptor that opened.
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable: a copy would close the same descriptor twice.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  // The destructor body closes fd_ before members are destroyed, so the descriptor never outlives
  // dir_.
  testing::TempDir dir_{"qel-lz4-input"};
  int fd_ = -1;
};

// Decodes `input` with its bytes also given as a file, which the decoder reads
// the compressed blocks from.
std::unique_ptr<Outcome> run_with_file(const Bytes& input, size_t threads) {
  // The file object lives until run returns, keeping the descriptor open through the whole decode.
  InputFile file(input);
  return run(input, threads, size_t(1) << 30, false, file.fd());
}

// Checks the invariants every report must satisfy.
void check_report(const Report& report, const Bytes& input, uint64_t total) {
  // Walks the frames in order keeping a running decoded total; each frame's blocks are the range
  // first_block to first_block + block_count, their decoded starts chain without gaps, and their
  // sizes add up to the frame's.
  uint64_t decoded = 0;
  for (size_t f = 0; f < report.frames.size(); ++f) {
    const Frame& frame = report.frames[f];
    EXPECT_EQ(frame.decoded_start, decoded);
    uint64_t in_frame = 0;
    for (uint64_t b = frame.first_block; b < frame.first_block + frame.block_count; ++b) {
      const Block& block = report.blocks.at(b);
      EXPECT_EQ(block.frame, f);
      EXPECT_EQ(block.decoded_start, decoded + in_frame);
      // Strict bounds: each block's compressed span lies inside its frame, after the frame's start
      // and before its end.
      EXPECT_GT(block.compressed_start, frame.compressed_start);
      EXPECT_LT(block.compressed_end, frame.compressed_end);
      in_frame += block.decoded_bytes;
    }
    EXPECT_EQ(in_frame, frame.decoded_bytes);
    EXPECT_LE(frame.compressed_end, input.size());
    decoded += frame.decoded_bytes;
    // The next frame's blocks must begin right after this frame's last block.
    if (f + 1 < report.frames.size()) {
      EXPECT_EQ(report.frames[f + 1].first_block, frame.first_block + frame.block_count);
    }
  }
  EXPECT_EQ(decoded, total);
}

struct ToolCase {
  const char* name;
  std::string flags;
  Bytes plain;
  uint32_t block_max = 0;  // checked when not 0
};

// The -B4 to -B7 cases check the 64 KiB to 4 MiB block maximums; the larger ones use 5000000 input
// bytes so several blocks fill.
std::vector<ToolCase> tool_cases() {
  const Bytes text = testing::text_bytes(600000);
  const Bytes big_text = testing::text_bytes(5000000, 2);
  const Bytes rnd = testing::random_bytes(700000);
  const Bytes rep = testing::repeated_bytes(400000);
  return {
      {"independent", "-BI", text},
      {"linked", "-BD -B4 -9", rep},
      {"linked default", "-BD", text},
      {"B4", "-B4", text, 65536},
      {"B5", "-B5", text, 262144},
      {"B6", "-B6", big_text, 1048576},
      {"B7", "-B7", big_text, 4194304},
      {"block checksums", "-BX -B4", text},
      {"no frame crc", "--no-frame-crc -B4", text},
      {"content size", "--content-size", text},
      {"many small blocks", "-B1024", text},
      {"many small stored blocks", "-B1024 -BX", rnd},
      {"stored", "-B5", rnd},
      {"stored with checksums", "-B4 -BX", rnd},
      {"everything linked", "-B4 -BD -BX --content-size --no-frame-crc", text},
      {"level 9", "-9 -B5 -BX", text},
      {"empty", "", {}},
  };
}

TEST(Lz4Decoder, ToolFilesAtEveryThreadCount) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  // For each case, every thread count must give the plain bytes, one frame, the expected block
  // maximum where set, a valid report, and a report equal to the 1-thread run's.
  for (const auto& c : tool_cases()) {
    const Bytes frame = testing::lz4_tool(c.plain, c.flags);
    std::optional<Report> first;
    for (size_t threads : kThreadCounts) {
      auto out = run(frame, threads);
      ASSERT_TRUE(out->result) << c.name << " threads " << threads << ": " << out->message();
      EXPECT_TRUE(out->sink.data == c.plain) << c.name << " threads " << threads;
      ASSERT_EQ(out->result->frames.size(), 1u) << c.name;
      if (c.block_max) {
        EXPECT_EQ(out->result->frames[0].block_max_size, c.block_max) << c.name;
      }
      check_report(*out->result, frame, c.plain.size());
      if (!first) {
        first = *out->result;
      } else {
        EXPECT_EQ(*out->result, *first) << c.name << " threads " << threads;
      }
    }
  }
}

// Blocks read from the input's file decode into the same bytes and report as
// blocks read from the mapping; where the file holds fewer bytes than the
// input (it shrank after it was mapped), the rest comes from the mapping.
TEST(Lz4Decoder, BlocksReadFromTheInputFile) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes text = testing::text_bytes(40 * 65536 - 1000, 9);
  for (const char* flags : {"-B4 -BI", "-B4 -BI -BX --content-size", "-B4 -BD"}) {
    const Bytes frame = testing::lz4_tool(text, flags);
    // The report from a mapping-only single-thread run is the reference for the file-backed runs.
    const Report expected = *run(frame, 1)->result;
    for (size_t threads : kThreadCounts) {
      auto whole = run_with_file(frame, threads);
      ASSERT_TRUE(whole->result) << flags << " threads " << threads << ": " << whole->message();
      EXPECT_TRUE(whole->sink.data == text) << flags << " threads " << threads;
      EXPECT_EQ(*whole->result, expected) << flags << " threads " << threads;

      // The file holds only the first half of the frame, yet decoding must still give all of the
      // text.
      InputFile half(std::span<const uint8_t>(frame).first(frame.size() / 2));
      auto shrunk = run(frame, threads, size_t(1) << 30, false, half.fd());
      ASSERT_TRUE(shrunk->result) << flags << " threads " << threads << ": " << shrunk->message();
      EXPECT_TRUE(shrunk->sink.data == text) << flags << " threads " << threads;
    }
  }
}

TEST(Lz4Decoder, FrameFieldsFromToolFlags) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes text = testing::text_bytes(300000);
  const Bytes frame = testing::lz4_tool(text, "-B4 -BD -BX --content-size --no-frame-crc");
  auto out = run(frame, 1);
  ASSERT_TRUE(out->result) << out->message();
  const Frame& f = out->result->frames.at(0);
  EXPECT_EQ(f.declared_content_size, text.size());
  EXPECT_EQ(f.block_mode, BlockMode::Linked);
  EXPECT_EQ(f.block_max_size, 65536u);
  EXPECT_TRUE(f.block_checksums);
  EXPECT_FALSE(f.content_checksum);
  EXPECT_EQ(f.compressed_start, 0u);
  EXPECT_EQ(f.compressed_end, frame.size());
  // Linked 64 KiB blocks over 300000 bytes give ceil(300000 / 65536) = 5 blocks.
  EXPECT_EQ(f.block_count, (text.size() + 65535) / 65536);

  const Bytes rnd = testing::random_bytes(300000);
  const Bytes stored = testing::lz4_tool(rnd, "-B5");
  auto s = run(stored, 4);
  ASSERT_TRUE(s->result) << s->message();
  for (const Block& b : s->result->blocks) EXPECT_TRUE(b.stored);
  // Random bytes do not compress, so the frame holds two stored blocks: 262144 + 37856 = 300000.
  EXPECT_EQ(s->result->blocks.size(), 2u);  // 262,144 + 37,856
  // Stored blocks reach the sink as writes that are not owned.
  for (const auto& w : s->sink.writes) EXPECT_FALSE(w.owned);
}

TEST(Lz4Decoder, ConcatenatedAndSkippableFrames) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes t1 = testing::text_bytes(300000, 3);
  const Bytes t2 = testing::repeated_bytes(200000);
  const Bytes a = testing::lz4_tool(t1, "-BI -B4 -BX --content-size");
  const Bytes b = testing::lz4_tool(t2, "-BD -B4");
  const Bytes sk5 = testing::skippable(0x184D2A50, testing::to_bytes("hello"));
  const Bytes sk0 = testing::skippable(0x184D2A5F, {});
  Bytes plain = t1;
  testing::append(plain, t2);

  Bytes input;
  // Skippable frames yield no frame and no bytes, so frame 0 is `b` and frame 1 is `a`, and the
  // output is t2 then t1.
  for (const Bytes* part : {&sk5, &b, &sk0, &a, &sk5}) testing::append(input, *part);
  std::optional<Report> first;
  for (size_t threads : kThreadCounts) {
    auto out = run(input, threads);
    ASSERT_TRUE(out->result) << out->message();
    Bytes expected = t2;
    testing::append(expected, t1);
    EXPECT_TRUE(out->sink.data == expected);
    const Report& r = *out->result;
    ASSERT_EQ(r.frames.size(), 2u);
    // Frame spans start after the 5-byte skippable and leave out the empty one between the frames.
    EXPECT_EQ(r.frames[0].compressed_start, sk5.size());
    EXPECT_EQ(r.frames[0].compressed_end, sk5.size() + b.size());
    EXPECT_EQ(r.frames[1].compressed_start, sk5.size() + b.size() + sk0.size());
    EXPECT_EQ(r.frames[1].compressed_end, sk5.size() + b.size() + sk0.size() + a.size());
    EXPECT_EQ(r.frames[1].decoded_start, t2.size());
    EXPECT_EQ(r.frames[1].declared_content_size, t1.size());
    EXPECT_EQ(r.frames[0].block_mode, BlockMode::Linked);
    EXPECT_EQ(r.frames[1].block_mode, BlockMode::Independent);
    check_report(r, input, expected.size());
    if (!first) first = r;
    EXPECT_EQ(r, *first);
  }

  // The same frame twice in a row decodes twice.
  Bytes twice = a;
  testing::append(twice, a);
  auto out = run(twice, 4);
  ASSERT_TRUE(out->result) << out->message();
  Bytes expected = t1;
  testing::append(expected, t1);
  EXPECT_TRUE(out->sink.data == expected);
}

TEST(Lz4Decoder, HandBuiltFrames) {
  // Independent, one stored and one compressed block, with block checksums.
  Bytes input = testing::frame_header(0x74, 0x40);
  testing::put_block(input, testing::to_bytes("stored"), true, true);
  // Token 0x10: literal 'a', then a 4-byte match at offset 1, giving "aaaaa" with no closing
  // literal sequence.
  testing::put_block(input, {0x10, 'a', 0x01, 0x00}, false, true);  // ends right after a match
  // A zero block size is the end mark, followed here by the content checksum of the plain bytes.
  testing::put_u32(input, 0);
  const Bytes plain = testing::to_bytes("storedaaaaa");
  testing::put_u32(input, XXH32(plain.data(), plain.size(), 0));
  for (size_t threads : kThreadCounts) {
    auto out = run(input, threads);
    ASSERT_TRUE(out->result) << out->message();
    EXPECT_EQ(out->sink.data, plain);
    ASSERT_EQ(out->result->blocks.size(), 2u);
    // Fields as in check_report: the 7-byte header and 4-byte size word put the stored data at
    // bytes 11 to 17; its 4-byte checksum and the next size word put block 2's data at 25 to 29,
    // decoding to bytes 6 to 11.
    EXPECT_EQ(out->result->blocks[0], (Block{11, 17, 0, 6, 0, true}));
    EXPECT_EQ(out->result->blocks[1], (Block{25, 29, 6, 5, 0, false}));
  }
  // A frame with no blocks at all.
  Bytes empty = testing::frame_header(0x60, 0x70);
  // A header followed at once by the end mark.
  testing::put_u32(empty, 0);
  auto out = run(empty, 2);
  ASSERT_TRUE(out->result) << out->message();
  EXPECT_TRUE(out->sink.data.empty());
  EXPECT_EQ(out->result->frames.at(0).block_count, 0u);
}

// A frame whose 3 blocks are built by hand, to pin progress values.
TEST(Lz4Decoder, ProgressValues) {
  Bytes input = testing::frame_header(0x64, 0x40);
  testing::put_block(input, testing::to_bytes("abc"), true, false);
  // Each block's end offset is its expected consumed position in the progress callbacks.
  const uint64_t end1 = input.size();
  // Token 0x40: 4 literals "defg" and no match.
  testing::put_block(input, {0x40, 'd', 'e', 'f', 'g'}, false, false);
  const uint64_t end2 = input.size();
  testing::put_block(input, testing::to_bytes("hi"), true, false);
  const uint64_t end3 = input.size();
  testing::put_u32(input, 0);
  const Bytes plain = testing::to_bytes("abcdefghi");
  testing::put_u32(input, XXH32(plain.data(), plain.size(), 0));
  for (size_t threads : kThreadCounts) {
    auto out = run(input, threads);
    ASSERT_TRUE(out->result) << out->message();
    // Three callbacks follow the blocks with totals 3, 7 and 9, then two more at the end of the
    // input with all 9 bytes.
    ASSERT_EQ(out->progress.size(), 5u);
    const std::pair<uint64_t, uint64_t> expected[] = {
        {end1, 3}, {end2, 7}, {end3, 9}, {input.size(), 9}, {input.size(), 9}};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(out->progress[i].consumed, expected[i].first) << i;
      EXPECT_EQ(out->progress[i].decoded, expected[i].second) << i;
    }
  }
}

TEST(Lz4Decoder, InputLevelFailures) {
  Bytes frame = testing::frame_header(0x60, 0x40);
  testing::put_block(frame, testing::to_bytes("x"), true, false);
  testing::put_u32(frame, 0);
  // Appends the given bytes after one complete frame.
  auto plus = [&](std::initializer_list<uint8_t> tail) {
    Bytes b = frame;
    b.insert(b.end(), tail);
    return b;
  };
  const Bytes skip_only = testing::skippable(0x184D2A53, testing::to_bytes("abc"));
  Bytes two_skips = skip_only;
  testing::append(two_skips, testing::skippable(0x184D2A50, {}));
  // A valid frame followed by a legacy frame's magic.
  Bytes legacy = frame;
  testing::put_u32(legacy, 0x184C2102);
  testing::put_u32(legacy, 0);
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  };
  // Fewer than 4 trailing bytes give a truncated magic, 4 zeros a wrong magic; a gzip header read
  // as a little-endian word shows as 00088b1f.
  const Case cases[] = {
      {"empty", {}, "invalid LZ4 frame: input contains no LZ4 frames"},
      {"skippable only", skip_only, "invalid LZ4 frame: input contains no LZ4 frames"},
      {"two skippables", two_skips, "invalid LZ4 frame: input contains no LZ4 frames"},
      {"two trailing zeros", plus({0, 0}),
       fmt::format("invalid LZ4 frame: truncated frame magic at byte {}", frame.size())},
      {"four trailing zeros", plus({0, 0, 0, 0}),
       fmt::format("invalid LZ4 frame: wrong magic 00000000 at byte {}", frame.size())},
      {"legacy", legacy, "invalid LZ4 frame: legacy LZ4 frames are not supported"},
      {"legacy first", {0x02, 0x21, 0x4C, 0x18, 0, 0, 0, 0}, "invalid LZ4 frame: legacy LZ4 frames are not supported"},
      {"gzip", {0x1F, 0x8B, 0x08, 0x00}, "invalid LZ4 frame: wrong magic 00088b1f at byte 0"},
      {"short skippable", plus({0x50, 0x2A, 0x4D, 0x18, 1}),
       fmt::format("invalid LZ4 frame: truncated skippable-frame length at byte {}", frame.size() + 4)},
  };
  // Every failure gives the same message at every thread count.
  for (const auto& c : cases)
    for (size_t threads : kThreadCounts) EXPECT_EQ(run(c.input, threads)->message(), c.message) << c.name;

  // The memory floor comes before everything, also for an empty input.
  for (const Bytes& input : {Bytes{}, frame}) {
    // A limit one byte under the floor fails as InvalidConfiguration before any write or progress,
    // even with no input.
    auto low = run(input, 1, 46620003);
    ASSERT_FALSE(low->result);
    EXPECT_EQ(low->result.error().kind(), error::Error::Kind::InvalidConfiguration);
    EXPECT_EQ(low->message(), "invalid configuration: memory limit must be at least 46620004 bytes");
    EXPECT_TRUE(low->sink.writes.empty());
    EXPECT_TRUE(low->progress.empty());
    // At the floor the frame decodes; the empty input passes the floor but then fails for lack of
    // frames.
    EXPECT_TRUE(run(input, 1, 46620004)->result || input.empty());
  }
}

// Corruptions of tool-written frames fail with the same message at every
// thread count, after the blocks before the fault reached the sink in order.
TEST(Lz4Decoder, CorruptToolFiles) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  // 2620440 bytes of text in 64 KiB blocks give the 40 blocks asserted below.
  const Bytes text = testing::text_bytes(40 * 65536 - 1000, 8);
  const Bytes plain_frame = testing::lz4_tool(text, "-B4 -BI");
  const Bytes checked_frame = testing::lz4_tool(text, "-B4 -BI -BX --content-size");
  const Bytes linked_frame = testing::lz4_tool(text, "-B4 -BD -BX");
  // Each frame's single-thread report locates its blocks' compressed and decoded offsets.
  auto clean = [&](const Bytes& f) { return *run(f, 1)->result; };
  const Report plain_report = clean(plain_frame);
  const Report checked_report = clean(checked_frame);
  const Report linked_report = clean(linked_frame);
  ASSERT_EQ(plain_report.blocks.size(), 40u);

  struct Case {
    const char* name;
    Bytes input;
    std::string message;
    uint64_t good_bytes;  // decoded bytes that must have reached the sink
  };
  std::vector<Case> cases;
  auto block_start = [](const Report& r, size_t k) { return r.blocks.at(k).compressed_start; };
  auto decoded_before = [](const Report& r, size_t k) { return r.blocks.at(k).decoded_start; };
  {
    Bytes b = plain_frame;
    // The little-endian size word before block 20 becomes 0x00010001 = 65537, with the stored bit
    // clear, one past the 64 KiB maximum; all blocks before 20 must still reach the sink.
    const uint64_t word = block_start(plain_report, 20) - 4;
    b[word] = 0x01;
    b[word + 1] = 0x00;
    b[word + 2] = 0x01;
    b[word + 3] = 0x00;  // 65,537
    cases.push_back(
        {"size word past the maximum", b,
         fmt::format("invalid LZ4 frame: block at byte {} has invalid size 65537 for 65536-byte frames", word),
         decoded_before(plain_report, 20)});
  }
  // Flips bits of block `k`'s data, so its checksum no longer matches.
  auto block_checksum_case = [&](const char* name, const Bytes& frame, const Report& report, size_t k, size_t offset,
                                 uint8_t mask) {
    // `stored` is the checksum the frame carries for the untouched data, `computed` what the
    // damaged data hashes to.
    Bytes b = frame;
    const uint64_t at = block_start(report, k);
    const uint32_t stored = XXH32(b.data() + at, report.blocks[k].compressed_end - at, 0);
    b[at + offset] ^= mask;
    const uint32_t computed = XXH32(b.data() + at, report.blocks[k].compressed_end - at, 0);
    cases.push_back(
        {name, b,
         fmt::format("invalid LZ4 frame: block checksum mismatch at byte {}: expected {:08x}, decoded {:08x}", at,
                     stored, computed),
         decoded_before(report, k)});
  };
  // Block 20 of the independent frame and block 7 of the linked one.
  block_checksum_case("block checksum", checked_frame, checked_report, 20, 100, 0x01);
  block_checksum_case("linked block checksum", linked_frame, linked_report, 7, 3, 0x40);
  {
    Bytes b = plain_frame;
    // The frame's content checksum, read little-endian from its last 4 bytes.
    const uint32_t stored = uint32_t(b[b.size() - 4]) | uint32_t(b[b.size() - 3]) << 8 |
                            uint32_t(b[b.size() - 2]) << 16 | uint32_t(b[b.size() - 1]) << 24;
    // Flipping bit 7 of the third byte changes bit 23, so the frame carries stored ^ 0x800000
    // while the decoder computes the original; all the text decodes first.
    b[b.size() - 2] ^= 0x80;
    cases.push_back({"content checksum", b,
                     fmt::format("invalid LZ4 frame: content checksum mismatch: expected {:08x}, decoded {:08x}",
                                 stored ^ 0x800000, stored),
                     text.size()});
    Bytes cut = plain_frame;
    // Cutting 2 of the checksum's 4 bytes reports truncation at the checksum's first byte.
    cut.resize(cut.size() - 2);
    cases.push_back({"content checksum cut", cut,
                     fmt::format("invalid LZ4 frame: truncated content checksum at byte {}", plain_frame.size() - 4),
                     text.size()});
  }
  {
    Bytes b = checked_frame;
    b[6] ^= 0x04;  // content size field; HC is at 14
    // The header checksum is the second byte of XXH32 over header bytes 4 to 13; the frame still
    // holds the old one, so nothing decodes.
    const uint8_t hc = uint8_t(XXH32(b.data() + 4, 10, 0) >> 8);
    cases.push_back(
        {"header checksum", b,
         fmt::format("invalid LZ4 frame: header checksum mismatch: expected {:02x}, decoded {:02x}", b[14], hc), 0});
    Bytes sized = checked_frame;
    uint64_t declared = text.size() + 1;
    // Declares one byte more, little-endian at bytes 6 to 13, with a fresh header checksum, so the
    // mismatch shows only after all blocks decode.
    for (int k = 0; k < 8; ++k) sized[6 + k] = uint8_t(declared >> (8 * k));
    sized[14] = uint8_t(XXH32(sized.data() + 4, 10, 0) >> 8);
    cases.push_back(
        {"content size", sized,
         fmt::format("invalid LZ4 frame: content size mismatch: expected {}, decoded {}", declared, text.size()),
         text.size()});
  }
  {
    // Truncation inside block 20's data: the frame's blocks run past the input.
    Bytes b = plain_frame;
    // Cut 10 bytes into block 20's data.
    b.resize(block_start(plain_report, 20) + 10);
    cases.push_back({"truncated in a block", b, "invalid LZ4 frame: block data exceeds the frame",
                     decoded_before(plain_report, 20)});
    Bytes c = plain_frame;
    // Cut right after the last block's data, before the end mark.
    c.resize(plain_report.blocks.back().compressed_end);
    cases.push_back({"truncated before the end mark", c,
                     fmt::format("invalid LZ4 frame: truncated block header at byte {}", c.size()), text.size()});
  }
  {
    // First match of block 3 rewritten to reach before the block start.
    Bytes b = plain_frame;
    const uint64_t at = block_start(plain_report, 3);
    const size_t literals = b[at] >> 4;
    ASSERT_LT(literals, 15u);
    // The 2 offset bytes follow the token and its literals; 0xFFFF asks for offset 65535, while an
    // independent block offers only the literals decoded so far.
    b[at + 1 + literals] = 0xFF;
    b[at + 2 + literals] = 0xFF;
    cases.push_back(
        {"match before the start", b,
         fmt::format("invalid LZ4 frame: match offset 65535 exceeds the available {}-byte history", literals),
         decoded_before(plain_report, 3)});
  }

  // Each case must give the same message with or without the input file, and the sink must hold a
  // prefix of the text at least good_bytes long.
  for (const auto& c : cases) {
    for (size_t threads : kThreadCounts) {
      auto out = run(c.input, threads);
      EXPECT_EQ(out->message(), c.message) << c.name << " threads " << threads;
      auto from_file = run_with_file(c.input, threads);
      EXPECT_EQ(from_file->message(), c.message) << c.name << " from the file, threads " << threads;
      EXPECT_TRUE(from_file->sink.data == out->sink.data) << c.name << " from the file, threads " << threads;
      ASSERT_GE(out->sink.data.size(), c.good_bytes) << c.name << " threads " << threads;
      EXPECT_TRUE(std::equal(out->sink.data.begin(), out->sink.data.end(), text.begin()))
          << c.name << " threads " << threads;
      // When the fault lies inside the blocks, nothing from the damaged block or later may reach
      // the sink.
      if (c.good_bytes < text.size()) {
        EXPECT_EQ(out->sink.data.size(), c.good_bytes) << c.name << " threads " << threads;
      }
    }
  }
}

TEST(Lz4Decoder, TruncationAtEveryLengthFailsCleanly) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes text = testing::text_bytes(20000, 12);
  const Bytes frame = testing::lz4_tool(text, "-B4 -BX --content-size");
  // Every prefix shorter than the frame fails, and 4 threads give the same message and the same
  // partial bytes as 1.
  for (size_t n = 1; n < frame.size(); ++n) {
    Bytes cut(frame.begin(), frame.begin() + n);
    auto one = run(cut, 1);
    auto four = run(cut, 4);
    ASSERT_FALSE(one->result) << n;
    EXPECT_EQ(one->message(), four->message()) << n;
    EXPECT_EQ(one->sink.data, four->sink.data) << n;
  }
}

TEST(Lz4Decoder, SinkFailuresStopTheDecoder) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes text = testing::text_bytes(30 * 65536, 13);
  const Bytes frame = testing::lz4_tool(text, "-B4 -BX");
  for (size_t threads : kThreadCounts) {
    auto out = std::make_unique<Outcome>();
    // With fail_on_write set to 1 the decode ends with the sink's Io error after exactly one
    // recorded write.
    out->sink.fail_on_write = 1;
    decode::DecodeOptions options;
    options.threads = threads;
    out->result = decompress_to_sink_with_options_and_progress(frame, out->sink, options, {});
    ASSERT_FALSE(out->result);
    EXPECT_EQ(out->result.error().kind(), error::Error::Kind::Io);
    ASSERT_NE(out->result.error().io_error(), nullptr);
    EXPECT_EQ(out->result.error().io_error()->message(), "sink refused");
    EXPECT_EQ(out->sink.writes.size(), 1u);

    // fail_check_reader makes the decode end with BrokenPipe before any write.
    auto stopped = run(frame, threads, size_t(1) << 30, true);
    ASSERT_FALSE(stopped->result);
    ASSERT_NE(stopped->result.error().io_error(), nullptr);
    EXPECT_EQ(stopped->result.error().io_error()->kind(), error::IoKind::BrokenPipe);
    EXPECT_EQ(stopped->result.error().io_error()->message(), "output reader stopped reading");
    EXPECT_TRUE(stopped->sink.writes.empty());
  }
}

// Stored blocks without checksums are written straight from the input and
// never start the worker pool; with checksums they are hashed on the workers.
TEST(Lz4Decoder, PoolOnlyForWorthwhileBatches) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes rnd = testing::random_bytes(3 << 20, 14);
  const Bytes stored = testing::lz4_tool(rnd, "-B4");
  const Bytes checked = testing::lz4_tool(rnd, "-B4 -BX");
  {
    // While this object is in scope thread starts fail: stored blocks without checksums still
    // decode, but the checksummed frame fails with the thread-start error text as InvalidLz4.
    pipeline::fault_injection::FailThreadStart no_threads(0);
    auto out = run(stored, 4);
    ASSERT_TRUE(out->result) << out->message();
    EXPECT_TRUE(out->sink.data == rnd);
    auto refused = run(checked, 4);
    ASSERT_FALSE(refused->result);
    EXPECT_EQ(refused->result.error().kind(), error::Error::Kind::InvalidLz4);
    EXPECT_EQ(refused->message(), "invalid LZ4 frame: Resource temporarily unavailable");
  }
  // Once the injection ends, the checksummed frame decodes.
  auto out = run(checked, 4);
  ASSERT_TRUE(out->result) << out->message();
  EXPECT_TRUE(out->sink.data == rnd);
}

// Buffers travel back from the sink into the next blocks, across frames of
// different block maximums and through the pipe; a stale byte of an earlier
// block must never reach the output.
TEST(Lz4Decoder, ReclaimedBuffersAcrossFramesAndThePipe) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes big = testing::text_bytes(9 << 20, 21);
  const Bytes small = testing::text_bytes(700000, 22);
  const Bytes linked = testing::repeated_bytes(500000);
  Bytes input;
  Bytes expected;
  // Frames with 4 MiB, 64 KiB, 256 KiB linked and 1 MiB checksummed blocks, so reclaimed buffers
  // change size between frames.
  for (const auto& [plain, flags] : {std::pair{&big, "-B7"}, std::pair{&small, "-B4"}, std::pair{&linked, "-B5 -BD"},
                                     std::pair{&small, "-B6 -BX"}}) {
    testing::append(input, testing::lz4_tool(*plain, flags));
    testing::append(expected, *plain);
  }
  decode::DecodeOptions options;
  options.memory_limit = size_t(1) << 30;
  for (size_t threads : {size_t(1), size_t(4)}) {
    options.threads = threads;
    Bytes out;
    output::VecWriter writer(out);
    output::WriterSink sink(writer);
    auto r = decompress_to_sink_with_options_and_progress(input, sink, options, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(out == expected) << "threads " << threads;

    auto [pipe_writer, reader] = output::pipe(output::PipeOptions{size_t(6) << 20});
    Result<Report> piped = Report{};
    // The decoder writes into the pipe on its own thread while this thread reads 100000-byte
    // chunks until read returns 0.
    std::thread decoder([&, w = std::move(pipe_writer)]() mutable {
      piped = decompress_to_sink_with_options_and_progress(input, w, options, {});
    });
    Bytes through;
    std::vector<uint8_t> buf(100000);
    while (const size_t n = reader.read(buf)) through.insert(through.end(), buf.begin(), buf.begin() + n);
    decoder.join();
    ASSERT_TRUE(piped) << piped.error().message();
    EXPECT_TRUE(through == expected) << "pipe, threads " << threads;
  }
}

// Only a sink that keeps the buffers written to it (a pipe) is handed the
// decoded buffers; any other sink is lent the bytes of the decoder's own
// buffers, which the next blocks reuse. Both get the same bytes at every
// thread count, whole or up to a block damaged mid-frame.
TEST(Lz4Decoder, OwnedWritesOnlyToSinksThatKeepThem) {
  if (!testing::have_tool("lz4")) GTEST_SKIP() << "lz4 tool missing";
  const Bytes text = testing::text_bytes(24 * 65536 + 777, 31);
  const Bytes frame = testing::lz4_tool(text, "-B4 -BX --content-size");
  Bytes damaged = frame;
  // Flips bit 6 of the byte two thirds into the frame; the decode must fail, leaving a nonempty
  // strict prefix of the text that is the same at every setting.
  damaged[damaged.size() * 2 / 3] ^= 0x40;
  std::optional<Bytes> damaged_output;
  for (bool keeps : {false, true}) {
    for (size_t threads : kThreadCounts) {
      const std::string label = fmt::format("keeps {} threads {}", keeps, threads);
      for (const Bytes* input : {&frame, static_cast<const Bytes*>(&damaged)}) {
        auto out = std::make_unique<Outcome>();
        // keeps tells the recording sink to keep written buffers; writes must be owned exactly
        // when it does.
        out->sink.keeps = keeps;
        decode::DecodeOptions options;
        options.threads = threads;
        out->result = decompress_to_sink_with_options_and_progress(*input, out->sink, options, {});
        if (input == &frame) {
          ASSERT_TRUE(out->result) << label << ": " << out->message();
          EXPECT_TRUE(out->sink.data == text) << label;
        } else {
          ASSERT_FALSE(out->result) << label;
          EXPECT_GT(out->sink.data.size(), 0u) << label;
          EXPECT_LT(out->sink.data.size(), text.size()) << label;
          EXPECT_TRUE(std::equal(out->sink.data.begin(), out->sink.data.end(), text.begin())) << label;
          if (!damaged_output) damaged_output = out->sink.data;
          EXPECT_TRUE(out->sink.data == *damaged_output) << label;
        }
        ASSERT_FALSE(out->sink.writes.empty()) << label;
        for (const auto& w : out->sink.writes) EXPECT_EQ(w.owned, keeps) << label;
      }
    }
  }
}

TEST(Lz4Decoder, WorkerThreads) {
  EXPECT_EQ(worker_threads(1), 1u);
  EXPECT_EQ(worker_threads(7), 7u);
  // A count of 0 picks between 1 and 4 workers; other counts pass through unchanged.
  EXPECT_GE(worker_threads(0), 1u);
  EXPECT_LE(worker_threads(0), 4u);
}

}  // namespace
}  // namespace qel::lz4
