/*
 * Turns an archive entry name into a relative path. NameCursor recognizes the leading drive, UNC
 * share, device or verbatim root that is dropped. enclosed_name then walks the remaining
 * components with the same cursor: it drops empty and "." parts, pops on "..", and joins the rest
 * with '/'. prefix must run before the components are read, because it sets the verbatim mode that
 * decides whether '/' separates.
 */
#include "archive/zip_name.hpp"

#include <vector>

namespace qel::zip_read {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class NameCursor {
 public:
  explicit NameCursor(std::string_view name) : name_(name) {}

  bool verbatim() const { return verbatim_; }
  // Once prefix has seen "\\?\", only '\' separates, so a '/' stays inside a component for
  // enclosed_name to reject.
  bool separator(char c) const { return c == '\\' || (!verbatim_ && c == '/'); }

  // Length of the prefix that names a drive, share, device or verbatim root:
  // everything that is dropped before the components start.
  size_t prefix() {
    const std::string_view n = name_;
    if (n.starts_with(R"(\\?\)")) {
      verbatim_ = true;
      // For "\\?\UNC\srv\share" the prefix ends after the share: the server component starts at 8,
      // and the share starts one past its end.
      if (n.substr(4).starts_with(R"(UNC\)")) return component_end(component_end(8) + 1);  // \\?\UNC\server\share
      if (n.size() >= 6 && ascii_letter(n[4]) && n[5] == ':') return 6;                    // \\?\C:
      return component_end(4);                                                             // \\?\anything
    }
    if (n.size() >= 2 && separator(n[0]) && separator(n[1])) {
      if (n.size() >= 4 && n[2] == '.' && separator(n[3])) return component_end(4);  // \\.\device
      const size_t server_end = component_end(2);
      // A server that is empty or runs to the end of the name is no UNC prefix. Example: "//srv"
      // returns 0 and walks to the single component "srv".
      if (server_end == 2 || server_end >= n.size()) return 0;
      const size_t share_end = component_end(server_end + 1);
      // An empty share, as in "//srv//x", also gives 0, so the whole name goes through the
      // component walk.
      return share_end == server_end + 1 ? 0 : share_end;  // \\server\share
    }
    if (n.size() >= 2 && ascii_letter(n[0]) && n[1] == ':') return 2;  // C: and c:relative
    return 0;
  }

  // The end of the component that starts at `from` (the next separator or the end).
  size_t component_end(size_t from) const {
    size_t i = std::min(from, name_.size());
    while (i < name_.size() && !separator(name_[i])) ++i;
    return i;
  }

 private:
  std::string_view name_;
  bool verbatim_ = false;
};

}  // namespace

std::optional<std::string> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  NameCursor cursor(name);
  std::vector<std::string_view> kept;
  // Each step sets i to one past the separator; on the last component end + 1 passes the size and
  // ends the loop.
  for (size_t i = cursor.prefix(); i < name.size();) {
    const size_t end = cursor.component_end(i);
    const std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the top fails rather than being clamped. Example: "a/../../b".
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    if (cursor.verbatim() && part.find('/') != std::string_view::npos) return std::nullopt;
    kept.push_back(part);
  }
  std::string path;
  path.reserve(name.size());
  for (const auto part : kept) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

}  // namespace qel::zip_read
