/*
 * Passes writes to the inner writer and counts the bytes it reports accepting.
 */
#include "core/encode.hpp"

namespace qel::encode {

IoResult<size_t> CountingWriter::write(output::ByteSpan bytes) {
  // An empty span never reaches the inner writer.
  if (bytes.empty()) return size_t{0};
  auto n = inner_->write(bytes);
  if (n) *count_ += *n;
  return n;
}

}  // namespace qel::encode
