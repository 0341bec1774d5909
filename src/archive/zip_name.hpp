// Entry names as safe relative paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::zip_read {

// The entry name read as a Windows-style path made relative: '/' and '\' both
// separate components (only '\' after a verbatim prefix "\\?\"); a drive
// ("C:"), a UNC server and share, a device or verbatim prefix and leading
// separators are dropped; "." is dropped and ".." removes the component before
// it. Nothing when the name holds a NUL, when a ".." has nothing left to
// remove, or when a verbatim component holds a '/' (on this system it would
// split into components that were never checked). The components are joined
// with '/'; the result is empty for names such as "", ".", "/" and "a/..".
std::optional<std::string> enclosed_name(std::string_view name);

}  // namespace qel::zip_read
