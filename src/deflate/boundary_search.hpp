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

// Whether the dynamic block header whose HLIT field is at bit `hlit_bit`
// can pass dynamic_tables with complete codes (as the search requires):
// false only where dynamic_tables(cursor, true) fails, true wherever it
// succeeds. Within a few bits of the input's end it answers true and leaves
// the verdict to dynamic_tables. It reads the code lengths through a 7-bit
// lookup and builds no table, a fraction of dynamic_tables' cost: most
// candidates that a search tests this far are noise and fail here.
bool dynamic_header_may_be_complete(const BitCursor& probe, uint64_t hlit_bit);

// Searches the job's window for a dynamic block boundary and decodes a
// speculative segment from the first one that decodes. `cancel`, when given,
// ends the search early (the result is then an error nobody reads).
Result<Segment> run_gzip_job(std::span<const uint8_t> input, const GzipJob& job,
                             const std::atomic<bool>* cancel = nullptr, BufferPool* pool = nullptr);

}  // namespace qel::gzip
