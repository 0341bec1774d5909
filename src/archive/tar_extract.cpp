#include "archive/tar_extract.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "archive/staging.hpp"
#include "archive/tar_reader.hpp"
#include "archive/tar_unpack.hpp"

namespace qel::tar_extract {

using error::Error;
using error::IoError;
using error::IoKind;

namespace {

// The rest of the stream is read in pieces of this size after the archive
// ended, so that the decoder reaches its trailer checks.
constexpr size_t kDrainPiece = 8192;

// Decoded bytes the pipe may hold ahead of the unpacker. The unpacker's pace
// swings with the entries (a run of small files, a large file's write), and a
// pipe that only hands over one chunk at a time stops the decoder, with all its
// workers, every time the unpacker falls behind by a chunk. This much absorbs
// those swings while the memory stays bounded.
constexpr size_t kPipeAhead = size_t{16} << 20;

bool is_broken_pipe(const Error& e) {
  return e.kind() == Error::Kind::Io && e.io_error() != nullptr && e.io_error()->kind() == IoKind::BrokenPipe;
}

// What the decoder thread hands back when it is joined.
struct DecoderOutcome {
  std::optional<Result<void>> result;  // empty when the decoder panicked
};

Result<void> read_and_unpack(output::PipeReader& reader, const archive_extract::Staging& staged, const SkipFn& skipped,
                             size_t keep_limit, unsigned workers, Result<void>& drain) {
  tar::PipeSource source(reader);
  tar::Reader tar_reader(source);
  auto unpacked = unpack_archive(tar_reader, staged.fd(), staged.path().size(), skipped, keep_limit, workers);
  if (!unpacked) return fail(Error::io(std::move(unpacked.error())));
  uint8_t piece[kDrainPiece];
  while (reader.read(piece) > 0) {
  }
  drain = {};
  return {};
}

}  // namespace

Result<void> unpack(const std::string& destination, bool force, const DecodeFn& decode, const SkipFn& skipped,
                    size_t keep_limit, unsigned workers, size_t largest_handed_over) {
  auto staged = archive_extract::staging(destination);
  if (!staged) return fail(std::move(staged.error()));

  auto [writer, reader] = output::pipe(output::PipeOptions{kPipeAhead, largest_handed_over});
  DecoderOutcome outcome;
  std::thread decoder;
  try {
    decoder = std::thread([&outcome, &decode, w = std::move(writer)]() mutable {
      // The writer goes away when this body ends, however it ends, which is
      // the end of the data for the reader.
      output::PipeWriter sink = std::move(w);
      try {
        outcome.result = decode(sink);
      } catch (...) {
        outcome.result.reset();
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::io(IoError::make(error::io_kind_from_errno(e.code().value()),
                                        std::string("failed to start the decoder thread: ") + e.what())));
  }

  Result<void> tar_result;
  Result<void> drain;
  try {
    tar_result = read_and_unpack(reader, *staged, skipped, keep_limit, workers, drain);
  } catch (const std::bad_alloc&) {
    tar_result = fail(Error::io(IoError::from_errno(ENOMEM)));
  } catch (...) {
    // Nothing may unwind past the running decoder thread.
    tar_result = fail(Error::io(IoError::make(IoKind::Other, "unexpected failure while unpacking tar")));
  }
  // Releasing the reader wakes a decoder blocked on the pipe: its next write
  // fails with a broken pipe, so the join below always returns.
  { output::PipeReader released = std::move(reader); }
  decoder.join();

  Result<void> chosen;
  if (!outcome.result) {
    chosen = fail(Error::invalid_configuration("decoder worker panicked while extracting tar"));
  } else if (!*outcome.result && !(is_broken_pipe(outcome.result->error()) && !tar_result)) {
    chosen = std::move(*outcome.result);
  } else if (!tar_result) {
    chosen = std::move(tar_result);
  } else {
    chosen = std::move(drain);
  }
  if (!chosen) return chosen;
  return archive_extract::commit(*staged, force);
}

}  // namespace qel::tar_extract
