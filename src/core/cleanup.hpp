// Paths to remove when the program is interrupted: temporary files beside an
// output and staging directories of an extraction. Whoever creates such a path
// registers it while creating it and releases the registration once the path
// has been moved into place or removed. The program installs the interrupt
// handling once (SIGINT, SIGTERM, SIGHUP): a dedicated thread then closes the
// creation gate (see CreationScope), removes every registered path and ends the
// process with status 128 + the signal number. Without that installation (the
// Python module) registrations cost a lock and the gate an atomic count, and
// neither does anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qel::cleanup {

enum class Kind : uint8_t {
  File,       // unlinked
  Directory,  // removed with everything in it, never following links
};

// One registered path; unregisters (without removing anything) when it goes away.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  bool active() const { return id_ != 0; }

  // Forgets the path: it is no longer removed on an interrupt.
  void release();

  // Runs `step` (a rename into place, a removal) where no interrupt cleanup can
  // run halfway through it, and forgets the path when `step` returns true. An
  // interrupt then sees either the path still registered or the step done.
  bool release_after(const std::function<bool()>& step);

 private:
  friend Registration create_registered(Kind, const std::function<std::string()>&);
  explicit Registration(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs `create`, which makes a path and returns it (empty when it made nothing),
// where no interrupt cleanup can run, and registers what it made. A path can
// thus never exist unregistered while the process may still be interrupted.
Registration create_registered(Kind kind, const std::function<std::string()>& create);

// Held around each creation of an entry inside a registered directory (and
// around a change of a directory's mode there), and for the whole of a commit
// that moves such entries into their destination. An interrupt waits until no
// scope is open and then lets none open again: nothing is created in a tree
// being removed, and a commit that has begun finishes before the exit. A scope
// opened after the interrupt waits until the process ends. Scopes nest within a
// thread, and closing one keeps errno.
class CreationScope {
 public:
  CreationScope();
  ~CreationScope();
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;
};

// Removes a tree without following links, giving each directory the owner's
// read, write and search bits on the way down; keeps going past failures.
void remove_tree(const std::string& path);

// The same for everything below the open directory `dir`, which stays: every
// step relative to a descriptor, so a name swapped meanwhile for a link leads
// nowhere. It holds a descriptor per level below `dir`; false when something
// is left (a tree deeper than the descriptors allow, or a failure).
bool remove_contents(int dir);

// For the program only, before it starts any thread: blocks SIGINT, SIGTERM and
// SIGHUP in every thread and starts the thread that takes them. Idempotent.
void install_interrupt_cleanup();

// Removes every registered path now and forgets them (what an interrupt does,
// waiting for open creation scopes and holding new ones back meanwhile, without
// ending the process); for tests.
void remove_registered();

}  // namespace qel::cleanup
