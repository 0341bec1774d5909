// The three stream encoders behind one type.
#include "deflate/encoder.hpp"

#include "bzip2/encoder.hpp"
#include "core/error.hpp"
#include "entry/compress.hpp"
#include "lz4/encoder.hpp"

namespace qel::encode {

// The common interface each codec is wrapped in. The defaults say the codec does not read files,
// and refuse finish_from_file with an invalid-configuration error.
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

// Each encoder's own record of what it took in and wrote.
Encoder::Totals totals_of(const bz2_encode::Totals& t) { return {t.raw_total, t.out_total}; }
Encoder::Totals totals_of(const deflate_encode::Finished& f) { return {f.total_in, f.total_out}; }
Encoder::Totals totals_of(const lz4_encode::Finished& f) { return {f.input_bytes, f.output_bytes}; }

// Passes a codec's error through unchanged, or maps its own totals record through the matching
// totals_of overload.
template <class Done>
Result<Encoder::Totals> totals(Result<Done> done) {
  if (!done) return fail(std::move(done.error()));
  return totals_of(*done);
}

// One stream encoder behind the common face; `ReadsFiles` for those that
// compress a regular file by reading it themselves (gzip, LZ4).
template <class Inner, bool ReadsFiles>
class StreamImpl final : public Encoder::Impl {
 public:
  explicit StreamImpl(Inner inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override { return inner_.write_all(bytes); }
  Result<Encoder::Totals> finish() override { return totals(inner_.finish()); }
  bool reads_files() const override { return ReadsFiles; }
  // if constexpr compiles the file branch only when ReadsFiles is true, so the bzip2 encoder needs
  // no finish_from_file member.
  Result<Encoder::Totals> finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress) override {
    if constexpr (ReadsFiles) {
      return totals(inner_.finish_from_file(file.fd, file.offset, progress));
    } else {
      return Encoder::Impl::finish_from_file(file, progress);
    }
  }

 private:
  Inner inner_;
};

template <bool ReadsFiles, class Inner>
Result<std::unique_ptr<Encoder::Impl>> wrap(Result<Inner> made) {
  if (!made) return fail(std::move(made.error()));
  // The concrete StreamImpl is converted to a pointer to the base type so every case of open
  // yields one result type.
  return std::unique_ptr<Encoder::Impl>(std::make_unique<StreamImpl<Inner, ReadsFiles>>(std::move(*made)));
}

}  // namespace

Encoder::Encoder(EncodeFormat format, CountingWriter& writer, std::unique_ptr<Impl> impl)
    : format_(format), writer_(&writer), impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

// impl_ is empty after finish or finish_from_file has moved it out, and then this reports false.
bool Encoder::reads_files() const { return impl_ && impl_->reads_files(); }

Result<Encoder::Totals> Encoder::finish_from_file(FilePosition file, const std::function<void(uint64_t)>& progress) {
  // Moving impl_ into a local destroys the codec when this call returns, whatever the result.
  auto impl = std::move(impl_);
  return impl->finish_from_file(file, progress);
}

IoResult<void> Encoder::write_all(std::span<const uint8_t> bytes) { return impl_->write_all(bytes); }

Result<Encoder::Totals> Encoder::finish() {
  auto impl = std::move(impl_);
  return impl->finish();
}

Result<Encoder> Encoder::open(EncodeFormat format, CountingWriter& writer, const EncodeOptions& options) {
  // Starts as an empty pointer that one case of the switch overwrites.
  Result<std::unique_ptr<Impl>> impl = std::unique_ptr<Impl>();
  switch (format) {
    case EncodeFormat::Bzip2:
      // The bzip2 encoder takes the writer as a ByteWriter pointer. The gzip and LZ4 encoders take
      // it by reference and are the two marked as reading files.
      impl = wrap<false>(bz2_encode::Encoder<output::ByteWriter*>::create(&writer, options));
      break;
    case EncodeFormat::Gzip: impl = wrap<true>(gzip::Encoder::create(writer, options)); break;
    case EncodeFormat::Lz4: impl = wrap<true>(lz4_encode::Encoder::create(writer, options)); break;
  }
  if (!impl) return fail(std::move(impl.error()));
  // The Encoder keeps only a pointer to writer, so the CountingWriter must outlive it; the callers
  // in compress.cpp keep both in one scope.
  return Encoder(format, writer, std::move(*impl));
}

}  // namespace qel::encode
