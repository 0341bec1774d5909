// libFuzzer target for the seek index: mutated index files of one fixed bzip2
// source through the index reader and, when accepted, the indexed reader, whose
// every byte must be the plain decode's. Built and run by run.sh next to it;
// inputs that fail go to tests/bzip2/index-fixtures, which the fuzz replay test
// runs again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bzip2/fuzz/index.hpp"

// With QEL_FUZZ_INDEX_SEED set, writes the source's index, as the project builds
// it, to that path and exits: run.sh seeds the corpus with it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seed = std::getenv("QEL_FUZZ_INDEX_SEED");
  if (seed == nullptr) return 0;
  const auto& index = qel::fuzz::indexed_source().index;
  std::FILE* f = std::fopen(seed, "wb");
  const bool ok = f != nullptr && std::fwrite(index.data(), 1, index.size(), f) == index.size();
  const bool closed = f != nullptr && std::fclose(f) == 0;
  std::exit(ok && closed ? 0 : 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::fuzz::bzip2_index({data, size});
  return 0;
}
