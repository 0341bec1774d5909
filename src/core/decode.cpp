/*
 * Resolves the automatic thread count, and rejects any memory limit below the shared decoder floor
 * with an invalid-configuration error.
 */
#include "core/decode.hpp"

#include <fmt/format.h>

#include "core/platform.hpp"

namespace qel::decode {

size_t DecodeOptions::resolved_threads() const { return threads != 0 ? threads : platform::online_processors(); }

Result<void> check_memory_floor(size_t memory_limit) {
  // A limit exactly at the floor passes.
  if (memory_limit < MIN_MEMORY_LIMIT) {
    return fail(
        error::Error::invalid_configuration(fmt::format("memory limit must be at least {} bytes", MIN_MEMORY_LIMIT)));
  }
  return {};
}

}  // namespace qel::decode
