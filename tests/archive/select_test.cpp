// Identity paths, root names and the selection of archive entries over trees
// the tests build.
#include "archive/select.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tree.hpp"

namespace qel::archive_test {
namespace {

using archive_create::Filters;
using Names = std::vector<std::string>;

// Filters spelled like the command line: inc({"*.txt"}) + exc({"c.txt"}).
Filters ign() {
  Filters f;
  f.ignore = true;
  return f;
}
Filters exc(Names globs) {
  Filters f;
  f.exclude = std::move(globs);
  return f;
}
Filters inc(Names globs) {
  Filters f;
  f.include = std::move(globs);
  return f;
}
Filters ext(Names extensions) {
  Filters f;
  f.extension = std::move(extensions);
  return f;
}
// Joins two filter sets: ignore is on if either side has it, and each list of b is appended after
// the same list of a, so exc({"c.txt"}) + inc({"*.txt"}) has exclude {"c.txt"} and include
// {"*.txt"}.
Filters operator+(Filters a, const Filters& b) {
  a.ignore = a.ignore || b.ignore;
  a.exclude.insert(a.exclude.end(), b.exclude.begin(), b.exclude.end());
  a.include.insert(a.include.end(), b.include.begin(), b.include.end());
  a.extension.insert(a.extension.end(), b.extension.begin(), b.extension.end());
  return a;
}

// Runs the test body in `dir` as the current directory, restoring it after.
class InDir {
 public:
  // The old directory is saved before the change; if fs::current_path(dir) throws, the constructor
  // fails, no destructor runs and nothing is restored.
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Resolves every link and "." or ".." so expected paths share the form the code under test yields;
// the path must exist, or fs::canonical throws.
std::string real(const fs::path& p) { return fs::canonical(p).string(); }

TEST(EntryPath, Table) {
  test_support::TempDir tmp("qel-entry-path");
  // Built on the canonical scratch path, so expectations hold even when the temporary directory
  // itself sits behind a link.
  const std::string w = real(tmp.path()) + "/w";
  make_tree(w, {dir("a/b"), link("lnk", "a"), file("target"), link("filelink", "target")});
  // The parent reached through a link: the link is resolved in the parent only.
  make_tree(tmp.path(), {link("wl", "w")});
  // From here on, relative cases resolve against w.
  InDir in(w);
  struct Case {
    std::string path, identity;
  } cases[] = {
      {"./a//b/", w + "/a/b"},
      {"a/../b", w + "/b"},  // ".." is kept, then resolved with the parent
      {"lnk/b", w + "/a/b"},
      {real(tmp.path()) + "/wl/target", w + "/target"},
      {"missing/x", w + "/missing/x"},  // no parent to resolve: the absolute form
      {"missing/x/", w + "/missing/x/"},
      {"a/b/", w + "/a/b"},
      {"lnk", w + "/lnk"},  // the last component is never resolved
      {"lnk/", w + "/lnk"},
      {"filelink", w + "/filelink"},
      {"..", w + "/.."},
      {"/", "/"},
      {"/nonexistent-qel//y/./z", "/nonexistent-qel/y/z"},
  };
  for (const Case& c : cases) {
    auto id = archive_create::entry_path(c.path);
    ASSERT_TRUE(id.has_value()) << c.path;
    EXPECT_EQ(*id, c.identity) << c.path;
  }
  // An empty path has no absolute form and is refused with InvalidInput rather than mapped to the
  // current directory.
  auto empty = archive_create::entry_path("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), error::IoKind::InvalidInput);
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

TEST(RootName, Table) {
  struct Case {
    const char* cwd;
    const char* input;
    const char* name;   // nullptr: refused with `error`
    const char* error;  // configuration error text
  } cases[] = {
      {"/home/u/proj", "src", "src", nullptr},
      {"/home/u/proj", "./src/", "src", nullptr},
      {"/home/u/proj", "a/b", "a/b", nullptr},
      {"/home/u/proj", "a/./b", "a/b", nullptr},
      {"/home/u/proj", "/home/u/proj/docs/x.txt", "docs/x.txt", nullptr},
      {"/home/u/proj", "/home/u/proj//docs/", "docs", nullptr},
      {"/home/u/proj", "/tmp/data", "data", nullptr},
      {"/home/u/proj", "/tmp/data/", "data", nullptr},
      {"/home/u/proj", "/home/u/projx", "projx", nullptr},  // whole components only
      {"/home/u/proj", "../x", nullptr, "refusing unsafe archive input name ../x"},
      {"/home/u/proj", "a/../b", nullptr, "refusing unsafe archive input name a/../b"},
      {"/home/u/proj", "/home/u/proj/docs/../x", nullptr, "refusing unsafe archive input name docs/../x"},
      {"/home/u/proj", ".", nullptr, "cannot derive an archive name for ."},
      {"/home/u/proj", "./", nullptr, "cannot derive an archive name for ./"},
      {"/home/u/proj", "/home/u/proj", nullptr, "cannot derive an archive name for /home/u/proj"},
      {"/home/u/proj", "/", nullptr, "cannot derive an archive name for /"},
      {"/home/u/proj", "/tmp/..", nullptr, "cannot derive an archive name for /tmp/.."},
      {"/", "/tmp/data", "tmp/data", nullptr},
      {"/", "/", nullptr, "cannot derive an archive name for /"},
  };
  for (const Case& c : cases) {
    auto name = archive_create::root_name(c.input, c.cwd);
    if (c.name) {
      // The streamed error is only evaluated when the assertion fails, that is when name holds no
      // value.
      ASSERT_TRUE(name.has_value()) << c.input << ": " << name.error().message();
      EXPECT_EQ(*name, c.name) << c.input;
    } else {
      // Likewise *name is only read when the assertion fails, which is exactly when name holds a
      // value.
      ASSERT_FALSE(name.has_value()) << c.input << " gave " << *name;
      EXPECT_EQ(name.error().kind(), error::Error::Kind::InvalidConfiguration);
      EXPECT_EQ(name.error().text(), c.error);
    }
  }
}

// Selection in a scratch directory that is the current directory.
class SelectTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so in_ enters the canonical root_ of tmp_; they end in
  // reverse, so the old directory is restored before tmp_ goes away.
  SelectTest() : tmp_("qel-select"), root_(real(tmp_.path())), in_(root_) {}

  Result<std::vector<zip::PathInput>> select(std::vector<std::string> inputs, const Filters& f = {},
                                             const std::string& output = "out.zip") {
    return archive_create::select(inputs, f, output);
  }

  // Entry names in selection order; a failed selection records a test failure and yields an empty
  // list.
  std::vector<std::string> names(std::vector<std::string> inputs, const Filters& f = {},
                                 const std::string& output = "out.zip") {
    auto r = select(std::move(inputs), f, output);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.name);
    }
    return out;
  }

  // The configuration error text of a failed selection.
  std::string refusal(std::vector<std::string> inputs, const Filters& f = {}, const std::string& output = "out.zip") {
    auto r = select(std::move(inputs), f, output);
    // A selection that succeeds yields a readable string, so the caller's comparison fails with a
    // message instead of reading an error that is not there.
    if (r) return "selected " + std::to_string(r->size()) + " entries";
    EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidConfiguration) << r.error().message();
    return r.error().text();
  }

  void sample_tree() {
    // The .gitignore names a.txt, which matters only to cases that turn ign() on.
    make_tree(root_, {file("t/a/b/c.txt"), file("t/a.txt"), file("t/.env"), file("t/.gitignore", "a.txt\n")});
  }

  test_support::TempDir tmp_;
  std::string root_;
  InDir in_;
};

TEST_F(SelectTest, RootFirstThenPathOrderWithHiddenEntries) {
  sample_tree();
  auto r = select({"t"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The order goes by component, not whole path: "t/a" and its subtree come before "t/a.txt"
  // although '.' sorts before '/' in bytes.
  const Names want = {"t", "t/.env", "t/.gitignore", "t/a", "t/a/b", "t/a/b/c.txt", "t/a.txt"};
  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i].name, want[i]);
    // Inputs are relative to root_, the current directory, so each source is root_ joined with the
    // entry name.
    EXPECT_EQ((*r)[i].source, root_ + "/" + want[i]);
  }
}

TEST_F(SelectTest, Filters) {
  sample_tree();
  struct Case {
    const char* title;
    Filters filters;
    Names want;
  } cases[] = {
      {"--ignore leaves out what .gitignore names",
       ign(),
       {"t", "t/.env", "t/.gitignore", "t/a", "t/a/b", "t/a/b/c.txt"}},
      {"--include brings the ancestors of what it selects",
       inc({"*.txt"}),
       {"t", "t/a", "t/a/b", "t/a/b/c.txt", "t/a.txt"}},
      {"--include with a root-relative path", inc({"a/b/*"}), {"t", "t/a", "t/a/b", "t/a/b/c.txt"}},
      {"--exclude prunes a directory", exc({"a"}), {"t", "t/.env", "t/.gitignore", "t/a.txt"}},
      {"--exclude prunes below the root", exc({"b"}), {"t", "t/.env", "t/.gitignore", "t/a", "t/a.txt"}},
      {"--include never prunes", inc({"c.txt"}), {"t", "t/a", "t/a/b", "t/a/b/c.txt"}},
      {"excludes win over includes", exc({"c.txt"}) + inc({"*.txt"}), {"t", "t/a.txt"}},
      {"--extension with --include", inc({"a*"}) + ext({"txt"}), {"t", "t/a.txt"}},
  };
  // Each case runs on the same tree, selecting from the one input "t".
  for (const Case& c : cases) EXPECT_EQ(names({"t"}, c.filters), c.want) << c.title;
}

TEST_F(SelectTest, ExtensionSpellingsSelectTheSameFiles) {
  make_tree(root_, {file("p/x.py"), file("p/y.txt"), file("p/sub/z.py"), file("p/py")});
  // All three spellings must select only the two .py files: the file named "py" has no extension,
  // and p/sub comes in only as the ancestor of a match.
  for (const char* spelling : {"py", ".py", "..py"}) {
    EXPECT_EQ(names({"p"}, ext({spelling})), (Names{"p", "p/sub", "p/sub/z.py", "p/x.py"})) << spelling;
  }
}

TEST_F(SelectTest, EmptyDirectoryRoot) {
  make_tree(root_, {dir("e")});
  // With no filters, an empty directory root is selected by itself.
  EXPECT_EQ(names({"e"}), Names{"e"});
  // With an include or extension filter the bare root is no match, so nothing is selected and the
  // selection is refused.
  EXPECT_EQ(refusal({"e"}, inc({"*"})), "no archive entries matched the filters");
  EXPECT_EQ(refusal({"e"}, ext({"py"})), "no archive entries matched the filters");
}

TEST_F(SelectTest, NonDirectoryRoots) {
  make_tree(root_, {file("f.txt"), dir("real/inside"), link("ln", "real")});
  EXPECT_EQ(names({"f.txt"}, ext({"txt"})), Names{"f.txt"});
  EXPECT_EQ(refusal({"f.txt"}, ext({"py"})), "no archive entries matched the filters");
  // A link to a directory is the link itself; nothing below it is selected.
  auto r = select({"ln/"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "ln");
  EXPECT_EQ((*r)[0].source, root_ + "/ln");
}

TEST_F(SelectTest, TheOutputIsNeverSelected) {
  sample_tree();
  make_tree(root_, {file("t/out.zip")});
  // The output named relative to the current directory is left out of the walk of t.
  EXPECT_EQ(names({"t"}, {}, "t/out.zip"),
            (Names{"t", "t/.env", "t/.gitignore", "t/a", "t/a/b", "t/a/b/c.txt", "t/a.txt"}));
  // An absolute output path that points into the tree is left out too; here it is t/a/b/c.txt,
  // while t/out.zip, no longer the output, is kept.
  EXPECT_EQ(names({"t"}, {}, root_ + "/t/a/b/c.txt"),
            (Names{"t", "t/.env", "t/.gitignore", "t/a", "t/a/b", "t/a.txt", "t/out.zip"}));
  // Standard output is no file of the tree.
  EXPECT_EQ(names({"t/a"}, {}, "-"), (Names{"t/a", "t/a/b", "t/a/b/c.txt"}));
  make_tree(root_, {file("t.zip")});
  // An input that is the output file itself refuses the whole selection, naming its absolute path.
  EXPECT_EQ(refusal({"t", "./t.zip"}, {}, "t.zip"), "input and output are both " + root_ + "/t.zip");
}

TEST_F(SelectTest, Refusals) {
  sample_tree();
  make_tree(root_, {file("x/data"), file("y/data"), fifo("f/p"), file("f/q")});
  EXPECT_EQ(refusal({"t", "-"}), "stdin cannot be used as an archive entry");
  EXPECT_EQ(refusal({}), "no archive entries matched the filters");
  // "t" and "./t/" reduce to the same archive name, so the second is a duplicate.
  EXPECT_EQ(refusal({"t", "./t/"}), "duplicate archive path t");
  {
    // Absolute inputs outside the current directory are named by their last component.
    InDir elsewhere(root_ + "/t");
    EXPECT_EQ(refusal({root_ + "/x/data", root_ + "/y/data"}), "duplicate archive path data");
  }
  // A FIFO is refused whether it is met inside a directory input or given directly, always with
  // its absolute path.
  EXPECT_EQ(refusal({"f"}), "unsupported filesystem entry " + root_ + "/f/p");
  EXPECT_EQ(refusal({"f/p"}), "unsupported filesystem entry " + root_ + "/f/p");
  EXPECT_EQ(refusal({"."}), "cannot derive an archive name for .");
  EXPECT_EQ(refusal({"t/../x"}), "refusing unsafe archive input name t/../x");
  // Excluding the FIFO's directory, or the FIFO itself, leaves nothing to refuse.
  EXPECT_EQ(names({"f"}, exc({"p"})), (Names{"f", "f/q"}));

  auto missing = select({"t", "nope"});
  ASSERT_FALSE(missing.has_value());
  // A missing input is an I/O error carrying NotFound, not a configuration error.
  ASSERT_EQ(missing.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->kind(), error::IoKind::NotFound);
}

// Root reads any directory: this runs in the unprivileged rerun of the suites.
TEST_F(SelectTest, AnUnreadableDirectoryFailsTheSelection) {
  // Root can read any directory and would never see the refusals below.
  if (::geteuid() == 0) GTEST_SKIP() << "runs again as an unprivileged user";
  make_tree(root_, {file("t/ok"), file("t/locked/secret"), file("u/.gitignore", "x\n"), file("u/y")});
  fs::permissions(root_ + "/t/locked", fs::perms::none);
  // This file is unreadable, which only matters when ignore files are read.
  fs::permissions(root_ + "/u/.gitignore", fs::perms::none);
  EXPECT_EQ(refusal({"t"}), "cannot read directory " + root_ + "/t/locked: Permission denied (os error 13)");
  EXPECT_EQ(refusal({"u"}, ign()),
            "cannot read ignore file " + root_ + "/u/.gitignore: Permission denied (os error 13)");
  // Without ign() the unreadable .gitignore is selected as a plain entry, its contents unread.
  EXPECT_EQ(names({"u"}), (Names{"u", "u/.gitignore", "u/y"}));
  // Gives the directory back its permissions; without them it could not be listed to remove what
  // it holds.
  fs::permissions(root_ + "/t/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace qel::archive_test
