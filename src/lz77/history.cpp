/*
 * Grows a byte vector by an LZ77 match copy, at least doubling capacity when it runs short, then
 * copies exactly.
 */
#include "lz77/history.hpp"

namespace qel::history {

void extend_match(std::vector<uint8_t>& buffer, size_t distance, size_t length) {
  size_t n = buffer.size();
  if (buffer.capacity() < n + length) {
    size_t want = buffer.capacity() * 2;
    if (want < n + length) want = n + length;
    buffer.reserve(want);
  }
  buffer.resize(n + length);
  copy_match_exact(buffer.data() + n, distance, length);
}

}  // namespace qel::history
