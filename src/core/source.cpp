#include "core/source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::source {

using error::IoError;

class SourceInner {
 public:
  explicit SourceInner(std::vector<uint8_t> owned) : owned_(std::move(owned)) {}
  SourceInner(void* map, size_t length) : map_(map), map_length_(length) {}
  SourceInner(const SourceInner&) = delete;
  SourceInner& operator=(const SourceInner&) = delete;
  ~SourceInner() {
    if (map_) ::munmap(map_, map_length_);
  }
  const uint8_t* data() const { return map_ ? static_cast<const uint8_t*>(map_) : owned_.data(); }
  size_t size() const { return map_ ? map_length_ : owned_.size(); }
  bool mapped() const { return map_ != nullptr; }

 private:
  std::vector<uint8_t> owned_;
  void* map_ = nullptr;
  size_t map_length_ = 0;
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
    auto bytes = read_all(fd);
    ::close(fd);
    if (!bytes) return fail_io(std::move(bytes.error()));
    return from_bytes(std::move(*bytes));
  }
  if (st.st_size == 0) {
    ::close(fd);
    return Source();
  }
  size_t length = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int code = errno;
    ::close(fd);
    return fail_io(IoError::from_errno(code));
  }
  ::close(fd);
  return Source(std::make_shared<const SourceInner>(map, length));
}

}  // namespace qel::source
