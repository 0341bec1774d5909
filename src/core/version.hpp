// The one version string of the library, the program and the Python module.
#pragma once

#include <string_view>

namespace qel {

inline constexpr std::string_view kVersion = "0.1.12";

}  // namespace qel
