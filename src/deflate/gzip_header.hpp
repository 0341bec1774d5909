// gzip member headers and the positioned error builders of the gzip/deflate path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "deflate/crc32.hpp"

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

}  // namespace qel::gzip
