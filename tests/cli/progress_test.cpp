// The progress line as a user sees it: drawn on a terminal (a pseudo-terminal
// made by `script`), never on a pipe or a file, never with --quiet, and ended so
// that an error message starts on a fresh line. A slow reader downstream keeps
// each operation alive past the first 200 ms without a large input: it takes
// one byte, then pauses, so the pause starts only once qel writes (on a loaded
// machine a sanitized qel can take longer to start than a fixed pause lasts).
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace qel::test {
namespace {

// Downstream of qel: reads one byte, pauses while qel blocks on the full pipe,
// then drains the rest.
const std::string kSlowReader = " | (dd bs=1 count=1 of=/dev/null 2>/dev/null; sleep 0.4; cat > /dev/null)";

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_available("script")) GTEST_SKIP() << "script is not installed";
    write_file(dir / "x.txt", text_data(2 << 20, 21));
    ASSERT_EQ(sh("bzip2 -c x.txt > x.bz2 && head -c -200 x.bz2 > cut.bz2", {.cwd = dir.path()}).status, 0);
  }
  // Runs a shell command on a pseudo-terminal and returns what the terminal showed.
  std::string on_terminal(const std::string& command) {
    const std::string q = qel_quoted();
    std::string cmd = command;
    for (size_t p; (p = cmd.find("QEL")) != std::string::npos;) cmd.replace(p, 3, q);
    const auto r = run_program({"script", "-qec", cmd, "/dev/null"}, {.cwd = dir.path()});
    return r.out;
  }
  ScratchDir dir;
};

TEST_F(ProgressLine, DrawnOnATerminalOnly) {
  const std::string& slow = kSlowReader;
  const std::string shown = on_terminal("QEL d -P1 x.bz2 -o -" + slow);
  EXPECT_NE(shown.find("\r\x1b[2Kx.bz2: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("100.0%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\u00d7  ETA 0s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s  "), std::string::npos) << shown;

  EXPECT_EQ(on_terminal("QEL d -q -P1 x.bz2 -o -" + slow), "");
  EXPECT_EQ(on_terminal("QEL d -P1 x.bz2 -o - 2>err.txt" + slow), "");
  EXPECT_EQ(read_file(dir / "err.txt"), "");

  // Compression shows input consumed and output produced.
  const std::string compressing = on_terminal("QEL c -P1 x.txt --format gzip -o -" + slow);
  EXPECT_NE(compressing.find("x.txt: "), std::string::npos) << compressing;
  EXPECT_NE(compressing.find("100.0%  2.0 MiB \u2192 "), std::string::npos) << compressing;
  // Standard input has no known size, and an empty file nothing to show.
  EXPECT_EQ(on_terminal("cat x.txt | QEL c - --format gzip" + slow), "");
  write_file(dir / "empty", "");
  EXPECT_EQ(on_terminal("QEL c empty --format gzip -o -" + slow), "");
}

TEST_F(ProgressLine, FitsANarrowTerminal) {
  // A long name on a 40-column terminal: every redraw stays on one line.
  const std::string name = std::string(60, 'n') + ".bz2";
  ASSERT_EQ(sh("cp x.bz2 " + name, {.cwd = dir.path()}).status, 0);
  const std::string shown = on_terminal("stty cols 40; QEL d -P1 " + name + " -o -" + kSlowReader);
  const std::string clear = "\r\x1b[2K";
  size_t draws = 0;
  for (size_t at = shown.find(clear); at != std::string::npos; at = shown.find(clear, at + 1)) {
    const size_t end = std::min(shown.find(clear, at + 1), shown.find('\n', at));
    size_t width = 0;
    for (size_t i = at + clear.size(); i < std::min(end, shown.size()); ++i) {
      width += (static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80 && shown[i] != '\r';
    }
    EXPECT_LT(width, 40u) << shown.substr(at, end - at);
    ++draws;
  }
  EXPECT_GT(draws, 0u) << shown;
}

TEST_F(ProgressLine, ErrorStartsOnAFreshLine) {
  const std::string shown = on_terminal("QEL d -P1 cut.bz2 -o -" + kSlowReader);
  const size_t line = shown.find("qel: cut.bz2: bzip2 decode error");
  ASSERT_NE(line, std::string::npos) << shown;
  ASSERT_GT(line, 0u);
  EXPECT_EQ(shown[line - 1], '\n') << shown;
  EXPECT_NE(shown.find("cut.bz2: "), std::string::npos) << shown;
}

}  // namespace
}  // namespace qel::test
