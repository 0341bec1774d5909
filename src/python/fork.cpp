#include "python/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <new>

namespace qel::python::fork {
namespace {

std::atomic<uint64_t> current{0};
std::mutex claiming;

// Runs in the child, on its only thread, before fork returns there.
void in_child() noexcept {
  current.fetch_add(1, std::memory_order_relaxed);
  // A thread of the parent may have held it; that thread is not here.
  new (&claiming) std::mutex;
}

}  // namespace

bool watch() {
  static const bool watching = pthread_atfork(nullptr, nullptr, &in_child) == 0;
  return watching;
}

uint64_t generation() noexcept { return current.load(std::memory_order_relaxed); }

std::mutex& claims() noexcept { return claiming; }

}  // namespace qel::python::fork
