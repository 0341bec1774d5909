// Names an archive's maker can choose so that they all hash alike under the
// standard library's string hash (libstdc++'s std::hash<std::string> on a
// 64-bit target, a multiply-and-shift hash over 8-byte words with a fixed
// seed), and ordinary names of the same length and number to compare with.
//
// The hash runs h = (h ^ mix(w)) * m over the words w of a name, where mix is
// a bijection of 64-bit words and m is odd. Two words a and b with
// mix(b) = mix(a) ^ 2^63 give the 16-byte blocks "aa" and "bb" the same
// effect on h from any state: flipping the top bit before a multiplication by
// an odd number flips only the top bit after it, and the second word flips it
// back. A name made of k such blocks thus has 2^k forms with one hash, and so
// does any name that puts a whole number of words before them. The partner of
// a word is that word plus one of two constants whose middle bytes keep it
// from being letters and digits too: the names hold bytes above 0x9f, and
// are no UTF-8, but neither a '/' nor a control character.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test_support {

namespace colliding_names_detail {

constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

constexpr uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// The inverse of an odd number modulo 2^64, by Newton's iteration.
constexpr uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// What one 8-byte word adds to the hash, and back (shift_mix is its own
// inverse, since 2 x 47 >= 64).
constexpr uint64_t mix(uint64_t w) { return shift_mix(w * kMul) * kMul; }
constexpr uint64_t unmix(uint64_t d) { return shift_mix(d * inverse(kMul)) * inverse(kMul); }

// Whether a word can stand in a file name shown anywhere: no NUL, no '/', no
// control character (C0, DEL or C1).
inline bool printable(uint64_t w) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(w >> (8 * i));
    if (c < 0x20 || c == '/' || (c >= 0x7f && c < 0xa0)) return false;
  }
  return true;
}

// A word of letters and digits drawn from `n` (splitmix64), so that every
// byte of it varies from one n to the next.
inline uint64_t alphanumeric_word(uint64_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint64_t z = n * 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  uint64_t w = 0;
  for (int i = 0; i < 8; ++i, z >>= 8) w |= uint64_t(static_cast<unsigned char>(kDigits[(z & 0xff) % 62])) << (8 * i);
  return w;
}

inline std::string word_text(uint64_t w) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &w, 8);
  return s;
}

}  // namespace colliding_names_detail

// `count` names (at most 2^15) of `size` bytes (at least 240): 15 blocks of
// 16 bytes, each one of two, then a common tail. With `colliding`, the two
// blocks hash alike and so do all the names; without, they are ordinary
// blocks and the names hash apart.
inline std::vector<std::string> names_of_one_hash(size_t count, size_t size, bool colliding) {
  namespace d = colliding_names_detail;
  constexpr int kBlocks = 15;
  // The first letter-and-digit word whose partner has no byte a name cannot
  // hold or a terminal would act on (about one in six has none).
  uint64_t n = 0, a = 0, b = 0;
  for (;; ++n) {
    a = d::alphanumeric_word(n);
    b = d::unmix(d::mix(a) ^ (uint64_t{1} << 63));
    if (d::printable(b)) break;
  }
  // Any other word instead: "aa" and "bb" then hash apart.
  if (!colliding) b = d::alphanumeric_word(n + 1);
  const std::string blocks[2] = {d::word_text(a) + d::word_text(a), d::word_text(b) + d::word_text(b)};
  const std::string tail(size - 16 * kBlocks, 'z');
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count && i < (size_t{1} << kBlocks); ++i) {
    std::string name;
    name.reserve(size);
    for (int k = 0; k < kBlocks; ++k) name += blocks[(i >> k) & 1];
    name += tail;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qel::test_support
