// BLAKE3 for the whole library: every hash goes through here. The hash
// library picks its code for the processor on first use and keeps the choice
// in a global of its own, written without synchronisation; the first hash of
// the process is therefore made here, once, before any caller's, so that
// threads hashing side by side from the start (the Python module's callers,
// say) only ever read that global. The library's header stays private to this
// module, so no code can hash around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::digest {

inline constexpr size_t kKeyBytes = 32;
using Key = std::array<uint8_t, kKeyBytes>;

// The BLAKE3 hash of `bytes`, `out.size()` bytes of it.
void blake3(std::span<const uint8_t> bytes, std::span<uint8_t> out);

// The keyed BLAKE3 hash of `bytes` under `key`, `out.size()` bytes of it.
void blake3_keyed(const Key& key, std::span<const uint8_t> bytes, std::span<uint8_t> out);

}  // namespace qel::digest
