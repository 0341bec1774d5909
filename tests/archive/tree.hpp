// Trees the archive tests build on disk, and git as the oracle of ignore rules.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace qel::archive_test {

namespace fs = std::filesystem;

struct Node {
  enum Type { File, Dir, Link, Fifo };
  std::string path;  // relative to the tree's root; parents are made as needed
  Type type = File;
  std::string data;  // file contents, or link target
};

inline Node file(std::string path, std::string data = "") { return {std::move(path), Node::File, std::move(data)}; }
inline Node dir(std::string path) { return {std::move(path), Node::Dir, ""}; }
inline Node link(std::string path, std::string target) { return {std::move(path), Node::Link, std::move(target)}; }
inline Node fifo(std::string path) { return {std::move(path), Node::Fifo, ""}; }

inline void make_tree(const fs::path& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    const fs::path p = root / n.path;
    fs::create_directories(p.parent_path());
    switch (n.type) {
      case Node::File: test_support::write_file(p, n.data); break;
      case Node::Dir: fs::create_directories(p); break;
      case Node::Link:
        if (::symlink(n.data.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink " + p.string());
        break;
      case Node::Fifo:
        if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
        break;
    }
  }
}

// Every path of a tree relative to its root (links not followed), sorted.
inline std::vector<std::string> all_paths(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool have_git() { return test_support::have_tool("git"); }

// Asks git which of `paths` (relative to `repo`, which exists on disk with its
// .gitignore files) it ignores, without an index and without any user or
// system configuration. nullopt when git cannot be run.
inline std::optional<std::vector<bool>> git_ignored(const fs::path& repo, const std::vector<std::string>& paths) {
  const fs::path home = repo / ".git-home";
  fs::create_directories(home);
  const std::string env = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + home.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES='" + repo.parent_path().string() + "' ";
  if (test_support::run_quiet(env + "git init -q --template= '" + repo.string() + "'") != 0) return std::nullopt;
  std::string input;
  for (const std::string& p : paths) {
    input += p;
    input += '\0';
  }
  const fs::path list = home / "paths";
  test_support::write_file(list, input);
  // -z: NUL-separated records "source, line, pattern, path"; an empty source
  // is a path that no pattern matches, a pattern starting with "!" re-includes.
  auto out = test_support::run_capture("cd '" + repo.string() + "' && " + env +
                                       "git check-ignore --no-index -z -v -n --stdin < '" + list.string() +
                                       "' || test $? -eq 1");
  if (!out) return std::nullopt;
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < out->size(); ++i) {
    if ((*out)[i] == '\0') {
      fields.push_back(out->substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 4 * paths.size()) return std::nullopt;
  std::vector<bool> ignored;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& source = fields[4 * i];
    const std::string& pattern = fields[4 * i + 2];
    if (fields[4 * i + 3] != paths[i]) return std::nullopt;
    ignored.push_back(!source.empty() && (pattern.empty() || pattern[0] != '!'));
  }
  fs::remove_all(home);
  fs::remove_all(repo / ".git");
  return ignored;
}

}  // namespace qel::archive_test
