// Inputs that once failed the bzip2 fuzz target, kept in tests/bzip2/fixtures:
// the target's check runs on each of them again, under every sanitizer build.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::fuzz
