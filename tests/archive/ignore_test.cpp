// Ignore-file rules through the walker, on trees whose ignored paths were
// recorded once from `git check-ignore --no-index` and are checked against git
// again whenever it is installed. git reads only .gitignore, so its copy of a
// tree has, in each directory, one .gitignore holding the directory's
// .gitignore, .ignore and .rgignore in that order: the precedence of the three
// files is exactly that of later lines over earlier ones.
#include "archive/ignore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/walk.hpp"
#include "tree.hpp"

namespace qel::archive_test {
namespace {

struct Scenario {
  const char* title;
  std::vector<Node> tree;
  std::vector<std::string> ignored;  // recorded from git, sorted
};

std::vector<Scenario> scenarios() {
  return {
      {"last match wins; a directory-only pattern",
       {file(".gitignore", "*.log\n!keep.log\nbuild/\n"), file("a.log"), file("keep.log"), file("sub/b.log"),
        file("sub/keep.log"), file("build/x"), file("sub/build/y"), file("other/build")},
       {"a.log", "build", "build/x", "sub/b.log", "sub/build", "sub/build/y"}},
      {"a re-inclusion never reaches into an ignored directory",
       {file(".gitignore", "d/\n!d/keep\ne/*\n!e/keep\n"), file("d/keep"), file("d/other"), file("e/keep"),
        file("e/other")},
       {"d", "d/keep", "d/other", "e/other"}},
      {".ignore overrides .gitignore, .rgignore overrides both",
       {file(".gitignore", "*.txt\n*.md\n"), file(".ignore", "!*.txt\nc.txt\n"), file(".rgignore", "!c.txt\nd.md\n"),
        file("a.txt"), file("c.txt"), file("d.md"), file("e.md"), file("f.rs")},
       {"d.md", "e.md"}},
      {"a deeper directory overrides a shallower one",
       {file(".gitignore", "*.tmp\n"), file(".rgignore", "sub/a.tmp\n"), file("sub/.gitignore", "!*.tmp\n"),
        file("sub/deeper/.ignore", "x.tmp\n"), file("a.tmp"), file("sub/a.tmp"), file("sub/deeper/x.tmp"),
        file("sub/deeper/y.tmp")},
       {"a.tmp", "sub/deeper/x.tmp"}},
      {"escapes, comments, trailing spaces, CRLF and a byte-order mark",
       {file(".gitignore",
             "\xEF\xBB\xBF"
             "first\n\\#hash\n\\!bang\ntrail   \nesc\\ \n# comment\n\n  \nsp ace\ncrlf\r\n!\n"),
        file("first"), file("#hash"), file("!bang"), file("trail"), file("trail   "), file("esc "), file("esc"),
        file("# comment"), file("sp ace"), file("crlf"), file("plain")},
       {"!bang", "#hash", "crlf", "esc ", "first", "sp ace", "trail"}},
      {"anchoring is relative to the ignore file's directory",
       {file("sub/.gitignore", "/top\nmid/leaf\n**/deep\n"), file("top"), file("sub/top"), file("sub/x/top"),
        file("sub/mid/leaf"), file("sub/x/mid/leaf"), file("sub/a/b/deep"), file("deep")},
       {"sub/a/b/deep", "sub/mid/leaf", "sub/top"}},
      {"directory-only patterns skip files and links; ignore files still count when ignored",
       {file(".gitignore", "link/\nfile/\ndir/\n.git*\n"), file("file"), file("dir/c"), link("link", "dir"),
        file("sub/.gitignore", "x\n"), file("sub/x"), file("sub/y")},
       {".gitignore", "dir", "dir/c", "sub/.gitignore", "sub/x"}},
  };
}

// Paths the walker leaves out of `root` with ignore files on.
std::vector<std::string> walker_ignored(const fs::path& root) {
  walk::Settings settings;
  settings.ignore_files = true;
  std::set<std::string> reported;
  auto r = walk::walk(root.string(), settings, [&](std::string_view p, walk::Kind) -> Result<void> {
    reported.emplace(p);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> out;
  for (const std::string& p : all_paths(root)) {
    if (!reported.count(p)) out.push_back(p);
  }
  return out;
}

TEST(Ignore, WalkerLeavesOutTheRecordedPaths) {
  for (const Scenario& s : scenarios()) {
    test_support::TempDir tmp("qel-ignore");
    make_tree(tmp.path(), s.tree);
    EXPECT_EQ(walker_ignored(tmp.path()), s.ignored) << s.title;
  }
}

// git's copy of a tree: the three files of each directory joined into one
// .gitignore (a byte-order mark only counts at the start of a file).
std::vector<Node> for_git(const std::vector<Node>& tree) {
  std::map<std::string, std::map<std::string, std::string>> files;  // dir -> name -> contents
  std::vector<Node> out;
  for (const Node& n : tree) {
    const fs::path p(n.path);
    const std::string name = p.filename().string();
    if (n.type == Node::File &&
        std::find(ignore::kFileNames.begin(), ignore::kFileNames.end(), name) != ignore::kFileNames.end()) {
      files[p.parent_path().string()][name] = n.data;
      if (name != ".gitignore") out.push_back(n);  // present, but unread by git
    } else {
      out.push_back(n);
    }
  }
  for (const auto& [d, named] : files) {
    std::string joined;
    for (std::string_view name : ignore::kFileNames) {
      auto it = named.find(std::string(name));
      if (it == named.end()) continue;
      std::string contents = it->second;
      if (!joined.empty() && contents.rfind("\xEF\xBB\xBF", 0) == 0) contents.erase(0, 3);
      if (!joined.empty() && joined.back() != '\n') joined += '\n';
      joined += contents;
    }
    out.push_back(file((d.empty() ? "" : d + "/") + ".gitignore", joined));
  }
  return out;
}

TEST(Ignore, RecordedPathsAgreeWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  for (const Scenario& s : scenarios()) {
    test_support::TempDir tmp("qel-ignore-git");
    const fs::path repo = tmp.path() / "repo";
    make_tree(repo, for_git(s.tree));
    const std::vector<std::string> paths = all_paths(repo);
    auto git = git_ignored(repo, paths);
    ASSERT_TRUE(git.has_value()) << "git check-ignore failed";
    std::vector<std::string> ignored;
    for (size_t i = 0; i < paths.size(); ++i) {
      if ((*git)[i]) ignored.push_back(paths[i]);
    }
    EXPECT_EQ(ignored, s.ignored) << s.title;
  }
}

TEST(Ignore, IgnoreFilesAreReadOnlyWhenAskedFor) {
  test_support::TempDir tmp("qel-ignore");
  make_tree(tmp.path(), {file(".gitignore", "*\n"), file("a"), file(".env")});
  std::vector<std::string> reported;
  auto r = walk::walk(tmp.path().string(), walk::Settings{}, [&](std::string_view p, walk::Kind) -> Result<void> {
    reported.emplace_back(p);
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(reported, (std::vector<std::string>{".env", ".gitignore", "a"}));
}

}  // namespace
}  // namespace qel::archive_test
