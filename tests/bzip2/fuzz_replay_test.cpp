// Inputs that once failed a bzip2 fuzz target, kept in tests/bzip2/fixtures (the
// decoder's) and tests/bzip2/index-fixtures (the seek index's): the target's
// check runs on each of them again, under every sanitizer build.
#include <gtest/gtest.h>

#include "bzip2/fuzz/index.hpp"
#include "bzip2/fuzz/stream.hpp"
#include "support/test_support.hpp"

namespace qel::fuzz {
namespace {

TEST(Bzip2Fuzz, KeptInputsPassTheTargetsCheck) {
  for (const auto& path : fixture_files("bzip2")) {
    SCOPED_TRACE(path.filename().string());
    bzip2_stream(test_support::read_file(path));
  }
}

TEST(Bzip2Fuzz, KeptIndexInputsPassTheIndexTargetsCheck) {
  for (const auto& path : fixture_files("bzip2", "index-fixtures")) {
    SCOPED_TRACE(path.filename().string());
    bzip2_index(test_support::read_file(path));
  }
}

}  // namespace
}  // namespace qel::fuzz
