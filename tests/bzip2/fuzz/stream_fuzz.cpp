// libFuzzer target for bzip2 decoding: whole inputs through the serial and the
// parallel stream decoders. Built and run by run.sh next to it; inputs that
// fail go to tests/bzip2/fixtures, which the fuzz replay test runs again.

#include <cstddef>
#include <cstdint>

#include "bzip2/fuzz/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzz::bzip2_stream({data, size});
  return 0;
}
