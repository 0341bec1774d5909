#include "bzip2/bwt.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/bytes.hpp"
#include "core/platform.hpp"

namespace qel::bz2_encode::bwt {
namespace {

// Set bits of x. The build targets plain x86-64, where the builtin is a call.
uint32_t count_bits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

uint64_t reverse_bits(uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
}

// S/L types, one bit per position (1 = S-type), and the LMS positions as a second
// bit vector so that walking them costs a word scan instead of two bit tests per
// position. Bit vectors keep a 900 kB block's types in L2.
class TypeBits {
 public:
  explicit TypeBits(size_t n) : s_(n / 64 + 1, 0), lms_(n / 64 + 1, 0) {}
  bool s(size_t i) const { return (s_[i >> 6] >> (i & 63)) & 1; }
  std::vector<uint64_t>& s_words() { return s_; }

  // LMS: S-type with an L-type left neighbour; position 0 never is one.
  void finish() {
    uint64_t carry = 1;  // treat "position -1" as S so position 0 is excluded
    for (size_t w = 0; w < s_.size(); ++w) {
      const uint64_t left = (s_[w] << 1) | carry;
      lms_[w] = s_[w] & ~left;
      carry = s_[w] >> 63;
    }
  }

  // Counts of LMS positions below each word, for lms_index.
  void index_lms() {
    lms_below_.resize(lms_.size());
    uint32_t sum = 0;
    for (size_t w = 0; w < lms_.size(); ++w) {
      lms_below_[w] = sum;
      sum += count_bits(lms_[w]);
    }
  }
  // Number of LMS positions below LMS position i (after index_lms). With
  // kPopcnt, for callers built for the processor's bit count instruction.
  template <bool kPopcnt>
  [[gnu::always_inline]] uint32_t lms_index(uint32_t i) const {
    const uint64_t below = lms_[i >> 6] & ((uint64_t{1} << (i & 63)) - 1);
    if constexpr (kPopcnt) return lms_below_[i >> 6] + static_cast<uint32_t>(__builtin_popcountll(below));
    return lms_below_[i >> 6] + count_bits(below);
  }

  // Length of an LMS substring, its closing LMS symbol included. The rightmost
  // one runs into the end symbol, which makes it unlike any other: it gets a
  // length no other can have.
  static constexpr uint32_t kUniqueLength = 0xFFFFFFFFu;

  // Calls f(i) for every LMS position in increasing order.
  template <class F>
  void for_each_lms(F&& f) const {
    for (size_t w = 0; w < lms_.size(); ++w) {
      uint64_t bits = lms_[w];
      while (bits) {
        f(static_cast<uint32_t>((w << 6) + static_cast<size_t>(__builtin_ctzll(bits))));
        bits &= bits - 1;
      }
    }
  }
  // The same in decreasing order. A word holds a score of LMS positions, so
  // reversing its bits once lets each one be taken from the bottom, as above,
  // at fewer steps than clearing the top bit one at a time.
  template <class F>
  void for_each_lms_reverse(F&& f) const {
    for (size_t w = lms_.size(); w-- > 0;) {
      uint64_t bits = reverse_bits(lms_[w]);
      const size_t top = (w << 6) + 63;
      while (bits) {
        f(static_cast<uint32_t>(top - static_cast<size_t>(__builtin_ctzll(bits))));
        bits &= bits - 1;
      }
    }
  }

 private:
  std::vector<uint64_t> s_, lms_;
  std::vector<uint32_t> lms_below_;
};

// Each LMS position of sa[0, m) replaced by its index among the LMS positions.
// A block has a third of its positions or so in there, and the bit count
// instruction takes one step where the portable count takes a dozen.
void to_lms_indices(const TypeBits& types, uint32_t* sa, uint32_t m) {
  for (uint32_t i = 0; i < m; ++i) sa[i] = types.lms_index<false>(sa[i]);
}

[[gnu::target("popcnt")]] void to_lms_indices_popcnt(const TypeBits& types, uint32_t* sa, uint32_t m) {
  for (uint32_t i = 0; i < m; ++i) sa[i] = types.lms_index<true>(sa[i]);
}

// S-type bits of 64 positions from their "below" and "equal" bits (bit k: the
// symbol at k is below / equal to the one at k + 1), given whether the position
// after them is S-type in `s_next`, which is left holding whether the first one
// is. A position is S-type when its symbol is below the next one, or equal to it
// and the next one is S-type: with the bits reversed, so that the next position
// is the lower bit, "below" generates a carry that runs through "equal"
// positions, so one addition resolves the whole word.
[[gnu::always_inline]] inline uint64_t s_bits(uint64_t below, uint64_t equal, uint64_t& s_next) {
  const uint64_t g = reverse_bits(below), p = reverse_bits(equal);
  const unsigned __int128 sum = static_cast<unsigned __int128>(g | p) + g + s_next;
  const auto carry_out = static_cast<uint64_t>(sum >> 64);
  // The carry into bit k + 1 is the sum's bit k + 1 without its propagate bit.
  const uint64_t carries = ((static_cast<uint64_t>(sum) ^ p) >> 1) | (carry_out << 63);
  s_next = carry_out;
  return reverse_bits(carries);
}

// S-type bits of the 64 symbols at t (t[64] is read too), 16 bytes or 4 names
// per comparison. Names are compared signed with their top bit flipped, which
// orders them as unsigned.
uint64_t s_word(const uint8_t* t, uint64_t& s_next) {
  uint64_t below = 0, equal = 0;
  for (uint32_t q = 0; q < 64; q += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q + 1));
    const auto eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const auto le = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, b), b)));
    below |= uint64_t{le & ~eq} << q;
    equal |= uint64_t{eq} << q;
  }
  return s_bits(below, equal, s_next);
}

uint64_t s_word(const uint32_t* t, uint64_t& s_next) {
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  uint64_t below = 0, equal = 0;
  for (uint32_t q = 0; q < 64; q += 4) {
    const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q)), flip);
    const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q + 1)), flip);
    const auto eq = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))));
    const auto lt = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b))));
    below |= uint64_t{lt} << q;
    equal |= uint64_t{eq} << q;
  }
  return s_bits(below, equal, s_next);
}

// Bucket bookkeeping: bytes use fixed arrays, reduced texts use vectors sized by
// their name count.
template <class C>
struct Buckets;

template <>
struct Buckets<uint8_t> {
  std::array<uint32_t, 256> count{};
  std::array<uint32_t, 256> ptr{};
  explicit Buckets(uint32_t) {}
  uint32_t size() const { return 256; }
};

// Left uninitialised: the heads are always set from the counts, and the counts
// are cleared only where they are counted.
template <>
struct Buckets<uint32_t> {
  std::unique_ptr<uint32_t[]> count, ptr;
  uint32_t k;
  explicit Buckets(uint32_t symbols) : count(new uint32_t[symbols]), ptr(new uint32_t[symbols]), k(symbols) {}
  uint32_t size() const { return k; }
};

template <class B>
void set_starts(B& b) {
  uint32_t sum = 0;
  for (uint32_t c = 0; c < b.size(); ++c) {
    b.ptr[c] = sum;
    sum += b.count[c];
  }
}

template <class B>
void set_ends(B& b) {
  uint32_t sum = 0;
  for (uint32_t c = 0; c < b.size(); ++c) {
    sum += b.count[c];
    b.ptr[c] = sum;
  }
}

[[noreturn]] void broken(const char* what) { throw std::logic_error(what); }

// Prefetch distance of the text a scan will read.
constexpr uint32_t kPrefetch = 24;

// Marks a slot of the sort's array as empty. Suffix 0 has no left neighbour, so
// neither scan does anything with it, and an empty slot taken for it behaves
// alike; unlike a value past the text, it keeps every slot a valid text offset,
// so the scans' prefetches need no clamp into the text.
constexpr uint32_t kNone = 0;

// A reduced text with at most one name in this many repeated is sorted by
// doubling instead of recursion.
constexpr uint32_t kDoublingTiedShare = 4;

// `yes` when `cond` holds, else `no`, by one conditional move: written as a
// conditional, the compiler turns the choice into a branch on the text, and
// built from masks it costs five more instructions on every visited slot.
inline uint32_t* pick(bool cond, uint32_t* yes, uint32_t* no) {
  asm("test %2, %2\n\tcmovnz %1, %0" : "+r"(no) : "r"(yes), "r"(static_cast<uint32_t>(cond)) : "cc");
  return no;
}

// L-scan: the suffix just left of each visited one is L-type exactly when its
// symbol is not smaller (only LMS seeds and L-type suffixes are present yet).
// The virtual end symbol induces the last position first.
template <class C, class B>
void induce_l(const C* t, uint32_t* sa, uint32_t n, B& b) {
  set_starts(b);
  sa[b.ptr[t[n - 1]]++] = n - 1;
  uint32_t discard;
  const auto visit = [&](uint32_t i) __attribute__((always_inline)) {
    const uint32_t v = sa[i];
    if (v - 1u < n - 1) {  // v in [1, n-1]; skips empty slots and position 0
      const C c = t[v - 1];
      // Whether the left neighbour is L-type follows the text, not any
      // pattern the predictor could learn: a store to a dummy slot is
      // cheaper than a mispredicted branch.
      const bool put = c >= t[v];
      uint32_t* dst = pick(put, sa + b.ptr[c], &discard);
      b.ptr[c] += put;
      *dst = v - 1;
    }
  };
  // The slots with one to prefetch for, then the rest, so that no visit tests
  // for the end of the array twice. Four visits per round spread the loop's
  // own count and test over them.
  uint32_t i = 0;
#pragma GCC unroll 4
  for (; i + kPrefetch < n; ++i) {
    __builtin_prefetch(t + sa[i + kPrefetch]);
    visit(i);
  }
  for (; i < n; ++i) visit(i);
}

// S-scan, right to left from the bucket ends; overwrites the LMS seeds. The
// L-scan placed every L-type suffix, and its heads now stand where each bucket's
// S-type part begins, so a visited suffix of bytes is S-type exactly when its
// slot lies at or above its bucket's head: a small lookup instead of a type bit
// of a scattered position. A reduced text has about as many buckets as symbols,
// where a copy of the heads would cost a pass of its own and spread the lookups
// over far more memory than the type bits, so there the bit is read.
//
// Slot i is final when the scan reaches it, so the last pass can also write the
// rotation order's last column: `last` receives the symbol before each suffix
// (the text's last symbol before position 0).
//
// With kGather (the first pass, which only has to order the LMS substrings),
// the scan also gathers the LMS suffixes in their final order: an S-type
// suffix whose left neighbour is larger. They go to the top of sa, below the
// ones gathered before, which never reaches a slot the scan has still to read
// or write. Returns the first slot of the gathered run.
template <bool kGather = false, class C, class B>
uint32_t induce_s(const C* t, uint32_t* sa, uint32_t n, B& b, const TypeBits& types, C* last = nullptr) {
  std::array<uint32_t, 256> s_from;
  if constexpr (sizeof(C) == 1) s_from = b.ptr;
  set_ends(b);
  uint32_t discard;
  uint32_t top = n;
  const auto visit = [&](uint32_t i) __attribute__((always_inline)) {
    const uint32_t v = sa[i];
    if (v - 1u < n - 1) {
      const uint32_t c = t[v - 1];
      const uint32_t cv = t[v];
      // The left neighbour is S-type when its symbol is smaller, or equal
      // with v S-type: one comparison against cv + (v is S-type), with no
      // branch for the predictor to miss.
      uint32_t v_s;
      if constexpr (sizeof(C) == 1)
        v_s = i >= s_from[cv];
      else
        v_s = types.s(v);
      if (last) last[i] = static_cast<C>(c);
      if constexpr (kGather) {
        sa[top - 1] = v;
        top -= v_s & static_cast<uint32_t>(c > cv);
      }
      const bool put = c < cv + v_s;
      b.ptr[c] -= put;
      uint32_t* dst = pick(put, sa + b.ptr[c], &discard);
      *dst = v - 1;
    } else if (last) {
      last[i] = t[n - 1];
    }
  };
  uint32_t i = n;
#pragma GCC unroll 4
  while (i > kPrefetch) {
    --i;
    __builtin_prefetch(t + sa[i - kPrefetch]);
    visit(i);
  }
  while (i-- > 0) visit(i);
  return top;
}

// First slots of the names of one level, reused by a worker from block to block.
// A level reads them only when it sorts by doubling instead of recursing, so a
// deeper level may overwrite them.
std::vector<uint32_t>& naming_firsts() {
  thread_local std::vector<uint32_t> first;
  return first;
}

template <class C>
bool substrings_equal(const C* t, uint32_t n, uint32_t p, uint32_t q, uint32_t len) {
  if constexpr (sizeof(C) == 1) {
    // Most LMS substrings of bytes are a few bytes long, where comparing words
    // in place costs far less than a call. The last word keeps only the bytes
    // below len (the lowest ones, as loaded).
    if (std::max(p, q) + ((len + 7) & ~7u) <= n) {
      uint32_t d = 0;
      for (; d + 8 < len; d += 8)
        if (bytes::load_le64(t + p + d) != bytes::load_le64(t + q + d)) return false;
      const uint64_t diff = bytes::load_le64(t + p + d) ^ bytes::load_le64(t + q + d);
      return (diff << (8 * (8 - (len - d)))) == 0;
    }
    return std::memcmp(t + p, t + q, len) == 0;
  } else {
    for (uint32_t d = 0; d < len; ++d)
      if (t[p + d] != t[q + d]) return false;
    return true;
  }
}

// Suffix array of a reduced text whose names are nearly all distinct, by prefix
// doubling: suffixes start ordered by their first name, and each pass orders
// the groups still tied by the rank of the suffix h names further on, doubling
// h. Only tied groups are touched, and with few repeated names there are few,
// so this beats another round of induction over the whole reduced text. Ranks
// are the first slot of a suffix's group; refining some groups early within a
// pass keeps every rank consistent with the final order, so later groups may
// read them. A suffix in a tied group never reaches the unique last symbol
// within h names (two would reach it at the same offset), so i + h stays in
// the text.
//
// The naming pass already visits the suffixes in first-name order, so the
// caller hands them over in `sa` with `first[c]`, the first slot of name c
// (first[names] = m): no sort by name is needed here.
void sort_by_doubling(uint32_t* rank, uint32_t* sa, uint32_t m, const uint32_t* first, uint32_t names) {
  struct Group {
    uint32_t begin, end;
  };
  std::vector<Group> tied, next;
  // Few names are repeated, so four names are tested at once and the rare
  // group of four with a repeat is looked at one by one.
  uint32_t c = 0;
  const __m128i one = _mm_set1_epi32(1);
  for (; c + 4 <= names; c += 4) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + c));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + c + 1));
    // Group sizes are below 2^31, where the signed comparison holds.
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_sub_epi32(hi, lo), one)) == 0) continue;
    for (uint32_t d = c; d < c + 4; ++d)
      if (first[d + 1] - first[d] > 1) tied.push_back({first[d], first[d + 1]});
  }
  for (; c < names; ++c)
    if (first[c + 1] - first[c] > 1) tied.push_back({first[c], first[c + 1]});
  for (uint32_t i = 0; i < m; ++i) {
    if (i + kPrefetch < m) __builtin_prefetch(first + rank[i + kPrefetch]);
    rank[i] = first[rank[i]];
  }

  std::vector<uint64_t> keyed;
  for (uint32_t h = 1; !tied.empty(); h *= 2) {
    next.clear();
    for (const Group g : tied) {
      const uint32_t len = g.end - g.begin;
      keyed.resize(len);
      for (uint32_t j = 0; j < len; ++j) {
        const uint32_t p = sa[g.begin + j];
        keyed[j] = (static_cast<uint64_t>(rank[p + h]) << 32) | p;
      }
      std::sort(keyed.begin(), keyed.end());
      for (uint32_t x = 0; x < len;) {
        uint32_t y = x + 1;
        while (y < len && (keyed[y] >> 32) == (keyed[x] >> 32)) ++y;
        for (uint32_t z = x; z < y; ++z) {
          const auto p = static_cast<uint32_t>(keyed[z]);
          sa[g.begin + z] = p;
          rank[p] = g.begin + x;
        }
        if (y - x > 1) next.push_back({g.begin + x, g.begin + y});
        x = y;
      }
    }
    std::swap(tied, next);
  }
}

// Suffix array of t[0..n) with a virtual end symbol below every symbol. The
// reduced problem lives inside sa: its text in the top m slots, its suffix array
// in the bottom m (m <= n/2 because LMS positions are never adjacent). With
// `counts` (bytes only), the count of each byte is left there too. With
// `name_firsts` (a reduced text, named in sorted order), symbol c occurs
// name_firsts[c + 1] - name_firsts[c] times, which spares a pass of scattered
// counting.
template <class C>
void sais_core(const C* t, uint32_t* sa, uint32_t n, uint32_t k, C* last = nullptr,
               std::array<uint32_t, 256>* counts = nullptr, const uint32_t* name_firsts = nullptr) {
  if (n == 1) {
    sa[0] = 0;
    if (last) last[0] = t[0];
    if (counts) {
      counts->fill(0);
      (*counts)[t[0]] = 1;
    }
    return;
  }
  Buckets<C> b(k);
  if constexpr (sizeof(C) == 1) {
    // Four tables, so that a run of one byte does not make each increment
    // wait for the previous one's store.
    std::array<std::array<uint32_t, 256>, 4> part{};
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++part[0][t[i]];
      ++part[1][t[i + 1]];
      ++part[2][t[i + 2]];
      ++part[3][t[i + 3]];
    }
    for (; i < n; ++i) ++part[0][t[i]];
    for (uint32_t c = 0; c < 256; ++c) b.count[c] = part[0][c] + part[1][c] + part[2][c] + part[3][c];
    if (counts) *counts = b.count;
  } else {
    if (name_firsts) {
      for (uint32_t c = 0; c < k; ++c) b.count[c] = name_firsts[c + 1] - name_firsts[c];
    } else {
      std::fill_n(b.count.get(), k, 0u);
      for (uint32_t i = 0; i < n; ++i) ++b.count[t[i]];
    }
  }

  TypeBits types(n);
  {
    // Right to left, 64 positions per stored word; the last position is L-type
    // because the end symbol is smaller. Whole words below the topmost partial
    // one are taken at once.
    auto& words = types.s_words();
    const uint32_t whole = (n - 1) / 64;
    uint64_t s_next = 0, word = 0;
    for (uint32_t i = n - 1; i-- > whole * 64;) {
      const uint64_t s = static_cast<uint64_t>(t[i] < t[i + 1]) | (static_cast<uint64_t>(t[i] == t[i + 1]) & s_next);
      word |= s << (i & 63);
      s_next = s;
      if ((i & 63) == 0) {
        words[i >> 6] = word;
        word = 0;
      }
    }
    for (uint32_t w = whole; w-- > 0;) words[w] = s_word(t + size_t{w} * 64, s_next);
    types.finish();
  }

  // Seed the LMS positions at their bucket ends and sort the LMS substrings.
  std::fill(sa, sa + n, kNone);
  set_ends(b);
  uint32_t m = 0;
  types.for_each_lms_reverse([&](uint32_t i) {
    sa[--b.ptr[t[i]]] = i;
    ++m;
  });
  induce_l(t, sa, n, b);
  // Where each byte bucket's S-type part begins, for the final pass's clearing.
  std::array<uint32_t, 256> s_start{};
  if constexpr (sizeof(C) == 1) s_start = b.ptr;
  if (m == 0) {
    induce_s(t, sa, n, b, types, last);  // no LMS position: the scans alone sort everything
    return;
  }
  const uint32_t gathered = induce_s<true>(t, sa, n, b, types);
  if (n - gathered != m) broken("suffix sort lost an LMS suffix");
  std::memmove(sa, sa + gathered, m * sizeof(uint32_t));

  // Name the LMS substrings in sorted order, stored at m + p/2 (only these
  // entries are read back, so the region needs no clearing); equal length and
  // equal symbols mean equal substrings, since the types follow from the
  // symbols and the S-type end. Each substring's length is first left in its
  // own name slot by one walk over the LMS bits in text order, whose writes
  // run in order too: the naming reads it from the slot it fetches anyway for
  // the name, instead of searching the bits for the next LMS position (long
  // gaps take several words, and a table of its own would not stay in
  // cache). Two substrings of one length other than kUniqueLength end within
  // the text, so they are compared as they stand. The first slot of each name
  // is kept for the doubling sort. The substrings and name slots are
  // scattered, so both are fetched a few steps ahead.
  {
    // Starting from position 0, never an LMS one, the first write lands in
    // the slot of position 1, unused, or if 1 is an LMS position, written
    // again right after with its own length.
    uint32_t before = 0;
    types.for_each_lms([&](uint32_t p) {
      sa[m + (before >> 1)] = p - before + 1;
      before = p;
    });
    sa[m + (before >> 1)] = TypeBits::kUniqueLength;
  }
  std::vector<uint32_t>& first = naming_firsts();
  if (first.size() < m + 1) first.resize(m + 1);
  uint32_t names = 0;
  uint32_t prev = 0, prev_len = 0;  // no substring has length 0
  for (uint32_t i = 0; i < m; ++i) {
    if (i + kPrefetch < m) {
      const uint32_t ahead = sa[i + kPrefetch];
      __builtin_prefetch(sa + m + (ahead >> 1), 1);
      __builtin_prefetch(t + ahead);
    }
    const uint32_t p = sa[i];
    const uint32_t len = sa[m + (p >> 1)];
    uint32_t differ = 2;  // 2: not decided by the quick compare
    if constexpr (sizeof(C) == 1) {
      if (len <= 8 && std::max(p, prev) + 8 <= n) {
        // Most substrings of bytes are this short: one word compare, and no
        // branch on whether they match, which follows the text. Lengths are
        // 2 at least, so the shift stays below 64.
        const uint64_t diff = bytes::load_le64(t + p) ^ bytes::load_le64(t + prev);
        differ = static_cast<uint32_t>(len != prev_len) | static_cast<uint32_t>((diff << (64 - 8 * len)) != 0);
      }
    } else {
      if (len <= 4 && std::max(p, prev) + 4 <= n) {
        // The same for names, four to a compare.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + prev));
        const auto same = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, c))));
        differ = static_cast<uint32_t>(len != prev_len) | static_cast<uint32_t>((~same & ((1u << len) - 1)) != 0);
      }
    }
    if (differ == 2) differ = len != prev_len || !substrings_equal(t, n, p, prev, len);
    first[names] = i;
    names += differ;
    prev = p;
    prev_len = len;
    sa[m + (p >> 1)] = names - 1;
  }
  first[names] = m;

  // Reduced text in text order, packed into the top m slots. Walking the LMS
  // positions from the right, the k-th from the left lands at n - m + k, above
  // every name still to be read (at most m + p/2 <= n/2 + k - 1 for the ones
  // left of it, as LMS positions are at least two apart and below n - 1).
  {
    uint32_t* top = sa + n;
    types.for_each_lms_reverse([&](uint32_t p) { *--top = sa[m + (p >> 1)]; });
  }
  uint32_t* reduced = sa + n - m;

  if (names < m && names >= m - m / kDoublingTiedShare) {
    // The suffixes in first-name order are the LMS positions in sorted order,
    // each standing for its index among the LMS positions.
    types.index_lms();
    if (platform::cpu_has(platform::CpuFeature::Popcnt))
      to_lms_indices_popcnt(types, sa, m);
    else
      to_lms_indices(types, sa, m);
    sort_by_doubling(reduced, sa, m, first.data(), names);
  } else if (names < m) {
    // Each name counts the substrings between its first slot and the next
    // name's, which are its bucket sizes in the reduced text.
    sais_core<uint32_t>(reduced, sa, m, names, nullptr, nullptr, first.data());
  } else {
    for (uint32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
  }

  // Reduced ranks back to text positions.
  uint32_t j = n - m;
  types.for_each_lms([&](uint32_t i) { sa[j++] = i; });
  for (uint32_t i = 0; i < m; ++i) {
    if (i + kPrefetch < m) __builtin_prefetch(reduced + sa[i + kPrefetch]);
    sa[i] = reduced[sa[i]];
  }

  // Sorted LMS suffixes at their bucket ends, then the final induction. The
  // L-scan writes each slot of an L-type part before it reads it (the suffix
  // that induces it sorts lower), and the S-scan likewise the S-type parts, so
  // only the S-type parts above the sorted run need clearing for the L-scan;
  // the run clears its own slots as it moves out.
  set_ends(b);
  if constexpr (sizeof(C) == 1) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t from = std::max(s_start[c], m);
      if (from < b.ptr[c]) std::fill(sa + from, sa + b.ptr[c], kNone);
    }
  } else {
    std::fill(sa + m, sa + n, kNone);
  }
  for (uint32_t i = m; i-- > 0;) {
    if (i >= kPrefetch) __builtin_prefetch(t + sa[i - kPrefetch]);
    const uint32_t p = sa[i];
    sa[i] = kNone;
    sa[--b.ptr[t[p]]] = p;
  }
  induce_l(t, sa, n, b);
  induce_s(t, sa, n, b, types, last);
}

}  // namespace

std::vector<uint32_t> bucket_ends(std::span<const uint32_t> counts) {
  std::vector<uint32_t> ends(counts.size());
  uint32_t sum = 0;
  for (size_t c = 0; c < counts.size(); ++c) {
    sum += counts[c];
    ends[c] = sum;
  }
  return ends;
}

void induce(std::span<const uint32_t> text, std::span<uint32_t> sa, const std::vector<bool>& types,
            std::span<const uint32_t> counts) {
  const size_t n = text.size();
  std::vector<uint32_t> heads(counts.size());
  uint32_t sum = 0;
  for (size_t c = 0; c < counts.size(); ++c) {
    heads[c] = sum;
    sum += counts[c];
  }
  for (size_t j = 0; j < n; ++j) {
    const uint32_t v = sa[j];
    if (v == kEmpty || v == 0) continue;
    const uint32_t q = v - 1;
    if (!types[q]) sa[heads[text[q]]++] = q;
  }
  std::vector<uint32_t> ends = bucket_ends(counts);
  for (size_t j = n; j-- > 0;) {
    const uint32_t v = sa[j];
    if (v == kEmpty || v == 0) continue;
    const uint32_t q = v - 1;
    if (types[q]) sa[--ends[text[q]]] = q;
  }
}

std::vector<uint32_t> sais(std::span<const uint32_t> text, uint32_t k) {
  const size_t n = text.size();
  if (n == 0 || n > 0xFFFFFFFEu) broken("suffix sort needs 1 to 2^32 - 2 symbols");
  const uint32_t sentinel = text[n - 1];
  for (size_t i = 0; i + 1 < n; ++i)
    if (text[i] >= k || text[i] <= sentinel) broken("suffix sort text breaks the sentinel rule");
  if (sentinel >= k) broken("suffix sort symbol outside the alphabet");
  // The unique smallest last symbol sorts first and acts exactly like a virtual
  // end symbol for the others.
  std::vector<uint32_t> sa(n);
  sa[0] = static_cast<uint32_t>(n - 1);
  if (n > 1) sais_core<uint32_t>(text.data(), sa.data() + 1, static_cast<uint32_t>(n - 1), k);
  return sa;
}

void suffix_array_bytes(std::span<const uint8_t> text, std::span<uint32_t> sa, std::span<uint8_t> before,
                        std::array<uint32_t, 256>* counts) {
  if (text.empty()) {
    if (counts) counts->fill(0);
    return;
  }
  if (sa.size() < text.size()) broken("suffix array buffer too small");
  if (!before.empty() && before.size() < text.size()) broken("last column buffer too small");
  sais_core<uint8_t>(text.data(), sa.data(), static_cast<uint32_t>(text.size()), 256,
                     before.empty() ? nullptr : before.data(), counts);
}

namespace {

struct LeastRotation {
  size_t start;   // earliest start of the least rotation
  size_t period;  // length of the Lyndon word it repeats, when it repeats one
};

// First position from j below n2 whose byte is not above `first`, or at least
// n2 - 15 when none is before the last whole vector, 16 or 32 bytes a step.
struct SkipSse2 {
  [[gnu::always_inline]] static size_t above(const uint8_t* s, size_t j, size_t n2, uint8_t first) {
    const __m128i f = _mm_set1_epi8(static_cast<char>(first));
    while (j + 16 <= n2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
      const int not_above = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, f), v));
      if (not_above) return j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(not_above)));
      j += 16;
    }
    return j;
  }
};

struct SkipAvx2 {
  [[gnu::target("avx2")]] static size_t above(const uint8_t* s, size_t j, size_t n2, uint8_t first) {
    const __m256i f = _mm256_set1_epi8(static_cast<char>(first));
    while (j + 32 <= n2) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
      const auto not_above = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, f), v)));
      if (not_above) return j + static_cast<size_t>(__builtin_ctz(not_above));
      j += 32;
    }
    return SkipSse2::above(s, j, n2, first);
  }
};

// Least rotation by Lyndon factorisation of the doubled block `s` (2n bytes).
// Runs of equal symbols between the two cursors are compared eight bytes at a
// time. In the last round the cursors stand one Lyndon word apart, so their
// distance is the block's primitive period whenever the block is periodic.
template <class Skip>
[[gnu::always_inline]] inline LeastRotation least_rotation(const uint8_t* s, size_t n) {
  const size_t n2 = 2 * n;
  size_t i = 0;
  LeastRotation out{0, n};
  while (i < n) {
    out.start = i;
    size_t j = i + 1, k = i;
    while (j < n2) {
      if (k == i) {
        // At the factor's start every byte above its first byte only moves j
        // on: skip them a vector at a time.
        j = Skip::above(s, j, n2, s[i]);
        if (j >= n2) break;
      }
      if (j + 8 <= n2) {
        const uint64_t diff = bytes::load_le64(s + k) ^ bytes::load_le64(s + j);
        if (diff == 0) {
          k += 8;
          j += 8;
          continue;
        }
        // Equal bytes only move both cursors on: go straight to the first
        // that differs (the lowest nonzero byte, as loaded).
        const auto same = static_cast<size_t>(__builtin_ctzll(diff)) >> 3;
        k += same;
        j += same;
      }
      if (s[k] > s[j]) break;
      k = s[k] < s[j] ? i : k + 1;
      ++j;
    }
    out.period = j - k;
    while (i <= k) i += j - k;
  }
  return out;
}

LeastRotation least_rotation_sse2(const uint8_t* s, size_t n) { return least_rotation<SkipSse2>(s, n); }

// Binary blocks stop the skip often, but text runs long between its smallest
// bytes: twice the bytes a step where the processor has the wider vectors.
[[gnu::target("avx2"), gnu::flatten]] LeastRotation least_rotation_avx2(const uint8_t* s, size_t n) {
  return least_rotation<SkipAvx2>(s, n);
}

// Slot of `value` in sa[0, n), or n. The whole suffix array may be walked, so
// sixteen slots are tested per step instead of one.
size_t find_slot(const uint32_t* sa, size_t n, uint32_t value) {
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto* q = reinterpret_cast<const __m128i*>(sa + i);
    const __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(q), v);
    const __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(q + 1), v);
    const __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(q + 2), v);
    const __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(q + 3), v);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3))) != 0) break;
  }
  for (; i < n; ++i)
    if (sa[i] == value) return i;
  return n;
}

}  // namespace

// Rotations are sorted through a suffix array of half the doubled text: rotated to
// its least rotation, a primitive block is a Lyndon word, and the suffixes of a
// Lyndon word sort exactly like its rotations. A block v^k repeats each rotation
// of v k times; the doubled text puts the copy that starts later first.
uint32_t transform_into(std::span<const uint8_t> block, Workspace& ws) {
  const size_t n = block.size();
  if (n == 0 || n > 0x7FFFFFFFu) broken("transform of an empty or oversized block");
  if (ws.last.size() < n) ws.last.resize(n);
  if (n == 1) {
    ws.last[0] = block[0];
    ws.counts.fill(0);
    ws.counts[block[0]] = 1;
    return 0;
  }
  const uint8_t* b = block.data();
  if (ws.doubled.size() < 2 * n) ws.doubled.resize(2 * n);
  uint8_t* doubled = ws.doubled.data();
  std::memcpy(doubled, b, n);
  std::memcpy(doubled + n, b, n);
  const LeastRotation lr =
      platform::cpu_has(platform::CpuFeature::Avx2) ? least_rotation_avx2(doubled, n) : least_rotation_sse2(doubled, n);
  const size_t r = lr.start;
  const uint8_t* w = doubled + r;  // the least rotation
  size_t p = n;
  if (lr.period < n && n % lr.period == 0 && std::memcmp(w, w + lr.period, n - lr.period) == 0) p = lr.period;
  const size_t copies = n / p;

  if (ws.sa.size() < n) ws.sa.resize(n);
  uint8_t* last = ws.last.data();
  const uint32_t* sa = ws.sa.data();
  if (copies == 1) {
    // The sort's last pass writes the last column itself, as each rotation's
    // preceding byte is at hand there. The first rotation is looked for only in
    // the bucket of its first byte, a small part of a block's suffix array
    // that is otherwise read again from end to end, half of it on average.
    std::array<uint32_t, 256>& counts = ws.counts;
    suffix_array_bytes(std::span<const uint8_t>(w, n), std::span<uint32_t>(ws.sa.data(), n),
                       std::span<uint8_t>(last, n), &counts);
    const uint32_t first = static_cast<uint32_t>(r == 0 ? 0 : n - r);  // w position of block position 0
    const uint8_t head = w[first];
    uint32_t from = 0;
    for (uint32_t c = 0; c < head; ++c) from += counts[c];
    const size_t at = find_slot(sa + from, counts[head], first);
    if (at == counts[head]) broken("transform lost the first rotation");
    return static_cast<uint32_t>(from + at);
  }
  suffix_array_bytes(std::span<const uint8_t>(w, p), std::span<uint32_t>(ws.sa.data(), p), {}, &ws.counts);
  for (uint32_t& c : ws.counts) c *= static_cast<uint32_t>(copies);

  // The byte before a rotation of w starting at j is w[j - 1] (w[n - 1] for
  // j = 0); it is the same for every copy of a repeated rotation.
  uint32_t orig_ptr = 0;
  size_t o = 0;
  bool found = false;
  for (size_t rank = 0; rank < p; ++rank) {
    const size_t j = sa[rank];
    const uint8_t before = w[j == 0 ? n - 1 : j - 1];
    const size_t c = (r + j) % p;  // smallest block position of this rotation
    for (size_t t = copies; t-- > 0;) {
      if (c + t * p == 0) {
        orig_ptr = static_cast<uint32_t>(o);
        found = true;
      }
      last[o++] = before;
    }
  }
  if (!found || o != n) broken("transform lost the first rotation");
  return orig_ptr;
}

Transform transform(std::span<const uint8_t> block) {
  Workspace ws;
  Transform out;
  out.orig_ptr = transform_into(block, ws);
  out.last.assign(ws.last.begin(), ws.last.begin() + static_cast<std::ptrdiff_t>(block.size()));
  return out;
}

}  // namespace qel::bz2_encode::bwt
