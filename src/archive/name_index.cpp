#include "archive/name_index.hpp"

#include <blake3.h>

#include <array>
#include <chrono>
#include <cstring>

#include "core/platform.hpp"

namespace qel::zip_read {
namespace {

using Key = std::array<uint8_t, BLAKE3_KEY_LEN>;

Key draw_key() {
  Key key{};
  if (platform::fill_random(key).has_value()) return key;
  // No random source: the clock and where this process's code and stack sit
  // still differ from one run to the next, which is all a table key needs.
  const uint64_t parts[] = {static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                            reinterpret_cast<uintptr_t>(&draw_key), reinterpret_cast<uintptr_t>(&key)};
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, parts, sizeof parts);
  blake3_hasher_finalize(&h, key.data(), key.size());
  return key;
}

}  // namespace

uint64_t keyed_hash(std::string_view name) {
  static const Key key = draw_key();
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, name.data(), name.size());
  uint8_t out[8];
  blake3_hasher_finalize(&h, out, sizeof out);
  uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return v;
}

}  // namespace qel::zip_read
