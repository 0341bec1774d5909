// libFuzzer target for gzip and inflate: whole inputs through the serial and the
// speculative parallel decoders. Built and run by run.sh next to it; inputs that
// fail go to tests/deflate/fixtures, which the fuzz replay test runs again.

#include <cstddef>
#include <cstdint>

#include "deflate/fuzz/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzz::gzip_members({data, size});
  return 0;
}
