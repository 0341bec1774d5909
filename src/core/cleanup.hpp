// What to remove when the program is interrupted: temporary files beside an
// output, and staging directories of an extraction. Whoever creates such a
// thing registers it while creating it and releases the registration once it
// has been moved into place or removed. The program installs the interrupt
// handling once (SIGINT, SIGTERM, SIGHUP): a dedicated thread then closes the
// creation gate (see CreationScope), removes everything registered and ends
// the process with status 128 + the signal number. Without that installation
// (the Python module) registrations cost a lock and the gate an atomic count,
// and neither does anything else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/platform.hpp"

namespace qel::cleanup {

// One registered file or directory; unregisters (without removing anything)
// when it goes away.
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
  friend Registration create_registered_file(const std::function<std::string()>&);
  friend int make_registered_directory(int, const std::string&, mode_t, Registration&, platform::OwnedFd&);
  explicit Registration(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs `create`, which makes a file and returns its path (empty when it made
// nothing), where no interrupt cleanup can run, and registers what it made: an
// interrupt unlinks the path. A file can thus never exist unregistered while
// the process may still be interrupted.
Registration create_registered_file(const std::function<std::string()>& create);

// Makes the directory `name` in the directory `parent` with `mode` and opens
// it into `dir` (never following a link), where no interrupt cleanup can run,
// and registers it into `registration`; 0, or the errno of the step that
// failed (nothing is registered then). The registry keeps descriptors of its
// own of both directories: whoever may rename entries of `parent` can swap the
// name for a link meanwhile, so an interrupt removes the contents through the
// descriptor and the name only while it still leads to the directory made
// here (remove_held_directory).
int make_registered_directory(int parent, const std::string& name, mode_t mode, Registration& registration,
                              platform::OwnedFd& dir);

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

// Removes everything below the open directory `dir`, which stays, without
// following links, giving each directory the owner's read, write and search
// bits on the way down and going on past failures: every step relative to a
// descriptor, so a name swapped meanwhile for a link leads nowhere. A tree of
// any depth takes a bounded number of descriptors. False when something is
// left.
bool remove_contents(int dir);

// Removes the directory held open as `dir`, made as `name` in the directory
// `parent`: its contents through `dir`, then the name, only while the name
// still leads to `dir` (a name someone swapped for their own directory or a
// link keeps what is there). False when something of it is left.
bool remove_held_directory(int parent, const std::string& name, int dir);

// For the program only, before it starts any thread: blocks SIGINT, SIGTERM and
// SIGHUP in every thread and starts the thread that takes them. Idempotent.
void install_interrupt_cleanup();

// Removes every registered path now and forgets them (what an interrupt does,
// waiting for open creation scopes and holding new ones back meanwhile, without
// ending the process); for tests.
void remove_registered();

}  // namespace qel::cleanup
