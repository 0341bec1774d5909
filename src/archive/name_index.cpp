#include "archive/name_index.hpp"

#include <chrono>
#include <cstring>

#include "core/digest.hpp"
#include "core/platform.hpp"

namespace qel::zip_read {
namespace {

using digest::Key;

Key draw_key() {
  Key key{};
  if (platform::fill_random(key).has_value()) return key;
  // No random source: the clock and where this process's code and stack sit
  // still differ from one run to the next, which is all a table key needs.
  const uint64_t parts[] = {static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                            reinterpret_cast<uintptr_t>(&draw_key), reinterpret_cast<uintptr_t>(&key)};
  digest::blake3(std::span(reinterpret_cast<const uint8_t*>(parts), sizeof parts), key);
  return key;
}

}  // namespace

uint64_t keyed_hash(std::string_view name) {
  static const Key key = draw_key();
  uint8_t out[8];
  digest::blake3_keyed(key, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), out);
  uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return v;
}

}  // namespace qel::zip_read
