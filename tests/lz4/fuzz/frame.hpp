// The check the LZ4 fuzz target runs on every input; the fuzz replay test runs
// it again over the inputs kept in tests/lz4/fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lz4/decoder.hpp"
#include "support/fuzz_support.hpp"

namespace qel::fuzz {

// Decodes the input as LZ4 frames on the calling thread and with a pool of
// three: neither may fault, a failure is an LZ4 error (or the sink's cap), and
// the two end alike. The same bytes are then decoded as one compressed block,
// whose output never passes the block maximum.
inline void lz4_frames(std::span<const uint8_t> input) {
  decode::DecodeOptions options;
  DecodeRun serial, parallel;
  options.threads = 1;
  const auto s = lz4::decompress_to_sink_with_options_and_progress(input, serial.sink, options, serial.progress.fn());
  options.threads = 3;
  const auto p =
      lz4::decompress_to_sink_with_options_and_progress(input, parallel.sink, options, parallel.progress.fn());
  serial.ok = bool(s);
  parallel.ok = bool(p);
  serial.check_success(0);
  parallel.check_success(0);
  check_same_bytes(serial, parallel);
  if (!serial.sink.capped && !parallel.sink.capped) {
    check(s.has_value() == p.has_value(), "only one of the serial and parallel decodes succeeded");
    if (!s) {
      check(s.error().kind() == error::Error::Kind::InvalidLz4, "a failure that is not an LZ4 error");
      check(s.error().message() == p.error().message(), "serial and parallel decodes failed differently");
    }
  }

  if (input.size() >= 2) {
    // The first byte picks a block maximum (small, or past the output's growth
    // steps) and the second a history length, so that both limits are reached
    // often.
    static const uint8_t history[65536] = {1, 2, 3};
    const uint64_t block_max = (input[0] & 1) ? 1 + input[0] * 1024u : 1 + input[0] * 16u;
    const size_t hlen = input[1] % 128;
    const lz4::BlockLayout layout{std::nullopt, 2, input.size(), false};
    auto r = lz4::decode_layout_block(input, layout, std::span<const uint8_t>(history + sizeof(history) - hlen, hlen),
                                      block_max);
    check(!r || r->size() <= block_max, "a block decoded past its maximum");
  }
}

}  // namespace qel::fuzz
