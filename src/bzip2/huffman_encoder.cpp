#include "bzip2/huffman_encoder.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>

namespace qel::bz2_encode::huffman {
namespace {

[[noreturn]] void broken(const char* what) { throw std::logic_error(what); }

// Working lists of package-merge, kept by each thread: a block builds its
// tables hundreds of times over small alphabets, where allocating and clearing
// them cost as much as the merging.
struct MergeScratch {
  std::vector<uint32_t> order, spare_order;
  std::vector<uint64_t> leaf, prev, cur;
  std::vector<uint8_t> kinds, sorted_len;
  std::vector<size_t> level_size;
};

MergeScratch& merge_scratch() {
  thread_local MergeScratch scratch;
  return scratch;
}

template <class T>
T* sized(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

std::vector<uint8_t> package_merge(std::span<const uint64_t> weights, uint32_t limit) {
  const size_t m = weights.size();
  if (m < 2 || limit >= 32 || m > (size_t{1} << limit)) broken("package-merge alphabet out of range");
  MergeScratch& scratch = merge_scratch();
  // Symbols by weight, ties in symbol order: a radix sort a byte of the
  // weights at a time, up to the heaviest one's top byte. Each pass keeps the
  // order of equal bytes, so equal weights stay in symbol order, and it takes
  // no branch on the weights, where a comparison sort mispredicts about every
  // other compare.
  uint32_t* order = sized(scratch.order, m);
  uint32_t* other = sized(scratch.spare_order, m);
  std::iota(order, order + m, 0u);
  const uint64_t heaviest = *std::max_element(weights.begin(), weights.end());
  for (uint32_t shift = 0; shift < 64 && (heaviest >> shift) != 0; shift += 8) {
    std::array<uint32_t, 257> at{};
    for (size_t i = 0; i < m; ++i) ++at[((weights[i] >> shift) & 0xFF) + 1];
    for (size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (size_t i = 0; i < m; ++i) other[at[(weights[order[i]] >> shift) & 0xFF]++] = order[i];
    std::swap(order, other);
  }
  uint64_t* const leaf = sized(scratch.leaf, m);
  for (size_t i = 0; i < m; ++i) leaf[i] = weights[order[i]];

  // Only weights and the leaf/package kind are kept per level: a chosen prefix of
  // one level's list contains a prefix of the leaves and the packages made from a
  // prefix of the level below, so the lengths can be recounted level by level.
  // A level's weights are read only by the next one, so two buffers take turns;
  // the kinds of all levels share one flat array (a level holds under 2m items,
  // and only the ones written are read back).
  const size_t cap = 2 * m;
  uint64_t* prev = sized(scratch.prev, cap);
  uint64_t* cur = sized(scratch.cur, cap);
  std::copy(leaf, leaf + m, prev);
  uint8_t* const kinds = sized(scratch.kinds, size_t{limit} * cap);
  std::fill_n(kinds, m, uint8_t{1});
  size_t* const level_size = sized(scratch.level_size, limit);
  level_size[0] = m;
  for (uint32_t level = 1; level < limit; ++level) {
    const size_t packages = level_size[level - 1] / 2;
    uint8_t* const kind = kinds + level * cap;
    size_t li = 0, pi = 0, o = 0;
    // Leaf first on ties; the choice follows the weights, so it is made
    // without a branch.
    while (li < m && pi < packages) {
      const uint64_t pw = prev[2 * pi] + prev[2 * pi + 1];
      const bool take_package = pw < leaf[li];
      cur[o] = take_package ? pw : leaf[li];
      kind[o++] = !take_package;
      pi += take_package;
      li += !take_package;
    }
    for (; li < m; ++li, ++o) {
      cur[o] = leaf[li];
      kind[o] = 1;
    }
    for (; pi < packages; ++pi, ++o) {
      cur[o] = prev[2 * pi] + prev[2 * pi + 1];
      kind[o] = 0;
    }
    level_size[level] = o;
    std::swap(prev, cur);
  }

  uint8_t* const sorted_len = sized(scratch.sorted_len, m);
  std::fill_n(sorted_len, m, uint8_t{0});
  size_t take = 2 * m - 2;
  for (uint32_t level = limit; level-- > 0;) {
    if (take > level_size[level]) broken("package-merge took more items than it has");
    const uint8_t* const kind = kinds + level * cap;
    size_t leaves = 0;
    for (size_t i = 0; i < take; ++i) leaves += kind[i];
    for (size_t i = 0; i < leaves; ++i) ++sorted_len[i];
    take = 2 * (take - leaves);
  }
  std::vector<uint8_t> lengths(m);
  for (size_t i = 0; i < m; ++i) lengths[order[i]] = sorted_len[i];
  return lengths;
}

// Kept scalar: the vectorised form of the cost sums moves every loaded length
// through vector registers and runs slower than plain adds. Clang has no such
// per-function switch (and warns on the attribute); its builds only check.
#if defined(__clang__)
#define QEL_SCALAR_LOOPS
#else
#define QEL_SCALAR_LOOPS [[gnu::optimize("no-tree-vectorize")]]
#endif
namespace {

// Interleaved histograms per table in the refinement passes: runs of one symbol
// (common after move-to-front) would otherwise make each increment wait for the
// last.
constexpr size_t kLanes = 4;

// Adds `delta` to the histograms in `c` (kLanes interleaved ones of alpha
// entries) for the symbols of one group, each in the same lane every time, so
// that taking a group back out leaves no lane below zero.
// A whole group, the common case, has a fixed count and unrolls completely.
inline void count_group(uint32_t* c, size_t alpha, const uint16_t* symbols, size_t start, size_t end, uint32_t delta) {
  uint32_t* const lane[kLanes] = {c, c + alpha, c + 2 * alpha, c + 3 * alpha};
  static_assert(kLanes == 4);
  size_t j = start;
  if (end - start == format::GROUP_SIZE) {
    const uint16_t* const g = symbols + start;
#pragma GCC unroll 16
    for (size_t d = 0; d + kLanes <= format::GROUP_SIZE; d += kLanes)
      for (size_t k = 0; k < kLanes; ++k) lane[k][g[d + k]] += delta;
    j = start + format::GROUP_SIZE / kLanes * kLanes;
  } else {
    for (; j + kLanes <= end; j += kLanes)
      for (size_t k = 0; k < kLanes; ++k) lane[k][symbols[j + k]] += delta;
  }
  for (; j < end; ++j) c[symbols[j]] += delta;
}

// Packed cost of one whole group: a fixed count of symbols lets the loop unroll
// completely, so each symbol costs its load and add with no loop step beside
// them. Four sums, so that each add waits for the one four symbols back.
[[gnu::always_inline]] inline uint64_t whole_group_cost(const uint64_t* packed, const uint16_t* symbols) {
  uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  size_t j = 0;
#pragma GCC unroll 16
  for (; j + 4 <= format::GROUP_SIZE; j += 4) {
    c0 += packed[symbols[j]];
    c1 += packed[symbols[j + 1]];
    c2 += packed[symbols[j + 2]];
    c3 += packed[symbols[j + 3]];
  }
#pragma GCC unroll 4
  for (; j < format::GROUP_SIZE; ++j) c0 += packed[symbols[j]];
  return (c0 + c1) + (c2 + c3);
}

// The selector choice; with kCount, the histograms of the tables (kLanes
// interleaved ones of alpha entries per table in `lanes`) are brought up to
// date while each group's symbols are at hand, instead of in another pass over
// the whole block. `previous` holds the choice the histograms count: a group
// that keeps its table is not touched, and one that moves is taken out of its
// old table's histograms. Refinement moves few groups after its first pass.
template <bool kCount>
QEL_SCALAR_LOOPS std::vector<uint8_t> choose_selectors(std::span<const uint16_t> symbols, size_t count,
                                                       const std::vector<std::vector<uint8_t>>& lengths,
                                                       uint32_t tables, uint64_t* bits, uint32_t* lanes = nullptr,
                                                       std::span<const uint8_t> previous = {}) {
  if (tables < 1 || tables > format::MAX_TABLES || lengths.size() < tables)
    broken("selector choice needs 1 to 6 tables");
  // Every table's length of a symbol packed into 10-bit fields: a group of 50
  // symbols costs at most 50 * 17 = 850 per table, so one add sums all tables.
  const size_t alpha = lengths[0].size();
  std::vector<uint64_t> packed(alpha, 0);
  for (uint32_t t = 0; t < tables; ++t)
    for (size_t s = 0; s < alpha; ++s) packed[s] |= uint64_t{lengths[t][s]} << (10 * t);
  std::vector<uint8_t> selectors((count + format::GROUP_SIZE - 1) / format::GROUP_SIZE);
  uint64_t total = 0;
  for (size_t g = 0, start = 0; start < count; ++g, start += format::GROUP_SIZE) {
    const size_t end = std::min(count, start + format::GROUP_SIZE);
    uint64_t cost = 0;
    if (end - start == format::GROUP_SIZE) {
      cost = whole_group_cost(packed.data(), symbols.data() + start);
    } else {
      // The last group. Two sums, so that each add waits for the one two
      // symbols back.
      uint64_t cost_odd = 0;
      size_t i = start;
      for (; i + 2 <= end; i += 2) {
        cost += packed[symbols[i]];
        cost_odd += packed[symbols[i + 1]];
      }
      if (i < end) cost += packed[symbols[i]];
      cost += cost_odd;
    }
    // The cheapest table, the first of equal ones: with the table number
    // below the cost in one key, the smallest key names it, and taking the
    // minimum needs no branch on costs that follow the data.
    uint32_t best_key = static_cast<uint32_t>(cost & 1023) << 3;
    for (uint32_t t = 1; t < tables; ++t)
      best_key = std::min(best_key, (static_cast<uint32_t>((cost >> (10 * t)) & 1023) << 3) | t);
    const uint32_t best = best_key & 7, best_cost = best_key >> 3;
    selectors[g] = static_cast<uint8_t>(best);
    total += best_cost;
    if constexpr (kCount) {
      const bool counted = !previous.empty();
      if (!counted || previous[g] != best) {
        count_group(lanes + size_t{best} * kLanes * alpha, alpha, symbols.data(), start, end, 1);
        if (counted)
          count_group(lanes + size_t{previous[g]} * kLanes * alpha, alpha, symbols.data(), start, end, ~uint32_t{0});
      }
    }
  }
  if (bits) *bits += total;
  return selectors;
}

}  // namespace

std::vector<uint8_t> assign_selectors(std::span<const uint16_t> symbols, size_t count,
                                      const std::vector<std::vector<uint8_t>>& lengths, uint32_t tables,
                                      uint64_t* bits) {
  return choose_selectors<false>(symbols, count, lengths, tables, bits);
}

std::vector<uint32_t> canonical_codes(std::span<const uint8_t> lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  if (lengths.empty()) return codes;
  const uint32_t lo = *std::min_element(lengths.begin(), lengths.end());
  const uint32_t hi = *std::max_element(lengths.begin(), lengths.end());
  uint32_t code = 0;
  for (uint32_t len = lo; len <= hi; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

uint32_t table_count(size_t symbols) {
  if (symbols < 200) return 2;
  if (symbols < 600) return 3;
  if (symbols < 1200) return 4;
  if (symbols < 2400) return 5;
  return 6;
}

Coding build(std::span<const uint16_t> symbols, std::span<const uint32_t> freq, uint32_t alpha_size) {
  const size_t count = symbols.size();
  if (count == 0) broken("empty symbol stream");
  if (alpha_size < 3 || alpha_size > format::MAX_ALPHA || freq.size() < alpha_size) broken("alphabet below 3 symbols");
  const uint32_t tables = table_count(count);

  Coding coding;
  coding.lengths.assign(tables, std::vector<uint8_t>(alpha_size, 15));
  // Initial tables: consecutive symbol ranges of about equal total frequency.
  {
    uint32_t parts = tables;
    int64_t remaining = static_cast<int64_t>(count);
    int32_t gs = 0;
    while (parts > 0) {
      const uint32_t target = static_cast<uint32_t>(remaining) / parts;
      int32_t ge = gs - 1;
      uint64_t sum = 0;
      while (sum < target && ge < static_cast<int32_t>(alpha_size) - 1) {
        ++ge;
        sum += freq[ge];
      }
      if (ge > gs && parts != tables && parts != 1 && ((tables - parts) % 2 == 1)) {
        sum -= freq[ge];
        --ge;
      }
      auto& len = coding.lengths[parts - 1];
      for (int32_t v = 0; v < static_cast<int32_t>(alpha_size); ++v) len[v] = (v >= gs && v <= ge) ? 1 : 15;
      --parts;
      gs = ge + 1;
      remaining -= static_cast<int64_t>(sum);
    }
  }

  std::vector<uint32_t> lanes(size_t{tables} * kLanes * alpha_size, 0);
  std::vector<std::vector<uint64_t>> counts(tables, std::vector<uint64_t>(alpha_size));
  std::vector<uint8_t> chosen;
  for (int pass = 0; pass < 4; ++pass) {
    chosen = choose_selectors<true>(symbols, count, coding.lengths, tables, nullptr, lanes.data(), chosen);
    for (uint32_t t = 0; t < tables; ++t) {
      const uint32_t* c = lanes.data() + size_t{t} * kLanes * alpha_size;
      for (size_t v = 0; v < alpha_size; ++v) {
        uint64_t w = 0;
        for (size_t k = 0; k < kLanes; ++k) w += c[k * alpha_size + v];
        counts[t][v] = std::max<uint64_t>(w, 1);
      }
      coding.lengths[t] = package_merge(counts[t], kMaxLength);
    }
  }
  coding.selectors = assign_selectors(symbols, count, coding.lengths, tables, &coding.symbol_bits);
  coding.codes.resize(tables);
  for (uint32_t t = 0; t < tables; ++t) coding.codes[t] = canonical_codes(coding.lengths[t]);
  return coding;
}

}  // namespace qel::bz2_encode::huffman
