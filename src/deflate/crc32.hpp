// The CRC-32 of gzip members (ZIP uses the same): the reflected polynomial
// 0xEDB88320, computed by ISA-L and joined by zlib, carried with the byte
// count it covers so that pieces computed apart can be joined in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::gzip {

struct Crc32 {
  uint32_t value = 0;
  uint64_t length = 0;

  void update(const uint8_t* data, size_t size);
  // This CRC followed by `next`, which covers the bytes after this one's.
  void combine(const Crc32& next);

  static Crc32 of(const uint8_t* data, size_t size) {
    Crc32 c;
    c.update(data, size);
    return c;
  }
  static Crc32 of(std::span<const uint8_t> bytes) { return of(bytes.data(), bytes.size()); }

  friend bool operator==(const Crc32&, const Crc32&) = default;
};

}  // namespace qel::gzip
