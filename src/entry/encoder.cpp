// The three stream encoders behind one type.
#include "deflate/encoder.hpp"

#include "bzip2/encoder.hpp"
#include "core/error.hpp"
#include "entry/compress.hpp"
#include "lz4/encoder.hpp"

namespace qel::encode {

struct Encoder::Impl {
  virtual ~Impl() = default;
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  virtual Result<Totals> finish() = 0;
  virtual bool reads_files() const { return false; }
  virtual Result<Totals> finish_from_file(FilePosition, const std::function<void(uint64_t)>&) {
    return fail(error::Error::invalid_configuration("this encoder does not read files itself"));
  }
};

namespace {

class Bzip2Impl final : public Encoder::Impl {
 public:
  explicit Bzip2Impl(bz2_encode::Encoder<output::ByteWriter*> inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override { return inner_.write_all(bytes); }
  Result<Encoder::Totals> finish() override {
    auto t = inner_.finish();
    if (!t) return fail(std::move(t.error()));
    return Encoder::Totals{t->raw_total, t->out_total};
  }

 private:
  bz2_encode::Encoder<output::ByteWriter*> inner_;
};

class GzipImpl final : public Encoder::Impl {
 public:
  explicit GzipImpl(gzip::Encoder inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override { return inner_.write_all(bytes); }
  Result<Encoder::Totals> finish() override {
    auto t = inner_.finish();
    if (!t) return fail(std::move(t.error()));
    return Encoder::Totals{t->total_in, t->total_out};
  }
  bool reads_files() const override { return true; }
  Result<Encoder::Totals> finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress) override {
    auto t = inner_.finish_from_file(file.fd, file.offset, progress);
    if (!t) return fail(std::move(t.error()));
    return Encoder::Totals{t->total_in, t->total_out};
  }

 private:
  gzip::Encoder inner_;
};

class Lz4Impl final : public Encoder::Impl {
 public:
  explicit Lz4Impl(lz4_encode::Encoder inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override { return inner_.write_all(bytes); }
  Result<Encoder::Totals> finish() override {
    auto t = inner_.finish();
    if (!t) return fail(std::move(t.error()));
    return Encoder::Totals{t->input_bytes, t->output_bytes};
  }
  bool reads_files() const override { return true; }
  Result<Encoder::Totals> finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress) override {
    auto t = inner_.finish_from_file(file.fd, file.offset, progress);
    if (!t) return fail(std::move(t.error()));
    return Encoder::Totals{t->input_bytes, t->output_bytes};
  }

 private:
  lz4_encode::Encoder inner_;
};

}  // namespace

Encoder::Encoder(EncodeFormat format, CountingWriter& writer, std::unique_ptr<Impl> impl)
    : format_(format), writer_(&writer), impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

bool Encoder::reads_files() const { return impl_ && impl_->reads_files(); }

Result<Encoder::Totals> Encoder::finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress) {
  auto impl = std::move(impl_);
  return impl->finish_from_file(file, progress);
}

IoResult<void> Encoder::write_all(std::span<const uint8_t> bytes) { return impl_->write_all(bytes); }

Result<Encoder::Totals> Encoder::finish() {
  auto impl = std::move(impl_);
  return impl->finish();
}

Result<Encoder> Encoder::open(EncodeFormat format, CountingWriter& writer, const EncodeOptions& options) {
  std::unique_ptr<Impl> impl;
  switch (format) {
    case EncodeFormat::Bzip2: {
      auto e = bz2_encode::Encoder<output::ByteWriter*>::create(&writer, options);
      if (!e) return fail(std::move(e.error()));
      impl = std::make_unique<Bzip2Impl>(std::move(*e));
      break;
    }
    case EncodeFormat::Gzip: {
      auto e = gzip::Encoder::create(writer, options);
      if (!e) return fail(std::move(e.error()));
      impl = std::make_unique<GzipImpl>(std::move(*e));
      break;
    }
    case EncodeFormat::Lz4: {
      auto e = lz4_encode::Encoder::create(writer, options);
      if (!e) return fail(std::move(e.error()));
      impl = std::make_unique<Lz4Impl>(std::move(*e));
      break;
    }
  }
  return Encoder(format, writer, std::move(impl));
}

}  // namespace qel::encode
