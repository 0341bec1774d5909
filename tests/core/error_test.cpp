/*
 * Checks the error type's visible contract: each variant's numeric tag and rendered message, the
 * text for each bzip2 decode cause, which variants expose a source message, the subject prefix
 * added by `about`, the field-by-field debug form, and conversion to and from `IoError`.
 * Operating-system errors are built with `from_errno`, so their kind and message follow from the
 * errno table and `strerror`. Conversion is checked both ways, so a plain I/O error round-trips
 * unchanged while any other variant comes back wrapped as I/O.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using qel::error::DecodeError;
using qel::error::Error;
using qel::error::IoError;
using qel::error::IoKind;

// Tags 0 to 11 follow the order in which the variants are listed here; a variant's tag does not
// depend on its text.
TEST(ErrorMessages, EveryVariantRendersItsTemplate) {
  struct Case {
    Error error;
    uint8_t tag;
    const char* message;
  };
  // The last two entries cover empty text: `unsupported_format` renders it bare, while
  // `invalid_gzip` keeps its prefix and the trailing ": ".
  const Case cases[] = {
      {Error::invalid_bit_count(65), 0, "cannot read 65 bits at once; maximum is 64"},
      {Error::invalid_bit_offset(100, 64), 1, "bit offset 100 is beyond the 64-bit input"},
      {Error::unexpected_eof(17, 32, 5), 2, "unexpected end of input at bit 17: requested 32 bits, 5 remain"},
      {Error::invalid_stream_header(), 3, "input does not start with a bzip2 BZh1-BZh9 header"},
      {Error::invalid_gzip("at byte 3: bad"), 4, "invalid gzip stream: at byte 3: bad"},
      {Error::invalid_lz4("x"), 5, "invalid LZ4 frame: x"},
      {Error::invalid_zip("y"), 6, "invalid ZIP archive: y"},
      {Error::unsupported_format("ZIP archives do not have one decoded byte stream"), 7,
       "ZIP archives do not have one decoded byte stream"},
      {Error::decode(32, DecodeError::BlockOverflow), 8,
       "bzip2 decode error at bit 32: bzip2 block exceeds its declared size"},
      {Error::invalid_index("z"), 9, "invalid qel index: z"},
      {Error::invalid_configuration("a parallel job reservation exceeds the memory limit"), 10,
       "invalid configuration: a parallel job reservation exceeds the memory limit"},
      {Error::io(IoError::make(IoKind::BrokenPipe, "output reader stopped reading")), 11,
       "output reader stopped reading"},
      {Error::unsupported_format(""), 7, ""},
      {Error::invalid_gzip(""), 4, "invalid gzip stream: "},
  };
  for (const auto& c : cases) {
    // The message is streamed into the tag check so a failing tag names its case.
    EXPECT_EQ(c.error.tag(), c.tag) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ErrorMessages, DecodeCausesInOrder) {
  const char* texts[] = {"invalid bzip2 magic",
                         "invalid bzip2 block size",
                         "unexpected end of bzip2 stream",
                         "bzip2 CRC mismatch",
                         "legacy randomized bzip2 block not supported",
                         "invalid bzip2 Huffman table",
                         "invalid bzip2 block structure",
                         "bzip2 block exceeds its declared size"};
  // Casting 0 to 7 requires the eight causes to be numbered in the same order as `texts`; the
  // decode error's source message is the cause's text alone, without the bit offset.
  for (uint8_t v = 0; v < 8; ++v) {
    auto cause = static_cast<DecodeError>(v);
    EXPECT_EQ(qel::error::decode_error_message(cause), std::string(texts[v]));
    Error e = Error::decode(7, cause);
    EXPECT_EQ(e.decode_error(), cause);
    EXPECT_EQ(e.source_message(), std::string(texts[v]));
  }
}

TEST(ErrorMessages, SourceOnlyForDecodeAndIo) {
  // Variants other than decode and I/O have no source, so the result converts to false.
  EXPECT_FALSE(Error::invalid_gzip("x").source_message());
  EXPECT_FALSE(Error::invalid_stream_header().source_message());
  Error io = Error::io(IoError::from_errno(ENOENT));
  // For an I/O error the source is the whole message.
  EXPECT_EQ(io.source_message(), io.message());
}

TEST(ErrorMessages, OsErrorCarriesSystemTextAndCode) {
  Error e = Error::io(IoError::from_errno(ENOENT));
  // The 2 is ENOENT's number on Linux, which `from_errno` appends after the system text.
  EXPECT_EQ(e.message(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(e.io_error()->kind(), IoKind::NotFound);
}

TEST(ErrorMessages, SubjectGoesInFrontAndKeepsTheRest) {
  // `about` only adds a subject: kind, bit offset, source and debug form stay as without it.
  Error e = Error::decode(40, DecodeError::CrcMismatch).about("a.bz2");
  EXPECT_EQ(e.message(), "a.bz2: bzip2 decode error at bit 40: bzip2 CRC mismatch");
  EXPECT_EQ(e.subject(), "a.bz2");
  EXPECT_EQ(e.kind(), Error::Kind::Decode);
  EXPECT_EQ(e.bit_offset(), 40u);
  EXPECT_EQ(e.source_message(), "bzip2 CRC mismatch");
  EXPECT_EQ(e.debug(), "Decode { bit_offset: 40, source: CrcMismatch }");
  EXPECT_EQ(Error::invalid_gzip("x").about("b.gz").message(), "b.gz: invalid gzip stream: x");
  EXPECT_EQ(Error::invalid_gzip("x").message(), "invalid gzip stream: x");
}

TEST(ErrorMessages, DebugNamesFieldsInOrderAndEscapesText) {
  EXPECT_EQ(Error::unexpected_eof(17, 32, 5).debug(), "UnexpectedEof { bit_offset: 17, requested: 32, remaining: 5 }");
  EXPECT_EQ(Error::invalid_bit_offset(100, 64).debug(), "InvalidBitOffset { bit_offset: 100, len_bits: 64 }");
  EXPECT_EQ(Error::decode(32, DecodeError::BlockOverflow).debug(), "Decode { bit_offset: 32, source: BlockOverflow }");
  // Text is shown quoted, with the quote and the newline escaped, so `a"b`, newline, `c` becomes
  // `"a\"b\nc"`.
  EXPECT_EQ(Error::invalid_zip("a\"b\nc").debug(), "InvalidZip(\"a\\\"b\\nc\")");
}

TEST(ErrorConversion, IoRoundTripKeepsKindCodeAndMessage) {
  // Equality after the round trip covers kind, OS code and message.
  for (int code : {ENOENT, EACCES, EEXIST, EPIPE, EIO, ENOSPC}) {
    IoError original = IoError::from_errno(code);
    IoError back = Error::io(original).to_io();
    EXPECT_EQ(back, original);
    EXPECT_EQ(back.os_code(), code);
  }
  IoError custom = IoError::make(IoKind::InvalidData, "limit exceeded");
  EXPECT_EQ(Error::io(custom).to_io(), custom);
}

TEST(ErrorConversion, NonIoVariantsWrapAsOtherAndStayIo) {
  Error lz4 = Error::invalid_lz4("x");
  // A non-I/O variant becomes kind Other, takes the error's full message, and keeps the original
  // reachable through `wrapped()`.
  IoError wrapped = lz4.to_io();
  EXPECT_EQ(wrapped.kind(), IoKind::Other);
  EXPECT_EQ(wrapped.message(), "invalid LZ4 frame: x");
  ASSERT_NE(wrapped.wrapped(), nullptr);
  EXPECT_EQ(wrapped.wrapped()->kind(), Error::Kind::InvalidLz4);
  // Rebuilding from the wrapped I/O error gives kind Io, not InvalidLz4, while the text stays the
  // same.
  Error back = Error::io(wrapped);
  EXPECT_EQ(back.kind(), Error::Kind::Io);
  EXPECT_EQ(back.message(), "invalid LZ4 frame: x");
}

// Both EACCES and EPERM map to PermissionDenied; EIO has no kind of its own and falls to
// Uncategorized.
TEST(ErrorConversion, ErrnoKindTable) {
  struct {
    int code;
    IoKind kind;
  } cases[] = {{ENOENT, IoKind::NotFound},      {EACCES, IoKind::PermissionDenied}, {EPERM, IoKind::PermissionDenied},
               {EEXIST, IoKind::AlreadyExists}, {EPIPE, IoKind::BrokenPipe},        {EINTR, IoKind::Interrupted},
               {EINVAL, IoKind::InvalidInput},  {ENOTDIR, IoKind::NotADirectory},   {EIO, IoKind::Uncategorized}};
  for (auto c : cases) EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind) << c.code;
}
