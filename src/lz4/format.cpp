/*
 * Builds the InvalidLz4 errors returned by the LZ4 frame and block layers.
 */
#include "lz4/format.hpp"

namespace qel::lz4 {

error::Error invalid(std::string message) { return error::Error::invalid_lz4(std::move(message)); }

}  // namespace qel::lz4
