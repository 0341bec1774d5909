/*
 * Path helpers for the command line that work on the text alone. They split a path into
 * components, compare paths, take parents and last components, and join a directory to a name.
 * They also derive output names from input names, and compression formats from output names. split
 * is the shared step: it drops empty and "." components and keeps where each remaining one starts,
 * so default_output can cut the original text at the last component.
 */
#include "cli/paths.hpp"

#include <vector>

#include "cli/text.hpp"

namespace qel::cli::paths {
namespace {

// One component's text, a view into the split path, and the byte offset where it starts in that
// path.
struct Component {
  std::string_view text;
  size_t offset;
};

// Splits a path into its normal components, with the positions where they start.
// `rooted` tells whether it began with a separator; `leading_dot` whether its
// first component was ".".
struct Split {
  bool rooted = false;
  bool leading_dot = false;
  std::vector<Component> parts;
};

// Runs of '/' separate components, so "a//b/" gives a at 0 and b at 3. A ".." is kept as an
// ordinary part. "./x" sets leading_dot and gives x at 2; "/./x" is rooted and has no leading_dot.
Split split(std::string_view path) {
  Split s;
  s.rooted = !path.empty() && path[0] == '/';
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view part = path.substr(i, j - i);
    if (part == ".") {
      // Only a "." that is the first component of an unrooted path is remembered; later ones leave
      // no trace, so "a/./b" splits like "a/b".
      if (first && !s.rooted) s.leading_dot = true;
    } else {
      s.parts.push_back({part, i});
    }
    first = false;
    i = j;
  }
  return s;
}

}  // namespace

// An empty path, "/" or "." has no last component, and neither does a path ending in "..". "a/b/"
// gives "b".
std::optional<std::string_view> last_component(std::string_view path) {
  const Split s = split(path);
  if (s.parts.empty()) return std::nullopt;
  const auto last = s.parts.back().text;
  if (last == "..") return std::nullopt;
  return last;
}

// Takes the text after the last dot. A name that only starts with a dot (".profile"), has no dot,
// ends in a dot or has a non-UTF-8 extension gives none; "a.tar.gz" gives "gz".
std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !text::is_utf8(ext)) return std::nullopt;
  return ext;
}

// Compares after splitting, so "a//b/" equals "a/b" and "./a/." equals "./a" but not "a". A ".."
// is compared as text, not resolved.
bool same_path(std::string_view a, std::string_view b) {
  const Split x = split(a);
  const Split y = split(b);
  if (x.rooted != y.rooted || x.leading_dot != y.leading_dot || x.parts.size() != y.parts.size()) return false;
  for (size_t i = 0; i < x.parts.size(); ++i) {
    if (x.parts[i].text != y.parts[i].text) return false;
  }
  return true;
}

// Trailing slashes are ignored unless the path is a lone "/", and a run of slashes before the last
// name collapses. "a//b/" gives "a", "/b" gives "/", and "b" or "" gives ".".
std::string parent_dir(std::string_view output) {
  size_t end = output.size();
  while (end > 1 && output[end - 1] == '/') --end;
  const std::string_view trimmed = output.substr(0, end);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  size_t cut = slash;
  while (cut > 0 && trimmed[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return std::string(trimmed.substr(0, cut));
}

std::string join(std::string_view dir, std::string_view name) {
  // An empty dir or an absolute name gives the name alone. Otherwise one '/' is added unless dir
  // already ends in one.
  if (dir.empty() || (!name.empty() && name[0] == '/')) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Only the extension of the last component counts, compared case-insensitively. "x/A.GZ" gives
// "x/A" and "b.tgz" gives "b.tar". Anything else, including a path ending in ".." or an unknown
// extension, gets ".out" appended to the whole input.
std::string default_output(std::string_view input) {
  const Split s = split(input);
  if (!s.parts.empty() && s.parts.back().text != "..") {
    const Component name = s.parts.back();
    if (const auto ext = extension_of(name.text)) {
      const std::string lowered = text::ascii_lower(*ext);
      const std::string_view stem = name.text.substr(0, name.text.size() - ext->size() - 1);
      // head is the input up to where the last component begins, so anything after that component
      // is dropped: "d/a.gz/." gives "d/a".
      const std::string head(input.substr(0, name.offset));
      if (lowered == "gz" || lowered == "gzip" || lowered == "bz2" || lowered == "bzip2" || lowered == "lz4" ||
          lowered == "zip") {
        return text::lossy(head) + text::lossy(stem);
      }
      if (lowered == "tbz" || lowered == "tbz2" || lowered == "tgz") {
        return text::lossy(head) + text::lossy(stem) + ".tar";
      }
    }
  }
  return text::lossy(input) + ".out";
}

// Without a directory, the format's extension is appended to the input as given. With one, only
// the input's last component is joined to it, so "x/a.txt" with dir "out" gives "out/a.txt" plus
// the extension. An input with no last component is joined whole.
std::string compressed_output(std::string_view input, const std::optional<std::string>& dir, CompressionFormat format) {
  const std::string_view ext = format_extension(format);
  if (!dir) return text::lossy(input) + std::string(ext);
  const auto name = last_component(input);
  return text::lossy(join(*dir, name ? *name : input)) + std::string(ext);
}

// Suffixes are matched case-insensitively in table order. The tar rows come before ".gz", ".bz2"
// and ".lz4", so "x.TAR.GZ" gives TarGzip rather than Gzip.
std::optional<CompressionFormat> format_from_output_name(std::string_view output) {
  const std::string name = text::ascii_lower(text::lossy(output));
  const auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  struct Row {
    std::string_view suffix;
    CompressionFormat format;
  };
  static constexpr Row rows[] = {
      {".tar.bz2", CompressionFormat::TarBzip2}, {".tar.bzip2", CompressionFormat::TarBzip2},
      {".tbz", CompressionFormat::TarBzip2},     {".tbz2", CompressionFormat::TarBzip2},
      {".tar.gz", CompressionFormat::TarGzip},   {".tar.gzip", CompressionFormat::TarGzip},
      {".tgz", CompressionFormat::TarGzip},      {".tar.lz4", CompressionFormat::TarLz4},
      {".zip", CompressionFormat::Zip},          {".gz", CompressionFormat::Gzip},
      {".gzip", CompressionFormat::Gzip},        {".bz2", CompressionFormat::Bzip2},
      {".bzip2", CompressionFormat::Bzip2},      {".lz4", CompressionFormat::Lz4},
  };
  for (const Row& row : rows) {
    if (ends(row.suffix)) return row.format;
  }
  // A name ending in none of these suffixes gives no format.
  return std::nullopt;
}

}  // namespace qel::cli::paths
