#include "core/source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "core/platform.hpp"
#include "core/stream.hpp"
#include "core/text.hpp"

namespace qel::source {

FileRead read_at(int fd, uint8_t* to, uint64_t size, uint64_t offset) {
  FileRead r;
  while (r.bytes < size) {
    const ssize_t n = ::pread(fd, to + r.bytes, size - r.bytes, static_cast<off_t>(offset + r.bytes));
    if (n > 0) {
      r.bytes += static_cast<uint64_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.error = errno;
      break;
    }
  }
  return r;
}

uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
}

using error::IoError;

class SourceInner {
 public:
  explicit SourceInner(std::vector<uint8_t> owned) : owned_(std::move(owned)) {}
  // A watched map (see platform::watch_mapping) of the file `file` (its
  // fstat), owned from now on.
  SourceInner(void* map, size_t length, int watch, std::string_view name, const struct stat& file)
      : map_(map), map_length_(length), watch_(watch), name_(name), device_(file.st_dev), inode_(file.st_ino) {}
  // Bytes of an anonymous mapping of `capacity` bytes, owned from now on.
  SourceInner(uint8_t* anonymous, size_t capacity, size_t size)
      : anonymous_(anonymous), anonymous_capacity_(capacity), anonymous_size_(size) {}
  SourceInner(const SourceInner&) = delete;
  SourceInner& operator=(const SourceInner&) = delete;
  ~SourceInner() {
    if (map_) {
      platform::unwatch_mapping(watch_);
      ::munmap(map_, map_length_);
    }
    if (anonymous_) platform::unmap_anonymous(anonymous_, anonymous_capacity_);
  }
  const uint8_t* data() const {
    if (anonymous_) return anonymous_;
    return map_ ? static_cast<const uint8_t*>(map_) : owned_.data();
  }
  size_t size() const {
    if (anonymous_) return anonymous_size_;
    return map_ ? map_length_ : owned_.size();
  }
  bool mapped() const { return map_ != nullptr; }
  // Bytes past a file's end within its last page read as zeros without a
  // fault, so a shrink that ends there is seen only in the file's length: the
  // name is looked up again, and while it is still the same file its length
  // tells. A file renamed away meanwhile is known by its faults alone.
  bool changed() const {
    if (map_ == nullptr) return false;
    if (platform::mapping_changed(watch_)) return true;
    struct stat now {};
    if (name_.empty() || ::stat(name_.c_str(), &now) != 0) return false;
    return now.st_dev == device_ && now.st_ino == inode_ && static_cast<uint64_t>(now.st_size) < map_length_;
  }
  const std::string& name() const { return name_; }

 private:
  std::vector<uint8_t> owned_;
  void* map_ = nullptr;
  size_t map_length_ = 0;
  int watch_ = -1;
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint8_t* anonymous_ = nullptr;
  size_t anonymous_capacity_ = 0;
  size_t anonymous_size_ = 0;
};

Source::Source() : Source(std::make_shared<const SourceInner>(std::vector<uint8_t>{})) {}

Source::Source(std::shared_ptr<const SourceInner> inner) : inner_(std::move(inner)) {
  data_ = inner_->data();
  size_ = inner_->size();
}

Source Source::from_bytes(std::vector<uint8_t> bytes) {
  return Source(std::make_shared<const SourceInner>(std::move(bytes)));
}

bool Source::is_mapped() const { return inner_->mapped(); }

IoError input_changed(std::string_view name) {
  const std::string_view what = "input changed while it was read";
  return IoError::make(error::IoKind::Other,
                       name.empty() ? std::string(what) : fmt::format("{}: {}", text::escape_controls(name), what));
}

IoResult<void> Source::unchanged() const {
  if (inner_->changed()) return fail_io(input_changed(inner_->name()));
  return {};
}

namespace {

// The first mapping; doubled whenever it is full. Untouched pages cost nothing.
constexpr size_t kFirstCapacity = size_t{8} << 20;
// One read asks for at most this much, so a slow stream is not asked for
// gigabytes at once while a fast one needs few calls.
constexpr size_t kLargestRead = size_t{4} << 20;
// Asked of a pipe's kernel buffer (the unprivileged limit), so each read
// brings more than the default 64 KiB.
constexpr int kPipeBuffer = 1 << 20;

}  // namespace

StreamReader::StreamReader(StreamReader&& other) noexcept
    : fd_(other.fd_), data_(other.data_), capacity_(other.capacity_), size_(other.size_), ended_(other.ended_) {
  other.data_ = nullptr;
  other.capacity_ = 0;
  other.size_ = 0;
}

StreamReader::~StreamReader() {
  if (data_) platform::unmap_anonymous(data_, capacity_);
}

IoResult<void> StreamReader::read_some() {
  if (size_ == capacity_) {
    if (data_ == nullptr) {
#if defined(F_SETPIPE_SZ)
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeBuffer);
#endif
      void* p = platform::map_anonymous(kFirstCapacity);
      if (p == nullptr) return fail_io(IoError::from_errno(ENOMEM));
      data_ = static_cast<uint8_t*>(p);
      capacity_ = kFirstCapacity;
    } else {
      void* p = platform::remap_anonymous(data_, capacity_, capacity_ * 2);
      if (p == nullptr) return fail_io(IoError::from_errno(ENOMEM));
      data_ = static_cast<uint8_t*>(p);
      capacity_ *= 2;
    }
  }
  const size_t want = std::min(capacity_ - size_, kLargestRead);
  for (;;) {
    const ssize_t n = ::read(fd_, data_ + size_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_io(IoError::from_errno(errno));
    if (n == 0) ended_ = true;
    size_ += static_cast<size_t>(n);
    return {};
  }
}

IoResult<std::span<const uint8_t>> StreamReader::read_at_least(size_t n) {
  while (!ended_ && size_ < n) {
    if (auto ok = read_some(); !ok) return fail_io(std::move(ok.error()));
  }
  return std::span<const uint8_t>(data_, size_);
}

IoResult<Source> StreamReader::finish() {
  while (!ended_) {
    if (auto ok = read_some(); !ok) return fail_io(std::move(ok.error()));
  }
  if (data_ == nullptr) return Source();
  auto inner = std::make_shared<const SourceInner>(data_, capacity_, size_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  return Source(std::move(inner));
}

IoResult<std::vector<uint8_t>> read_all(int fd) {
  std::vector<uint8_t> out;
  size_t used = 0;
  out.resize(1 << 16);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(IoError::from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  out.shrink_to_fit();
  return out;
}

IoResult<Source> Source::open(const std::string& path) {
  // One thread: always mapped.
  return open_for_decoding(path, decode::DecodeOptions{.threads = 1});
}

IoResult<Source> Source::open_for_decoding(const std::string& path, const decode::DecodeOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_io(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return fail_io(IoError::from_errno(code));
  }
  if (S_ISDIR(st.st_mode)) {
    // Mapping a directory fails with "No such device"; say what is wrong instead.
    ::close(fd);
    return fail_io(IoError::from_errno(EISDIR));
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
    auto read = StreamReader(fd).finish();
    ::close(fd);
    return read;
  }
  auto held = hold_for_decoding(fd, static_cast<uint64_t>(st.st_size), options, path);
  ::close(fd);
  return held;
}

IoResult<Source> Source::map_file(int fd, uint64_t size, std::string_view name) {
  if (size == 0) return Source();
  const size_t length = static_cast<size_t>(size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail_io(IoError::from_errno(errno));
  struct stat file {};
  (void)::fstat(fd, &file);
  const int watch = platform::watch_mapping(map, length);
  if (watch < 0) {
    // Unwatched, a file that shrank would end the process.
    ::munmap(map, length);
    return fail_io(IoError::from_errno(EMFILE));
  }
  return Source(std::make_shared<const SourceInner>(map, length, watch, name, file));
}

namespace {

// One reader's share at a time: large enough that a read call's cost does not
// count, small enough that the readers finish together.
constexpr size_t kReadPiece = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// The pieces of one file read, handed out in order to whichever reader asks.
class PieceReader {
 public:
  PieceReader(int fd, uint8_t* to, size_t length) : fd_(fd), to_(to), length_(length), valid_(length) {}

  void run() {
    for (;;) {
      const size_t at = next_.fetch_add(kReadPiece, std::memory_order_relaxed);
      if (at >= length_) return;
      const size_t want = std::min(kReadPiece, length_ - at);
      const FileRead got = read_at(fd_, to_ + at, want, at);
      if (got.error != 0) {
        int none = 0;
        (void)error_.compare_exchange_strong(none, got.error);
        return;
      }
      // Short: the file ends here now; the bytes before are what it holds.
      if (got.bytes < want) lower_valid(at + static_cast<size_t>(got.bytes));
    }
  }

  int error() const { return error_.load(); }
  size_t valid() const { return valid_.load(); }

 private:
  void lower_valid(size_t end) {
    size_t seen = valid_.load();
    while (end < seen && !valid_.compare_exchange_weak(seen, end)) {
    }
  }

  int fd_;
  uint8_t* to_;
  size_t length_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> valid_;
  std::atomic<int> error_{0};
};

}  // namespace

IoResult<Source> Source::read_file(int fd, uint64_t size, unsigned readers, std::string_view name) {
  if (size == 0) return Source();
  if (size > SIZE_MAX - kHugePage) return fail_io(IoError::from_errno(ENOMEM));
  const size_t length = static_cast<size_t>(size);
  const size_t capacity = (length + kHugePage - 1) / kHugePage * kHugePage;
  auto* data = static_cast<uint8_t*>(platform::map_anonymous_aligned(capacity, kHugePage));
  if (data == nullptr) return fail_io(IoError::from_errno(ENOMEM));
  // Owned from here, so that every way out gives the memory back.
  auto inner = std::make_shared<SourceInner>(data, capacity, length);
  PieceReader pieces(fd, data, length);
  const size_t useful = std::min<size_t>(readers, (length + kReadPiece - 1) / kReadPiece);
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < useful; ++i) {
    try {
      helpers.emplace_back([&pieces, i] {
        platform::name_current_thread("qel-read-" + std::to_string(i));
        pieces.run();
      });
    } catch (const std::system_error&) {
      break;  // fewer readers: the pieces go to those that run
    }
  }
  pieces.run();
  for (auto& helper : helpers) helper.join();
  if (pieces.error() != 0) return fail_io(IoError::from_errno(pieces.error()));
  if (pieces.valid() < length) return fail_io(input_changed(name));
  return Source(std::shared_ptr<const SourceInner>(std::move(inner)));
}

namespace {

// Inputs below this stay mapped: their few pages fault cheaply, and reading
// them would only start threads.
constexpr uint64_t kReadInputsFrom = uint64_t{4} << 20;
// Past a few readers the copy is bound by memory, not by the calls.
constexpr size_t kMostReaders = 4;

bool starts_lz4_frame(int fd) {
  uint8_t head[stream::MAGIC_PROBE_BYTES] = {};
  const FileRead got = read_at(fd, head, sizeof head, 0);
  return stream::from_magic(std::span<const uint8_t>(head, static_cast<size_t>(got.bytes))) == stream::Format::Lz4;
}

}  // namespace

IoResult<Source> Source::hold_for_decoding(int fd, uint64_t size, const decode::DecodeOptions& options,
                                           std::string_view name) {
  const size_t threads = options.resolved_threads();
  const uint64_t room = std::min<uint64_t>(options.memory_limit / 4, platform::physical_memory() / 8);
  if (threads < 2 || size < kReadInputsFrom || size > room || starts_lz4_frame(fd)) {
    return map_file(fd, size, name);
  }
  return read_file(fd, size, static_cast<unsigned>(std::min(threads, kMostReaders)), name);
}

}  // namespace qel::source
