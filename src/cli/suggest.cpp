/*
 * Finds the nearest known name to a mistyped word by Levenshtein distance, and scans the
 * command-line words for options other compression tools use, turning the first one found into a
 * fixed "tip:" line. edit_distance serves closest; the habit helpers serve habit_tip, which walks
 * args[1, end) and skips option values with takes_next_word.
 */
#include "cli/suggest.hpp"

#include <algorithm>

#include "cli/grammar.hpp"
#include "cli/rewrite.hpp"

namespace qel::cli {

// The usual dynamic-programming table kept as one rolling row of b.size()+1 cells, so memory grows
// only with b; after pass i, row[j] is the distance between the first i bytes of a and the first j
// bytes of b.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // prev holds the diagonal cell (row i-1, column j-1) before row[j-1] is overwritten for row i.
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cur = row[j];
      // Deletion, insertion or substitution, the last free on equal bytes: "gzp" against "gzip"
      // gives 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // Starting at 3 lets only distances 0 to 2 win, and a later candidate replaces the best only
  // when strictly nearer, so ties keep the earlier candidate.
  size_t best_distance = 3;
  for (const auto& c : candidates) {
    // Example: "lst" against "list" gives 1, below 3 and below min(3, 4), so it is taken; "x"
    // against "d" also gives 1, which is not below min(1, 1).
    const size_t d = edit_distance(word, c);
    // A one-letter word is "close" to every other one-letter name; ignore those.
    if (d < best_distance && d < std::min(word.size(), c.size())) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

namespace {

constexpr const char* kDecompress = "tip: to decompress, use qel d FILE";
constexpr const char* kStdout = "tip: to write to standard output, use -o -";
constexpr const char* kDecompressStdout = "tip: to decompress to standard output, use qel d FILE -o -";
constexpr const char* kKeep = "tip: inputs are kept unless --rm is given";
constexpr const char* kTest = "tip: to test, use qel test FILE";
constexpr const char* kVerbose = "tip: progress is shown on a terminal unless -q is given";

std::string level_tip(char digit) { return std::string("tip: to choose a compression level, use -l ") + digit; }

std::string threads_tip(std::string_view count) {
  // Only a plain run of digits is echoed into the tip; anything else, including an empty or
  // missing count, shows "N".
  const bool digits =
      !count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
  return "tip: to choose the number of threads, use -P " + std::string(digits ? count : "N");
}

std::optional<std::string> long_habit(std::string_view name) {
  if (name == "--decompress" || name == "--uncompress") return kDecompress;
  if (name == "--stdout" || name == "--to-stdout") return kStdout;
  if (name == "--keep") return kKeep;
  if (name == "--test") return kTest;
  if (name == "--verbose") return kVerbose;
  if (name == "--fast") return level_tip('1');
  if (name == "--best") return level_tip('9');
  return std::nullopt;
}

// A short cluster ("-dc", "-9", "-p4"); `next` is the word after it, if any.
std::optional<std::string> short_habit(std::string_view letters, std::string_view next) {
  // Only a lone digit such as "-9" is a level; "-19" falls through to the letter checks.
  if (letters.size() == 1 && letters[0] >= '1' && letters[0] <= '9') return level_tip(letters[0]);
  // A "p" outranks every other letter: the count is what follows it in the same word ("-p4" gives
  // 4) or else the next word ("-p 4").
  if (const size_t p = letters.find('p'); p != std::string_view::npos) {
    return threads_tip(p + 1 < letters.size() ? letters.substr(p + 1) : next);
  }
  const auto has = [&](char c) { return letters.find(c) != std::string_view::npos; };
  // The pair is checked before "d" alone, so "-dc" and "-cd" both give the
  // decompress-to-standard-output tip.
  if (has('d') && has('c')) return kDecompressStdout;
  if (has('d')) return kDecompress;
  if (has('c')) return kStdout;
  if (has('k')) return kKeep;
  if (has('t')) return kTest;
  if (has('v')) return kVerbose;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> habit_tip(const std::vector<std::string>& args, size_t end,
                                     const std::vector<ValueOption>& options) {
  // Starts at 1 to skip the program name; both bounds apply, so an `end` past the list is
  // harmless.
  for (size_t i = 1; i < end && i < args.size(); ++i) {
    const std::string_view w = args[i];
    // A lone "-" and words not starting with "-" are not options.
    if (w.size() < 2 || w[0] != '-') continue;
    std::optional<std::string> tip;
    if (w[1] == '-') {
      // The "=value" part is cut off, so "--best=x" still matches "--best".
      tip = long_habit(w.substr(0, w.find('=')));
    } else {
      // The next word is offered only when it lies inside [1, end); otherwise the count is empty
      // and the tip shows "N".
      tip = short_habit(w.substr(1), i + 1 < end ? std::string_view(args[i + 1]) : std::string_view());
    }
    if (tip) return tip;
    // An option's value word is skipped so that it is never read as a habit of its own.
    if (takes_next_word(w, options)) ++i;
  }
  return std::nullopt;
}

}  // namespace qel::cli
