// Walking the components of an archived '/'-separated path.
#pragma once

#include <string_view>

namespace qel::archive_path {

// Calls `visit` with each component of `path` in order, skipping empty ones
// (repeated or leading slashes) and "."; stops and returns false as soon as
// `visit` returns false.
template <class Visit>
bool for_each_component(std::string_view path, Visit&& visit) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (c.empty() || c == ".") continue;
    if (!visit(c)) return false;
  }
  return true;
}

}  // namespace qel::archive_path
