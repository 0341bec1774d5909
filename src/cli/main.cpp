// Entry point of the `qel` program: argument rewrite, parse, run, and the mapping
// of the outcome to one error line and an exit status.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/fs_util.hpp"
#include "cli/rewrite.hpp"
#include "cli/run.hpp"
#include "core/cleanup.hpp"
#include "core/output.hpp"
#include "core/platform.hpp"

namespace {

void print_error_line(const std::string& message) {
  const std::string line = "qel: " + message + "\n";
  // A failure to write the error line cannot be reported anywhere; the status stays.
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

// A write to a pipe or socket whose reader has gone. SIGPIPE is ignored so
// that such a write comes back as an error and the run can remove what it
// made; the in-process pipe of tar extraction fails with its own error, which
// is no reader of ours going away.
bool reader_went_away(const qel::error::Error& e) {
  const qel::error::IoError* io = e.io_error();
  if (e.kind() != qel::error::Error::Kind::Io || io == nullptr) return false;
  if (io->wrapped() != nullptr) return reader_went_away(*io->wrapped());
  return io->kind() == qel::error::IoKind::BrokenPipe && !(*io == qel::output::broken_pipe_error());
}

// Ends the process as SIGPIPE ends a writer that never ignored it: quietly,
// with the status a shell shows as 141.
int end_by_broken_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  std::raise(SIGPIPE);
  return 128 + SIGPIPE;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that no file opened later takes a standard descriptor's number.
  qel::cli::fs::reopen_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  qel::platform::tune_allocator();
  // Before any thread starts, so that every thread inherits the blocked interrupts.
  qel::cleanup::install_interrupt_cleanup();
  try {
    std::vector<std::string> args(argv, argv + argc);
    args = qel::cli::with_implicit_decompress(std::move(args));
    auto parsed = qel::cli::parse_command_line(args, std::cout, std::cerr);
    std::cout.flush();
    if (!parsed.cli) return parsed.status;
    auto result = qel::cli::run(*parsed.cli);
    if (!result) {
      // Everything the run made on its way was removed as it unwound.
      if (reader_went_away(result.error())) return end_by_broken_pipe();
      print_error_line(result.error().message());
      return qel::cli::exit_status(result.error());
    }
    return 0;
  } catch (const qel::cli::NotAvailable& e) {
    print_error_line(std::string(e.what()) + " is not available yet");
    return 2;
  } catch (const std::bad_alloc&) {
    print_error_line("out of memory");
    return 1;
  } catch (const std::exception& e) {
    print_error_line(std::string("internal error: ") + e.what());
    return 1;
  } catch (...) {
    print_error_line("internal error");
    return 1;
  }
}
