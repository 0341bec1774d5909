// libFuzzer target for LZ4 decoding: whole inputs through the frame driver on
// one and on three threads, and the same bytes as one compressed block. Built
// and run by run.sh next to it; inputs that fail go to tests/lz4/fixtures, which
// the fuzz replay test and the mutation test run again.

#include <cstddef>
#include <cstdint>

#include "lz4/fuzz/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzz::lz4_frames({data, size});
  return 0;
}
