#include "core/cleanup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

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

void remove_entry(const Entry& e) {
  if (e.kind == Kind::File) {
    ::unlink(e.path.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(e.path, ec);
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
  Registry& r = registry();
  // The lock is never given back: nothing may be created or moved into place
  // after the cleanup.
  r.mutex.lock();
  remove_all_locked(r);
  ::_exit(128 + sig);
}

}  // namespace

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
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  remove_all_locked(r);
}

}  // namespace qel::cleanup
