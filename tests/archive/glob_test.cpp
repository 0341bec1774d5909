// The glob matcher against a table whose answers were recorded from
// `git check-ignore --no-index` (one pattern in a .gitignore beside the path);
// the table is checked against git again whenever git is installed.
#include "archive/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree.hpp"

namespace qel::archive_test {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool is_dir;
  bool ignored;  // git's answer: the path or one of its parent directories matches
};

const GlobCase kCases[] = {
    // Plain names match the last component at any depth, and whole components only.
    {"foo", "foo", false, true},
    {"foo", "a/foo", false, true},
    {"foo", "foo/bar", false, true},
    {"foo", "foobar", false, false},
    {"foo", "a/xfoo", false, false},
    // "?" and "*" stay inside one component.
    {"fo?", "foo", false, true},
    {"fo?", "fo", false, false},
    {"f*", "foo", false, true},
    {"f*", "a/foo", false, true},
    {"*", "a/b", false, true},
    {"*.txt", "a/b.txt", false, true},
    {"*.txt", "b.txt.bak", false, false},
    {"*.txt", ".txt", false, true},
    {"a*b", "aXYb", false, true},
    {"a*b*c", "abbbcbc", false, true},
    {"a*b*c", "abbbcb", false, false},
    // A slash at the start or in the middle anchors to the base directory.
    {"a/*.txt", "a/b.txt", false, true},
    {"a/*.txt", "x/a/b.txt", false, false},
    {"a/*.txt", "a/b/c.txt", false, false},
    {"/foo", "foo", false, true},
    {"/foo", "a/foo", false, false},
    {"*/foo", "a/foo", false, true},
    {"*/foo", "a/b/foo", false, false},
    {"a/*/c", "a/b/c", false, true},
    {"a/*/c", "a/b/x/c", false, false},
    {"a?c", "a/c", false, false},
    // A trailing slash: directories only.
    {"foo/", "foo", true, true},
    {"foo/", "foo", false, false},
    {"foo/", "a/foo", true, true},
    {"foo/", "foo/x", false, true},
    {"a/foo/", "a/foo", true, true},
    {"a/foo/", "b/a/foo", true, false},
    // "**" across directories.
    {"**/foo", "foo", false, true},
    {"**/foo", "a/b/foo", false, true},
    {"**/foo", "a/xfoo", false, false},
    {"**/a/b", "x/y/a/b", false, true},
    {"**/a/b", "a/b", false, true},
    {"a/**", "a/x", false, true},
    {"a/**", "a/x/y", false, true},
    {"a/**", "a", true, false},
    {"a/**", "a", false, false},
    {"a/**/b", "a/b", false, true},
    {"a/**/b", "a/x/b", false, true},
    {"a/**/b", "a/x/y/b", false, true},
    {"a/**/b", "a/xb", false, false},
    {"a/**/b", "x/a/b", false, false},
    {"**", "a/b", false, true},
    {"a/**/", "a/b", true, true},
    {"a/**/", "a/b", false, false},
    {"a**b", "aXYb", false, true},
    {"x/a**b", "x/a/b", false, false},
    {"x/**b", "x/y/b", false, false},
    {"x/**b", "x/yb", false, true},
    // Sets and classes.
    {"[abc]", "b", false, true},
    {"[abc]", "d", false, false},
    {"[!abc]", "d", false, true},
    {"[!abc]", "a", false, false},
    {"[^abc]", "a", false, false},
    {"[a-c]x", "bx", false, true},
    {"[a-c]x", "dx", false, false},
    {"[c-a]", "b", false, false},
    {"[]]", "]", false, true},
    {"[!]]", "a", false, true},
    {"[!]]", "]", false, false},
    {"[a-]", "-", false, true},
    {"[\\]]", "]", false, true},
    {"[a\\-c]", "b", false, false},
    {"[a\\-c]", "-", false, true},
    {"a[[]b", "a[b", false, true},
    {"[[:digit:]]x", "5x", false, true},
    {"[[:alpha:]]", "5", false, false},
    {"[[:upper:]]*", "Abc", false, true},
    {"[[:upper:]]*", "abc", false, false},
    {"[[:space:][:punct:]]", "_", false, true},
    {"[[:bogus:]]", "a", false, false},
    {"[[:x]", "x", false, true},
    {"[[:x]", ":", false, true},
    {"[abc", "[abc", false, false},
    {"[abc", "a", false, false},
    {"*.[ch]", "x.c", false, true},
    {"*.[ch]", "x.o", false, false},
    {"x/a[!b]c", "x/a/c", false, false},
    {"x/a?c", "x/a/c", false, false},
    // Escapes.
    {"\\*", "*", false, true},
    {"\\*", "a", false, false},
    {"\\?x", "?x", false, true},
    {"\\?x", "ax", false, false},
    {"a\\", "a", false, false},
    {"\\a", "a", false, true},
    // Case matters.
    {"Foo", "foo", false, false},
};

bool ours(const GlobCase& c) {
  const glob::Glob g = glob::Glob::compile(c.pattern);
  // The path or one of its parent directories (walks never enter those).
  std::string path = c.path;
  bool is_dir = c.is_dir;
  for (;;) {
    if (g.matches(path, is_dir)) return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    path.resize(slash);
    is_dir = true;
  }
}

TEST(Glob, MatchesTheRecordedTable) {
  for (const GlobCase& c : kCases) {
    EXPECT_EQ(ours(c), c.ignored) << "pattern " << c.pattern << " path " << c.path << (c.is_dir ? "/" : "");
  }
}

TEST(Glob, RecordedTableAgreesWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  test_support::TempDir tmp("qel-glob");
  const fs::path repo = tmp.path() / "repo";
  std::vector<std::string> queries;
  const size_t n = sizeof kCases / sizeof kCases[0];
  for (size_t i = 0; i < n; ++i) {
    const GlobCase& c = kCases[i];
    std::string base = "c";
    base += std::to_string(i);
    make_tree(repo, {file(base + "/.gitignore", std::string(c.pattern) + "\n"),
                     c.is_dir ? dir(base + "/" + c.path) : file(base + "/" + c.path)});
    queries.push_back(base + "/" + c.path);
  }
  auto git = git_ignored(repo, queries);
  ASSERT_TRUE(git.has_value()) << "git check-ignore failed";
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ((*git)[i], kCases[i].ignored)
        << "git disagrees with the table: pattern " << kCases[i].pattern << " path " << kCases[i].path;
  }
}

TEST(Glob, ManyStarsStayLinear) {
  // Backtracking matchers take exponential time here; a state machine does not.
  const glob::Glob g = glob::Glob::compile("a*a*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(g.matches(std::string(200, 'a'), false));
  const glob::Glob deep = glob::Glob::compile("**/a/**/a/**/a/**/a/**/b");
  std::string path;
  for (int i = 0; i < 100; ++i) path += "a/";
  EXPECT_FALSE(deep.matches(path + "c", false));
  EXPECT_TRUE(deep.matches(path + "b", false));
  // A long chain of "**/" is walked without deep recursion.
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += "**/";
  EXPECT_TRUE(glob::Glob::compile(chain + "x").matches("a/b/x", false));
}

}  // namespace
}  // namespace qel::archive_test
