// The three stream encoders behind one type.
#include "core/error.hpp"
#include "entry/compress.hpp"

namespace qel::encode {

struct Encoder::Impl {
  virtual ~Impl() = default;
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  virtual Result<Totals> finish() = 0;
};

Encoder::Encoder(EncodeFormat format, CountingWriter& writer, std::unique_ptr<Impl> impl)
    : format_(format), writer_(&writer), impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

IoResult<void> Encoder::write_all(std::span<const uint8_t> bytes) { return impl_->write_all(bytes); }

Result<Encoder::Totals> Encoder::finish() {
  auto impl = std::move(impl_);
  return impl->finish();
}

Result<Encoder> Encoder::open(EncodeFormat format, CountingWriter& writer, const EncodeOptions& options) {
  (void)format;
  (void)writer;
  (void)options;
  return fail(error::Error::invalid_configuration("compression is not available yet"));
}

}  // namespace qel::encode
