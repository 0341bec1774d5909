/*
 * Describes and renders the library's errors. `IoError` holds a kind plus an OS code
 * (`from_errno`), a message (`make`) or a copied library error (`wrap`), and its text prefers the
 * system description whenever an OS code is set. `Error` is built only through named factories
 * that fill the general payload fields `a_`, `b_`, `c_`, `text_`, `cause_` or `io_` according to
 * its kind, and `own_message` and `debug` read them back by that same kind. `about` adds a subject
 * prefix to the message. `to_io` and `IoError::wrap` let an `Error` pass through interfaces that
 * speak only `IoError`.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace qel::error {

using text::quoted;

namespace {

std::string system_description(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // A null return falls back to a fixed text, so callers always get a string.
  return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

const char* io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::Other: return "Other";
    case IoKind::Uncategorized: return "Uncategorized";
  }
  // Reached only for a value outside the enumerators, which is named like the catch-all kind.
  return "Uncategorized";
}

// OS codes never map to InvalidData: that kind is reserved for the library's own
// data-limit failures, which the front end reports with a different exit status.
IoKind io_kind_from_errno(int code) {
  // EACCES and EPERM both become PermissionDenied, and any code not listed becomes Uncategorized.
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EPIPE: return IoKind::BrokenPipe;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOTDIR: return IoKind::NotADirectory;
    default: return IoKind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = io_kind_from_errno(code);
  // `message_` stays empty here, because `message()` derives its text from the code instead.
  e.os_code_ = code;
  return e;
}

IoError IoError::make(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::wrap(const Error& error) {
  IoError e;
  e.kind_ = IoKind::Other;
  // Captured now through `message()`, so any subject the error carries is part of this text.
  e.message_ = error.message();
  // The copy sits behind a shared pointer, so copies of this IoError share one wrapped Error.
  e.wrapped_ = std::make_shared<const Error>(error);
  return e;
}

std::string IoError::message() const {
  // When an OS code is present, `message_` is ignored even if it is set.
  if (os_code_) return fmt::format("{} (os error {})", system_description(*os_code_), *os_code_);
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, io_kind_name(kind_),
                       quoted(system_description(*os_code_)));
  }
  // A wrapped error renders with its own `debug`, which for an Io kind nests the carried IoError
  // in turn.
  if (wrapped_) return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), wrapped_->debug());
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), quoted(message_));
}

bool operator==(const IoError& a, const IoError& b) {
  // Compares rendered messages, not `wrapped_`: two wrapped errors of different kinds but equal
  // text compare equal.
  return a.kind_ == b.kind_ && a.os_code_ == b.os_code_ && a.message() == b.message();
}

const char* decode_error_message(DecodeError cause) {
  switch (cause) {
    case DecodeError::InvalidMagic: return "invalid bzip2 magic";
    case DecodeError::InvalidLevel: return "invalid bzip2 block size";
    case DecodeError::Truncated: return "unexpected end of bzip2 stream";
    case DecodeError::CrcMismatch: return "bzip2 CRC mismatch";
    case DecodeError::RandomizedBlock: return "legacy randomized bzip2 block not supported";
    case DecodeError::InvalidHuffman: return "invalid bzip2 Huffman table";
    case DecodeError::InvalidBlock: return "invalid bzip2 block structure";
    case DecodeError::BlockOverflow: return "bzip2 block exceeds its declared size";
  }
  // Out-of-range causes share the InvalidBlock text, matching the name fallback below.
  return "invalid bzip2 block structure";
}

const char* decode_error_name(DecodeError cause) {
  switch (cause) {
    case DecodeError::InvalidMagic: return "InvalidMagic";
    case DecodeError::InvalidLevel: return "InvalidLevel";
    case DecodeError::Truncated: return "Truncated";
    case DecodeError::CrcMismatch: return "CrcMismatch";
    case DecodeError::RandomizedBlock: return "RandomizedBlock";
    case DecodeError::InvalidHuffman: return "InvalidHuffman";
    case DecodeError::InvalidBlock: return "InvalidBlock";
    case DecodeError::BlockOverflow: return "BlockOverflow";
  }
  return "InvalidBlock";
}

Error Error::invalid_bit_count(uint8_t bits) {
  Error e(Kind::InvalidBitCount);
  // The 8-bit count is widened into `a_`, and `bit_count()` narrows it back.
  e.a_ = bits;
  return e;
}
Error Error::invalid_bit_offset(uint64_t bit_offset, uint64_t len_bits) {
  Error e(Kind::InvalidBitOffset);
  e.a_ = bit_offset;
  e.b_ = len_bits;
  return e;
}
Error Error::unexpected_eof(uint64_t bit_offset, uint64_t requested, uint64_t remaining) {
  Error e(Kind::UnexpectedEof);
  e.a_ = bit_offset;
  e.b_ = requested;
  e.c_ = remaining;
  return e;
}
Error Error::invalid_stream_header() { return Error(Kind::InvalidStreamHeader); }

// Stamps out the factories whose only payload is the caller's text in `text_`.
#define QEL_TEXT_VARIANT(fn, kind)    \
  Error Error::fn(std::string text) { \
    Error e(Kind::kind);              \
    e.text_ = std::move(text);        \
    return e;                         \
  }
QEL_TEXT_VARIANT(invalid_gzip, InvalidGzip)
QEL_TEXT_VARIANT(invalid_lz4, InvalidLz4)
QEL_TEXT_VARIANT(invalid_zip, InvalidZip)
QEL_TEXT_VARIANT(unsupported_format, UnsupportedFormat)
QEL_TEXT_VARIANT(invalid_index, InvalidIndex)
QEL_TEXT_VARIANT(invalid_configuration, InvalidConfiguration)
#undef QEL_TEXT_VARIANT

Error Error::decode(uint64_t bit_offset, DecodeError cause) {
  Error e(Kind::Decode);
  // `a_` carries the bit offset for the Decode, InvalidBitOffset and UnexpectedEof kinds alike, so
  // `bit_offset()` serves all three.
  e.a_ = bit_offset;
  e.cause_ = cause;
  return e;
}

Error Error::io(IoError error) {
  Error e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string Error::message() const {
  // For example, subject "a.bz2" with InvalidStreamHeader gives "a.bz2: input does not start with
  // a bzip2 BZh1-BZh9 header".
  if (subject_.empty()) return own_message();
  return subject_ + ": " + own_message();
}

// Callable only on an rvalue, and it replaces any earlier subject rather than stacking a second
// prefix.
Error Error::about(std::string subject) && {
  subject_ = std::move(subject);
  return std::move(*this);
}

std::string Error::own_message() const {
  switch (kind_) {
    case Kind::InvalidBitCount: return fmt::format("cannot read {} bits at once; maximum is 64", a_);
    case Kind::InvalidBitOffset: return fmt::format("bit offset {} is beyond the {}-bit input", a_, b_);
    case Kind::UnexpectedEof:
      return fmt::format("unexpected end of input at bit {}: requested {} bits, {} remain", a_, b_, c_);
    case Kind::InvalidStreamHeader: return "input does not start with a bzip2 BZh1-BZh9 header";
    case Kind::InvalidGzip: return "invalid gzip stream: " + text_;
    case Kind::InvalidLz4: return "invalid LZ4 frame: " + text_;
    case Kind::InvalidZip: return "invalid ZIP archive: " + text_;
    case Kind::UnsupportedFormat: return text_;
    case Kind::Decode: return fmt::format("bzip2 decode error at bit {}: {}", a_, decode_error_message(cause_));
    case Kind::InvalidIndex: return "invalid qel index: " + text_;
    case Kind::InvalidConfiguration: return "invalid configuration: " + text_;
    // Only `io()` creates the Io kind, and it always sets `io_`, so this dereference has a value.
    case Kind::Io: return io_->message();
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

// The subject is not part of this rendering; only `message()` shows it.
std::string Error::debug() const {
  switch (kind_) {
    case Kind::InvalidBitCount: return fmt::format("InvalidBitCount({})", a_);
    case Kind::InvalidBitOffset: return fmt::format("InvalidBitOffset {{ bit_offset: {}, len_bits: {} }}", a_, b_);
    case Kind::UnexpectedEof:
      return fmt::format("UnexpectedEof {{ bit_offset: {}, requested: {}, remaining: {} }}", a_, b_, c_);
    case Kind::InvalidStreamHeader: return "InvalidStreamHeader";
    case Kind::InvalidGzip: return "InvalidGzip(" + quoted(text_) + ")";
    case Kind::InvalidLz4: return "InvalidLz4(" + quoted(text_) + ")";
    case Kind::InvalidZip: return "InvalidZip(" + quoted(text_) + ")";
    case Kind::UnsupportedFormat: return "UnsupportedFormat(" + quoted(text_) + ")";
    case Kind::Decode: return fmt::format("Decode {{ bit_offset: {}, source: {} }}", a_, decode_error_name(cause_));
    case Kind::InvalidIndex: return "InvalidIndex(" + quoted(text_) + ")";
    case Kind::InvalidConfiguration: return "InvalidConfiguration(" + quoted(text_) + ")";
    case Kind::Io: return "Io(" + io_->debug() + ")";
  }
  return {};
}

std::optional<std::string> Error::source_message() const {
  // Returns the cause's bare text, without the bit offset or the subject that `message()` adds.
  if (kind_ == Kind::Decode) return std::string(decode_error_message(cause_));
  if (kind_ == Kind::Io) return io_->message();
  return std::nullopt;
}

IoError Error::to_io() const {
  // The carried IoError comes back as it is, so a subject set on this Error is not in its message,
  // unlike the wrapped case below.
  if (kind_ == Kind::Io) return *io_;
  return IoError::wrap(*this);
}

}  // namespace qel::error
