// Inputs that once failed the LZ4 fuzz target, kept in tests/lz4/fixtures:
// the target's check runs on each of them again, under every sanitizer build.
#include <gtest/gtest.h>

#include "lz4/fuzz/frame.hpp"
#include "support/test_support.hpp"

namespace qel::fuzz {
namespace {

TEST(Lz4Fuzz, KeptInputsPassTheTargetsCheck) {
  for (const auto& path : fixture_files("lz4")) {
    SCOPED_TRACE(path.filename().string());
    lz4_frames(test_support::read_file(path));
  }
}

}  // namespace
}  // namespace qel::fuzz
