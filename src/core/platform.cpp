#include "core/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace qel::platform {

void advise_huge_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  (void)madvise(data, size, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void prefault_writable(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void prefault_readable(const void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
  if (size == 0) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)data;
  (void)size;
#endif
}

void* map_anonymous(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, size);
  return p;
}

void* remap_anonymous(void* data, size_t old_size, size_t new_size) {
#if defined(__linux__)
  void* q = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
#else
  void* q = map_anonymous(new_size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, data, old_size < new_size ? old_size : new_size);
  unmap_anonymous(data, old_size);
  return q;
#endif
}

void unmap_anonymous(void* data, size_t size) { (void)::munmap(data, size); }

void discard_anonymous(void* data, size_t size) {
  if (size > 0) (void)::madvise(data, size, MADV_DONTNEED);
}

void* map_anonymous_aligned(size_t size, size_t align) {
  if (size > SIZE_MAX - align) return nullptr;
  const size_t span = size + align;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // The unaligned head and the tail beyond the block go back at once, so that
  // the block is a mapping of its own, released by its size alone.
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (start + align - 1) & ~(uintptr_t(align) - 1);
  const uintptr_t end = begin + size;
  // One small page of the part given back is written first, which gives the
  // mapping its anonymous memory bookkeeping; the block keeps it when the
  // rest goes. A first fault without it has to take the whole address space's
  // lock, and while it holds that lock it clears a huge page (about a
  // millisecond here): when the workers filled their first fresh buffers,
  // their faults all queued on that lock with every thread starting or mapping
  // anything, and the first round took far longer than a later one. With it,
  // faults in the block lock only the block's own mapping.
  *static_cast<volatile unsigned char*>(begin > start ? p : reinterpret_cast<void*>(end)) = 0;
  if (begin > start) (void)::munmap(p, begin - start);
  if (start + span > end) (void)::munmap(reinterpret_cast<void*>(end), start + span - end);
  void* block = reinterpret_cast<void*>(begin);
  advise_huge_pages(block, size);
  return block;
}

void populate_for_write(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size > 0) (void)::madvise(data, size, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void prepare_thread_allocator() {
  // Through a volatile pointer, so that the pair is not optimised away.
  void* volatile p = std::malloc(64);
  std::free(p);
}

void tune_allocator() {
  constexpr int kMapThreshold = 2 << 20;
  constexpr int kTrimThreshold = 16 << 20;
  // Only advice: an allocator without these settings keeps its own.
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

namespace {
std::atomic<unsigned> masked_cpu_features{0};

constexpr unsigned feature_bit(CpuFeature feature) { return 1u << static_cast<unsigned>(feature); }

unsigned detect_cpu_features() {
  unsigned found = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("popcnt")) found |= feature_bit(CpuFeature::Popcnt);
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) found |= feature_bit(CpuFeature::Clmul);
  if (__builtin_cpu_supports("avx2")) found |= feature_bit(CpuFeature::Avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    found |= feature_bit(CpuFeature::Avx512Vbmi);
#endif
  return found;
}
}  // namespace

bool cpu_has(CpuFeature feature) {
  static const unsigned found = detect_cpu_features();
  return (found & ~masked_cpu_features.load(std::memory_order_relaxed) & feature_bit(feature)) != 0;
}

size_t online_processors() {
  // Asking the system reads a file, which costs a call on a small input more
  // than its decoding; the answer is kept for a second, so a processor brought
  // online or taken away is still seen soon after.
  static std::atomic<uint64_t> cached{0};  // count << 40 | second it was read
  constexpr unsigned kCountShift = 40;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const uint64_t second = static_cast<uint64_t>(now.tv_sec) & ((uint64_t{1} << kCountShift) - 1);
  const uint64_t seen = cached.load(std::memory_order_relaxed);
  if (seen != 0 && (seen & ((uint64_t{1} << kCountShift) - 1)) == second)
    return static_cast<size_t>(seen >> kCountShift);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  const uint64_t count = n > 0 ? std::min<uint64_t>(static_cast<uint64_t>(n), (uint64_t{1} << 23) - 1) : 1;
  cached.store(count << kCountShift | second, std::memory_order_relaxed);
  return static_cast<size_t>(count);
}

uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

namespace {

// One watched map. The handler reads a slot without a lock, so begin and end
// are written between two steps of `version` (odd while they change) and a
// reader that sees the version move skips the slot: only a map that is being
// watched or forgotten just then changes, and the faulting map is neither.
struct WatchSlot {
  std::atomic<bool> taken{false};
  std::atomic<uint32_t> version{0};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> changed{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t kSlotsPerChunk = 256;
constexpr size_t kChunks = 256;
struct WatchChunk {
  WatchSlot slots[kSlotsPerChunk];
};
// Chunks are added in order and never freed, so the handler walks them up to
// the first missing one without taking a lock.
std::atomic<WatchChunk*> watch_chunks[kChunks];
std::mutex watch_growth;
struct sigaction previous_bus_action;
uintptr_t watch_page = 4096;

WatchSlot& slot_at(int id) {
  return watch_chunks[static_cast<size_t>(id) / kSlotsPerChunk].load()->slots[static_cast<size_t>(id) % kSlotsPerChunk];
}

WatchSlot* find_watched(uintptr_t address) {
  for (auto& entry : watch_chunks) {
    WatchChunk* chunk = entry.load();
    if (chunk == nullptr) break;
    for (WatchSlot& slot : chunk->slots) {
      const uint32_t before = slot.version.load();
      if ((before & 1) != 0) continue;
      const uintptr_t begin = slot.begin.load();
      const uintptr_t end = slot.end.load();
      if (slot.version.load() != before) continue;
      if (address >= begin && address < end) return &slot;
    }
  }
  return nullptr;
}

// What the handler that was there before would have done; the default action
// ends the process by the same signal.
void pass_on_bus_error(int sig, siginfo_t* info, void* context) {
  const struct sigaction& before = previous_bus_action;
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;  // by kill or raise, not by a fault
  if (before.sa_handler == SIG_IGN && sent) return;
  if (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)::sigaction(sig, &fallback, nullptr);
    // Blocked until this handler returns, then delivered with the default action.
    (void)::raise(sig);
    return;
  }
  before.sa_handler(sig);
}

// Zero pages over [at, at + size), replacing what is mapped there. On Linux
// the system call is made directly: a thread sanitizer would take the
// intercepted call for a write racing with the threads reading the map, while
// it only gives them zeros where the shrink took the file's bytes away (and
// what they make of them is thrown away).
void* map_zero_pages(void* at, size_t size) {
  const int prot = PROT_READ;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(__linux__) && defined(SYS_mmap)
  const long made = ::syscall(SYS_mmap, at, size, prot, flags, -1, 0L);
  return made == -1 ? MAP_FAILED : reinterpret_cast<void*>(made);
#else
  return ::mmap(at, size, prot, flags, -1, 0);
#endif
}

// Async-signal-safe: atomics, mmap and the chained handler only.
void on_bus_error(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (WatchSlot* slot = find_watched(address)) {
      // The file ends before this page now, so it ends before every later one
      // too: one map of zero pages to the end spares a fault per page.
      const uintptr_t page = address & ~(watch_page - 1);
      const uintptr_t end = slot->end.load();
      void* zeros = map_zero_pages(reinterpret_cast<void*>(page), end - page);
      if (zeros != MAP_FAILED) {
        slot->changed.store(true);
        errno = saved_errno;
        return;
      }
    }
  }
  errno = saved_errno;
  pass_on_bus_error(sig, info, context);
}

bool install_bus_handler() {
  static const bool installed = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) watch_page = static_cast<uintptr_t>(page);
    if (::sigaction(SIGBUS, nullptr, &previous_bus_action) != 0) return false;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

int watch_mapping(const void* data, size_t size) {
  if (!install_bus_handler()) return -1;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + (size + watch_page - 1) / watch_page * watch_page;
  for (size_t c = 0; c < kChunks; ++c) {
    WatchChunk* chunk = watch_chunks[c].load();
    if (chunk == nullptr) {
      std::lock_guard<std::mutex> lock(watch_growth);
      chunk = watch_chunks[c].load();
      if (chunk == nullptr) {
        chunk = new (std::nothrow) WatchChunk();
        if (chunk == nullptr) return -1;
        watch_chunks[c].store(chunk);
      }
    }
    for (size_t i = 0; i < kSlotsPerChunk; ++i) {
      WatchSlot& slot = chunk->slots[i];
      bool free = false;
      if (!slot.taken.compare_exchange_strong(free, true)) continue;
      slot.version.fetch_add(1);
      slot.changed.store(false);
      slot.begin.store(begin);
      slot.end.store(end);
      slot.version.fetch_add(1);
      return static_cast<int>(c * kSlotsPerChunk + i);
    }
  }
  return -1;
}

bool mapping_changed(int slot) { return slot >= 0 && slot_at(slot).changed.load(); }

void unwatch_mapping(int id) {
  if (id < 0) return;
  WatchSlot& slot = slot_at(id);
  slot.version.fetch_add(1);
  slot.begin.store(0);
  slot.end.store(0);
  slot.version.fetch_add(1);
  slot.taken.store(false);
}

namespace {
thread_local std::string logical_thread_name;

constexpr size_t kKernelNameMax = 15;

struct Short {
  const char* prefix;
  const char* kernel;
};
constexpr Short kShortPrefixes[] = {
    {"qel-bzip2-encode", "qel-bz2enc"},
    {"qel-lz4-encode", "qel-lz4enc"},
    {"qel-zip-encode", "qel-zipenc"},
};
}  // namespace

std::string kernel_thread_name(const std::string& logical) {
  if (logical.size() <= kKernelNameMax) return logical;
  size_t dash = logical.rfind('-');
  std::string prefix = dash == std::string::npos ? logical : logical.substr(0, dash);
  std::string suffix = dash == std::string::npos ? "" : logical.substr(dash);
  for (const auto& s : kShortPrefixes) {
    if (prefix == s.prefix) {
      prefix = s.kernel;
      break;
    }
  }
  if (suffix.size() >= kKernelNameMax) return logical.substr(0, kKernelNameMax);
  if (prefix.size() + suffix.size() > kKernelNameMax) prefix.resize(kKernelNameMax - suffix.size());
  return prefix + suffix;
}

void name_current_thread(const std::string& logical_name) {
  logical_thread_name = logical_name;
  std::string kernel = kernel_thread_name(logical_name);
  (void)::pthread_setname_np(::pthread_self(), kernel.c_str());
}

const std::string& current_thread_name() { return logical_thread_name; }

namespace {
// What the rename seam pretends: 0 nothing, 1 no flag, 2 no flag and no hard links.
std::atomic<int> rename_fallback{0};
}  // namespace

IoResult<void> rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

IoResult<void> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const int pretend = rename_fallback.load(std::memory_order_relaxed);
  if (pretend == 0 && ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = pretend != 0 ? EINVAL : errno;
  if (code != EINVAL && code != ENOSYS) return fail_io(error::IoError::from_errno(code));
  // File systems without the flag: link then unlink keeps the no-replace promise.
  if (pretend < 2 && ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    ::unlinkat(from_dir, from.c_str(), 0);
    return {};
  }
  code = pretend < 2 ? errno : EPERM;
  // EPERM: `from` is a directory, or the file system has no hard links.
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != EMLINK) {
    return fail_io(error::IoError::from_errno(code));
  }
  struct stat st;
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_io(error::IoError::from_errno(EEXIST));
  if (errno != ENOENT) return fail_io(error::IoError::from_errno(errno));
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail_io(error::IoError::from_errno(errno));
  return {};
}

IoResult<void> rename_exchange_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) != 0) {
    return fail_io(error::IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> writable_directory(int dir) {
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0) return {};
  int code = errno;
  // Sandboxes that predate the call behind AT_EACCESS refuse it with EPERM
  // instead of ENOSYS; the older call checks the real ids, which are ours
  // unless the program was installed set-user-ID.
  if (code == EPERM && ::getuid() == ::geteuid() && ::getgid() == ::getegid()) {
    if (::syscall(SYS_faccessat, dir, ".", W_OK | X_OK) == 0) return {};
    code = errno;
  }
  return fail_io(error::IoError::from_errno(code));
}

std::optional<uint64_t> mount_id(int fd) {
#if defined(STATX_MNT_ID)
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) == 0 &&
      (st.stx_mask & STATX_MNT_ID) != 0) {
    return st.stx_mnt_id;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

IoResult<std::vector<std::string>> directory_names(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io(error::IoError::from_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int code = errno;
    ::close(fd);
    return fail_io(error::IoError::from_errno(code));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return fail_io(error::IoError::from_errno(code));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Set by fault_injection::OpenWithoutOpenat2.
std::atomic<bool> openat2_hidden{false};

// One component at a time, no link followed: what open_beneath does where
// the kernel has no openat2.
IoResult<OwnedFd> open_by_components(int dir, const std::string& relative, int flags, unsigned mode) {
  std::vector<std::string_view> parts;
  std::string_view rest(relative);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail_io(error::IoError::from_errno(EXDEV));
    parts.push_back(part);
  }
  if (parts.empty()) {
    const int fd = ::openat(dir, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return fail_io(error::IoError::from_errno(errno));
    return OwnedFd(fd);
  }
  OwnedFd held;
  int at = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      struct stat st;
      // O_PATH opens a link itself, which O_DIRECTORY then refuses as ENOTDIR.
      if (code == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail_io(error::IoError::from_errno(ELOOP));
      }
      return fail_io(error::IoError::from_errno(code));
    }
    held = OwnedFd(fd);
    at = fd;
  }
  const std::string last(parts.back());
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail_io(error::IoError::from_errno(errno));
  return OwnedFd(fd);
}

}  // namespace

IoResult<OwnedFd> open_beneath(int dir, const std::string& relative, int flags, unsigned mode, Beneath how) {
  if (!openat2_hidden.load(std::memory_order_relaxed)) {
    open_how request{};
    request.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE.
    request.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
    request.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (how == Beneath::NoLinks ? RESOLVE_NO_SYMLINKS : 0);
    const char* path = relative.empty() ? "." : relative.c_str();
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir, path, &request, sizeof request);
      if (fd >= 0) return OwnedFd(static_cast<int>(fd));
      // EAGAIN: a rename elsewhere on the system raced the lookup.
      if (errno == EAGAIN || errno == EINTR) continue;
      // A kernel before 5.6, or a sandbox that filters the call.
      if (errno != ENOSYS && errno != EPERM) return fail_io(error::IoError::from_errno(errno));
      break;
    }
  }
  return open_by_components(dir, relative, flags, mode);
}

IoResult<void> fill_random(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(error::IoError::from_errno(errno));
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

unsigned process_umask() {
#if defined(__linux__)
  // "Umask:\t0022" in /proc/self/status (Linux 4.7 and later).
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return mask & 0777;
  }
#endif
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask) & 0777;
}

std::optional<std::string> descriptor_path(int fd) {
#if defined(__linux__)
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n > 0 && static_cast<size_t>(n) < path.size()) {
    path.resize(static_cast<size_t>(n));
    return path;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

OwnedFd::~OwnedFd() {
  if (fd_ > 2) ::close(fd_);
}

}  // namespace qel::platform

namespace qel::fault_injection {

MaskCpuFeatures::MaskCpuFeatures(std::initializer_list<platform::CpuFeature> masked) {
  unsigned bits = 0;
  for (platform::CpuFeature f : masked) bits |= platform::feature_bit(f);
  platform::masked_cpu_features.store(bits, std::memory_order_relaxed);
}

MaskCpuFeatures::~MaskCpuFeatures() { platform::masked_cpu_features.store(0, std::memory_order_relaxed); }

OpenWithoutOpenat2::OpenWithoutOpenat2() { platform::openat2_hidden.store(true, std::memory_order_relaxed); }

OpenWithoutOpenat2::~OpenWithoutOpenat2() { platform::openat2_hidden.store(false, std::memory_order_relaxed); }

RenameWithoutNoReplaceFlag::RenameWithoutNoReplaceFlag(bool no_links) {
  platform::rename_fallback.store(no_links ? 2 : 1, std::memory_order_relaxed);
}

RenameWithoutNoReplaceFlag::~RenameWithoutNoReplaceFlag() {
  platform::rename_fallback.store(0, std::memory_order_relaxed);
}

}  // namespace qel::fault_injection
