#include "bzip2/crc.hpp"

#include <array>

#include "core/bytes.hpp"

namespace qel::crc {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  t[0] = detail::make_bzip2_table();
  // t[k][i]: the register contribution of byte i followed by k zero bytes.
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint32_t bzip2_update(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t a = c ^ bytes::load_be32(p);
    uint32_t b = bytes::load_be32(p + 4);
    c = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
        t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c << 8) ^ t[0][(c >> 24) ^ *p++];
  return c;
}

}  // namespace qel::crc
