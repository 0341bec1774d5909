// The check the bzip2 fuzz target runs on every input; the fuzz replay test
// runs it again over the inputs kept in tests/bzip2/fixtures.
#pragma once

#include <cstdint>
#include <span>

#include "bzip2/decode.hpp"
#include "core/decode.hpp"
#include "support/fuzz_support.hpp"

namespace qel::fuzz {

// Decodes the input as a bzip2 file with the serial decoder and with the
// speculative parallel one (magic scan, block candidates on two workers, chain
// walk). Neither may fault; a success flushed once and reported progress up to
// the last byte it wrote; when both succeed they wrote the same bytes.
inline void bzip2_stream(std::span<const uint8_t> input) {
  decode::DecodeOptions options;
  // Two candidates at a time: the budget and the in-order walk both matter.
  options.memory_limit = 2 * decode::MIN_MEMORY_LIMIT;
  DecodeRun serial, parallel;
  options.threads = 1;
  serial.ok = bool(decode::decompress_to_sink_with_progress(input, serial.sink, options, serial.progress.fn()));
  options.threads = 2;
  parallel.ok = bool(decode::decompress_to_sink_with_progress(input, parallel.sink, options, parallel.progress.fn()));
  serial.check_success(1);
  parallel.check_success(1);
  check_same_bytes(serial, parallel);
}

}  // namespace qel::fuzz
