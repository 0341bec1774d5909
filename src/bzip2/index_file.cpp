#include "bzip2/index_file.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bzip2/crc.hpp"
#include "bzip2/format.hpp"
#include "core/bytes.hpp"

namespace qel::index {
namespace {

tl::unexpected<error::Error> invalid(const char* message) { return fail(error::Error::invalid_index(message)); }

bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }
bool mul_overflows(uint64_t a, uint64_t b, uint64_t* product) { return __builtin_mul_overflow(a, b, product); }

// Explicit little-endian fields written into a buffer of the file's exact size:
// the file never depends on the host's layout.
class LeWriter {
 public:
  explicit LeWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { *put(1) = v; }
  void u32(uint32_t v) { bytes::store_le32(put(4), v); }
  void u64(uint64_t v) { bytes::store_le64(put(8), v); }
  void bytes(std::span<const uint8_t> b) { std::copy(b.begin(), b.end(), put(b.size())); }
  size_t written() const { return at_; }

 private:
  uint8_t* put(size_t n) {
    uint8_t* p = out_.data() + at_;
    at_ += n;
    return p;
  }

  std::vector<uint8_t>& out_;
  size_t at_ = 0;
};

// The fields of one record taken in file order; the record was cut to its exact
// size, so no read can run past it.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> record) : record_(record) {}
  void u8(uint8_t& v) { v = *take(1); }
  void u32(uint32_t& v) { v = bytes::load_le32(take(4)); }
  void u64(uint64_t& v) { v = bytes::load_le64(take(8)); }

 private:
  const uint8_t* take(size_t n) {
    const uint8_t* p = record_.subspan(at_, n).data();
    at_ += n;
    return p;
  }

  std::span<const uint8_t> record_;
  size_t at_ = 0;
};

// Each record's fields in file order, stated once for writing (an `LeWriter`
// and a const record) and for reading (`Fields` and a record to fill in).
template <class Io, class Stream>
void stream_fields(Io& io, Stream& s) {
  io.u64(s.header_byte);
  io.u8(s.block_size_100k);
  io.u64(s.first_block);
  io.u64(s.block_count);
  io.u64(s.decoded_start);
  io.u64(s.decoded_bytes);
  io.u64(s.eos_bit);
  io.u32(s.expected_crc);
}

template <class Io, class Block>
void block_fields(Io& io, Block& b) {
  io.u64(b.compressed_start_bit);
  io.u64(b.compressed_end_bit);
  io.u64(b.decoded_start);
  io.u64(b.decoded_bytes);
  io.u32(b.expected_crc);
  io.u64(b.stream);
}

Result<StreamIndex> read_stream(IndexReader& r) {
  auto record = r.take(STREAM_RECORD_BYTES);
  if (!record) return fail(record.error());
  Fields f(*record);
  StreamIndex s;
  stream_fields(f, s);
  return s;
}

Result<BlockIndex> read_block(IndexReader& r) {
  auto record = r.take(BLOCK_RECORD_BYTES);
  if (!record) return fail(record.error());
  Fields f(*record);
  BlockIndex b;
  block_fields(f, b);
  return b;
}

}  // namespace

Result<std::span<const uint8_t>> IndexReader::take(uint64_t n) {
  uint64_t end = 0;
  if (add_overflows(pos_, n, &end)) return invalid("offset overflow");
  if (end > payload_.size()) return invalid("truncated payload");
  auto out = payload_.subspan(pos_, n);
  pos_ = end;
  return out;
}

Result<uint32_t> IndexReader::u32() {
  auto b = take(4);
  if (!b) return fail(b.error());
  return bytes::load_le32(b->data());
}

Result<uint64_t> IndexReader::u64() {
  auto b = take(8);
  if (!b) return fail(b.error());
  return bytes::load_le64(b->data());
}

Result<uint8_t> IndexReader::byte() {
  auto b = take(1);
  if (!b) return fail(b.error());
  return (*b)[0];
}

std::vector<uint8_t> Index::to_bytes() const {
  std::vector<uint8_t> out(HEADER_BYTES + STREAM_RECORD_BYTES * streams.size() + BLOCK_RECORD_BYTES * blocks.size() +
                           TRAILER_BYTES);
  LeWriter w(out);
  w.bytes(FILE_MAGIC);
  w.u32(FILE_VERSION);
  w.u64(source_bytes);
  w.bytes(source_hash);
  w.u64(decoded_bytes);
  w.u64(streams.size());
  w.u64(blocks.size());
  for (const StreamIndex& s : streams) stream_fields(w, s);
  for (const BlockIndex& b : blocks) block_fields(w, b);
  const Hash trailer = blake3(std::span<const uint8_t>(out).first(w.written()));
  w.bytes(trailer);
  return out;
}

Result<Index> Index::from_bytes(std::span<const uint8_t> bytes, std::span<const uint8_t> source) {
  // The trailer first: a damaged byte anywhere is reported before any field is
  // interpreted.
  if (bytes.size() < TRAILER_BYTES) return invalid("truncated header");
  const auto payload = bytes.first(bytes.size() - TRAILER_BYTES);
  const Hash digest = blake3(payload);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - TRAILER_BYTES)) {
    return invalid("payload checksum mismatch");
  }

  IndexReader r(payload);
  auto magic = r.take(FILE_MAGIC.size());
  if (!magic) return fail(magic.error());
  if (!std::equal(magic->begin(), magic->end(), FILE_MAGIC.begin())) return invalid("bad magic");
  auto version = r.u32();
  if (!version) return fail(version.error());
  if (*version != FILE_VERSION) return invalid("unsupported version");

  Index idx;
  auto source_bytes = r.u64();
  if (!source_bytes) return fail(source_bytes.error());
  auto hash = r.take(idx.source_hash.size());
  if (!hash) return fail(hash.error());
  std::copy(hash->begin(), hash->end(), idx.source_hash.begin());
  auto decoded = r.u64();
  if (!decoded) return fail(decoded.error());
  auto stream_count = r.u64();
  if (!stream_count) return fail(stream_count.error());
  auto block_count = r.u64();
  if (!block_count) return fail(block_count.error());

  // The cheap length test spares hashing a source that cannot match.
  if (*source_bytes != source.size()) return invalid("source identity mismatch");
  if (blake3(source) != idx.source_hash) return invalid("source identity mismatch");

  // The counts are tied to the file's length before anything is reserved for them,
  // so a corrupt count can never ask for more memory than the file holds.
  uint64_t stream_space = 0, block_space = 0, record_space = 0;
  if (mul_overflows(*stream_count, STREAM_RECORD_BYTES, &stream_space) ||
      mul_overflows(*block_count, BLOCK_RECORD_BYTES, &block_space) ||
      add_overflows(stream_space, block_space, &record_space)) {
    return invalid("record counts overflow");
  }
  if (payload.size() - HEADER_BYTES != record_space) return invalid("record counts do not match payload length");

  idx.streams.reserve(*stream_count);
  for (uint64_t i = 0; i < *stream_count; ++i) {
    auto s = read_stream(r);
    if (!s) return fail(s.error());
    idx.streams.push_back(*s);
  }
  idx.blocks.reserve(*block_count);
  for (uint64_t i = 0; i < *block_count; ++i) {
    auto b = read_block(r);
    if (!b) return fail(b.error());
    idx.blocks.push_back(*b);
  }
  idx.source_bytes = source.size();
  idx.decoded_bytes = *decoded;
  QEL_TRY(idx.validate());
  return idx;
}

Result<void> Index::validate() const {
  // The length in bits must itself fit in 64 bits.
  if (source_bytes >= (uint64_t{1} << 61)) return invalid("source length overflow");
  const uint64_t source_bits = source_bytes * 8;
  const uint64_t stream_count = streams.size();

  uint64_t total = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const BlockIndex& b = blocks[k];
    if (b.decoded_start != total || b.decoded_bytes == 0) return invalid("block decoded offsets are not contiguous");
    if (!(b.compressed_start_bit < b.compressed_end_bit && b.compressed_end_bit <= source_bits)) {
      return invalid("block compressed range is invalid");
    }
    if (b.stream >= stream_count) return invalid("block stream number is out of range");
    if (add_overflows(total, b.decoded_bytes, &total)) return invalid("decoded offset overflow");
    // Ranges may overlap; only their starts must increase.
    if (k > 0 && blocks[k - 1].compressed_start_bit >= b.compressed_start_bit) {
      return invalid("block compressed offsets are not increasing");
    }
  }
  if (total != decoded_bytes) return invalid("decoded size does not match block records");

  uint64_t next_block = 0, next_decoded = 0;
  for (uint64_t s = 0; s < stream_count; ++s) {
    const StreamIndex& st = streams[s];
    if (st.block_size_100k < 1 || st.block_size_100k > 9 || st.first_block != next_block ||
        st.decoded_start != next_decoded || st.eos_bit > source_bits) {
      return invalid("stream record is inconsistent");
    }
    uint64_t end_block = 0;
    if (add_overflows(next_block, st.block_count, &end_block)) return invalid("stream block count overflow");
    // Bounded before the records of the range are looked at.
    if (end_block > blocks.size()) return invalid("stream block range is out of bounds");
    for (uint64_t k = next_block; k < end_block; ++k) {
      if (blocks[k].stream != s) return invalid("block belongs to the wrong stream");
    }
    if (add_overflows(next_decoded, st.decoded_bytes, &next_decoded)) return invalid("stream size overflow");
    next_block = end_block;
  }
  if (next_block != blocks.size() || next_decoded != total) return invalid("stream records do not cover decoded data");
  return validate_layout();
}

// The checks above hold for records that leave a block out and move the later
// decoded offsets down, and the reader would then return the next block's bytes
// in its place. A bzip2 file leaves no room for that: its streams follow one
// another from the first byte to the last, each block starts on the bit where the
// one before it ends, and the stream CRC folds the block CRCs in order. Records
// that match that layout and whose blocks decode (the reader checks each block's
// bits, CRC and length against its record when it decodes it) name every block
// of the source once and in order. Nothing short of decoding a block shows that
// its decoded length is true, nor the offsets that follow from it.
Result<void> Index::validate_layout() const {
  uint64_t next_header = 0;
  for (const StreamIndex& st : streams) {
    if (st.header_byte != next_header) return invalid("stream does not start where the previous stream ends");
    // Every bit offset here lies within the source, whose length in bits fits.
    uint64_t bit = 8 * st.header_byte + format::HEADER_BITS;
    uint32_t crc = 0;
    for (uint64_t k = st.first_block; k < st.first_block + st.block_count; ++k) {
      const BlockIndex& b = blocks[k];
      if (b.compressed_start_bit != bit) {
        return invalid(k == st.first_block ? "first block does not follow its stream header"
                                           : "block does not start where the previous block ends");
      }
      bit = b.compressed_end_bit;
      crc = crc::fold_stream(crc, b.expected_crc);
    }
    if (st.eos_bit != bit) return invalid("end-of-stream marker is not where the last block ends");
    if (st.expected_crc != crc) return invalid("block CRCs do not combine to the stream CRC");
    // The next stream starts on the byte after this one's end-of-stream record.
    next_header = (st.eos_bit + format::END_RECORD_BITS + 7) / 8;
  }
  if (next_header != source_bytes) return invalid("streams do not end at the end of the source");
  return {};
}

}  // namespace qel::index
