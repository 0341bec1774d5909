#pragma once
// Match copies of the LZ77 decoders (deflate and LZ4): exact and fast forms,
// overlapping references repeated as a byte-by-byte copy would.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qel::history {

// Appends `length` bytes to `buffer`, each equal to the byte `distance`
// positions before it. Overlapping references (distance < length) repeat the
// pattern exactly as a byte-by-byte copy would.
// Precondition: 1 <= distance <= buffer.size().
void extend_match(std::vector<uint8_t>& buffer, size_t distance, size_t length);

// The same copy into raw memory: writes `length` bytes at `out`, each equal to
// the byte `distance` positions before it. Exact: writes nothing past
// out + length. Precondition: `distance` bytes before `out` are readable.
inline void copy_match_exact(uint8_t* out, size_t distance, size_t length) {
  const uint8_t* src = out - distance;
  if (distance >= length) {
    std::memcpy(out, src, length);
  } else if (distance == 1) {
    std::memset(out, src[0], length);
  } else {
    // The first `distance` bytes come from before `out`; after that the run
    // written so far is itself the source, and it doubles each round.
    std::memcpy(out, src, distance);
    size_t done = distance;
    while (done < length) {
      size_t step = done < length - done ? done : length - done;
      std::memcpy(out + done, out, step);
      done += step;
    }
  }
}

// Fast variant for decoders that keep at least `kCopySlack` writable bytes
// after out + length: may write up to that many bytes beyond the match, which
// later output overwrites.
inline constexpr size_t kCopySlack = 32;

// A match whose period (its distance) is below 8 elements: the first
// elements one by one until the pattern spans 8, then 8-element words from a
// multiple of the period back, which never overlap what they write. May write
// up to 7 elements past the match.
template <class T>
inline void copy_short_period(T* out, size_t distance, size_t length) {
  const T* src = out - distance;
  T* end = out + length;
  size_t i = 0;
  for (; i < 8 && i < length; ++i) out[i] = src[i];
  if (i >= length) return;
  size_t period = distance;
  while (period < 8) period += distance;
  T* p = out + i;
  const T* s = p - period;
  do {
    std::memcpy(p, s, 8 * sizeof(T));
    p += 8;
    s += 8;
  } while (p < end);
}

inline void copy_match_fast(uint8_t* out, size_t distance, size_t length) {
  const uint8_t* src = out - distance;
  if (distance >= 16) {
    // Source and destination never overlap within one 16-byte step.
    uint8_t* end = out + length;
    do {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (distance >= 8) {
    uint8_t* end = out + length;
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    uint64_t v = 0x0101010101010101ull * src[0];
    uint8_t* end = out + length;
    do {
      std::memcpy(out, &v, 8);
      std::memcpy(out + 8, &v, 8);
      out += 16;
    } while (out < end);
  } else {
    copy_short_period(out, distance, length);
  }
}

}  // namespace qel::history
