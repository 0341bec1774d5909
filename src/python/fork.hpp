// Reader objects copied into a child by fork. The child gets a copy of every
// reader but none of the threads that were using one: not a streaming
// reader's decoding thread, and not a thread that was inside a call on a
// reader when the process forked, whose copy of the reader's mutex then stays
// locked with nobody left to unlock it. Waiting for either would wait forever.
//
// So the module counts forks: each child moves to a generation past its
// parent's, and a reader object remembers the generation whose threads may
// use it. Memory is copied only from a process to its children, so a copy
// finds a generation of its own there only once it has been claimed there.
// (A process id would not do: a descendant may get the opener's once the
// opener has ended, and getting it is a system call on every read.)
#pragma once

#include <cstdint>
#include <mutex>

namespace qel::python::fork {

// Registers the handler that moves each child to the next generation, once
// per process; false when it cannot be registered (no memory). The module
// calls it when it is imported, before any reader exists, and an import never
// runs while the interpreter forks.
bool watch();

// This process's generation.
uint64_t generation() noexcept;

// Serialises the claims of copied readers in this process; every child starts
// with it free, whoever held it in the parent.
std::mutex& claims() noexcept;

}  // namespace qel::python::fork
