/*
 * Writes filesystem entries as GNU tar members into a compressing stream. write_archive opens an
 * encoder over a counting wrapper of the caller's writer and adapts it with EncoderWriter. It then
 * calls append for each entry in list order, then finish, and only then finishes the encoder, so
 * the encoder's trailer follows the two end blocks. append turns an entry's status into a Member,
 * then into header blocks through headers and header_block, which seals the checksum last, and
 * streams a regular file's data with block padding.
 */
#include "archive/tar_write.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "archive/input_file.hpp"
#include "core/text.hpp"
#include "entry/compress.hpp"

namespace qel::tar_write {
namespace {

// Largest read per pass; a file smaller than this gets a buffer of only its own size.
constexpr size_t kReadSize = 262144;

error::Error io_error(int code) { return error::Error::io(error::IoError::from_errno(code)); }

// Copies at most len bytes and leaves the rest of the field as the zeros of the fresh block; a
// text exactly len bytes long gets no terminating NUL.
void put_text(Block& b, size_t at, size_t len, std::string_view s) {
  std::copy_n(s.begin(), std::min(len, s.size()), b.begin() + static_cast<ptrdiff_t>(at));
}

// A number in a field of `len` bytes, given as its two's complement `bits`:
// octal digits and a NUL when it is not negative and fits, else base 256.
void put_number(Block& b, size_t at, size_t len, uint64_t bits, bool negative) {
  // One past the largest value that len - 1 octal digits hold; for a 12-byte field that is 1 <<
  // 33, so a size of 8 GiB or more goes to base 256.
  const uint64_t octal_limit = uint64_t{1} << (3 * (len - 1));
  if (!negative && bits < octal_limit) {
    uint64_t v = bits;
    // Fills digits from the one before the NUL back to the first, so 420 in an 8-byte field
    // becomes "0000644" then NUL.
    for (size_t i = len - 1; i-- > 0;) {
      b[at + i] = static_cast<uint8_t>('0' + (v & 7));
      v >>= 3;
    }
    b[at + len - 1] = 0;
    return;
  }
  // Big-endian two's complement over the whole field; bytes beyond the 64 bits of the value repeat
  // its sign, so -1 in a 12-byte field is twelve 0xFF bytes.
  for (size_t i = 0; i < len; ++i) {
    const size_t shift = 8 * (len - 1 - i);
    b[at + i] = shift >= 64 ? (negative ? 0xFF : 0x00) : static_cast<uint8_t>(bits >> shift);
  }
  b[at] = static_cast<uint8_t>(b[at] | 0x80);
}

void put_unsigned(Block& b, size_t at, size_t len, uint64_t v) { put_number(b, at, len, v, false); }
void put_signed(Block& b, size_t at, size_t len, int64_t v) { put_number(b, at, len, static_cast<uint64_t>(v), v < 0); }

void seal(Block& b) {
  // The checksum counts its own field as eight spaces; stored as six octal
  // digits, a NUL and a space.
  std::fill_n(b.begin() + tar::kChecksumOffset, tar::kChecksumSize, ' ');
  // Each byte adds at most 255, so six octal digits (up to 262143) hold the sum of a 512-byte
  // block, which is at most 130560.
  uint64_t sum = 0;
  for (uint8_t c : b) sum += c;
  for (size_t i = 6; i-- > 0;) {
    b[tar::kChecksumOffset + i] = static_cast<uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  b[tar::kChecksumOffset + 6] = 0;
  b[tar::kChecksumOffset + 7] = ' ';
}

Block header_block(std::string_view name, char type, uint32_t mode, uint64_t uid, uint64_t gid, uint64_t size,
                   int64_t mtime, std::string_view link) {
  Block b{};
  put_text(b, tar::kNameOffset, tar::kNameSize, name);
  put_unsigned(b, tar::kModeOffset, tar::kModeSize, mode);
  put_unsigned(b, tar::kUidOffset, tar::kUidSize, uid);
  put_unsigned(b, tar::kGidOffset, tar::kGidSize, gid);
  put_unsigned(b, tar::kSizeOffset, tar::kSizeSize, size);
  put_signed(b, tar::kMtimeOffset, tar::kMtimeSize, mtime);
  b[tar::kTypeflagOffset] = static_cast<uint8_t>(type);
  put_text(b, tar::kLinkNameOffset, tar::kLinkNameSize, link);
  std::copy(tar::kGnuMagic.begin(), tar::kGnuMagic.end(), b.begin() + tar::kMagicOffset);
  seal(b);
  return b;
}

void append_padded(std::vector<uint8_t>& out, std::string_view data) {
  out.insert(out.end(), data.begin(), data.end());
  // Zeros up to the next block boundary: with 512-byte blocks, 600 bytes get 424 and 1024 bytes
  // get none.
  out.resize(out.size() + (tar::kBlockSize - data.size() % tar::kBlockSize) % tar::kBlockSize, 0);
}

void append_long(std::vector<uint8_t>& out, char type, const std::string& text) {
  // The record's data is the text plus a NUL, so its size is text.size() + 1; the type byte tells
  // whether it carries the name or the link target.
  const Block h = header_block(tar::kGnuLongLinkName, type, 0, 0, 0, text.size() + 1, 0, "");
  out.insert(out.end(), h.begin(), h.end());
  std::string data = text;
  data.push_back('\0');
  append_padded(out, data);
}

Result<void> write(output::ByteWriter& out, output::ByteSpan bytes) { return lift_io(out.write_all(bytes)); }

error::Error unsupported(const std::string& source) {
  return error::Error::io(error::IoError::make(
      error::IoKind::InvalidInput, fmt::format("unsupported filesystem entry {}", text::escape_controls(source))));
}

// Directories get a trailing slash; mode keeps the permission, setuid, setgid and sticky bits;
// size stays 0 for callers that store no data.
Member member_of(const zip::PathInput& input, const struct stat& st, char type) {
  Member m;
  m.name = input.name;
  if (type == tar::kTypeDirectory && (m.name.empty() || m.name.back() != '/')) m.name += '/';
  m.type = type;
  m.mode = static_cast<uint32_t>(st.st_mode) & 07777;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mtime = st.st_mtim.tv_sec;
  return m;
}

// Hands every write to a stream encoder.
class EncoderWriter final : public output::ByteWriter {
 public:
  explicit EncoderWriter(encode::Encoder& encoder) : encoder_(&encoder) {}
  IoResult<size_t> write(output::ByteSpan bytes) override {
    QEL_TRY(encoder_->write_all(bytes));
    return bytes.size();
  }

 private:
  encode::Encoder* encoder_;
};

}  // namespace

// A long link target comes first, then a long name; each is still truncated into the main header
// by put_text.
std::vector<uint8_t> headers(const Member& m) {
  std::vector<uint8_t> out;
  if (m.link.size() > tar::kLinkNameSize) append_long(out, tar::kTypeGnuLongLink, m.link);
  if (m.name.size() > tar::kNameSize) append_long(out, tar::kTypeGnuLongName, m.name);
  const Block h = header_block(m.name, m.type, m.mode, m.uid, m.gid, m.size, m.mtime, m.link);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

Result<void> append(output::ByteWriter& out, const zip::PathInput& input) {
  struct stat st {};
  if (::lstat(input.source.c_str(), &st) != 0) return fail(io_error(errno));
  if (S_ISDIR(st.st_mode)) return write(out, headers(member_of(input, st, tar::kTypeDirectory)));
  if (S_ISLNK(st.st_mode)) {
    auto target = zip::symlink_bytes(input.source);
    if (!target) return fail(error::Error::io(std::move(target.error())));
    Member m = member_of(input, st, tar::kTypeSymlink);
    m.link.assign(target->begin(), target->end());
    return write(out, headers(m));
  }
  // Anything other than a directory, link or regular file, such as a FIFO or device, is refused.
  if (!S_ISREG(st.st_mode)) return fail(unsupported(input.source));

  // The header describes the file as opened, so a file replaced since the
  // lstat above is archived as what is read, or refused.
  auto opened = archive_io::open_entry(input.source);
  if (!opened) return fail(error::Error::io(std::move(opened.error())));
  if (!opened->regular()) return fail(unsupported(input.source));
  Member m = member_of(input, opened->status, tar::kTypeFile);
  m.size = static_cast<uint64_t>(opened->status.st_size);
  QEL_TRY(write(out, headers(m)));

  // The data is exactly the header's size: a file that shrinks or grows
  // while it is read fails the archive rather than be stored cut or padded.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(m.size, kReadSize)));
  uint64_t left = m.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    QEL_TRY(archive_io::read_exactly(opened->fd.get(), buffer.data(), want, input.source));
    QEL_TRY(write(out, output::ByteSpan(buffer.data(), want)));
    left -= want;
  }
  QEL_TRY(archive_io::read_to_end(opened->fd.get(), input.source));
  static constexpr Block kZeros{};
  // Pads the data to a whole block with part of one static zero block; a size that is already a
  // multiple of the block gives 0.
  const size_t pad = (tar::kBlockSize - m.size % tar::kBlockSize) % tar::kBlockSize;
  return write(out, output::ByteSpan(kZeros.data(), pad));
}

Result<void> finish(output::ByteWriter& out) {
  static constexpr std::array<uint8_t, tar::kEndSize> kEnd{};
  return write(out, kEnd);
}

Result<void> write_archive(output::ByteWriter& writer, encode::EncodeFormat format,
                           const std::vector<zip::PathInput>& entries, const encode::EncodeOptions& options) {
  encode::CountingWriter counter(writer, std::make_shared<uint64_t>(0));
  auto encoder = encode::Encoder::open(format, counter, options);
  if (!encoder) return fail(std::move(encoder.error()));
  EncoderWriter tar(*encoder);
  // The first entry that fails ends the archive; the end blocks and encoder trailer are then never
  // written.
  for (const zip::PathInput& input : entries) QEL_TRY(append(tar, input));
  QEL_TRY(finish(tar));
  auto finished = encoder->finish();
  if (!finished) return fail(std::move(finished.error()));
  return {};
}

}  // namespace qel::tar_write
