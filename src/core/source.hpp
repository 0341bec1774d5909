// Shared read-only input bytes: an owned buffer or a read-only map of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.hpp"
#include "core/error.hpp"

namespace qel::source {

// What read_at got: every byte asked for, fewer at the end of the file, or
// the errno of a failed read with the bytes read before it.
struct FileRead {
  uint64_t bytes = 0;
  int error = 0;
};

// Reads up to `size` bytes at `offset` of the file open on `fd` without
// moving its offset, so threads may read one descriptor side by side; an
// interrupted read is resumed.
FileRead read_at(int fd, uint8_t* to, uint64_t size, uint64_t offset);

// The size of the file open on `fd` now, 0 when it cannot be had.
uint64_t file_size(int fd);

class SourceInner;

class Source {
 public:
  Source();  // empty
  // Regular files are mapped read-only; an empty regular file is an empty input.
  // A file that shrinks while it is mapped costs no signal: the vanished bytes
  // read as zeros and unchanged() says so, which every user of the bytes asks
  // before it trusts what it made of them. A file that grows is read as long
  // as it was; one rewritten in place within its length is read as found.
  // Pipes, FIFOs, sockets and devices are read to their end like standard input:
  // their reported length says nothing about how much they hold.
  static IoResult<Source> open(const std::string& path);
  // open() for a decoder of the whole input with `options` (their thread count
  // and memory limit): a regular file goes through hold_for_decoding.
  static IoResult<Source> open_for_decoding(const std::string& path, const decode::DecodeOptions& options);
  // Maps the first `size` bytes of the regular file open on `fd` (which stays
  // the caller's); a size of 0 is an empty input. `name` is the one the
  // changed-input error gives.
  static IoResult<Source> map_file(int fd, uint64_t size, std::string_view name = {});
  // Reads the first `size` bytes of the regular file open on `fd` (which stays
  // the caller's) into memory of its own, with up to `readers` threads side by
  // side. For a whole-input decoder on several threads this is cheaper than a
  // map: each small page of a map costs a fault on its first touch, paid by the
  // decoding threads all at once (on virtual machines that keep shadow page
  // tables, microseconds each, served one after another), while this memory
  // takes huge pages where the system gives them. It costs memory of the
  // input's size, so callers keep it for inputs that are small beside the
  // memory they may use. A file that shrank meanwhile is the changed-input error.
  static IoResult<Source> read_file(int fd, uint64_t size, unsigned readers, std::string_view name = {});
  // A regular file for such a decoder: read into memory when it decodes on
  // several threads and the file is at least 4 MiB and at most a quarter of
  // the memory limit and an eighth of the machine's memory; mapped otherwise
  // (one thread gains nothing from the copy, and small files fault cheaply).
  // LZ4 frames stay mapped: their decoder reads its blocks with pread.
  static IoResult<Source> hold_for_decoding(int fd, uint64_t size, const decode::DecodeOptions& options,
                                            std::string_view name = {});
  static Source from_bytes(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_mapped() const;
  // The I/O error "<name>: input changed while it was read" once a read of a
  // mapped file found it shorter than when it was mapped; then nothing decoded
  // from the bytes may be trusted.
  IoResult<void> unchanged() const;

 private:
  friend class StreamReader;
  explicit Source(std::shared_ptr<const SourceInner> inner);
  std::shared_ptr<const SourceInner> inner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads a stream (standard input, a FIFO, a device) into memory that grows in
// place: an anonymous mapping the kernel enlarges without copying, filled by
// large reads, so the peak is the input itself plus a few MiB. The first bytes
// can be looked at before the rest is read, so an input that is plainly wrong
// is refused without reading it to its end.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}
  StreamReader(StreamReader&& other) noexcept;
  StreamReader& operator=(StreamReader&&) = delete;
  StreamReader(const StreamReader&) = delete;
  ~StreamReader();

  // Reads until at least `n` bytes are held or the stream has ended; returns all
  // bytes held so far.
  IoResult<std::span<const uint8_t>> read_at_least(size_t n);

  // Reads to the end and hands the bytes over as a source.
  IoResult<Source> finish();

 private:
  IoResult<void> read_some();
  int fd_;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  bool ended_ = false;
};

// The changed-input error for the input called `name` (none when empty).
error::IoError input_changed(std::string_view name);

// Reads a descriptor to its end (standard input, FIFOs and the like).
IoResult<std::vector<uint8_t>> read_all(int fd);

}  // namespace qel::source
