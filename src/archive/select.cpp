#include "archive/select.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "archive/name_index.hpp"
#include "archive/walk.hpp"
#include "core/text.hpp"

namespace qel::archive_create {
namespace {

constexpr std::string_view kNoEntries = "no archive entries matched the filters";

error::Error invalid(std::string text) { return error::Error::invalid_configuration(std::move(text)); }

error::Error os_error(int code) { return error::Error::io(error::IoError::from_errno(code)); }

// The components of a path: empty components and "." dropped, ".." kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// parts[begin, end) joined by "/", after `lead` (empty, or "/" for an absolute path).
std::string join(const std::vector<std::string_view>& parts, size_t begin, size_t end, std::string_view lead = {}) {
  std::string out(lead);
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += '/';
    out += parts[i];
  }
  return out;
}

IoResult<std::string> current_dir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) return fail_io(error::IoError::from_errno(errno));
    buf.resize(buf.size() * 2);
  }
}

// The path without trailing separators ("/" stays "/").
std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Standard input or output: the single component "-".
bool is_dash(std::string_view path) { return trim_trailing(path) == "-"; }

// Component-wise byte order: the separator sorts before every other byte, which
// compares whole components first ("a/b" before "a.txt", "a" before "a/b").
bool path_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::string_view parent_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// `base` with `rel` joined on ("" stands for `base` itself).
std::string joined(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  base = trim_trailing(base);
  std::string out;
  out.reserve(base.size() + 1 + rel.size());
  out += base;
  if (base != "/") out += '/';
  out += rel;
  return out;
}

walk::Settings walk_settings(const Filters& filters) {
  walk::Settings s;
  s.ignore_files = filters.ignore;
  for (const std::string& g : filters.include) s.include.push_back(glob::Glob::compile(g));
  for (const std::string& g : filters.exclude) s.exclude.push_back(glob::Glob::compile(g));
  for (const std::string& ext : filters.extension) {
    const size_t dots = ext.find_first_not_of('.');
    s.extension.push_back(glob::Glob::compile("*." + (dots == std::string::npos ? std::string() : ext.substr(dots))));
  }
  return s;
}

// The entries one input contributes, appended to the selection in path order.
// Reported paths bring their ancestors along; the archive's own output is left
// out. The kinds the walk saw are kept beside the entries.
class RootEntries {
 public:
  RootEntries(std::vector<zip::PathInput>& out, std::string_view identity, std::string_view name,
              std::optional<std::string_view> output_rel, bool root_always)
      : out_(out),
        first_(out.size()),
        identity_(identity),
        name_(name),
        output_rel_(output_rel),
        root_listed_(root_always) {
    if (root_always) push("", walk::Kind::Directory);
  }

  // The root itself, when it is not a directory and passed the filters.
  void add_root(walk::Kind kind) {
    push("", kind);
    root_listed_ = true;
  }

  void add(std::string_view rel, walk::Kind kind) {
    if (output_rel_ && rel == *output_rel_) return;
    const std::string_view parent = parent_of(rel);
    if (parent != last_parent_) {
      // Ancestors not listed yet go in before the path, outermost first.
      std::vector<std::string_view> missing;
      for (std::string_view a = parent; !a.empty() && dirs_.find(a) == dirs_.end(); a = parent_of(a)) {
        missing.push_back(a);
      }
      if (!root_listed_) {
        push("", walk::Kind::Directory);
        root_listed_ = true;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        dirs_.emplace(*it);
        push(*it, walk::Kind::Directory);
      }
      last_parent_ = std::string(parent);
    }
    push(rel, kind);
    if (kind == walk::Kind::Directory) dirs_.emplace(rel);
  }

  // Puts this root's entries in path order without repeats and returns their
  // kinds. The walk reports in path order already, so this rarely moves
  // anything. Names share the root name as their first components, so ordering
  // names orders the root-relative paths.
  std::vector<walk::Kind> finish() {
    const auto begin = out_.begin() + static_cast<std::ptrdiff_t>(first_);
    auto less = [](const zip::PathInput& a, const zip::PathInput& b) { return path_less(a.name, b.name); };
    if (!std::is_sorted(begin, out_.end(), less)) {
      std::vector<size_t> order(kinds_.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(begin[a], begin[b]); });
      std::vector<zip::PathInput> entries;
      std::vector<walk::Kind> kinds;
      for (size_t i : order) {
        entries.push_back(std::move(begin[static_cast<std::ptrdiff_t>(i)]));
        kinds.push_back(kinds_[i]);
      }
      std::move(entries.begin(), entries.end(), begin);
      kinds_ = std::move(kinds);
    }
    size_t kept = 0;
    for (size_t i = 0; i < kinds_.size(); ++i) {
      auto& entry = begin[static_cast<std::ptrdiff_t>(i)];
      if (kept > 0 && entry.name == begin[static_cast<std::ptrdiff_t>(kept - 1)].name) continue;
      if (kept != i) begin[static_cast<std::ptrdiff_t>(kept)] = std::move(entry);
      kinds_[kept++] = kinds_[i];
    }
    out_.resize(first_ + kept);
    kinds_.resize(kept);
    return std::move(kinds_);
  }

 private:
  void push(std::string_view rel, walk::Kind kind) {
    out_.push_back(zip::PathInput{joined(identity_, rel), joined(name_, rel)});
    kinds_.push_back(kind);
  }

  std::vector<zip::PathInput>& out_;
  size_t first_;
  std::string_view identity_;
  std::string_view name_;
  std::optional<std::string_view> output_rel_;
  bool root_listed_;
  std::vector<walk::Kind> kinds_;
  // Names from the file system, which an archive extracted there may have
  // chosen: keyed, so that they cannot pile into one bucket.
  zip_read::NameSet dirs_;
  std::optional<std::string> last_parent_;
};

// The output's path relative to a directory root, when the output lies inside it.
std::optional<std::string_view> relative_to(const std::optional<std::string>& output, std::string_view root) {
  if (!output) return std::nullopt;
  root = trim_trailing(root);
  std::string_view out = trim_trailing(*output);
  if (root == "/") {
    if (out.size() > 1) return out.substr(1);
    return std::nullopt;
  }
  if (out.size() <= root.size() + 1 || out.substr(0, root.size()) != root || out[root.size()] != '/') {
    return std::nullopt;
  }
  return out.substr(root.size() + 1);
}

}  // namespace

IoResult<std::string> entry_path(std::string_view path) {
  if (path.empty()) {
    return fail_io(error::IoError::make(error::IoKind::InvalidInput, "cannot make an empty path absolute"));
  }
  std::string cwd;
  if (path.front() != '/') {
    auto dir = current_dir();
    if (!dir) return fail_io(std::move(dir.error()));
    cwd = std::move(*dir);
  }
  std::vector<std::string_view> parts = components(cwd);
  for (std::string_view p : components(path)) parts.push_back(p);

  std::string absolute = join(parts, 0, parts.size(), "/");
  if (path.back() == '/' && !parts.empty()) absolute += '/';
  if (parts.empty() || parts.back() == "..") return absolute;

  const std::string parent = join(parts, 0, parts.size() - 1, "/");
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parent.c_str(), nullptr), &std::free);
  if (!resolved) return absolute;
  return joined(resolved.get(), parts.back());
}

Result<std::string> root_name(std::string_view input, std::string_view cwd) {
  const std::string shown_input = text::escape_controls(input);
  std::vector<std::string_view> candidate;
  std::string shown_candidate;
  if (!input.empty() && input.front() == '/') {
    const std::vector<std::string_view> in = components(input);
    const std::vector<std::string_view> base = components(cwd);
    if (in.size() >= base.size() && std::equal(base.begin(), base.end(), in.begin())) {
      candidate.assign(in.begin() + static_cast<std::ptrdiff_t>(base.size()), in.end());
      shown_candidate = text::escape_controls(join(in, base.size(), in.size()));
    } else if (!in.empty() && in.back() != "..") {
      candidate.push_back(in.back());
    } else {
      return fail(invalid(fmt::format("cannot derive an archive name for {}", shown_input)));
    }
  } else {
    candidate = components(input);
    shown_candidate = shown_input;
  }
  for (std::string_view part : candidate) {
    if (part == "..") return fail(invalid(fmt::format("refusing unsafe archive input name {}", shown_candidate)));
  }
  if (candidate.empty()) return fail(invalid(fmt::format("cannot derive an archive name for {}", shown_input)));
  return join(candidate, 0, candidate.size());
}

Result<std::vector<zip::PathInput>> select(std::span<const std::string> inputs, const Filters& filters,
                                           std::string_view output) {
  std::optional<std::string> output_identity;
  if (!is_dash(output)) {
    auto id = entry_path(output);
    if (!id) return fail(error::Error::io(std::move(id.error())));
    output_identity = std::move(*id);
  }
  if (inputs.empty()) return fail(invalid(std::string(kNoEntries)));

  const walk::Settings settings = walk_settings(filters);
  const bool root_always = filters.include.empty() && filters.extension.empty();
  std::optional<std::string> cwd;
  std::vector<zip::PathInput> result;
  // Names are unique within one input; across inputs they are compared in a set
  // of positions in `result`, hashed (with the key, like every table of names)
  // and compared by name.
  const bool check_duplicates = inputs.size() > 1;
  auto name_hash = [&](size_t i) { return zip_read::KeyedNameHash()(result[i].name); };
  auto name_equal = [&](size_t a, size_t b) { return result[a].name == result[b].name; };
  std::unordered_set<size_t, decltype(name_hash), decltype(name_equal)> taken(0, name_hash, name_equal);

  for (const std::string& input : inputs) {
    if (is_dash(input)) return fail(invalid("stdin cannot be used as an archive entry"));
    auto identity_or = entry_path(input);
    if (!identity_or) return fail(error::Error::io(std::move(identity_or.error())));
    const std::string identity = std::move(*identity_or);
    if (output_identity && trim_trailing(*output_identity) == trim_trailing(identity)) {
      return fail(invalid(fmt::format("input and output are both {}", text::escape_controls(identity))));
    }
    if (!input.empty() && input.front() == '/' && !cwd) {
      auto dir = current_dir();
      if (!dir) return fail(error::Error::io(std::move(dir.error())));
      cwd = std::move(*dir);
    }
    auto name = root_name(input, cwd ? *cwd : std::string_view());
    if (!name) return fail(std::move(name.error()));

    struct stat st;
    if (::lstat(identity.c_str(), &st) != 0) return fail(os_error(errno));
    const bool is_dir = S_ISDIR(st.st_mode);

    // A root that is not a directory is reported at most once, under its own
    // name; it then stands for itself.
    const size_t first = result.size();
    RootEntries entries(result, identity, *name, is_dir ? relative_to(output_identity, identity) : std::nullopt,
                        is_dir && root_always);
    const std::string root(trim_trailing(identity));
    QEL_TRY(walk::walk(root, settings, [&](std::string_view rel, walk::Kind kind) -> Result<void> {
      if (is_dir) {
        entries.add(rel, kind);
      } else {
        entries.add_root(kind);
      }
      return {};
    }));

    // The kinds come from the walk (the directory listing, or an lstat where
    // the file system does not say): each entry is looked at again when it is
    // archived, so a second look here would only cost time.
    const std::vector<walk::Kind> kinds = entries.finish();
    for (size_t i = 0; i < kinds.size(); ++i) {
      const zip::PathInput& entry = result[first + i];
      if (kinds[i] == walk::Kind::Other) {
        return fail(invalid(fmt::format("unsupported filesystem entry {}", text::escape_controls(entry.source))));
      }
      if (check_duplicates && !taken.insert(first + i).second) {
        return fail(invalid(fmt::format("duplicate archive path {}", text::escape_controls(entry.name))));
      }
    }
  }
  if (result.empty()) return fail(invalid(std::string(kNoEntries)));
  return result;
}

}  // namespace qel::archive_create
