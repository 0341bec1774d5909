#include "deflate/mapped_buffer.hpp"

#include <cstdint>

#include "core/platform.hpp"

namespace qel::gzip {

namespace big_block {

// Huge pages matter here: with 4 KiB pages, faulting segment buffers in and
// unmapping them costs more system time than decoding into them, and on a
// busy machine the TLB shootdowns of every unmap stall all the workers.
void* allocate(size_t bytes) { return platform::map_anonymous(bytes); }
void* grow(void* p, size_t old_bytes, size_t new_bytes) { return platform::remap_anonymous(p, old_bytes, new_bytes); }
void release(void* p, size_t bytes) { platform::unmap_anonymous(p, bytes); }
void* reserve(size_t bytes) { return platform::map_anonymous_aligned(bytes, kStep); }
void discard(void* p, size_t bytes) { platform::discard_anonymous(p, bytes); }
void populate(void* p, size_t from, size_t to) {
  if (to > from) platform::populate_for_write(static_cast<uint8_t*>(p) + from, to - from);
}

}  // namespace big_block

}  // namespace qel::gzip
