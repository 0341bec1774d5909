#include "cli/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qel::cli {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(200);
constexpr auto kRedraw = std::chrono::milliseconds(100);

// Converts a non-negative double to u64, saturating instead of overflowing.
uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failing progress line is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string format_size(uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
  }
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string format_eta(uint64_t seconds) {
  char buf[64];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds / 60) % 60));
  } else if (seconds >= 60) {
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(seconds));
  }
  return buf;
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

ProgressDisplay::ProgressDisplay(std::string label, uint64_t total, bool enabled, NowFn now, WriteFn write)
    : label_(std::move(label)), total_(total), enabled_(enabled), now_(std::move(now)), write_(std::move(write)) {
  // The label is a user's path written raw to a terminal: control characters in
  // it could move the cursor or clear the screen, so they are shown as '?'.
  for (char& c : label_) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  start_ = this->now();
  last_ = start_;
}

ProgressDisplay::~ProgressDisplay() { finish(); }

ProgressDisplay::Clock::time_point ProgressDisplay::now() const { return now_ ? now_() : Clock::now(); }

void ProgressDisplay::write(std::string_view text) const {
  if (write_) {
    write_(text);
  } else {
    write_stderr(text);
  }
}

void ProgressDisplay::finish() {
  if (drawn_) {
    write("\n");
    drawn_ = false;
  }
}

std::string ProgressDisplay::line(std::string_view label, uint64_t total, double elapsed, uint64_t position,
                                  uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes, double ratio) {
  const double percent = total == 0 ? 100.0 : static_cast<double>(position) * 100.0 / static_cast<double>(total);
  uint64_t eta = 0;
  if (position > 0 && position < total) {
    const double remaining = elapsed * static_cast<double>(total - position) / static_cast<double>(position);
    eta = to_u64(std::round(remaining));
  }
  const uint64_t rate = to_u64(static_cast<double>(rate_bytes) / elapsed);
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%5.1f", percent);
  char ratio_text[64];
  std::snprintf(ratio_text, sizeof ratio_text, "%.1f", ratio);
  std::string out = "\r\x1b[2K";
  out += label;
  out += ": ";
  out += numbers;
  out += "%  ";
  out += format_size(input_bytes);
  out += " \u2192 ";
  out += format_size(output_bytes);
  out += "  ";
  out += format_size(rate);
  out += "/s  ";
  out += ratio_text;
  out += "\u00d7  ETA ";
  out += format_eta(eta);
  return out;
}

void ProgressDisplay::render(uint64_t position, uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes,
                             double ratio) {
  if (!enabled_) return;
  const auto t = now();
  const auto since_start = t > start_ ? t - start_ : Clock::duration::zero();
  if (!drawn_ && since_start < kFirstDraw) return;
  if (position < total_) {
    const auto since_last = t > last_ ? t - last_ : Clock::duration::zero();
    if (since_last < kRedraw) return;
  }
  const double elapsed =
      std::max(std::chrono::duration_cast<std::chrono::duration<double>>(since_start).count(), 0.001);
  write(line(label_, total_, elapsed, position, input_bytes, output_bytes, rate_bytes, ratio));
  last_ = t;
  drawn_ = true;
}

}  // namespace qel::cli
