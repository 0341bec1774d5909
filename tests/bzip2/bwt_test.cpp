#include "bzip2/bwt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "core/platform.hpp"

namespace qel::bz2_encode::bwt {
namespace {

std::vector<uint32_t> naive_sa(const std::vector<uint32_t>& t) {
  std::vector<uint32_t> sa(t.size());
  std::iota(sa.begin(), sa.end(), 0u);
  std::sort(sa.begin(), sa.end(), [&](uint32_t a, uint32_t b) {
    return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
  });
  return sa;
}

// The block encoder's text: bytes plus one, twice, then the sentinel 0.
std::vector<uint32_t> doubled(const std::vector<uint8_t>& block) {
  std::vector<uint32_t> t;
  for (int rep = 0; rep < 2; ++rep)
    for (uint8_t b : block) t.push_back(uint32_t{b} + 1);
  t.push_back(0);
  return t;
}

// The transform as the doubled text's suffix array defines it.
Transform reference_transform(const std::vector<uint8_t>& block) {
  Transform out;
  const size_t n = block.size();
  if (n == 1) return {block, 0};
  for (uint32_t s : sais(doubled(block), 257)) {
    if (s >= n) continue;
    if (s == 0) out.orig_ptr = static_cast<uint32_t>(out.last.size());
    out.last.push_back(block[s == 0 ? n - 1 : s - 1]);
  }
  return out;
}

// The transform of `block` (drawn in iteration `iter`) is the reference one.
void expect_reference_transform(const std::vector<uint8_t>& block, int iter) {
  const auto got = transform(block);
  const auto want = reference_transform(block);
  ASSERT_EQ(got.last, want.last) << "iteration " << iter;
  ASSERT_EQ(got.orig_ptr, want.orig_ptr) << "iteration " << iter;
}

TEST(Sais, DocumentedExamples) {
  EXPECT_EQ(sais(std::vector<uint32_t>{7}, 8), (std::vector<uint32_t>{0}));
  EXPECT_EQ(sais(std::vector<uint32_t>{98, 99, 98, 99, 0}, 257), (std::vector<uint32_t>{4, 2, 0, 3, 1}));
  EXPECT_EQ(sais(std::vector<uint32_t>{5, 5, 5, 5, 0}, 257), (std::vector<uint32_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(bucket_ends(std::vector<uint32_t>{2, 0, 3, 1}), (std::vector<uint32_t>{2, 2, 5, 6}));
}

TEST(Sais, InduceSortsFromSortedLmsSeeds) {
  // "ab" doubled: LMS positions 2 and 4; seeds placed in sorted order.
  const std::vector<uint32_t> text{98, 99, 98, 99, 0};
  std::vector<bool> types{true, false, true, false, true};
  std::vector<uint32_t> counts(257, 0);
  for (uint32_t c : text) ++counts[c];
  std::vector<uint32_t> sa(5, kEmpty);
  sa[0] = 4;
  sa[2] = 2;
  induce(text, sa, types, counts);
  EXPECT_EQ(sa, (std::vector<uint32_t>{4, 2, 0, 3, 1}));
}

TEST(Sais, RejectsBrokenSentinel) {
  EXPECT_THROW(sais(std::vector<uint32_t>{}, 4), std::logic_error);
  EXPECT_THROW(sais(std::vector<uint32_t>{1, 0, 0}, 4), std::logic_error);
  EXPECT_THROW(sais(std::vector<uint32_t>{5, 0}, 4), std::logic_error);
}

// Random texts over tiny alphabets, periodic texts (names repeat, so the sort
// recurses) and doubled blocks, all against a direct sort of the suffixes.
TEST(Sais, AgreesWithNaiveSort) {
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 4000; ++iter) {
    const uint32_t len = 1 + rng() % 60;
    const uint32_t alpha = 1 + rng() % 4;
    std::vector<uint32_t> t;
    switch (iter % 4) {
      case 0:
        for (uint32_t i = 0; i < len; ++i) t.push_back(1 + rng() % alpha);
        break;
      case 1: {  // periodic
        const uint32_t period = 1 + rng() % 5;
        std::vector<uint32_t> unit;
        for (uint32_t i = 0; i < period; ++i) unit.push_back(1 + rng() % alpha);
        for (uint32_t i = 0; i < len; ++i) t.push_back(unit[i % period]);
        break;
      }
      case 2: {  // Fibonacci-like words, many repeated substrings
        std::vector<uint32_t> a{1}, b{1, 2};
        while (b.size() < len) {
          std::vector<uint32_t> c = b;
          c.insert(c.end(), a.begin(), a.end());
          a = b;
          b = c;
        }
        t.assign(b.begin(), b.begin() + len);
        break;
      }
      default: {
        std::vector<uint8_t> block;
        for (uint32_t i = 0; i < len / 2 + 1; ++i) block.push_back(static_cast<uint8_t>('a' + rng() % alpha));
        t = doubled(block);
        t.pop_back();
        break;
      }
    }
    t.push_back(0);
    const auto got = sais(t, 6 + 257);
    ASSERT_EQ(got, naive_sa(t)) << "iteration " << iter;
    ASSERT_EQ(std::count(got.begin(), got.end(), kEmpty), 0);
  }
}

TEST(SuffixArrayBytes, AgreesWithNaiveSortOfBytes) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 2000; ++iter) {
    const uint32_t len = 1 + rng() % 80;
    const uint32_t alpha = 1 + rng() % (iter % 3 == 0 ? 256 : 3);
    std::vector<uint8_t> t(len);
    for (auto& c : t) c = static_cast<uint8_t>(rng() % alpha);
    std::vector<uint32_t> sa(len);
    suffix_array_bytes(t, sa);
    std::vector<uint32_t> expect(len);
    std::iota(expect.begin(), expect.end(), 0u);
    std::sort(expect.begin(), expect.end(), [&](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
    });
    ASSERT_EQ(sa, expect) << "iteration " << iter;
  }
}

// LMS substrings of about a machine word and longer that agree up to their
// last byte or two, both far from the text's end and running into it: two
// substrings named alike when they differ, or apart when they agree, would
// misorder the suffixes.
TEST(SuffixArrayBytes, LmsSubstringsAroundWordLengthDifferLate) {
  std::mt19937 rng(5);
  for (uint32_t k : {5u, 6u, 7u, 8u, 9u, 14u, 15u, 16u, 17u, 30u}) {
    for (int tail = 0; tail < 4; ++tail) {
      // Pieces 'b' a^k x with x drawn from 'b' and 'c': each run of 'a' starts an
      // LMS substring, and x decides whether two of them are equal.
      std::vector<uint8_t> t;
      for (int piece = 0; piece < 40; ++piece) {
        t.push_back('b');
        t.insert(t.end(), k, 'a');
        t.push_back(rng() % 2 ? 'b' : 'c');
      }
      t.resize(t.size() - static_cast<size_t>(tail));
      std::vector<uint32_t> sa(t.size());
      suffix_array_bytes(t, sa);
      ASSERT_EQ(sa, naive_sa(std::vector<uint32_t>(t.begin(), t.end()))) << "run " << k << " cut " << tail;
    }
  }
}

// Medium texts of random bytes with copied stretches: a few repeated LMS
// substrings make the reduced text mostly but not wholly distinct (sorted by
// doubling, with copies long enough to need several passes), more of them send
// it through induction again. The last column written alongside must hold the
// byte before each suffix, the text's last byte before position 0.
TEST(SuffixArrayBytes, CopiedStretchesAndLastColumn) {
  std::mt19937 rng(31);
  for (int iter = 0; iter < 60; ++iter) {
    const uint32_t len = 2000 + rng() % 4000;
    const uint32_t alpha = iter % 4 == 0 ? 4 : 256;
    std::vector<uint8_t> t(len);
    for (auto& c : t) c = static_cast<uint8_t>(rng() % alpha);
    const uint32_t copied_percent = 2 + (iter * 7) % 60;
    for (uint32_t copied = 0; copied * 100 < copied_percent * len;) {
      const uint32_t run = 8 + rng() % (iter % 2 ? 600 : 40);
      const uint32_t to = rng() % len, from = rng() % len;
      for (uint32_t k = 0; k < run && to + k < len && from + k < len; ++k) t[to + k] = t[from + k];
      copied += run;
    }
    std::vector<uint32_t> sa(len);
    std::vector<uint8_t> before(len);
    suffix_array_bytes(t, sa, before);
    std::vector<uint32_t> expect(len);
    std::iota(expect.begin(), expect.end(), 0u);
    std::sort(expect.begin(), expect.end(), [&](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
    });
    ASSERT_EQ(sa, expect) << "iteration " << iter;
    for (uint32_t i = 0; i < len; ++i)
      ASSERT_EQ(before[i], t[sa[i] == 0 ? len - 1 : sa[i] - 1]) << "iteration " << iter << " slot " << i;
  }
}

TEST(Transform, DocumentedExamples) {
  auto ab = transform(std::vector<uint8_t>{0x61, 0x62});
  EXPECT_EQ(ab.last, (std::vector<uint8_t>{0x62, 0x61}));
  EXPECT_EQ(ab.orig_ptr, 0u);
  auto ba = transform(std::vector<uint8_t>{0x62, 0x61});
  EXPECT_EQ(ba.last, (std::vector<uint8_t>{0x62, 0x61}));
  EXPECT_EQ(ba.orig_ptr, 1u);
  auto one = transform(std::vector<uint8_t>{0x7A});
  EXPECT_EQ(one.last, (std::vector<uint8_t>{0x7A}));
  EXPECT_EQ(one.orig_ptr, 0u);
}

// The rotation sort must match the doubled-text definition exactly, including the
// row of the first rotation for periodic blocks.
void doubled_text_short_blocks() {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const uint32_t len = 1 + rng() % 70;
    const uint32_t alpha = 1 + rng() % (iter % 5 == 0 ? 256 : 3);
    std::vector<uint8_t> block;
    if (iter % 3 == 1) {
      const uint32_t period = 1 + rng() % 6;
      std::vector<uint8_t> unit(period);
      for (auto& c : unit) c = static_cast<uint8_t>(rng() % alpha);
      for (uint32_t i = 0; i < len; ++i) block.push_back(unit[i % period]);
    } else {
      for (uint32_t i = 0; i < len; ++i) block.push_back(static_cast<uint8_t>(rng() % alpha));
    }
    ASSERT_NO_FATAL_FAILURE(expect_reference_transform(block, iter));
  }
}

// Longer blocks: long equal stretches, near-periodic and periodic ones, where
// the least-rotation search compares whole words.
void doubled_text_longer_blocks() {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 300; ++iter) {
    const uint32_t period = 1 + rng() % 40;
    const uint32_t reps = 1 + rng() % 60;
    std::vector<uint8_t> unit(period);
    for (auto& c : unit) c = static_cast<uint8_t>(rng() % 3);
    std::vector<uint8_t> block;
    for (uint32_t k = 0; k < reps; ++k) block.insert(block.end(), unit.begin(), unit.end());
    if (iter % 3 == 1) block[rng() % block.size()] ^= 1;  // almost periodic
    if (iter % 3 == 2) block.push_back(static_cast<uint8_t>(rng() % 3));
    ASSERT_NO_FATAL_FAILURE(expect_reference_transform(block, iter));
  }
}

TEST(Transform, MatchesDoubledTextSuffixArray) { doubled_text_short_blocks(); }
TEST(Transform, MatchesDoubledTextOnLongerBlocks) { doubled_text_longer_blocks(); }

// The least-rotation search and the LMS index count have portable forms for
// processors without AVX2 or a bit-count instruction, which this machine
// never picks on its own: the same cases with both features masked.
TEST(Transform, PortableFormsMatchDoubledText) {
  fault_injection::MaskCpuFeatures mask({platform::CpuFeature::Avx2, platform::CpuFeature::Popcnt});
  doubled_text_short_blocks();
  doubled_text_longer_blocks();
}

// The suffix array of a large text holds every position once, and a sample of
// neighbouring suffixes is in order.
void expect_large_sorted(const std::vector<uint8_t>& t) {
  const size_t n = t.size();
  std::vector<uint32_t> sa(n);
  suffix_array_bytes(t, sa);
  std::vector<bool> seen(n);
  for (uint32_t v : sa) {
    ASSERT_LT(v, n);
    ASSERT_FALSE(seen[v]);
    seen[v] = true;
  }
  for (size_t i = 0; i + 1 < n; i += 97) {
    const uint32_t a = sa[i], b = sa[i + 1];
    const size_t la = n - a, lb = n - b;
    const int c = std::memcmp(t.data() + a, t.data() + b, std::min(la, lb));
    ASSERT_TRUE(c < 0 || (c == 0 && la < lb)) << "slot " << i;
  }
}

// A full-size block of few letters: its reduced text has few names.
TEST(SuffixArrayBytes, LargeTextIsSorted) {
  std::mt19937 rng(5);
  const size_t n = 300000;
  std::vector<uint8_t> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>("abcab"[rng() % 5]);
  for (size_t i = 100000; i < 160000; ++i) t[i] = t[i - 1000];  // long repeats
  ASSERT_NO_FATAL_FAILURE(expect_large_sorted(t));
}

// Random bytes with a third of them copied from elsewhere in long stretches:
// the reduced text has several hundred thousand names, enough of them repeated
// that it is sorted by induction again, over whole words of types.
TEST(SuffixArrayBytes, LargeTextWithManyNamesIsSorted) {
  std::mt19937 rng(6);
  const size_t n = 1200000, run = 1000;
  std::vector<uint8_t> t(n);
  for (auto& c : t) c = static_cast<uint8_t>(rng());
  for (int copy = 0; copy < 400; ++copy) {
    const size_t to = rng() % (n - run), from = rng() % (n - run);
    std::memmove(t.data() + to, t.data() + from, run);
  }
  ASSERT_NO_FATAL_FAILURE(expect_large_sorted(t));
}

}  // namespace
}  // namespace qel::bz2_encode::bwt
