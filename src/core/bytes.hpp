// Fixed-width integers read from and written to unaligned bytes in a stated
// byte order. Each is one memcpy and, on a host of the other order, one byte
// swap, so in a decoding or matching loop it compiles to a single load or
// store; the same calls also serve the header and record fields of every
// format, where the order is part of the format.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qel::bytes {

namespace detail {

template <class T>
constexpr T byte_swap(T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <class T, std::endian Order>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Order != std::endian::native) v = byte_swap(v);
  return v;
}

template <class T, std::endian Order>
inline void store(uint8_t* p, T v) {
  if constexpr (Order != std::endian::native) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace detail

// p[0] is the least significant byte.
inline uint16_t load_le16(const uint8_t* p) { return detail::load<uint16_t, std::endian::little>(p); }
inline uint32_t load_le32(const uint8_t* p) { return detail::load<uint32_t, std::endian::little>(p); }
inline uint64_t load_le64(const uint8_t* p) { return detail::load<uint64_t, std::endian::little>(p); }

// p[0] is the most significant byte.
inline uint32_t load_be32(const uint8_t* p) { return detail::load<uint32_t, std::endian::big>(p); }
inline uint64_t load_be64(const uint8_t* p) { return detail::load<uint64_t, std::endian::big>(p); }

inline void store_le16(uint8_t* p, uint16_t v) { detail::store<uint16_t, std::endian::little>(p, v); }
inline void store_le32(uint8_t* p, uint32_t v) { detail::store<uint32_t, std::endian::little>(p, v); }
inline void store_le64(uint8_t* p, uint64_t v) { detail::store<uint64_t, std::endian::little>(p, v); }

inline void store_be32(uint8_t* p, uint32_t v) { detail::store<uint32_t, std::endian::big>(p, v); }
inline void store_be64(uint8_t* p, uint64_t v) { detail::store<uint64_t, std::endian::big>(p, v); }

}  // namespace qel::bytes
