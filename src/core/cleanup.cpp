#include "core/cleanup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform.hpp"

namespace qel::cleanup {
namespace {

// A registered file (its path) or directory (descriptors of its own of the
// directory and of its parent, and its name there).
struct Entry {
  std::string path;
  platform::OwnedFd parent;
  std::string name;
  platform::OwnedFd dir;
};

struct Registry {
  std::mutex mutex;
  std::map<uint64_t, Entry> entries;
  uint64_t next_id = 1;
};

Registry& registry() {
  // Never destroyed: the interrupt thread may use it while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// The creation gate: how many scopes are open, and whether an interrupt has
// closed it. Opening counts first and then looks at the flag; closing sets the
// flag and then looks at the count (both sequentially consistent), so either
// the scope sees the gate closed or the closer sees the scope.
struct Gate {
  std::atomic<uint32_t> open_scopes{0};
  std::atomic<bool> closed{false};
};

Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

// Scopes of this thread: an inner one passes even a closed gate, since the
// outer one is what the closer waits for.
thread_local uint32_t scope_depth = 0;

void leave_gate(Gate& g) {
  if (g.open_scopes.fetch_sub(1) == 1) g.open_scopes.notify_all();
}

void close_gate() {
  Gate& g = gate();
  g.closed.store(true);
  for (uint32_t n = g.open_scopes.load(); n != 0; n = g.open_scopes.load()) g.open_scopes.wait(n);
}

void reopen_gate() {
  Gate& g = gate();
  g.closed.store(false);
  g.closed.notify_all();
}

// Linux needs write and search permission to take entries out of a
// directory, and read permission to list it.
bool lacks_owner_access(mode_t mode) { return (mode & S_IRWXU) != S_IRWXU; }

void remove_entry(const Entry& e) {
  if (e.dir.get() >= 0) {
    (void)remove_held_directory(e.parent.get(), e.name, e.dir.get());
  } else {
    ::unlink(e.path.c_str());
  }
}

// Descriptors held open for the upper levels of a removal. Below them a
// level's descriptor is closed while its subdirectories are emptied and taken
// again through the last one's "..", checked to be the same directory: the
// tree is the owner's alone, so ".." cannot lead anywhere else unnoticed.
constexpr size_t kHeldLevels = 64;

void remove_all_locked(Registry& r) {
  for (const auto& [id, e] : r.entries) remove_entry(e);
  r.entries.clear();
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kInterrupts) sigaddset(&set, s);
  return set;
}

[[noreturn]] void take_interrupts() {
  const sigset_t set = interrupt_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Neither the gate nor the lock is given back: nothing may be created or
  // moved into place after the cleanup. A commit under way finishes first.
  close_gate();
  Registry& r = registry();
  r.mutex.lock();
  remove_all_locked(r);
  ::_exit(128 + sig);
}

}  // namespace

CreationScope::CreationScope() {
  if (scope_depth++ > 0) return;
  Gate& g = gate();
  for (;;) {
    g.open_scopes.fetch_add(1);
    if (!g.closed.load()) return;
    leave_gate(g);
    g.closed.wait(true);
  }
}

CreationScope::~CreationScope() {
  if (--scope_depth > 0) return;
  // Callers read errno of the call made in the scope after it closed.
  const int saved = errno;
  leave_gate(gate());
  errno = saved;
}

bool remove_contents(int dir) {
  // One level of the walk: the directory, its names and the next to take.
  struct Level {
    platform::OwnedFd owned;  // empty for `dir`, which the caller holds
    int fd;
    std::vector<std::string> names;
    size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  auto top = platform::directory_names(dir);
  if (!top) return false;
  bool all = true;
  std::vector<Level> levels;
  levels.push_back(Level{platform::OwnedFd(), dir, std::move(*top)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() == 1) break;
      Level& up = levels[levels.size() - 2];
      if (up.fd < 0) {
        up.owned = platform::OwnedFd(::openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (up.owned.get() < 0 || ::fstat(up.owned.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
          return false;
        }
        up.fd = up.owned.get();
      }
      levels.pop_back();
      if (::unlinkat(up.fd, up.names[up.next - 1].c_str(), AT_REMOVEDIR) != 0) all = false;
      continue;
    }
    const std::string& name = level.names[level.next++];
    struct stat st;
    if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(level.fd, name.c_str(), 0) != 0) all = false;
      continue;
    }
    // The mode changes by name, which follows a link: the lstat above saw a
    // directory, in a tree only its owner can change.
    if (lacks_owner_access(st.st_mode)) (void)::fchmodat(level.fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    platform::OwnedFd sub(::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto names = sub.get() >= 0 ? platform::directory_names(sub.get())
                                : IoResult<std::vector<std::string>>(std::vector<std::string>());
    if (sub.get() < 0 || !names) {
      all = false;
      continue;
    }
    if (levels.size() > kHeldLevels && level.owned.get() >= 0) {
      struct stat self;
      if (::fstat(level.fd, &self) != 0) return false;
      level.dev = self.st_dev;
      level.ino = self.st_ino;
      level.owned = platform::OwnedFd();
      level.fd = -1;
    }
    const int fd = sub.get();
    levels.push_back(Level{std::move(sub), fd, std::move(*names)});
  }
  return all;
}

bool remove_held_directory(int parent, const std::string& name, int dir) {
  const bool emptied = remove_contents(dir);
  struct stat held;
  struct stat named;
  if (::fstat(dir, &held) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.erase(id_);
  id_ = 0;
}

bool Registration::release_after(const std::function<bool()>& step) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!step()) return false;
  if (id_ != 0) r.entries.erase(id_);
  id_ = 0;
  return true;
}

Registration create_registered_file(const std::function<std::string()>& create) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string path = create();
  if (path.empty()) return Registration();
  const uint64_t id = r.next_id++;
  r.entries.emplace(id, Entry{std::move(path), {}, {}, {}});
  return Registration(id);
}

int make_registered_directory(int parent, const std::string& name, mode_t mode, Registration& registration,
                              platform::OwnedFd& dir) {
  Registry& r = registry();
  uint64_t id = 0;
  const int code = [&] {
    std::lock_guard lock(r.mutex);
    if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
    platform::OwnedFd opened(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // What is at the name when it cannot be opened may be somebody else's: it
    // is left alone.
    if (opened.get() < 0) return errno;
    platform::OwnedFd kept_parent(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    platform::OwnedFd kept_dir(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0));
    if (kept_parent.get() < 0 || kept_dir.get() < 0) {
      const int failed = errno;
      (void)remove_held_directory(parent, name, opened.get());
      return failed;
    }
    id = r.next_id++;
    r.entries.emplace(id, Entry{{}, std::move(kept_parent), name, std::move(kept_dir)});
    dir = std::move(opened);
    return 0;
  }();
  // Outside the lock: assigning releases what `registration` held before.
  if (code == 0) registration = Registration(id);
  return code;
}

void install_interrupt_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = interrupt_set();
    // Threads inherit the mask, so only the interrupt thread ever takes these.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(take_interrupts).detach();
  });
}

void remove_registered() {
  close_gate();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    remove_all_locked(r);
  }
  reopen_gate();
}

}  // namespace qel::cleanup
