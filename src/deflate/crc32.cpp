#include "deflate/crc32.hpp"

#include <isa-l/crc.h>
#include <zlib.h>

namespace qel::gzip {

// ISA-L's reflected CRC continues a value as zlib's crc32_z does, so the two
// mix freely; zlib stays for joining pieces, which costs a few table steps.
void Crc32::update(const uint8_t* data, size_t size) {
  if (size == 0) return;
  value = crc32_gzip_refl(value, data, size);
  length += size;
}

void Crc32::combine(const Crc32& next) {
  if (next.length == 0) return;
  value = static_cast<uint32_t>(crc32_combine64(value, next.value, static_cast<z_off64_t>(next.length)));
  length += next.length;
}

}  // namespace qel::gzip
