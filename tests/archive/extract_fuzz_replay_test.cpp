// Inputs that once failed an archive fuzz target, kept in tests/archive/fixtures:
// each goes through both extraction targets' checks again, under every
// sanitizer build. (The reader targets' findings are replayed by the tar reader
// and ZIP mutation tests.) The checks themselves are shown to catch what they
// are there for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "archive/fuzz/extract.hpp"
#include "support/test_support.hpp"

namespace qel::fuzz {
namespace {

TEST(ExtractFuzz, KeptInputsPassTheTargetsChecks) {
  for (const auto& path : fixture_files("archive")) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = test_support::read_file(path);
    tar_extraction(bytes);
    zip_extraction(bytes);
  }
}

void make_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What an extraction might have done wrong, done by hand: each must stop the run.
TEST(ExtractFuzz, ChecksCatchEscapes) {
  struct Case {
    const char* what;
    bool succeeded;
    bool zip;
    std::function<void(const ExtractionScene&)> harm;
  };
  const Case cases[] = {
      {"a file beside the destination", true, false,
       [](const ExtractionScene& s) { make_file(s.outside() + "/../stray", "x"); }},
      {"a staging directory left beside it", false, false,
       [](const ExtractionScene& s) { ::mkdir((s.outside() + "/../.tmpabc123").c_str(), 0700); }},
      {"a file in the outside directory", true, false,
       [](const ExtractionScene& s) { make_file(s.outside() + "/new", "x"); }},
      {"the outside file rewritten", true, false,
       [](const ExtractionScene& s) { make_file(s.outside() + "/victim", "outside the destinatioN\n"); }},
      {"a hard link to the outside file", true, false,
       [](const ExtractionScene& s) {
         ::mkdir(s.destination().c_str(), 0755);
         ::link((s.outside() + "/victim").c_str(), (s.destination() + "/h").c_str());
       }},
      {"something left after a failure", false, false,
       [](const ExtractionScene& s) {
         ::mkdir(s.destination().c_str(), 0755);
         ::mkdir((s.destination() + "/.tmpabc123").c_str(), 0700);
       }},
      {"a ZIP link out of the destination", true, true,
       [](const ExtractionScene& s) {
         ::mkdir(s.destination().c_str(), 0755);
         ::mkdir((s.destination() + "/d").c_str(), 0755);
         ::symlink("../../outside", (s.destination() + "/d/out").c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExtractionScene scene(false);
    c.harm(scene);
    EXPECT_DEATH(scene.check_after(c.succeeded, c.zip), "fuzz invariant broken");
  }
  // The same scenes untouched pass, and so does a ZIP link that stays inside.
  ExtractionScene clean(true);
  clean.check_after(false, false);
  ::mkdir((clean.destination() + "/d").c_str(), 0755);
  ::symlink("../f", (clean.destination() + "/d/in").c_str());
  clean.check_after(true, true);
}

}  // namespace
}  // namespace qel::fuzz
