// gzip member headers and the positioned error builders of the gzip/deflate path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qel::gzip {

using ByteString = std::vector<uint8_t>;

struct Header {
  uint32_t mtime = 0;
  uint8_t extra_flags = 0;
  uint8_t operating_system = 0;
  std::optional<ByteString> name;
  std::optional<ByteString> comment;
  uint64_t deflate_start = 0;  // byte offset in the whole input
};

// "at byte {offset}: {message}"
error::Error invalid_at(uint64_t offset, const char* message);
error::Error invalid_at(uint64_t offset, std::string message);
// "at bit {offset}: {message}"
error::Error invalid_bit(uint64_t offset, const char* message);
error::Error invalid_bit(uint64_t offset, std::string message);

Result<Header> parse_header(std::span<const uint8_t> input, uint64_t offset);

// Reads a zero-terminated field at `position` and moves `position` past its zero.
Result<ByteString> read_zero_terminated(std::span<const uint8_t> input, uint64_t& position, const char* field);

// CRC-32 (gzip polynomial) of a byte range together with its length, so that
// pieces decoded apart can be joined.
struct Crc {
  uint32_t value = 0;
  uint64_t length = 0;

  void update(const uint8_t* data, size_t size);
  // Appends `next`, which covers the bytes that follow this one's.
  void combine(const Crc& next);
  static Crc of(const uint8_t* data, size_t size) {
    Crc c;
    c.update(data, size);
    return c;
  }
};

}  // namespace qel::gzip
