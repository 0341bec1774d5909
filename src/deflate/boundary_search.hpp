// The search of a parallel gzip job: the first plausible dynamic block
// boundary in the job's window from which a speculative segment decodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "deflate/mapped_buffer.hpp"
#include "deflate/segment.hpp"

namespace qel::gzip {

struct GzipJob {
  uint64_t search_start_bit = 0;
  uint64_t search_end_bit = 0;
  uint64_t decode_end_bit = 0;
  uint64_t budget = 0;
};

// Searches the job's window for a dynamic block boundary and decodes a
// speculative segment from the first one that decodes. `cancel`, when given,
// ends the search early (the result is then an error nobody reads).
Result<Segment> run_gzip_job(std::span<const uint8_t> input, const GzipJob& job,
                             const std::atomic<bool>* cancel = nullptr, BufferPool* pool = nullptr);

}  // namespace qel::gzip
