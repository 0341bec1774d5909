// The library's one error type and the I/O error value it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace qel::error {

class Error;

enum class IoKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  NotADirectory,
  Other,
  Uncategorized,
};

const char* io_kind_name(IoKind kind);

// An I/O failure: a kind plus either an operating-system code or a message, and,
// for a library error that had to leave through a byte-writer interface, the
// wrapped error itself so that nothing about it is lost.
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError make(IoKind kind, std::string message);
  static IoError wrap(const Error& error);

  IoKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // For an OS error: the system's description and " (os error N)".
  std::string message() const;
  const Error* wrapped() const { return wrapped_.get(); }
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b);

 private:
  IoKind kind_ = IoKind::Other;
  std::optional<int> os_code_;
  std::string message_;
  std::shared_ptr<const Error> wrapped_;
};

IoKind io_kind_from_errno(int code);

enum class DecodeError : uint8_t {
  InvalidMagic = 0,
  InvalidLevel = 1,
  Truncated = 2,
  CrcMismatch = 3,
  RandomizedBlock = 4,
  InvalidHuffman = 5,
  InvalidBlock = 6,
  BlockOverflow = 7,
};

const char* decode_error_message(DecodeError cause);
const char* decode_error_name(DecodeError cause);

class Error {
 public:
  enum class Kind : uint8_t {
    InvalidBitCount = 0,
    InvalidBitOffset = 1,
    UnexpectedEof = 2,
    InvalidStreamHeader = 3,
    InvalidGzip = 4,
    InvalidLz4 = 5,
    InvalidZip = 6,
    UnsupportedFormat = 7,
    Decode = 8,
    InvalidIndex = 9,
    InvalidConfiguration = 10,
    Io = 11,
  };

  static Error invalid_bit_count(uint8_t bits);
  static Error invalid_bit_offset(uint64_t bit_offset, uint64_t len_bits);
  static Error unexpected_eof(uint64_t bit_offset, uint64_t requested, uint64_t remaining);
  static Error invalid_stream_header();
  static Error invalid_gzip(std::string text);
  static Error invalid_lz4(std::string text);
  static Error invalid_zip(std::string text);
  static Error unsupported_format(std::string text);
  static Error decode(uint64_t bit_offset, DecodeError cause);
  static Error invalid_index(std::string text);
  static Error invalid_configuration(std::string text);
  static Error io(IoError error);

  Kind kind() const { return kind_; }
  uint8_t tag() const { return static_cast<uint8_t>(kind_); }
  std::string message() const;
  std::string debug() const;

  // The same error told of `subject`, the name of what failed as it is to be
  // shown: its message becomes "subject: " and the message it had. Kind,
  // payload and cause stay as they were.
  Error about(std::string subject) &&;
  const std::string& subject() const { return subject_; }

  // Payload accessors; each is meaningful only for the variants that carry it.
  const std::string& text() const { return text_; }
  uint8_t bit_count() const { return static_cast<uint8_t>(a_); }
  uint64_t bit_offset() const { return a_; }
  uint64_t len_bits() const { return b_; }
  uint64_t requested() const { return b_; }
  uint64_t remaining() const { return c_; }
  DecodeError decode_error() const { return cause_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // The underlying cause's message, if the variant has one (Decode, Io).
  std::optional<std::string> source_message() const;

  // Leaving through a byte-writer interface: Io gives back what it carries, every
  // other variant is wrapped whole as kind Other with the same message.
  IoError to_io() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  std::string own_message() const;
  Kind kind_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;
  DecodeError cause_ = DecodeError::InvalidMagic;
  std::string text_;
  std::optional<IoError> io_;
  std::string subject_;
};

}  // namespace qel::error

namespace qel {

template <class T>
using Result = tl::expected<T, error::Error>;
template <class T>
using IoResult = tl::expected<T, error::IoError>;

inline tl::unexpected<error::Error> fail(error::Error e) { return tl::unexpected<error::Error>(std::move(e)); }
inline tl::unexpected<error::IoError> fail_io(error::IoError e) { return tl::unexpected<error::IoError>(std::move(e)); }

// Passes an I/O failure on as the Io variant, unchanged.
template <class T>
Result<T> lift_io(IoResult<T> r) {
  if (!r) return fail(error::Error::io(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace qel

// Early-return helpers for Result/IoResult chains.
#define QEL_TRY(expr)                                                                  \
  do {                                                                                 \
    auto qel_try_result_ = (expr);                                                     \
    if (!qel_try_result_) return ::tl::unexpected(std::move(qel_try_result_.error())); \
  } while (0)

#define QEL_TRY_IO(expr)                                                                                   \
  do {                                                                                                     \
    auto qel_try_result_ = (expr);                                                                         \
    if (!qel_try_result_) return ::qel::fail(::qel::error::Error::io(std::move(qel_try_result_.error()))); \
  } while (0)
