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
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform.hpp"

namespace qel::cleanup {
namespace {

struct Entry {
  std::string path;
  Kind kind;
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

// The entries of a directory, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
  const platform::OwnedFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  auto names = platform::directory_names(fd.get());
  return names ? std::move(*names) : std::vector<std::string>();
}

// Linux needs write and search permission to take entries out of a
// directory, and read permission to list it.
bool lacks_owner_access(mode_t mode) { return (mode & S_IRWXU) != S_IRWXU; }

void remove_entry(const Entry& e) {
  if (e.kind == Kind::File) {
    ::unlink(e.path.c_str());
  } else {
    remove_tree(e.path);
  }
}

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

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(path.c_str());
    return;
  }
  if (lacks_owner_access(st.st_mode)) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  // The names are read and the directory closed before descending, so a deep
  // tree never holds more than one directory open.
  for (const auto& name : names_in(path)) remove_tree(path + "/" + name);
  (void)::rmdir(path.c_str());
}

bool remove_contents(int dir) {
  auto names = platform::directory_names(dir);
  if (!names) return false;
  bool all = true;
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The mode changes by name, which follows a link: the lstat above saw a
      // directory, in a tree only its owner can change.
      if (lacks_owner_access(st.st_mode)) (void)::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
      const platform::OwnedFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_contents(sub.get())) all = false;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) all = false;
  }
  return all;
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

Registration create_registered(Kind kind, const std::function<std::string()>& create) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string path = create();
  if (path.empty()) return Registration();
  const uint64_t id = r.next_id++;
  r.entries.emplace(id, Entry{std::move(path), kind});
  return Registration(id);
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
