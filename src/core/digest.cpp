#include "core/digest.hpp"

#include <blake3.h>

namespace qel::digest {
namespace {

static_assert(kKeyBytes == BLAKE3_KEY_LEN);

// The hash library's first use, made once per process before any other hash
// (an empty input's output reaches its feature detection); every later hash
// starts after it.
void first_use_once() {
  static const bool done = [] {
    blake3_hasher first;
    blake3_hasher_init(&first);
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&first, out, sizeof out);
    return true;
  }();
  static_cast<void>(done);
}

void hash(const Key* key, std::span<const uint8_t> bytes, std::span<uint8_t> out) {
  first_use_once();
  blake3_hasher h;
  if (key == nullptr) {
    blake3_hasher_init(&h);
  } else {
    blake3_hasher_init_keyed(&h, key->data());
  }
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

}  // namespace

void blake3(std::span<const uint8_t> bytes, std::span<uint8_t> out) { hash(nullptr, bytes, out); }

void blake3_keyed(const Key& key, std::span<const uint8_t> bytes, std::span<uint8_t> out) { hash(&key, bytes, out); }

}  // namespace qel::digest
