#include "lz77/matchfinder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/encode_support.hpp"

namespace qel::matchfinder {
namespace {

using test::Bytes;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The longest match within the window, nearest first on ties.
Match naive(const Bytes& in, uint64_t p, uint64_t max_len, uint64_t min_len, uint64_t window) {
  if (p + min_len > in.size()) return {};
  uint64_t m = std::min<uint64_t>(max_len, in.size() - p);
  Match best{};
  uint64_t lower = p < window ? 0 : p - window;
  for (uint64_t c = p; c-- > lower;) {
    uint64_t l = 0;
    while (l < m && in[c + l] == in[p + l]) ++l;
    if (l >= min_len && l > best.length) best = {l, p - c};
  }
  return best;
}

// Positions one at a time, then a run as long as a match covers, then one
// crossing the 64 Ki span of a 16-bit head.
uint64_t want_step(uint64_t p) { return p % 5 != 0 ? 1 : p % 3 == 0 ? 258 : p % 7 == 0 ? 70000 : 9; }

TEST(MatchLength, MismatchAtEveryOffsetAndCap) {
  for (uint64_t mismatch = 0; mismatch < 18; ++mismatch) {
    for (uint64_t max : {0, 5, 8, 9, 16, 17}) {
      Bytes in(64, 'x');
      in[32 + mismatch] = 'y';
      uint64_t got = match_length(in, 0, 32, max);
      EXPECT_EQ(got, std::min(mismatch, max)) << mismatch << " " << max;
    }
  }
}

TEST(HashChain, AgreesWithBruteForceOracle) {
  struct Case {
    std::string name;
    Bytes input;
    uint64_t window;
    uint64_t max_len, min_len;
  };
  std::vector<Case> cases;
  std::mt19937_64 rng(3);
  for (int alphabet : {2, 3, 4}) {
    Bytes in(3000);
    for (auto& b : in) b = static_cast<uint8_t>('a' + rng() % alphabet);
    for (uint64_t w : {5, 100, 1000, 32768}) cases.push_back({"alpha" + std::to_string(alphabet), in, w, 258, 3});
    cases.push_back({"lz4-like", in, 65535, 60, 4});
  }
  cases.push_back({"text", test::text_bytes(5000, 1), 700, 258, 3});
  for (const Case& c : cases) {
    HashChain chain(c.input.size(), c.window);
    for (uint64_t p = 0; p < c.input.size(); ++p) {
      Match got = chain.best_match(c.input, p, c.max_len, c.min_len, 1u << 30);
      Match want = naive(c.input, p, c.max_len, c.min_len, c.window);
      ASSERT_EQ(got, want) << c.name << " window " << c.window << " at " << p;
      chain.insert(c.input, p);
    }
  }
}

// The four-byte chain answers like the oracle for LZ4's shortest match, with
// positions inserted one at a time or as ranges a match covers.
TEST(HashChain4, AgreesWithBruteForceOracle) {
  std::mt19937_64 rng(5);
  std::vector<Bytes> inputs = {test::text_bytes(6000, 2), test::binary_bytes(6000, 3), Bytes(500, 'q')};
  for (int alphabet : {2, 4}) {
    Bytes in(4000);
    for (auto& b : in) b = static_cast<uint8_t>('a' + rng() % alphabet);
    inputs.push_back(in);
  }
  for (const Bytes& in : inputs) {
    for (uint64_t window : {100ull, 65535ull}) {
      HashChain4 chain(in.size(), window);
      uint64_t inserted = 0;
      for (uint64_t p = 0; p < in.size(); ++p) {
        if (p % 7 == 0 || p + 1 == in.size()) {
          chain.insert_range(in, inserted, p);
          inserted = p;
        } else {
          continue;
        }
        Match got = chain.best_match(in, p, 60, 4, 1u << 30);
        ASSERT_EQ(got, naive(in, p, 60, 4, window)) << "window " << window << " at " << p;
      }
      // A range past the end stops before the last three positions, which
      // have no four-byte key (the sanitizer builds catch a read beyond).
      chain.insert_range(in, inserted, in.size() + 100);
    }
  }
  // Fewer than four bytes left: no key to search by.
  Bytes in = bytes_of("abcdabc");
  HashChain4 chain(in.size(), 100);
  chain.insert_range(in, 0, 4);
  EXPECT_EQ(chain.best_match(in, 4, 3, 3, 100), Match{});
}

// Ring of links: positions far apart in a long input must not alias.
TEST(HashChain, LongInputMatchesOracleNearWindowEdge) {
  // A 40,000-byte random pattern repeated: each repeat matches at distance
  // 40,000 only, which is inside a 65,535 window and beyond a 32,768 one.
  Bytes unit = test::random_bytes(40000, 11);
  Bytes in;
  for (int i = 0; i < 4; ++i) in.insert(in.end(), unit.begin(), unit.end());
  for (uint64_t window : {32768ull, 65535ull}) {
    HashChain chain(in.size(), window);
    for (uint64_t p = 0; p < in.size(); ++p) {
      Match got = chain.best_match(in, p, 258, 4, 64);
      if (p >= 40000 && p + 258 <= in.size() && window == 65535) {
        ASSERT_EQ(got, (Match{258, 40000})) << p;
      }
      if (window == 32768) {
        ASSERT_TRUE(got.length == 0 || got.distance <= 32768) << p;
      }
      chain.insert(in, p);
    }
  }
}

// The 16-bit heads give the 32-bit heads' answers, walk stops included, over
// inputs long enough for the base to move many times: inserted one at a time
// and as the ranges a match covers, with the search front ahead by one (the
// look-ahead) and heads left untouched for longer than a window.
TEST(NarrowHashChain, AnswersLikeWideHeads) {
  Bytes mixed;
  for (int i = 0; i < 6; ++i) {
    Bytes part = i % 3 == 0   ? test::text_bytes(30000, i)
                 : i % 3 == 1 ? test::binary_bytes(25000, i)
                              : Bytes(70000, 'z');
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  Bytes unit = test::random_bytes(33000, 7);  // repeats just beyond the window
  Bytes repeats;
  for (int i = 0; i < 5; ++i) repeats.insert(repeats.end(), unit.begin(), unit.end());
  for (const Bytes* in : {&mixed, &repeats}) {
    for (uint64_t window : {100ull, 32767ull, 32768ull}) {
      HashChain wide(in->size(), window);
      NarrowHashChain narrow(in->size(), window);
      uint64_t p = 0;
      while (p < in->size()) {
        for (uint64_t at : {p, p + 1}) {
          HashChain::Search want = wide.search(*in, at, 258, 3, 16);
          NarrowHashChain::Search got = narrow.search(*in, at, 258, 3, 16);
          ASSERT_EQ(got.match, want.match) << "window " << window << " at " << at;
          ASSERT_EQ(got.next, want.next) << "window " << window << " at " << at;
          ASSERT_EQ(narrow.resume(*in, at, 258, got, 48), wide.resume(*in, at, 258, want, 48)) << at;
        }
        const uint64_t step = want_step(p);
        wide.insert(*in, p);
        narrow.insert(*in, p);
        wide.insert_range(*in, p + 1, p + step);
        narrow.insert_range(*in, p + 1, p + step);
        p += step;
      }
    }
  }
  for (uint64_t window : {5ull, 700ull}) {
    Bytes in = test::text_bytes(90000, 4);
    NarrowHashChain chain(in.size(), window);
    for (uint64_t p = 0; p < in.size(); ++p) {
      if (p % 97 == 0) {
        ASSERT_EQ(chain.best_match(in, p, 258, 3, 1u << 30), naive(in, p, 258, 3, window)) << p;
      }
      chain.insert(in, p);
    }
  }
  EXPECT_THROW(NarrowHashChain(100, 32769), std::logic_error);
}

TEST(HashChain, PinnedCases) {
  // Window edge: a candidate exactly `window` back is found, one further is not.
  {
    Bytes in = bytes_of("abcXXXXXabc");  // distance 8
    HashChain at(in.size(), 8), short_window(in.size(), 7);
    for (uint64_t p = 0; p < 8; ++p) {
      at.insert(in, p);
      short_window.insert(in, p);
    }
    EXPECT_EQ(at.best_match(in, 8, 258, 3, 10), (Match{3, 8}));
    EXPECT_EQ(short_window.best_match(in, 8, 258, 3, 10), Match{});
  }
  // The walk stops at the first candidate older than the window, even when an
  // older longer one follows it (which is also outside the window).
  {
    Bytes in = bytes_of("abcdZabcYYabcd");
    HashChain chain(in.size(), 4);
    for (uint64_t p = 0; p < 10; ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 10, 258, 3, 100), Match{});
  }
  // Equal lengths: the nearer candidate wins.
  {
    Bytes in = bytes_of("abcQabcRabcS");
    HashChain chain(in.size(), 100);
    for (uint64_t p = 0; p < 8; ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 8, 258, 3, 100), (Match{3, 4}));
  }
  // Depth 1 looks at the most recent candidate only, even a rejected one.
  {
    Bytes in = bytes_of("abcdeQabcXabcde");
    HashChain chain(in.size(), 100);
    for (uint64_t p = 0; p < 10; ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 10, 258, 3, 1), (Match{3, 4}));
    EXPECT_EQ(chain.best_match(in, 10, 258, 3, 2), (Match{5, 10}));
    EXPECT_EQ(chain.best_match(in, 10, 258, 4, 1), Match{});
  }
  // Hash collision: different triples with one hash value never match.
  {
    Bytes in = bytes_of(
        "aj\xDE"
        "da\x01");
    ASSERT_EQ(HashChain::hash(in.data()), HashChain::hash(in.data() + 3));
    HashChain chain(in.size(), 100);
    for (uint64_t p = 0; p < 3; ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 3, 258, 3, 100), Match{});
  }
  // A run of one byte matches at distance 1 up to min(max, bytes left).
  {
    Bytes in(1000, 'z');
    HashChain chain(in.size(), 32768);
    chain.insert(in, 0);
    EXPECT_EQ(chain.best_match(in, 1, 258, 3, 4), (Match{258, 1}));
    for (uint64_t p = 1; p < 900; ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 900, 258, 3, 4), (Match{100, 1}));
  }
  // Too few bytes left gives no match; the last two positions are never inserted.
  {
    Bytes in = bytes_of("abcab");
    HashChain chain(in.size(), 100);
    for (uint64_t p = 0; p < in.size(); ++p) chain.insert(in, p);
    EXPECT_EQ(chain.best_match(in, 3, 258, 3, 100), Match{});
    Bytes in2 = bytes_of("xyzxyzxyz");
    HashChain c2(in2.size(), 100);
    for (uint64_t p = 0; p < 6; ++p) c2.insert(in2, p);
    EXPECT_EQ(c2.best_match(in2, 6, 258, 3, 100), (Match{3, 3}));
  }
}

TEST(HashChain, RefusesInputTooLongForItsMarkers) { EXPECT_THROW(HashChain(0xFFFFFFFFull, 32768), std::logic_error); }

}  // namespace
}  // namespace qel::matchfinder
