// The gzip driver: member loop, trailers, header fields, interop with the
// reference tools, and serial against parallel decoding at several thread
// counts with the parallel constants shrunk to fit small inputs.
#include "deflate/gzip.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "deflate/helpers.hpp"
#include "deflate/members.hpp"
#include "deflate/thread_counts.hpp"
#include "deflate/tools.hpp"

namespace qel::gzip::test {
namespace {

TEST(GzipHeader, Table) {
  struct Row {
    Bytes bytes;
    uint64_t offset;
    std::string error;  // empty: parses
  };
  auto h = [](uint8_t flg, Bytes tail) {
    Bytes b = {0x1f, 0x8b, 8, flg, 1, 2, 3, 4, 7, 9};
    std::copy(tail.begin(), tail.end(), std::back_inserter(b));
    return b;
  };
  Bytes at100(100, 0);
  Bytes cm7 = at100;
  Bytes m = {0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 3};
  cm7.insert(cm7.end(), m.begin(), m.end());
  std::vector<Row> rows = {
      {{0x1f, 0x8b, 8, 0, 0}, 0, "at byte 0: truncated member header"},
      {{'g', 'a', 'r', 'b', 'g'}, 0, "at byte 0: truncated member header"},
      {Bytes(10, 'x'), 0, "at byte 0: missing 1f 8b magic"},
      {cm7, 100, "at byte 102: unsupported compression method 7"},
      {h(0x20, {}), 0, "at byte 3: reserved header flags set: 20"},
      {h(0xe1, {}), 0, "at byte 3: reserved header flags set: e1"},
      {h(0x01, {}), 0, ""},
      {h(0x04, {}), 0, "at byte 10: truncated FEXTRA length"},
      {h(0x04, {5, 0, 1, 2, 3, 4}), 0, "at byte 12: truncated FEXTRA data"},
      {h(0x04, {0, 0}), 0, ""},
      {h(0x08, {'a', 'b'}), 0, "at byte 10: unterminated FNAME"},
      {h(0x18, {'a', 0, 'c'}), 0, "at byte 12: unterminated FCOMMENT"},
      {h(0x02, {0x12}), 0, "at byte 10: truncated FHCRC"},
  };
  for (auto& row : rows) {
    auto r = parse_header(row.bytes, row.offset);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << row.error;
      EXPECT_EQ(r.error().text(), row.error);
      EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidGzip);
    }
  }
  // Fields kept exactly; a header ending at the input's end is fine.
  Bytes all = h(0x1f, {3, 0, 'x', 'y', 'z', 0xe9, 0xff, 0, 'c', 0x01, 0});
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, all.data(), all.size())) & 0xffff;
  all.push_back(static_cast<uint8_t>(crc));
  all.push_back(static_cast<uint8_t>(crc >> 8));
  auto r = parse_header(all, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mtime, 0x04030201u);
  EXPECT_EQ(r->extra_flags, 7);
  EXPECT_EQ(r->operating_system, 9);
  EXPECT_EQ(*r->name, (Bytes{0xe9, 0xff}));
  EXPECT_EQ(*r->comment, (Bytes{'c', 0x01}));
  EXPECT_EQ(r->deflate_start, all.size());
  all[all.size() - 2] ^= 1;
  auto bad = parse_header(all, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), fmt::format("at byte {}: header CRC16 mismatch: expected {:04x}, decoded {:04x}",
                                            all.size() - 2, crc ^ 1, crc));
  auto empty_name = parse_header(h(0x08, {0}), 0);
  ASSERT_TRUE(empty_name);
  EXPECT_TRUE(empty_name->name.has_value());
  EXPECT_TRUE(empty_name->name->empty());
  EXPECT_FALSE(empty_name->comment.has_value());
}

TEST(GzipMembers, LoopAndTrailerTable) {
  Bytes first = member_of(Bytes{'f', 'i', 'r', 's', 't', '\n'});
  Bytes text = words(20000, 1);
  Bytes second = member_of(text);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes bad_crc = second;
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes bad_isize = second;
  bad_isize[bad_isize.size() - 4] ^= 1;
  const size_t f = first.size();
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, text.data(), text.size()));
  struct Row {
    const char* name;
    Bytes input;
    std::string want;
  };
  std::vector<Row> rows = {
      {"empty", {}, "invalid gzip stream: input contains no gzip members"},
      {"zeros only", Bytes(16, 0), "invalid gzip stream: at byte 0: missing 1f 8b magic"},
      {"zero padding", cat({first, Bytes(512, 0)}), "ok"},
      {"zeros then garbage", cat({first, Bytes(8, 0), Bytes{'x'}}),
       fmt::format("invalid gzip stream: at byte {}: truncated member header", f)},
      {"garbage member", cat({first, Bytes(16, '0')}),
       fmt::format("invalid gzip stream: at byte {}: missing 1f 8b magic", f)},
      {"trailer cut", Bytes(first.begin(), first.end() - 1),
       fmt::format("invalid gzip stream: at byte {}: truncated member trailer", f - 8)},
      {"bad crc", bad_crc,
       fmt::format("invalid gzip stream: at byte {}: CRC32 mismatch: expected {:08x}, decoded {:08x}",
                   second.size() - 8, crc ^ 1, crc)},
      {"bad isize", bad_isize,
       fmt::format("invalid gzip stream: at byte {}: ISIZE mismatch: expected {}, decoded {}", second.size() - 4,
                   text.size() ^ 1, text.size())},
  };
  for (auto& row : rows) {
    for (size_t t : {1, 3}) {
      auto out = decode_with(row.input, t);
      EXPECT_EQ(error_text(out.report), row.want) << row.name;
    }
  }
  // Memory floor before anything else.
  EXPECT_EQ(error_text(decode_with({}, 1, small_tuning(), 46620003).report),
            "invalid configuration: memory limit must be at least 46620004 bytes");
  EXPECT_EQ(error_text(decode_with({}, 1, small_tuning(), 46620004).report),
            "invalid gzip stream: input contains no gzip members");
  // Two members: offsets, member indices, progress.
  Bytes two = cat({first, second});
  auto out = decode_with(two, 1);
  ASSERT_TRUE(out.report);
  ASSERT_EQ(out.report->members.size(), 2u);
  EXPECT_EQ(out.report->members[1].decoded_start, 6u);
  EXPECT_EQ(out.report->members[1].compressed_start, f);
  EXPECT_EQ(out.report->members[1].compressed_end, two.size());
  EXPECT_EQ(out.report->members[1].expected_crc, crc);
  EXPECT_EQ(out.report->blocks.front().member, 0u);
  EXPECT_EQ(out.report->blocks.back().member, 1u);
  EXPECT_EQ(out.report->decoded_bytes, 6 + text.size());
  EXPECT_EQ(out.progress.back().consumed, two.size());
  EXPECT_EQ(out.progress.back().decoded, 6 + text.size());
  // An empty last member whose deflate data is a fixed block with only end-of-block.
  Bytes empty_last = cat({second, gzip_member({}, Bytes{0x03, 0x00})});
  auto e = decode_with(empty_last, 2);
  ASSERT_TRUE(e.report) << error_text(e.report);
  EXPECT_EQ(e.report->members.size(), 2u);
  EXPECT_EQ(e.data, text);
  // A preset dictionary reaches before the stream's start.
  const Bytes dict = words(30000, 9);
  const Bytes small(dict.end() - 5000, dict.end());
  auto zd = decode_with(gzip_member(small, deflate_with_dictionary(small, dict, 8)), 1);
  ASSERT_FALSE(zd.report);
  EXPECT_NE(zd.report.error().text().find("back-reference distance"), std::string::npos) << error_text(zd.report);
}

TEST(GzipParallel, ZlibStreamsAgreeAtEveryThreadCount) {
  Bytes text = words(400000, 11);
  Bytes mixed = words(100000, 12);
  Bytes rnd = random_bytes(60000, 13);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  Bytes more = words(100000, 14);
  mixed.insert(mixed.end(), more.begin(), more.end());
  Bytes runs;
  for (int i = 0; i < 4000; ++i) runs.insert(runs.end(), 200, static_cast<uint8_t>('a' + i % 3));
  Bytes jump = words(60000, 15);
  jump.insert(jump.end(), runs.begin(), runs.end());  // ordinary start, then 20:1 and better
  uint64_t spec = 0, fallback = 0;
  struct Case {
    const char* name;
    Bytes data;
    int level, mem_level, strategy;
  };
  std::vector<Case> cases = {
      {"text small blocks", text, 6, 1, Z_DEFAULT_STRATEGY},
      {"text level 9", text, 9, 8, Z_DEFAULT_STRATEGY},
      {"text level 1", text, 1, 2, Z_DEFAULT_STRATEGY},
      {"mixed with random run", mixed, 6, 2, Z_DEFAULT_STRATEGY},
      {"high ratio jump", jump, 6, 2, Z_DEFAULT_STRATEGY},
      {"stored only", text, 0, 8, Z_DEFAULT_STRATEGY},
      {"fixed only", text, 6, 2, Z_FIXED},
      {"huffman only", text, 6, 2, Z_HUFFMAN_ONLY},
      {"rle", mixed, 6, 2, Z_RLE},
  };
  for (auto& c : cases) {
    Bytes gz = member_of(c.data, c.level, c.mem_level, c.strategy);
    auto [s, f] = check_all_thread_counts(gz, c.name, &c.data);
    spec += s;
    fallback += f;
  }
  // The parallel path really ran, both ways.
  EXPECT_GT(spec, 0u);
  EXPECT_GT(fallback, 0u);
  // Sync-flush marker blocks between dynamic blocks (bridged gaps).
  Bytes flushed = gzip_member(text, zlib_compress(text, 6, Z_DEFAULT_STRATEGY, -15, 2, 3000, Z_SYNC_FLUSH));
  auto [fs, ff] = check_all_thread_counts(flushed, "sync flush", &text);
  EXPECT_GT(fs, 0u);
  (void)ff;
  // Many members: each small enough that its first segment is final.
  Bytes many;
  for (size_t i = 0; i < text.size(); i += 2000) {
    Bytes part(text.begin() + i, text.begin() + std::min(text.size(), i + 2000));
    Bytes m = member_of(part);
    many.insert(many.end(), m.begin(), m.end());
  }
  check_all_thread_counts(many, "many members", &text);
}

// A tarball of already-compressed files: the outer stream stores the inner
// members verbatim, so the boundary search meets real block chains that end
// where the stored bytes stop, and inner final blocks that are not the end of
// the outer stream. Neither may change the bytes, the records or an error.
TEST(GzipParallel, CompressedFilesStoredInsideTheStream) {
  Bytes payload;
  for (int i = 0; i < 6; ++i) {
    Bytes inner_text = words(40000, 80 + i);
    Bytes inner = member_of(inner_text, 1 + i % 9);
    Bytes plain = words(9000, 90 + i);
    payload.insert(payload.end(), plain.begin(), plain.end());
    payload.insert(payload.end(), inner.begin(), inner.end());
  }
  for (int level : {1, 6, 9}) {
    Bytes gz = member_of(payload, level);
    auto [spec, fallback] = check_all_thread_counts(gz, "stored members level " + std::to_string(level), &payload);
    EXPECT_GT(spec + fallback, 0u);
    // The same with a damaged trailer: the error must not depend on the path.
    Bytes bad = gz;
    bad[bad.size() - 6] ^= 0x40;
    check_all_thread_counts(bad, "stored members, bad CRC, level " + std::to_string(level));
  }
}

// A long stretch of stored blocks carries a segment past whole chunks. The
// chunks it covers hold nothing left to decode: none of them may be decoded
// again on the calling thread, since that would carry the end past the block
// where the next chunk's segment joins and refuse that one too.
TEST(GzipParallel, StoredStretchesCoveringWholeChunks) {
  Bytes payload;
  for (int i = 0; i < 4; ++i) {
    Bytes text = words(60000, 40 + i);
    Bytes noise = random_bytes(5 * small_tuning().chunk, 50 + i);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.insert(payload.end(), noise.begin(), noise.end());
  }
  Bytes gz = member_of(payload, 6);
  auto [spec, fallback] = check_all_thread_counts(gz, "stored stretches", &payload);
  EXPECT_GT(spec, 0u);
  EXPECT_EQ(fallback, 0u);
}

// Chunks that expand past a segment's symbol budget (the highly compressible
// start of an archive, a long repetitive stretch later) keep the member
// parallel: the piece decoded before the workers start is decoded on the
// calling thread however far it expands, and a later chunk keeps its
// speculative blocks up to the budget.
// Small zlib blocks (memory level 1) give the budget whole blocks to stop at.
TEST(GzipParallel, ChunksPastTheBudgetStayParallel) {
  Bytes phrase = random_bytes(1000, 61);
  Bytes repetitive;
  for (int i = 0; i < 2000; ++i) repetitive.insert(repetitive.end(), phrase.begin(), phrase.end());
  Bytes payload = repetitive;
  for (int i = 0; i < 3; ++i) {
    Bytes text = words(400000, 62 + i);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.insert(payload.end(), repetitive.begin(), repetitive.begin() + (1 + i) * 600000);
  }
  const ParallelTuning t = small_tuning();
  Bytes gz = member_of(payload, 6, 1);
  // The first chunk alone holds more than the budget.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  Bytes out(2 * t.budget);
  z.next_in = gz.data();
  z.avail_in = static_cast<uInt>(t.chunk);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::inflate(&z, Z_NO_FLUSH);
  EXPECT_GT(z.total_out, t.budget);
  inflateEnd(&z);

  auto [spec, fallback] = check_all_thread_counts(gz, "chunks past the budget", &payload, t);
  // Three parallel runs: most of their chunks are joined speculatively.
  EXPECT_GT(spec, 3 * (gz.size() / t.chunk) / 2) << spec << " of 3 x " << gz.size() / t.chunk;
  EXPECT_EQ(fallback, 0u);

  // Chunks larger than the piece decoded before the workers start: the rest
  // of the start is speculative too, and its chunks that pass the budget are
  // finished on the calling thread.
  ParallelTuning wide = t;
  wide.chunk = 96 << 10;
  wide.search_window = 192 << 10;
  ASSERT_GT(gz.size(), 2 * wide.chunk);
  auto [wide_spec, wide_fallback] = check_all_thread_counts(gz, "wide chunks past the budget", &payload, wide);
  EXPECT_GT(wide_spec, 0u);
  EXPECT_EQ(wide_fallback, 0u);
}

// A stream with compressed bytes enough for many chunks per worker steps
// further, with a budget and a reservation as much larger, so that a larger
// chunk of data that compresses about 30:1 (more than the base budget) still
// decodes alike. Where the memory limit cannot hold every in-flight job's
// larger reservation, the base step stays, and the run does not fail on it.
TEST(GzipParallel, LargeInputsTakeTheLargerStep) {
  Bytes log;
  for (uint64_t line = 1; log.size() < (uint64_t{6} << 20); ++line) {
    const std::string s =
        fmt::format("2026-12-16T12:00:00Z INFO service=api handler=items status=200 request_id={} bytes=512\n", line);
    log.insert(log.end(), s.begin(), s.end());
  }
  // Small zlib blocks (memory level 1): boundaries in every chunk.
  const Bytes gz = member_of(log, 6, 1);
  ParallelTuning base = small_tuning();
  base.reservation = 8 << 20;
  ParallelTuning large = base;
  large.large_chunk = 4 * base.chunk;
  large.large_input_per_worker = gz.size() / 16;
  // A larger chunk holds more symbols than the base budget.
  ASSERT_GT(log.size() / gz.size() * large.large_chunk, base.budget);

  auto [base_spec, base_fallback] = check_all_thread_counts(gz, "base step", &log, base);
  auto [large_spec, large_fallback] = check_all_thread_counts(gz, "larger step", &log, large);
  EXPECT_GT(large_spec, 0u);
  EXPECT_LT(2 * (large_spec + large_fallback), base_spec + base_fallback);

  // At 8 threads, 10 jobs in flight: room for the base reservations, not for
  // the larger ones (and above the decoder's floor).
  const size_t limit = 20 * base.reservation;
  ASSERT_LT(limit, 10 * 4 * base.reservation);
  Outcome held = decode_with(gz, 8, large, limit);
  Outcome plain = decode_with(gz, 8, base, limit);
  ASSERT_TRUE(held.report) << error_text(held.report);
  ASSERT_TRUE(plain.report) << error_text(plain.report);
  EXPECT_EQ(held.data, log);
  EXPECT_EQ(held.report->speculative_chunks + held.report->fallback_chunks,
            plain.report->speculative_chunks + plain.report->fallback_chunks);
}

// A log that compresses about 180:1: at zlib's default memory level each
// block ends after 16,383 codes, most of them 258-byte copies, so every block
// decodes to about 3 MiB. Such boundaries are real and must be accepted: a
// segment starting at one joins, where refusing it left the chunk to the
// calling thread.
TEST(GzipParallel, BoundariesOfLongBlocksAreAccepted) {
  std::mt19937 r(91);
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i)
    messages.push_back(
        fmt::format("request served path=/api/v{}/items/{} status=200 bytes={}", i % 3, i * 7, 1000 + i * 13));
  Bytes log;
  for (uint64_t line = 1; log.size() < (uint64_t{16} << 20); ++line) {
    const size_t m = r() % 50 == 0 ? r() % 40 : (line / 500) % 40;
    const std::string s = fmt::format("2026-12-15T10:{:02} host=web{} level=info {}\n", (line / 600) % 60,
                                      (line / 3000) % 3, messages[m]);
    log.insert(log.end(), s.begin(), s.end());
  }
  const Bytes gz = member_of(log, 6, 8);
  ParallelTuning t = small_tuning();
  t.chunk = 16 << 10;
  t.search_window = 32 << 10;
  t.budget = ParallelTuning::kBudget;
  t.reservation = ParallelTuning{}.reservation;
  ASSERT_GT(gz.size(), 4 * t.chunk);
  auto [spec, fallback] = check_all_thread_counts(gz, "long blocks", &log, t);
  EXPECT_GT(spec, 0u);
  EXPECT_EQ(fallback, 0u);
}

// Segments of several MiB: outputs move from heap to mapped blocks and back
// through the stream's buffer pool.
TEST(GzipParallel, LargeSegmentsAgree) {
  Bytes text = words(6 << 20, 71);
  Bytes gz = member_of(text, 6, 8);
  ParallelTuning t = small_tuning();
  t.min_parallel_bytes = 1 << 20;
  t.chunk = 256 << 10;
  t.search_window = 512 << 10;
  t.budget = 4 << 20;
  t.reservation = 8 << 20;
  Outcome serial = decode_with(gz, 1, t);
  ASSERT_TRUE(serial.report);
  for (size_t threads : {2, 8}) {
    Outcome par = decode_with(gz, threads, t);
    ASSERT_TRUE(par.report) << error_text(par.report);
    EXPECT_TRUE(par.data == text);
    expect_same_report(*serial.report, *par.report, "large segments");
    EXPECT_GT(par.report->speculative_chunks, 0u);
  }
  // Damage in the first chunk past the piece decoded before the workers start,
  // and in a later one: the same error as the serial decoder's.
  for (size_t at : {size_t{100} << 10, size_t{1} << 20}) {
    Bytes bad = gz;
    bad[at] ^= 0x21;
    check_all_thread_counts(bad, "large segments, damage at " + std::to_string(at), nullptr, t);
  }
}

// A member after short ones is decoded on the calling thread up to twice its
// predecessor's size, so a file of like short members joins chunks for its
// first member only, with the same bytes and structure as without that head.
TEST(GzipParallel, MembersAfterShortOnesStartNoWorkers) {
  Members ms;
  for (uint32_t i = 0; i < 6; ++i) ms.add(words(120000, 90 + i), 6, 1);
  const Bytes& text = ms.text;
  const Bytes& gz = ms.gz;
  ParallelTuning t = small_tuning();
  ASSERT_GT(gz.size() / 6, 8 * t.chunk);
  Outcome serial = decode_with(gz, 1, t);
  ASSERT_TRUE(serial.report);
  Outcome each = decode_with(gz, 8, t);
  t.member_head_limit = 1 << 20;
  Outcome headed = decode_with(gz, 8, t);
  ASSERT_TRUE(each.report && headed.report);
  EXPECT_TRUE(headed.data == text);
  expect_same_report(*serial.report, *headed.report, "members with heads");
  const uint64_t chunks_each = each.report->speculative_chunks + each.report->fallback_chunks;
  const uint64_t chunks_headed = headed.report->speculative_chunks + headed.report->fallback_chunks;
  EXPECT_GE(chunks_each, 6u);
  // Only the first member runs workers: its own chunks, at most its length in
  // chunks, the first chunk per worker (eight) stepping a quarter as far.
  EXPECT_LE(chunks_headed, headed.report->members[0].compressed_end / t.chunk + 1 + 8 * 3 / 4);
  // A long member after short ones still runs its workers past its head.
  const Bytes long_piece = words(400000, 120);
  const Bytes long_member = member_of(long_piece, 6, 1);
  Bytes mixed = gz;
  mixed.insert(mixed.end(), long_member.begin(), long_member.end());
  Outcome with_long = decode_with(mixed, 8, t);
  ASSERT_TRUE(with_long.report);
  EXPECT_TRUE(
      std::equal(with_long.data.begin() + text.size(), with_long.data.end(), long_piece.begin(), long_piece.end()));
  EXPECT_GT(with_long.report->speculative_chunks + with_long.report->fallback_chunks, chunks_headed);
}

// A first member that ends inside the piece the consumer decodes while the
// first chunks are already under way (past its first block, which is decoded
// before any worker starts) ends that run: the members after it go on as
// after any short member, and a long one among them runs workers of its own.
TEST(GzipParallel, FirstMemberEndingInsideTheFirstPiece) {
  ParallelTuning t = small_tuning();
  Members ms;
  const Bytes& text = ms.text;
  const Bytes& gz = ms.gz;
  ms.add(words(5000, 210), 6, 1);
  const size_t first_end = gz.size();
  ASSERT_LT(first_end, t.chunk);
  ms.add(words(3000, 211), 6, 1);
  ms.add(words(400000, 212), 6, 1);
  ms.add(words(2000, 213), 6, 1);
  Outcome serial = decode_with(gz, 1, t);
  ASSERT_TRUE(serial.report) << error_text(serial.report);
  size_t first_blocks = 0;
  for (const auto& b : serial.report->blocks) first_blocks += b.member == 0 ? 1 : 0;
  ASSERT_GT(first_blocks, 1u);
  auto [spec, fallback] = check_all_thread_counts(gz, "short first member", &text, t);
  EXPECT_GT(spec, 0u);
  (void)fallback;
  // Damage in the first member past its first block: the serial error.
  Bytes bad = gz;
  bad[first_end - 200] ^= 0x55;
  check_all_thread_counts(bad, "short first member, damaged", nullptr, t);
}

// One parallel run serves every member after the first: the chunks already
// under way past a member's end join the members after it only at their own
// true block boundaries, and faults in a later member or its trailer are
// reported as the serial decoder reports them.
TEST(GzipParallel, ChunksRunOnIntoTheMembersThatFollow) {
  Members ms;
  const Bytes& text = ms.text;
  const Bytes& gz = ms.gz;
  const std::vector<size_t>& member_starts = ms.starts;
  auto add = [&](const Bytes& piece, int level, int strategy = Z_DEFAULT_STRATEGY) {
    ms.add(piece, level, 2, strategy);
  };
  // Members of several chunks each, a short one, an empty one, one of stored
  // blocks and one of fixed blocks between them.
  for (uint32_t i = 0; i < 5; ++i) add(words(300000 + 20000 * i, 140 + i), 6);
  add(words(3000, 150), 6);
  add(Bytes{}, 6);
  add(random_bytes(40000, 151), 0);
  add(words(60000, 152), 6, Z_FIXED);
  for (uint32_t i = 0; i < 3; ++i) add(words(250000, 160 + i), 9);
  ParallelTuning t = small_tuning();
  ASSERT_GT(member_starts[1], 4 * t.chunk);
  auto [spec, fallback] = check_all_thread_counts(gz, "members after members", &text, t);
  // The run of the first member goes on through the rest: far more chunks
  // join than the first member alone holds (three parallel thread counts).
  EXPECT_GT(spec, 3 * (member_starts[1] / t.chunk + 1));
  (void)fallback;
  // Chunks much longer than a member's first piece, and no bridging: from
  // each member's first piece to the first segment found in it is decoded on
  // the calling thread, the segment joining where that decoding ends at its
  // start.
  {
    ParallelTuning long_chunks = t;
    long_chunks.chunk = 160 << 10;
    long_chunks.search_window = 32 << 10;
    long_chunks.budget = 1 << 20;
    long_chunks.reservation = 4 << 20;
    long_chunks.gap_limit = 16;
    Members long_members;
    for (uint32_t i = 0; i < 4; ++i) long_members.add(words(1000000, 180 + i), 6, 2);
    auto [long_spec, long_fallback] =
        check_all_thread_counts(long_members.gz, "long chunks", &long_members.text, long_chunks);
    EXPECT_GT(long_spec, 0u);
    EXPECT_GT(long_fallback, 0u);
  }

  // Damage in a later member's deflate data, in its trailer and in the next
  // header: the same error (or the same bytes) at every thread count.
  for (size_t m : {size_t{2}, size_t{4}, size_t{9}}) {
    const size_t begin = member_starts[m], end = member_starts[m + 1];
    for (size_t at : {begin + (end - begin) / 3, begin + (end - begin) * 3 / 4}) {
      Bytes bad = gz;
      bad[at] ^= 0x44;
      check_all_thread_counts(bad, "member " + std::to_string(m) + " flip at " + std::to_string(at), nullptr, t);
    }
    Bytes bad_crc = gz;
    bad_crc[end - 8] ^= 0x01;
    check_all_thread_counts(bad_crc, "member " + std::to_string(m) + " crc", nullptr, t);
    Bytes bad_header = gz;
    bad_header[end + 2] = 7;  // no such compression method
    check_all_thread_counts(bad_header, "member " + std::to_string(m + 1) + " header", nullptr, t);
  }
  // A later member that refers to a preset dictionary, before its own start:
  // the window the member before left must not stand in for it.
  {
    const Bytes piece = words(70000, 170);
    const Bytes dict(text.end() - 32768, text.end());
    Bytes with_dict = gz;
    const Bytes m = gzip_member(piece, deflate_with_dictionary(piece, dict, 2));
    with_dict.insert(with_dict.end(), m.begin(), m.end());
    const Bytes tail = member_of(words(90000, 171), 6, 2);
    with_dict.insert(with_dict.end(), tail.begin(), tail.end());
    Outcome serial = decode_with(with_dict, 1, t);
    ASSERT_FALSE(serial.report);
    check_all_thread_counts(with_dict, "member with a preset dictionary", nullptr, t);
  }
  // Cut inside a later member and right after a member's trailer.
  for (size_t cut : {member_starts[3] + 5000, member_starts[9], member_starts[10] - 3}) {
    Bytes prefix(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(cut));
    check_all_thread_counts(prefix, "cut at " + std::to_string(cut), nullptr, t);
  }
  // The smallest memory limit, with reservations that let two chunks at most
  // be in flight: the same bytes.
  ParallelTuning tight_tuning = t;
  tight_tuning.reservation = decode::MIN_MEMORY_LIMIT / 2 - 1;
  for (size_t threads : {2, 8}) {
    Outcome tight = decode_with(gz, threads, tight_tuning, decode::MIN_MEMORY_LIMIT);
    ASSERT_TRUE(tight.report) << error_text(tight.report);
    EXPECT_TRUE(tight.data == text);
  }
}

// Inputs of many members: workers decode whole members ahead, and what is
// written, reported and refused is what decoding one member after another
// gives, whatever the headers, whatever looks like a member inside a member,
// and whatever damage.
TEST(GzipParallel, ManyMembersDecodedWholeByWorkers) {
  const ParallelTuning t = member_tuning();
  Members ms;
  auto patch_last = [&](size_t at, uint8_t value) { ms.gz[ms.starts.back() + at] = value; };
  for (uint32_t i = 0; i < 40; ++i) ms.add(words(1000 + 997 * (i % 13), 300 + i), 1 + i % 9, 1 + i % 8);
  ms.add(Bytes{}, 6);
  // Headers a writer may make that the workers' scan does not take for a
  // member start (another system byte, another extra-flags value): the
  // calling thread decodes those members itself.
  ms.add(words(9000, 341), 6);
  patch_last(9, 200);
  ms.add(words(9000, 342), 6);
  patch_last(8, 9);
  // A member with a name.
  {
    const Bytes piece = words(7000, 343);
    Bytes m = member_of(piece, 6);
    m[3] |= 0x08;
    const Bytes name = {'n', 'a', 'm', 'e', 0};
    m.insert(m.begin() + 10, name.begin(), name.end());
    ms.starts.push_back(ms.gz.size());
    ms.text.insert(ms.text.end(), piece.begin(), piece.end());
    ms.gz.insert(ms.gz.end(), m.begin(), m.end());
  }
  // A member that holds a whole gzip member in a stored block, past a
  // region's start: it decodes and checks, but starts where no member does.
  {
    Bytes piece = words(3 * t.member_region, 344);
    const Bytes inner = member_of(words(4000, 345), 6);
    piece.insert(piece.end(), inner.begin(), inner.end());
    ms.add(piece, 0);
  }
  // A member whose output passes a region's cap: decoded in chunks.
  ms.add(words(600000, 346), 6, 2);
  for (uint32_t i = 0; i < 20; ++i) ms.add(words(2000 + 1500 * i, 350 + i), 6, 2);
  Bytes text = ms.text;
  Bytes gz = ms.gz;
  gz.resize(gz.size() + 100, 0);  // zero padding to the end
  ASSERT_GT(gz.size(), 20 * t.member_region);

  auto [spec, fallback] = check_all_thread_counts(gz, "many members", &text, t);
  EXPECT_GT(spec + fallback, 0u);  // the long member's chunks
  // The same members decoded by the calling thread's chunk runs: the same
  // bytes and structure.
  {
    Outcome chunked = decode_with(gz, 8);
    Outcome whole = decode_with(gz, 8, t);
    ASSERT_TRUE(chunked.report && whole.report);
    EXPECT_TRUE(whole.data == chunked.data);
    expect_same_report(*chunked.report, *whole.report, "member by member against chunks");
  }

  // Damage: the serial error at every thread count.
  const auto& starts = ms.starts;
  for (size_t m : {size_t{3}, size_t{17}, size_t{44}, size_t{50}}) {
    const size_t begin = starts[m], end = starts[m + 1];
    Bytes flipped = gz;
    flipped[begin + (end - begin) / 2] ^= 0x21;
    check_all_thread_counts(flipped, "member " + std::to_string(m) + " flipped", nullptr, t);
    Bytes bad_crc = gz;
    bad_crc[end - 8] ^= 0x01;
    check_all_thread_counts(bad_crc, "member " + std::to_string(m) + " crc", nullptr, t);
    Bytes bad_size = gz;
    bad_size[end - 1] ^= 0x01;
    check_all_thread_counts(bad_size, "member " + std::to_string(m) + " size", nullptr, t);
    Bytes bad_header = gz;
    bad_header[end + 3] = 0x20;  // a reserved flag
    check_all_thread_counts(bad_header, "member " + std::to_string(m + 1) + " header", nullptr, t);
    Bytes cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(begin + (end - begin) / 3));
    check_all_thread_counts(cut, "cut in member " + std::to_string(m), nullptr, t);
  }
  Bytes garbage = gz;
  garbage.back() = 1;  // the padding is not all zeros
  check_all_thread_counts(garbage, "garbage after the padding", nullptr, t);
}

// Which inputs are decoded member by member: a second member near the start,
// after a first member whose recorded size fits its length; not a header
// inside the first member's stored data, after a tar header's zero padding.
TEST(GzipMembers, SecondMemberProbe) {
  const Bytes first = member_of(words(50000, 360), 6);
  const Bytes second = member_of(words(3000, 361), 6);
  Bytes two = first;
  two.insert(two.end(), second.begin(), second.end());
  Bytes lying_size = two;
  std::fill_n(lying_size.begin() + static_cast<std::ptrdiff_t>(first.size()) - 4, 4, uint8_t{0});
  Bytes tar_like(512, 0);
  tar_like.insert(tar_like.end(), second.begin(), second.end());
  tar_like.resize(tar_like.size() + 1000, 0);
  const Bytes stored_gz = member_of(tar_like, 0);
  struct Case {
    const char* what;
    const Bytes& input;
    uint64_t window;
    bool expected;
  };
  const Case cases[] = {
      {"two members", two, 1 << 20, true},
      {"second past the window", two, first.size(), false},
      {"first member's size says nothing was decoded", lying_size, 1 << 20, false},
      {"a member inside stored data", stored_gz, 1 << 20, false},
      {"one member", first, 1 << 20, false},
  };
  for (const auto& c : cases) {
    auto header = parse_header(c.input, 0);
    ASSERT_TRUE(header) << c.what;
    EXPECT_EQ(members::later_member_near_start(c.input, header->deflate_start, c.window), c.expected) << c.what;
  }
  // The stored member still holds a whole member a scan finds and decodes.
  BufferPool pool(0);
  const auto found = members::decode_region(stored_gz, 1, stored_gz.size(), 1 << 20, pool);
  ASSERT_EQ(found.members.size(), 1u);
  EXPECT_EQ(found.members[0].stream.decoded_bytes, 3000u);
}

TEST(GzipParallel, CorruptInputsFailAlikeAtEveryThreadCount) {
  Bytes text = words(200000, 21);
  Bytes gz = member_of(text, 6, 1);
  // Truncations at many points, including right after block boundaries.
  Outcome ok = decode_with(gz, 1);
  ASSERT_TRUE(ok.report);
  std::vector<size_t> cuts = {11, 100, gz.size() / 3, gz.size() / 2, gz.size() - 9, gz.size() - 8, gz.size() - 3};
  for (size_t i = 0; i < ok.report->blocks.size(); i += ok.report->blocks.size() / 12 + 1) {
    cuts.push_back((ok.report->blocks[i].compressed_end_bit + 7) / 8);
    cuts.push_back(ok.report->blocks[i].compressed_end_bit / 8);
  }
  cuts.push_back((ok.report->blocks[ok.report->blocks.size() - 2].compressed_end_bit + 7) / 8);
  for (size_t cut : cuts) {
    Bytes prefix(gz.begin(), gz.begin() + std::min(cut, gz.size()));
    check_all_thread_counts(prefix, "cut at " + std::to_string(cut));
  }
  // Trailer faults, trailing garbage and a reference before the stream's start.
  {
    Bytes bad_crc = gz, bad_isize = gz, garbage = gz;
    bad_crc[gz.size() - 8] ^= 0x10;
    bad_isize[gz.size() - 1] ^= 0x01;
    for (char c : std::string("trailing garbage")) garbage.push_back(static_cast<uint8_t>(c));
    check_all_thread_counts(bad_crc, "bad crc");
    check_all_thread_counts(bad_isize, "bad isize");
    check_all_thread_counts(garbage, "trailing garbage");
    Bytes zdict = gzip_member(text, deflate_with_dictionary(text, words(30000, 22), 1));
    Outcome serial = decode_with(zdict, 1);
    ASSERT_FALSE(serial.report);
    check_all_thread_counts(zdict, "preset dictionary");
  }
  // Single bit flips through the deflate data.
  for (size_t pos = 20; pos < gz.size() - 8; pos += gz.size() / 23) {
    Bytes flipped = gz;
    flipped[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
    check_all_thread_counts(flipped, "flip at " + std::to_string(pos));
  }
}

TEST(GzipThreads, SinkFailureStopsTheWorkers) {
  Bytes text = words(300000, 31);
  Bytes gz = member_of(text, 6, 1);
  for (size_t t : {2, 8}) {
    CollectSink sink;
    sink.fail_after = 100000;
    decode::DecodeOptions opts;
    opts.threads = t;
    auto r = detail::decompress_with_tuning(gz, sink, opts, {}, small_tuning());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
    EXPECT_LE(sink.data.size(), 100000u);
    EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), text.begin()));
  }
}

TEST(GzipParallel, ThresholdCountsTheWholeInput) {
  Bytes text = words(60000, 41);
  Bytes gz = member_of(text, 6, 1);
  ParallelTuning t = small_tuning();
  const uint64_t s = 10;
  // Zero padding after the member counts towards the bytes left after the stream's start.
  Bytes at = gz;
  t.min_parallel_bytes = gz.size() + 4000 - s;
  at.resize(gz.size() + 4000, 0);
  auto par = decode_with(at, 4, t);
  ASSERT_TRUE(par.report) << error_text(par.report);
  EXPECT_GT(par.report->speculative_chunks + par.report->fallback_chunks, 0u);
  t.min_parallel_bytes += 1;
  auto ser = decode_with(at, 4, t);
  ASSERT_TRUE(ser.report);
  EXPECT_EQ(ser.report->speculative_chunks + ser.report->fallback_chunks, 0u);
  EXPECT_EQ(par.data, ser.data);
}

// Files written by the reference tools (gzip, pigz, Python) decode alike at
// every thread count, with the default constants and with small ones.
TEST(GzipInterop, ReferenceToolsAtEveryThreadCount) {
  const std::string dir = temp_dir();
  Bytes text = words(300000, 51);
  const std::string src = dir + "/input.txt";
  write_file(src, text);
  std::vector<std::pair<std::string, std::string>> commands;
  for (int level = 1; level <= 9; ++level)
    commands.push_back({"gzip -" + std::to_string(level), "gzip -" + std::to_string(level) + " -c " + src});
  if (have_tool("pigz")) {
    commands.push_back({"pigz -6", "pigz -6 -b 32 -c " + src});
    commands.push_back({"pigz --independent", "pigz -6 --independent -b 32 -c " + src});
    commands.push_back({"pigz --rsyncable", "pigz -6 --rsyncable -b 32 -c " + src});
    commands.push_back({"pigz -N -C", "pigz -9 -N -C 'a comment' -b 64 -c " + src});
    commands.push_back({"pigz -11 ", "pigz -1 -b 32 -c " + src});
  }
  const char* py =
      "import gzip, struct, sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out = open(sys.argv[2], 'wb')\n"
      "out.write(gzip.compress(data[:100000], 9, mtime=0))\n"
      "h = b'\\x1f\\x8b\\x08\\x1f' + struct.pack('<IBB', 1600000000, 2, 255)\n"
      "h += struct.pack('<H', 6) + b'AB\\x02\\x00xy' + b'caf\\xe9\\xff.txt\\x00' + b'c\\x01mment\\x00'\n"
      "h += struct.pack('<H', zlib.crc32(h) & 0xffff)\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
      "rest = data[100000:]\n"
      "out.write(h + c.compress(rest) + c.flush() + struct.pack('<II', zlib.crc32(rest), len(rest)))\n";
  write_file(dir + "/make.py", Bytes(py, py + std::strlen(py)));
  commands.push_back({"python gzip and all header flags", "python3 " + dir + "/make.py " + src + " /dev/stdout"});
  for (auto& [name, cmd] : commands) {
    const std::string out = dir + "/out.gz";
    ASSERT_TRUE(run(cmd + " > " + out)) << cmd;
    Bytes gz = read_file(out);
    check_all_thread_counts(gz, name, &text);
    check_all_thread_counts(gz, name + " (default constants)", &text, ParallelTuning{});
    // Multi-member: the same file twice.
    Bytes twice = gz;
    twice.insert(twice.end(), gz.begin(), gz.end());
    Bytes text2 = text;
    text2.insert(text2.end(), text.begin(), text.end());
    check_all_thread_counts(twice, name + " twice", &text2);
    check_all_thread_counts(twice, name + " twice, member by member", &text2, member_tuning());
  }
  // Header fields of the Python-built member.
  auto out = decode_with(read_file(dir + "/out.gz"), 1);
  ASSERT_TRUE(out.report);
  ASSERT_EQ(out.report->members.size(), 2u);
  const Member& m = out.report->members[1];
  EXPECT_EQ(m.mtime, 1600000000u);
  EXPECT_EQ(m.extra_flags, 2);
  EXPECT_EQ(m.operating_system, 255);
  EXPECT_EQ(*m.name, (Bytes{'c', 'a', 'f', 0xe9, 0xff, '.', 't', 'x', 't'}));
  EXPECT_EQ(*m.comment, (Bytes{'c', 0x01, 'm', 'm', 'e', 'n', 't'}));
  // gzip itself agrees on FHCRC.
  EXPECT_TRUE(run("gzip -t " + dir + "/out.gz"));
}

}  // namespace
}  // namespace qel::gzip::test
