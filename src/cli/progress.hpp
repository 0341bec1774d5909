// The one-line progress indicator drawn on standard error while one input is
// decoded or compressed. Purely cosmetic: it never fails and never changes a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qel::cli {

// "512 B", "1.5 MiB", ... (steps of 1024, one decimal, staying in TiB at the top).
std::string format_size(uint64_t bytes);

// "59s", "1m00s", "1h01m".
std::string format_eta(uint64_t seconds);

// True when standard error is a terminal.
bool stderr_is_terminal();

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  using WriteFn = std::function<void(std::string_view)>;

  // Draws only when `enabled`; the clock and the writer can be replaced in tests.
  // Lines fit `columns` (0: the width of the terminal on standard error, when
  // it tells one).
  ProgressDisplay(std::string label, uint64_t total, bool enabled, NowFn now = {}, WriteFn write = {},
                  size_t columns = 0);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void render(uint64_t position, uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes, double ratio);

  // Ends a drawn line with a newline so that what follows starts on a fresh line.
  void finish();

  bool drawn() const { return drawn_; }

  // The text of one line for the given state, without timing gates. With
  // `columns`, what is shown stays shorter than the width (a full last column
  // would wrap on some terminals): the label is shortened from the front to an
  // ellipsis and its last characters, and dropped, with the rest cut, when even
  // the figures do not fit.
  static std::string line(std::string_view label, uint64_t total, double elapsed_seconds, uint64_t position,
                          uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes, double ratio,
                          size_t columns = 0);

 private:
  Clock::time_point now() const;
  void write(std::string_view text) const;

  std::string label_;
  uint64_t total_;
  bool enabled_;
  NowFn now_;
  WriteFn write_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool drawn_ = false;
  size_t columns_ = 0;
};

// The width of the terminal on standard error; 0 when unknown.
size_t stderr_columns();

}  // namespace qel::cli
