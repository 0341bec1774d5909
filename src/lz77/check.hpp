#pragma once
// The encoders' invariant check: on in release builds, reported as a panicked
// worker rather than letting corrupt output through.

#include <stdexcept>
#include <string>

namespace qel::check {

// Broken caller invariants stop the job that hit them. They stay on in release
// builds: the streaming pipeline turns the exception into "streaming worker
// panicked" instead of letting corrupt output through.
[[noreturn]] inline void invariant_failed(const char* what) {
  throw std::logic_error(std::string("invariant violated: ") + what);
}

}  // namespace qel::check

#define QEL_ENCODE_CHECK(cond)                          \
  do {                                                  \
    if (!(cond)) ::qel::check::invariant_failed(#cond); \
  } while (0)
