// Options and progress records shared by every decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace qel::decode {

// The memory floor of every decoder: the largest single reservation any of
// them makes, one bzip2 block candidate decoded at level 9 (9 x 5,180,000 + 4
// bytes). All formats share it, so a limit one decoder accepts every decoder
// accepts.
inline constexpr size_t MIN_MEMORY_LIMIT = 46620004;

// The memory limit of decoding and encoding when the caller names none: 1 GiB.
inline constexpr size_t DEFAULT_MEMORY_LIMIT = size_t{1} << 30;

struct DecodeOptions {
  size_t threads = 0;  // 0: automatic
  size_t memory_limit = DEFAULT_MEMORY_LIMIT;
  stream::DecodeFormat format = stream::DecodeFormat::Auto;
  // A descriptor of the regular file whose whole content the input maps (the
  // input's first byte is the file's first), or -1. A decoder may read ranges
  // of the input from it rather than touch the mapping: on a virtual machine
  // the first touch of each mapped page costs more than the kernel's copy of
  // it. The caller keeps it open for the call.
  int input_fd = -1;

  // `threads`, or the number of online processors when it is 0; at least 1.
  size_t resolved_threads() const;
};

struct DecodeProgress {
  uint64_t consumed = 0;
  uint64_t decoded = 0;
};

using ProgressFn = std::function<void(DecodeProgress)>;

// Every decoder refuses a limit it could not run a single job under.
Result<void> check_memory_floor(size_t memory_limit);

}  // namespace qel::decode
