// libFuzzer target for LZ4 decoding: whole inputs through the frame driver and
// the same bytes as one compressed block. Built and run by run.sh next to it;
// inputs that crash go to tests/lz4/fixtures, which the mutation test replays.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/output.hpp"
#include "lz4/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  const std::span<const uint8_t> input(data, size);
  output::NullWriter null;
  output::WriterSink sink(null);
  decode::DecodeOptions options;
  options.threads = 1;
  (void)lz4::decompress_to_sink_with_options_and_progress(input, sink, options, {});

  if (size >= 2) {
    // First byte picks a block maximum (small, or past the output's growth
    // steps) and a history length so that
    // both limits are reached often.
    static const uint8_t history[65536] = {1, 2, 3};
    const uint64_t block_max = (data[0] & 1) ? 1 + data[0] * 1024u : 1 + data[0] * 16u;
    const size_t hlen = data[1] % 128;
    lz4::BlockLayout layout{std::nullopt, 2, size, false};
    auto r = lz4::decode_layout_block(input, layout, std::span<const uint8_t>(history + sizeof(history) - hlen, hlen),
                                      block_max);
    if (r && r->size() > block_max) __builtin_trap();
  }
  return 0;
}
