// Shared read-only input bytes: an owned buffer or a read-only map of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qel::source {

class SourceInner;

class Source {
 public:
  Source();  // empty
  // Regular files are mapped read-only; an empty regular file is an empty input.
  // Pipes, FIFOs, sockets and devices are read to their end like standard input:
  // their reported length says nothing about how much they hold.
  static IoResult<Source> open(const std::string& path);
  static Source from_bytes(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_mapped() const;

 private:
  explicit Source(std::shared_ptr<const SourceInner> inner);
  std::shared_ptr<const SourceInner> inner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads a descriptor to its end (standard input, FIFOs and the like).
IoResult<std::vector<uint8_t>> read_all(int fd);

}  // namespace qel::source
