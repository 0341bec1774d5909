// Inputs that once failed the gzip fuzz target, kept in tests/deflate/fixtures:
// the target's check runs on each of them again, under every sanitizer build.
#include <gtest/gtest.h>

#include "deflate/fuzz/gzip.hpp"
#include "support/test_support.hpp"

namespace qel::fuzz {
namespace {

TEST(GzipFuzz, KeptInputsPassTheTargetsCheck) {
  for (const auto& path : fixture_files("deflate")) {
    SCOPED_TRACE(path.filename().string());
    gzip_members(test_support::read_file(path));
  }
}

}  // namespace
}  // namespace qel::fuzz
