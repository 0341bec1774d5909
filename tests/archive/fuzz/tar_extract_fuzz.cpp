// libFuzzer target for compressed-tar extraction: the first byte chooses how
// the rest reaches the tar reader, the whole input is extracted into a fresh
// directory and nothing may appear outside it. Built and run by
// tar_extract_run.sh next to it; inputs that fail go to tests/archive/fixtures,
// which the fuzz replay test runs again.

#include <cstddef>
#include <cstdint>

#include "archive/fuzz/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzz::tar_extraction({data, size});
  return 0;
}
