// Speculative segments, marker resolution, windows and the in-order commit.
#include "deflate/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "deflate/bitwriter.hpp"
#include "deflate/boundary_search.hpp"
#include "deflate/gzip.hpp"
#include "deflate/helpers.hpp"
#include "deflate/resolve.hpp"
#include "deflate/thread_counts.hpp"

namespace qel::gzip::test {
namespace {

std::vector<uint16_t> symbols_of(const Segment& s) { return std::vector<uint16_t>(s.markers.begin(), s.markers.end()); }

void fixed_match(BitWriter& w, unsigned length_sym, unsigned length_extra, unsigned extra_bits, unsigned dist_sym,
                 unsigned dist_extra, unsigned dist_bits) {
  w.fixed_symbol(length_sym);
  w.put(length_extra, extra_bits);
  w.fixed_distance(dist_sym);
  w.put(dist_extra, dist_bits);
}

TEST(Segment, MarkersForHistoryBeforeTheSegment) {
  for (bool long_copy : {false, true}) {
    BitWriter w;
    w.put(1, 1), w.put(1, 2);
    for (int i = 0; i < 10; ++i) w.fixed_symbol('a' + i);
    if (long_copy)
      fixed_match(w, 271, 3, 2, 8, 3, 3);  // length 30, distance 20
    else
      fixed_match(w, 259, 0, 0, 8, 3, 3);  // length 5, distance 20
    w.fixed_symbol(256);
    auto seg = decode_segment(w.bytes, 0, 0, true, 1000);
    ASSERT_TRUE(seg) << seg.error().text();
    auto sym = symbols_of(*seg);
    ASSERT_EQ(sym.size(), long_copy ? 40u : 15u);
    if (!long_copy) {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(sym[10 + i], 0xfff6 + i);
    } else {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(sym[10 + i], 0xfff6 + i);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(sym[20 + i], sym[i]);
    }
    EXPECT_TRUE(seg->final);
    EXPECT_EQ(seg->end_bit % 8, 0u);
    EXPECT_EQ(seg->blocks.back().compressed_end_bit, w.bits());
  }
}

TEST(Segment, BudgetAndDistanceLimits) {
  BitWriter w;
  w.put(1, 1), w.put(1, 2);
  for (int i = 0; i < 10; ++i) w.fixed_symbol('x');
  fixed_match(w, 259, 0, 0, 0, 0, 0);  // length 5, distance 1
  w.fixed_symbol(256);
  EXPECT_TRUE(decode_segment(w.bytes, 0, 0, true, 15));
  auto over = decode_segment(w.bytes, 0, 0, true, 14);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "parallel DEFLATE chunk exceeded its memory budget");
  auto lit_over = decode_segment(w.bytes, 0, 0, true, 9);
  ASSERT_FALSE(lit_over);
  EXPECT_EQ(lit_over.error().text(), "parallel DEFLATE chunk exceeded its memory budget");
  // A stored block longer than the budget left fails before anything is appended.
  Bytes stored = {0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_TRUE(decode_segment(stored, 0, 0, true, 5));
  EXPECT_EQ(decode_segment(stored, 0, 0, false, 4).error().text(), "parallel DEFLATE chunk exceeded its memory budget");
  // Not speculative: nothing before the start is reachable.
  BitWriter d;
  d.put(1, 1), d.put(1, 2);
  fixed_match(d, 257, 0, 0, 0, 0, 0);
  d.fixed_symbol(256);
  auto far = decode_segment(d.bytes, 0, 0, false, 100);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "back-reference distance 1 exceeds 0 available bytes");
  const uint64_t past = 8 * d.bytes.size() + 1;
  EXPECT_EQ(decode_segment(d.bytes, past, 0, true, 100).error().text(),
            "at bit " + std::to_string(past) + ": unexpected end of DEFLATE data");
}

// Blocks of literals with copies that carry a marker forward; the switch to
// plain bytes waits until the last 32 KiB of output hold no marker.
TEST(Segment, PlainModeSwitchWaitsForAClearWindow) {
  auto literals = [](BitWriter& w, size_t n) {
    for (size_t i = 0; i < n; ++i) w.fixed_symbol('a' + i % 7);
  };
  auto block = [](BitWriter& w, bool final) { w.put(final ? 1 : 0, 1), w.put(1, 2); };
  BitWriter w;
  block(w, false);
  fixed_match(w, 257, 0, 0, 0, 0, 0);  // 3 markers at 0..2 (distance 1 before the start)
  literals(w, 19997);                  // up to 20000
  fixed_match(w, 257, 0, 0, 29, 19999 - 24577, 0);
  w = BitWriter();  // rebuilt below with exact distance codes
  auto dist = [&](BitWriter& bw, unsigned d) {
    static const unsigned base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned sym = 29;
    while (base[sym] > d) --sym;
    unsigned bits = sym < 4 ? 0 : (sym - 2) / 2;
    bw.fixed_symbol(257);
    bw.fixed_distance(sym);
    bw.put(d - base[sym], bits);
  };
  block(w, false);
  dist(w, 1);          // markers at 0..2
  literals(w, 19997);  // to 20000
  dist(w, 19999);      // copies 1..3: markers at 20000..20002
  literals(w, 18997);  // to 39000
  dist(w, 19000);      // markers at 39000..39002
  literals(w, 997);    // block 1 ends at 40000 symbols
  w.fixed_symbol(256);
  BitWriter two = w;
  block(two, true);  // block 2: 1000 literals; the marker at 39002 is still in the window
  literals(two, 1000);
  two.fixed_symbol(256);
  auto a = decode_segment(two.bytes, 0, 0, true, 1 << 20);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->plain_start, 0u);
  EXPECT_EQ(a->markers.size(), 41000u);
  BitWriter three = w;
  block(three, false);
  literals(three, 1000);
  three.fixed_symbol(256);
  block(three, true);  // block 3 clears the window
  literals(three, 32768);
  three.fixed_symbol(256);
  block(three, true);
  auto b = decode_segment(three.bytes, 0, 0, true, 1 << 20);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->markers.size(), 41000u + 32768u);
  EXPECT_EQ(b->plain_start, 32768u);
  EXPECT_EQ(b->plain.size(), 32768u);
  for (size_t i = 0; i < 32768; ++i) ASSERT_EQ(b->plain[i], b->markers[41000 + i]);
  // A first block of exactly 32768 literals switches at its end.
  BitWriter exact;
  block(exact, false);
  literals(exact, 32768);
  exact.fixed_symbol(256);
  block(exact, true);
  literals(exact, 10);
  exact.fixed_symbol(256);
  auto c = decode_segment(exact.bytes, 0, 0, true, 1 << 20);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->markers.size(), 32768u);
  EXPECT_EQ(c->plain.size(), 32768u + 10u);
  EXPECT_EQ(c->crc.length, 10u);
}

// The switch to plain bytes comes at the first block end at least 32 KiB
// past the last marker, wherever that marker lies among the symbols looked
// at sixteen at a time, and however many block ends went by before.
TEST(Segment, PlainModeSwitchAfterTheLastMarker) {
  for (const unsigned p : {0u, 5u, 12u, 13u, 14u, 16u, 29u, 31u, 100u}) {
    BitWriter w;
    auto block = [&](bool final) { w.put(final ? 1 : 0, 1), w.put(1, 2); };
    auto literals = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) w.fixed_symbol('a' + i % 7);
    };
    block(false);
    literals(p);
    // A copy of 3 at distance p + 1: its first byte (all three when p is 0)
    // a marker for the byte before the segment, the last marker by p + 2.
    unsigned sym = 29;
    while (deflate::DIST_BASE[sym] > p + 1) --sym;
    w.fixed_symbol(257);
    w.fixed_distance(sym);
    w.put(p + 1 - deflate::DIST_BASE[sym], deflate::DIST_EXTRA[sym]);
    w.fixed_symbol(256);
    for (unsigned k = 0; k < 6560; ++k) {  // blocks of 5 literals, ending at p + 3 + 5k
      block(false);
      literals(5);
      w.fixed_symbol(256);
    }
    block(true);
    w.fixed_symbol(256);
    auto seg = decode_segment(w.bytes, 0, 0, true, 1 << 20);
    ASSERT_TRUE(seg) << p << ": " << seg.error().text();
    // The first block end clear of it by 32 KiB: k = 6554, E = p + 32773.
    EXPECT_EQ(seg->markers.size(), p + 3 + 5 * 6554u) << p;
    EXPECT_EQ(seg->output_size(), p + 3 + 5 * 6560u) << p;
  }
}

// Bytes whose literal codes take every length up to 15 bits: runs of short
// codes, long codes (past the first table level) right after short ones, and
// the other way round, through the serial decoder, a speculative segment (16-bit
// symbols) and a segment with known history (bytes).
TEST(Segment, LiteralCodesOfEveryLength) {
  std::mt19937 rng(21);
  Bytes data(300000);
  for (auto& b : data) {
    const unsigned rank = std::min<unsigned>(std::countr_zero(rng() | 0x80000000u), 24);
    b = static_cast<uint8_t>(rank * 10 + rng() % 10);
  }
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    const Bytes raw = zlib_compress(data, 6, strategy);
    auto spec = decode_segment(raw, 0, UINT64_MAX, true, 1 << 20);
    ASSERT_TRUE(spec) << spec.error().text();
    Bytes got;
    for (uint16_t x : spec->markers) {
      ASSERT_LT(x, 256u);
      got.push_back(static_cast<uint8_t>(x));
    }
    got.insert(got.end(), spec->plain.begin() + static_cast<std::ptrdiff_t>(spec->plain_start), spec->plain.end());
    ASSERT_EQ(got, data) << strategy;
    SegmentOptions opt;
    opt.budget = 1 << 20;
    opt.has_window = true;
    opt.speculative = false;
    auto known = decode_segment_with(raw, 0, UINT64_MAX, opt);
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_TRUE(known->markers.empty());
    ASSERT_EQ(Bytes(known->plain.begin() + static_cast<std::ptrdiff_t>(known->plain_start), known->plain.end()), data);
    CollectSink sink;
    ASSERT_TRUE(decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {}));
    ASSERT_EQ(sink.data, data) << strategy;
  }
}

TEST(Segment, OutputFaultsInNoHugePageItDoesNotReach) {
  // Decoded, with or without the history, to a little less than one huge
  // page: the fast loop's room ahead must not fault in a second one.
  const Bytes data = words(1800 * 1024, 5);
  const Bytes raw = zlib_compress(data, 6);
  const Bytes window(deflate::WINDOW_SIZE, 'x');
  SegmentOptions opt;
  opt.budget = 1 << 22;
  opt.has_window = true;
  opt.window = window;
  opt.speculative = false;
  auto known = decode_segment_with(raw, 0, UINT64_MAX, opt);
  ASSERT_TRUE(known) << known.error().text();
  ASSERT_EQ(Bytes(known->plain.begin() + static_cast<std::ptrdiff_t>(known->plain_start), known->plain.end()), data);
  EXPECT_EQ(known->markers.footprint(), big_block::kStep);
  auto spec = decode_segment(raw, 0, UINT64_MAX, true, 1 << 22);
  ASSERT_TRUE(spec) << spec.error().text();
  ASSERT_EQ(spec->output_size(), data.size());
  EXPECT_EQ(spec->markers.footprint(), big_block::kStep);
}

TEST(Resolve, SymbolsWindowsAndTablePath) {
  Bytes window(100);
  for (int i = 0; i < 100; ++i) window[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint16_t> s = {0x8000 + 32767, 0x8000 + 32668, 'z'};
  auto r = resolve_symbols(s, window);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), (Bytes{100, 1, 'z'}));
  std::vector<uint16_t> bad = {0x8000 + 32667};
  EXPECT_EQ(resolve_symbols(bad, window).error().text(),
            "speculative marker references unavailable predecessor history");
  EXPECT_TRUE(resolve_symbols({}, window)->empty());
  Bytes full = random_bytes(32768, 3);
  std::mt19937 rng(5);
  for (size_t n : {131071u, 131072u}) {
    std::vector<uint16_t> sym(n);
    for (auto& x : sym)
      x = rng() % 2 ? static_cast<uint16_t>(rng() % 256) : static_cast<uint16_t>(0x8000 + rng() % 32768);
    auto got = resolve_symbols(sym, full);
    ASSERT_TRUE(got);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ((*got)[i], sym[i] < 256 ? sym[i] : full[sym[i] - 0x8000]) << n << " " << i;
  }
}

// In-place resolution of long segments: literal stretches of every length and
// alignment, lone markers at every place of a group of sixteen, markers at
// the ends of the 16 KiB pieces the CRC is taken over, and odd tails.
TEST(Resolve, InPlaceMixedStretches) {
  const Bytes window = random_bytes(32768, 11);
  std::mt19937 rng(7);
  auto marker = [&] { return static_cast<uint16_t>(kMarkerBase + rng() % deflate::WINDOW_SIZE); };
  for (size_t n : {131072u, 131073u, 200001u}) {
    std::vector<uint16_t> sym(n);
    size_t i = 0;
    while (i < n) {
      const size_t run = std::min<size_t>(n - i, rng() % 200);
      for (size_t k = 0; k < run; ++k) sym[i++] = static_cast<uint16_t>(rng() % 256);
      if (i < n) sym[i++] = marker();
    }
    for (size_t p = 16384; p < n; p += 16384) sym[p - 1] = marker(), sym[p] = marker();
    for (size_t k = 0; k < 16; ++k) sym[1000 * 16 + k * 17] = marker();
    Bytes want(n);
    for (size_t k = 0; k < n; ++k) want[k] = sym[k] < 256 ? static_cast<uint8_t>(sym[k]) : window[sym[k] - kMarkerBase];
    Segment seg;
    for (uint16_t x : sym) seg.markers.push_back(x);
    auto r = resolve_segment(std::move(seg), window);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(Bytes(r->resolved.begin(), r->resolved.end()), want) << n;
    EXPECT_EQ(r->crc, Crc32::of(want)) << n;
  }
}

// The checked path (short segments, or a window short of 32 KiB at a
// stream's start): literal stretches of every length and alignment around
// markers into the part of the window that exists, resolved both into a new
// buffer and in place; a marker before that part or a symbol that is neither
// fails wherever it sits among literals.
TEST(Resolve, CheckedPathStretches) {
  const Bytes window = random_bytes(1000, 13);
  const size_t missing = deflate::WINDOW_SIZE - window.size();
  std::mt19937 rng(9);
  auto marker = [&] { return static_cast<uint16_t>(kMarkerBase + missing + rng() % window.size()); };
  for (size_t n : {15u, 16u, 17u, 5003u, 70001u}) {
    std::vector<uint16_t> sym(n);
    size_t i = 0;
    while (i < n) {
      const size_t run = std::min<size_t>(n - i, rng() % 60);
      for (size_t k = 0; k < run; ++k) sym[i++] = static_cast<uint16_t>(rng() % 256);
      if (i < n) sym[i++] = marker();
    }
    Bytes want(n);
    for (size_t k = 0; k < n; ++k)
      want[k] = sym[k] < 256 ? static_cast<uint8_t>(sym[k]) : window[sym[k] - kMarkerBase - missing];
    auto r = resolve_symbols(sym, window);
    ASSERT_TRUE(r) << n;
    ASSERT_EQ(Bytes(r->begin(), r->end()), want) << n;
    Segment seg;
    for (uint16_t x : sym) seg.markers.push_back(x);
    auto in_place = resolve_segment(std::move(seg), window);
    ASSERT_TRUE(in_place) << n;
    ASSERT_EQ(Bytes(in_place->resolved.begin(), in_place->resolved.end()), want) << n;
    EXPECT_EQ(in_place->crc, Crc32::of(want)) << n;
  }
  for (size_t at : {0u, 5u, 15u, 16u, 37u, 4999u}) {
    for (uint16_t wrong : {static_cast<uint16_t>(kMarkerBase + missing - 1), uint16_t{256}, uint16_t{0x7fff}}) {
      std::vector<uint16_t> sym(5000, 'a');
      sym[at] = wrong;
      auto r = resolve_symbols(sym, window);
      ASSERT_FALSE(r) << at << " " << wrong;
      EXPECT_EQ(r.error().text(), "speculative marker references unavailable predecessor history");
    }
  }
}

Segment plain_segment(const Bytes& history, const Bytes& out) {
  Segment s;
  s.plain.assign(history.data(), history.data() + history.size());
  for (auto b : out) s.plain.push_back(b);
  s.plain_start = history.size();
  s.crc = Crc32::of(out.data(), out.size());
  return s;
}

TEST(Resolve, SuccessorWindows) {
  Bytes before = random_bytes(32768, 7);
  Bytes big = random_bytes(40000, 8);
  auto w1 = successor_window(plain_segment(Bytes(32768, 1), big), before);
  ASSERT_TRUE(w1);
  EXPECT_EQ(*w1, Bytes(big.end() - 32768, big.end()));
  Segment m;
  for (int i = 0; i < 10000; ++i) m.markers.push_back(i % 2 ? 'q' : static_cast<uint16_t>(0x8000 + 32767));
  auto w2 = successor_window(m, before);
  ASSERT_TRUE(w2);
  ASSERT_EQ(w2->size(), 32768u);
  EXPECT_TRUE(std::equal(before.begin() + 10000, before.end(), w2->begin()));
  EXPECT_EQ((*w2)[22768], before.back());
  EXPECT_EQ((*w2)[22769], 'q');
  Bytes small = random_bytes(5000, 9);
  auto w3 = successor_window(plain_segment({}, small), {});
  ASSERT_TRUE(w3);
  EXPECT_EQ(*w3, small);
}

TEST(Resolve, CommitterWritesCombinesAndRebases) {
  CollectSink sink;
  std::vector<GzipBlock> blocks;
  std::vector<decode::DecodeProgress> seen;
  decode::ProgressFn progress = [&](decode::DecodeProgress p) { seen.push_back(p); };
  SegmentCommitter c(sink, blocks, progress, 500, 1);
  Bytes all;
  for (int k = 0; k < 3; ++k) {
    Segment s;
    Bytes hist = random_bytes(32768, 10 + k);
    Bytes out = random_bytes(1000 + k, 20 + k);
    s = plain_segment(hist, out);
    for (int i = 0; i < 50; ++i) s.markers.push_back(static_cast<uint16_t>('a' + i % 26));
    GzipBlock b;
    b.decoded_start = 0;
    b.decoded_bytes = 1050 + k;
    b.compressed_end_bit = 1001 + k;
    s.blocks.push_back(b);
    s.end_bit = 1001 + k;
    auto r = resolve_segment(std::move(s), {});
    ASSERT_TRUE(r);
    for (int i = 0; i < 50; ++i) all.push_back(static_cast<uint8_t>('a' + i % 26));
    all.insert(all.end(), out.begin(), out.end());
    ASSERT_TRUE(c.commit(std::move(*r)));
  }
  EXPECT_EQ(sink.data, all);
  EXPECT_EQ(c.committed(), all.size());
  EXPECT_EQ(c.crc().value, static_cast<uint32_t>(crc32_z(0, all.data(), all.size())));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].member, 1u);
  EXPECT_EQ(blocks[1].decoded_start, 500u + 1050u);
  EXPECT_EQ(seen.back().consumed, 126u);
  EXPECT_EQ(seen.back().decoded, 500u + all.size());
  // A refusing sink: Io, nothing accounted.
  CollectSink full;
  full.fail_after = 0;
  SegmentCommitter f(full, blocks, progress, 0, 0);
  auto r = resolve_segment(plain_segment(Bytes(10, 0), Bytes(5, 1)), {});
  auto e = f.commit(std::move(*r));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(f.committed(), 0u);
}

// Speculative decoding from true block boundaries, resolved against the true
// window, reproduces the serial output and block records.
TEST(Segment, TrueBoundariesReproduceTheSerialDecode) {
  Bytes text = words(300000, 61);
  Bytes raw = zlib_compress(text, 6, Z_DEFAULT_STRATEGY, -15, 2);
  CollectSink sink;
  auto serial = decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {});
  ASSERT_TRUE(serial);
  const auto& blocks = serial->blocks;
  ASSERT_GT(blocks.size(), 20u);
  for (size_t i = 3; i + 1 < blocks.size(); i += blocks.size() / 9) {
    if (blocks[i].kind != 2 || blocks[i].decoded_start < 32768) continue;
    const uint64_t start = blocks[i].compressed_start_bit;
    const uint64_t end = blocks[std::min(i + 3, blocks.size() - 1)].compressed_start_bit;
    auto seg = decode_segment(raw, start, end, true, 1 << 22);
    ASSERT_TRUE(seg) << seg.error().text();
    Bytes window(text.begin() + blocks[i].decoded_start - 32768, text.begin() + blocks[i].decoded_start);
    auto next = successor_window(*seg, window);
    auto res = resolve_segment(std::move(*seg), window);
    ASSERT_TRUE(res);
    Bytes got(res->resolved.begin(), res->resolved.end());
    got.insert(got.end(), res->plain.begin() + res->plain_start, res->plain.end());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), text.begin() + blocks[i].decoded_start)) << i;
    // It stops after the dynamic block that ends at the end bit.
    ASSERT_EQ(res->blocks.size(), std::min<size_t>(3, blocks.size() - i));
    for (size_t k = 0; k < res->blocks.size(); ++k) {
      EXPECT_EQ(res->blocks[k].compressed_start_bit, blocks[i + k].compressed_start_bit);
      EXPECT_EQ(res->blocks[k].decoded_start + blocks[i].decoded_start, blocks[i + k].decoded_start);
    }
    const uint64_t after = blocks[i].decoded_start + got.size();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, Bytes(text.begin() + after - 32768, text.begin() + after));
    // The boundary search from a little before a true boundary finds a true one.
    GzipJob job{start - 100, start + 80000, end, 1 << 22};
    auto found = run_gzip_job(raw, job);
    ASSERT_TRUE(found);
    bool is_true = false;
    for (auto& b : blocks) is_true |= b.compressed_start_bit == found->start_bit;
    EXPECT_TRUE(is_true) << found->start_bit;
  }
  // Stored-only data has no dynamic header anywhere.
  Bytes stored = zlib_compress(random_bytes(100000, 62), 0);
  auto none = run_gzip_job(stored, GzipJob{800, 8 * 60000, 8 * 30000, 1 << 20});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "at bit 800: no decodable dynamic DEFLATE boundary found near the parallel grid point");
}

// Window markers end when the last 32 KiB a segment produced hold none: data
// that refers only to nearby bytes switches to plain bytes soon, while data
// that keeps copying markers forward, each within 32 KiB of the last, never
// does. Both resolve to the true bytes and decode alike at every thread count.
TEST(Segment, WindowMarkersPersistOrClear) {
  // Pieces that repeat only themselves: nothing refers more than 300 bytes back.
  auto add_local = [](Bytes& out, size_t n) {
    for (size_t end = out.size() + n; out.size() < end;) {
      const Bytes piece = random_bytes(300, static_cast<uint32_t>(out.size()));
      for (int k = 0; k < 3 && out.size() < end; ++k)
        out.insert(out.end(), piece.begin(),
                   piece.begin() + static_cast<ptrdiff_t>(std::min<size_t>(300, end - out.size())));
    }
  };
  // Cycles of 31,000 bytes: 8,000 copied (2% changed) from the cycle before,
  // then 23,000 of local repeats. A marker is never more than 23,000 bytes
  // back, so a segment that starts without history never leaves marker mode.
  Bytes carried = random_bytes(8000, 71);
  std::mt19937 rng(72);
  while (carried.size() < 1200000) {
    add_local(carried, 23000);
    for (int k = 0; k < 8000; ++k) {
      uint8_t b = carried[carried.size() - 31000];
      if (rng() % 50 == 0) b = static_cast<uint8_t>(rng());
      carried.push_back(b);
    }
  }
  Bytes local;
  add_local(local, 1200000);
  const struct {
    const char* name;
    Bytes data;
    bool switches;
  } cases[] = {{"nearby repeats", local, true}, {"copied forward", carried, false}};
  for (const auto& c : cases) {
    const Bytes raw = zlib_compress(c.data, 6, Z_DEFAULT_STRATEGY, -15);
    CollectSink sink;
    auto serial = decompress_deflate_serial_stream(raw, 0, sink, 0, 0, {});
    ASSERT_TRUE(serial) << c.name;
    const auto& blocks = serial->blocks;
    size_t i = 0;
    while (i < blocks.size() && (blocks[i].kind != 2 || blocks[i].decoded_start < 100000)) ++i;
    ASSERT_LT(i, blocks.size()) << c.name;
    const uint64_t from = blocks[i].decoded_start;
    auto seg = decode_segment(raw, blocks[i].compressed_start_bit, 8 * raw.size(), true, 1 << 22);
    ASSERT_TRUE(seg) << c.name << ": " << seg.error().text();
    if (c.switches) {
      EXPECT_EQ(seg->plain_start, 32768u) << c.name;
      EXPECT_LT(seg->markers.size(), c.data.size() / 4) << c.name;
    } else {
      EXPECT_TRUE(seg->plain.empty()) << c.name;
      EXPECT_EQ(seg->markers.size(), c.data.size() - from) << c.name;
    }
    const Bytes window(c.data.begin() + static_cast<ptrdiff_t>(from) - 32768,
                       c.data.begin() + static_cast<ptrdiff_t>(from));
    auto res = resolve_segment(std::move(*seg), window);
    ASSERT_TRUE(res) << c.name;
    Bytes got(res->resolved.begin(), res->resolved.end());
    got.insert(got.end(), res->plain.begin() + static_cast<ptrdiff_t>(res->plain_start), res->plain.end());
    EXPECT_TRUE(got == Bytes(c.data.begin() + static_cast<ptrdiff_t>(from), c.data.end())) << c.name;

    // Chunks long enough to decode past 32 KiB.
    ParallelTuning tuning = small_tuning();
    tuning.chunk = 16384;
    tuning.search_window = 32768;
    tuning.budget = 1 << 20;
    tuning.reservation = 4 << 20;
    const auto counts = check_all_thread_counts(gzip_member(c.data, raw), c.name, &c.data, tuning);
    EXPECT_GT(counts.first, 0u) << c.name;
  }
}

}  // namespace
}  // namespace qel::gzip::test
