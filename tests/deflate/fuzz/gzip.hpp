// The check the gzip fuzz target runs on every input; the fuzz replay test runs
// it again over the inputs kept in tests/deflate/fixtures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "deflate/gzip.hpp"
#include "support/fuzz_support.hpp"

namespace qel::fuzz {

// The speculative decoder's constants shrunk so that inputs of a few KiB
// already take the parallel path through several chunks.
inline gzip::ParallelTuning fuzz_tuning() {
  gzip::ParallelTuning t;
  t.min_parallel_bytes = 8192;
  t.chunk = 2048;
  t.search_window = 4096;
  t.budget = 262144;
  t.reservation = 4 * 262144;
  t.gap_limit = 65536;
  return t;
}

// Decodes the input as a gzip file (every member) on the calling thread, and
// speculatively on three threads. Neither may fault; the two end alike: the
// same bytes and structure, or the same error text (unless one of them reached
// the sink's cap, where the other may have stopped at a fault first).
inline void gzip_members(std::span<const uint8_t> input) {
  decode::DecodeOptions options;
  DecodeRun serial, parallel;
  options.threads = 1;
  const auto s = gzip::detail::decompress_with_tuning(input, serial.sink, options, serial.progress.fn(), fuzz_tuning());
  options.threads = 3;
  const auto p =
      gzip::detail::decompress_with_tuning(input, parallel.sink, options, parallel.progress.fn(), fuzz_tuning());
  serial.ok = bool(s);
  parallel.ok = bool(p);
  serial.check_success(0);
  parallel.check_success(0);
  check_same_bytes(serial, parallel);
  if (serial.sink.capped || parallel.sink.capped) return;
  check(s.has_value() == p.has_value(), "only one of the serial and parallel decodes succeeded");
  if (!s) {
    check(s.error().message() == p.error().message(), "serial and parallel decodes failed differently");
    return;
  }
  check(s->decoded_bytes == p->decoded_bytes && s->source_bytes == p->source_bytes, "different totals");
  check(s->members.size() == p->members.size(), "different member counts");
  check(s->blocks == p->blocks, "different block records");
}

}  // namespace qel::fuzz
