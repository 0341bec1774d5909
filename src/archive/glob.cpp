/*
 * Compiles ignore-file globs into a list of steps and matches paths against them. Glob::compile
 * turns each byte or run of the pattern into a step, with sets parsed into bitsets by parse_set
 * and add_named_class. It then picks a shape: plain bytes, or "*" followed by plain bytes, are
 * matched by string comparison, and a malformed pattern matches nothing. Glob::matches cuts an
 * unanchored path down to its name. For the general shape it calls run, which simulates the steps
 * as a nondeterministic machine over per-thread States bit sets.
 */
#include "archive/glob.hpp"

#include <cstdint>
#include <vector>

namespace qel::glob {
namespace {

// Adds the ASCII class "[:name:]" to `set`; false for a name that is no class.
bool add_named_class(std::string_view name, std::bitset<256>& set) {
  // Only the 128 ASCII bytes are tested, so no named class ever holds a byte of 0x80 or above.
  auto add_if = [&](auto pred) {
    for (unsigned c = 0; c < 128; ++c) {
      if (pred(c)) set.set(c);
    }
  };
  auto upper = [](unsigned c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](unsigned c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](unsigned c) { return c >= '0' && c <= '9'; };
  auto alpha = [&](unsigned c) { return upper(c) || lower(c); };
  auto graph = [](unsigned c) { return c > 0x20 && c < 0x7F; };
  if (name == "alnum") {
    add_if([&](unsigned c) { return alpha(c) || digit(c); });
  } else if (name == "alpha") {
    add_if(alpha);
  } else if (name == "blank") {
    add_if([](unsigned c) { return c == ' ' || c == '\t'; });
  } else if (name == "cntrl") {
    add_if([](unsigned c) { return c < 0x20 || c == 0x7F; });
  } else if (name == "digit") {
    add_if(digit);
  } else if (name == "graph") {
    add_if(graph);
  } else if (name == "lower") {
    add_if(lower);
  } else if (name == "print") {
    add_if([&](unsigned c) { return graph(c) || c == ' '; });
  } else if (name == "punct") {
    add_if([&](unsigned c) { return graph(c) && !alpha(c) && !digit(c); });
  } else if (name == "space") {
    // Space plus the bytes tab through CR (0x09 to 0x0D).
    add_if([](unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  } else if (name == "upper") {
    add_if(upper);
  } else if (name == "xdigit") {
    add_if([&](unsigned c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  } else {
    return false;
  }
  return true;
}

// Parses the set that opens at p[i] == '['. On success stores the set, moves
// `i` past the closing "]" and returns true; false when the set never closes or
// names an unknown class.
bool parse_set(std::string_view p, size_t& i, std::bitset<256>& out) {
  size_t k = i + 1;
  bool negate = false;
  if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
    negate = true;
    ++k;
  }
  std::bitset<256> set;
  // first stays true until one member has been read, so in "[]a]" or "[!]a]" the first "]" is a
  // member rather than the close.
  bool first = true;
  for (;;) {
    if (k >= p.size()) return false;
    auto lo = static_cast<uint8_t>(p[k]);
    if (lo == ']' && !first) {
      ++k;
      break;
    }
    first = false;
    if (lo == '\\') {
      if (++k >= p.size()) return false;
      lo = static_cast<uint8_t>(p[k]);
    } else if (lo == '[' && k + 1 < p.size() && p[k + 1] == ':') {
      // A class name runs from after "[:" to the next "]", which must follow a ":"; "[[:digit:]]"
      // gives "digit", while in "[[:x]" the "[", ":" and "x" become plain members.
      const size_t close = p.find(']', k + 2);
      if (close == std::string_view::npos) return false;
      if (close > k + 2 && p[close - 1] == ':') {
        // An unknown name fails the whole set, and through it the whole glob.
        if (!add_named_class(p.substr(k + 2, close - 1 - (k + 2)), set)) return false;
        k = close + 1;
        continue;
      }
      // No ":]" before the next "]": the "[" is an ordinary member.
      set.set('[');
      ++k;
      continue;
    }
    // A range needs a byte after "-" that is not "]", so in "[a-]" the "-" is a member; an escaped
    // high end uses four bytes instead of three, and a range whose low end is above its high end
    // adds nothing.
    if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
      auto hi = static_cast<uint8_t>(p[k + 2]);
      size_t used = 3;
      if (hi == '\\') {
        if (k + 3 >= p.size()) return false;
        hi = static_cast<uint8_t>(p[k + 3]);
        used = 4;
      }
      for (unsigned c = lo; c <= hi; ++c) set.set(c);
      k += used;
      continue;
    }
    set.set(lo);
    ++k;
  }
  // Negation comes before "/" is cleared, so "[!a]" matches neither "a" nor "/".
  if (negate) set.flip();
  set.reset('/');
  out = set;
  i = k;
  return true;
}

// A set of machine states as bits, reused across matches on one thread so that
// matching a name allocates nothing.
class States {
 public:
  // Sizes the set for `states` states, all clear; 65 states take two words.
  void reset(size_t states) { words_.assign((states + 63) / 64, 0); }
  bool test(size_t s) const { return (words_[s / 64] >> (s % 64)) & 1; }
  void set(size_t s) { words_[s / 64] |= uint64_t{1} << (s % 64); }
  bool empty() const {
    for (uint64_t w : words_) {
      if (w) return false;
    }
    return true;
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      uint64_t bits = words_[w];
      while (bits) {
        // Visits states in increasing order: ctz gives the lowest set bit, and bits & (bits - 1)
        // clears it.
        f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
      }
    }
  }
  void swap(States& other) { words_.swap(other.words_); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

Glob Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  std::string_view p = pattern;
  // The trailing "/" is removed before the anchoring test, so "build/" stays unanchored and
  // matches a directory named build at any depth.
  if (!p.empty() && p.back() == '/') {
    g.dir_only_ = true;
    p.remove_suffix(1);
  }
  g.anchored_ = p.find('/') != std::string_view::npos;
  // The leading "/" only anchors and is not matched, since the paths given to matches are
  // relative.
  if (g.anchored_ && p.front() == '/') p.remove_prefix(1);

  bool never = false;
  for (size_t i = 0; i < p.size() && !never;) {
    const auto c = static_cast<uint8_t>(p[i]);
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        never = true;
        break;
      }
      g.steps_.push_back({Op::Byte, static_cast<uint8_t>(p[i + 1])});
      i += 2;
    } else if (c == '?') {
      g.steps_.push_back({Op::One});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      if (!parse_set(p, i, set)) {
        never = true;
        break;
      }
      g.steps_.push_back({Op::Set, 0, static_cast<uint32_t>(g.sets_.size())});
      g.sets_.push_back(set);
    } else if (c == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      // A run of two or more stars crosses directories only when it starts a component and either
      // ends the pattern or is followed by a slash, escaped or not; "a**" and "**b" each become a
      // plain Star.
      const bool at_start = i == 0 || p[i - 1] == '/';
      const bool slash_next = j < p.size() && (p[j] == '/' || (p[j] == '\\' && j + 1 < p.size() && p[j + 1] == '/'));
      if (j - i >= 2 && at_start && j == p.size()) {
        g.steps_.push_back({Op::AnyStar});
      } else if (j - i >= 2 && at_start && slash_next) {
        // "**/": either nothing (skip to after the slash) or anything that
        // ends in a slash, which is any number of whole directories.
        const auto after_slash = static_cast<uint32_t>(g.steps_.size() + 3);
        g.steps_.push_back({Op::Fork, 0, after_slash});
        g.steps_.push_back({Op::AnyStar});
      } else {
        g.steps_.push_back({Op::Star});
      }
      i = j;
    } else {
      g.steps_.push_back({Op::Byte, c});
      ++i;
    }
  }

  // A malformed pattern keeps no steps; its Never shape makes matches return false before run is
  // reached.
  if (never) {
    g.shape_ = Shape::Never;
    g.steps_.clear();
    g.sets_.clear();
    return g;
  }
  auto all_bytes_from = [&](size_t first) {
    for (size_t k = first; k < g.steps_.size(); ++k) {
      if (g.steps_[k].op != Op::Byte) return false;
    }
    return true;
  };
  auto bytes_from = [&](size_t first) {
    std::string s;
    for (size_t k = first; k < g.steps_.size(); ++k) s += static_cast<char>(g.steps_[k].byte);
    return s;
  };
  // A pattern of bytes only, such as "README", compares as a string; an empty step list gives an
  // empty literal that only an empty text equals.
  if (all_bytes_from(0)) {
    g.shape_ = Shape::Literal;
    g.literal_ = bytes_from(0);
  } else if (!g.steps_.empty() && g.steps_[0].op == Op::Star && all_bytes_from(1)) {
    g.shape_ = Shape::Suffix;
    g.literal_ = bytes_from(1);
  }
  return g;
}

bool Glob::matches(std::string_view path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  std::string_view text = path;
  if (!anchored_) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) text = path.substr(slash + 1);
  }
  switch (shape_) {
    case Shape::Never: return false;
    case Shape::Literal: return text == literal_;
    case Shape::Suffix: {
      if (text.size() < literal_.size() || text.substr(text.size() - literal_.size()) != literal_) return false;
      return text.substr(0, text.size() - literal_.size()).find('/') == std::string_view::npos;
    }
    case Shape::General: break;
  }
  return run(text);
}

// Runs the steps as a nondeterministic machine over `text`, all live states at
// once: time is bounded by text length x steps, whatever the stars.
bool Glob::run(std::string_view text) const {
  const size_t end = steps_.size();
  // Each thread reuses its own two sets; state `end`, one past the last step, is the accepting
  // state.
  thread_local States current, next;
  current.reset(end + 1);
  next.reset(end + 1);

  // Adds state s and every state reachable from it without consuming a byte.
  thread_local std::vector<size_t> pending;
  // Moves without a byte only go forward, to t + 1 or a Fork's later target, and the test on entry
  // keeps a state from being expanded twice.
  auto enter = [&](States& set, size_t s) {
    pending.assign(1, s);
    while (!pending.empty()) {
      const size_t t = pending.back();
      pending.pop_back();
      if (set.test(t)) continue;
      set.set(t);
      if (t == end) continue;
      const Step& step = steps_[t];
      // A star may match zero bytes, so the step after it is live as soon as the star is.
      if (step.op == Op::Star || step.op == Op::AnyStar) {
        pending.push_back(t + 1);
      } else if (step.op == Op::Fork) {
        pending.push_back(step.arg);
        pending.push_back(t + 1);
      }
    }
  };
  enter(current, 0);

  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    next.reset(end + 1);
    // Tracing "a*b" on "axb": {0}; 'a' gives {1,2}; 'x' keeps {1,2} through the Star; 'b' adds 3,
    // the end, so the text matches.
    current.for_each([&](size_t s) {
      if (s == end) return;
      const Step& step = steps_[s];
      switch (step.op) {
        case Op::Byte:
          if (c == step.byte) enter(next, s + 1);
          break;
        case Op::One:
          if (c != '/') enter(next, s + 1);
          break;
        case Op::Set:
          if (sets_[step.arg].test(c)) enter(next, s + 1);
          break;
        case Op::Star:
          if (c != '/') enter(next, s);
          break;
        case Op::AnyStar: enter(next, s); break;
        // Its targets were entered together with it, so it has nothing to do on a byte.
        case Op::Fork: break;
      }
    });
    current.swap(next);
    // With no live state no later byte can revive one, so the match fails early.
    if (current.empty()) return false;
  }
  return current.test(end);
}

}  // namespace qel::glob
