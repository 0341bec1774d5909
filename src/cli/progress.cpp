/*
 * Draws one self-overwriting progress line on standard error and builds its text. The constructor
 * records the start time and clears control characters from the label, and it reads the terminal
 * width only when the real standard-error writer is used. render() applies the timing gates and
 * hands the state to the static line(), which formats the figures and fits them to the width.
 * write() sends the text to the injected writer or to file descriptor 2. finish(), which the
 * destructor also calls, ends a drawn line with a newline.
 */
#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qel::cli {
namespace {

// Nothing is drawn until 200 ms after construction, so short jobs print no line at all; after
// that, redraws come at most every 100 ms.
constexpr auto kFirstDraw = std::chrono::milliseconds(200);
constexpr auto kRedraw = std::chrono::milliseconds(100);

// Converts a non-negative double to u64, saturating instead of overflowing.
uint64_t to_u64(double v) {
  // Written as !(v > 0) so that NaN also gives 0, as every comparison with NaN is false.
  if (!(v > 0)) return 0;
  // This literal rounds to 2^64 as a double, so that value, larger ones and infinity saturate
  // instead of making an out-of-range conversion.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    // Partial writes resume after the bytes already written; EINTR retries, and any other failure
    // or a zero-byte write drops the rest of the line.
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failing progress line is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Characters shown for UTF-8 text: every byte but continuation bytes counts.
size_t shown_width(std::string_view text) {
  size_t n = 0;
  // This counts lead bytes, which are code points, not terminal cells: "é" (0xC3 0xA9) counts as
  // 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The longest prefix of `text` that shows at most `width` characters.
std::string_view first_shown(std::string_view text, size_t width) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The function stops at the lead byte of character width+1, so a multi-byte character is
      // never split: "aéb" with width 2 gives "aé", which is 3 bytes.
      if (n == width) return text.substr(0, i);
      ++n;
    }
  }
  return text;
}

// The longest suffix of `text` that shows at most `width` characters, starting
// on a character boundary.
std::string_view last_shown(std::string_view text, size_t width) {
  size_t n = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80) {
      // This walks backward; "abc" with width 1 returns "c" once the lead byte of "b" is reached.
      if (n == width) return text.substr(i);
      ++n;
    }
  }
  return text;
}

constexpr std::string_view kEllipsis = "\u2026";

// "label: figures" within `columns - 1` shown characters (see line()).
std::string fitted(std::string_view label, std::string_view figures, size_t columns) {
  std::string out;
  // Zero columns means the width is unknown, so nothing is shortened.
  if (columns == 0) {
    out.append(label).append(": ").append(figures);
    return out;
  }
  // One column is kept free so the last column is never filled.
  const size_t room = columns - 1;
  const size_t figures_width = shown_width(figures);
  const size_t label_width = shown_width(label);
  if (label_width + 2 + figures_width <= room) {
    out.append(label).append(": ").append(figures);
  } else if (figures_width + 2 + 2 <= room) {
    // At least the ellipsis and one character of the name.
    out.append(kEllipsis).append(last_shown(label, room - figures_width - 2 - 1)).append(": ").append(figures);
  } else {
    // Here the label is dropped and the figures are cut to room characters.
    out.append(first_shown(figures, room));
  }
  return out;
}

}  // namespace

size_t stderr_columns() {
  struct winsize ws {};
  // When the call fails, for example because standard error is not a terminal, the result is 0,
  // which means unknown.
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string format_size(uint64_t bytes) {
  char buf[64];
  // 1536 gives "1.5 KiB"; the unit stops at TiB, so 5 PiB shows as "5120.0 TiB".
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
    // Minutes are truncated: 3725 s gives "1h02m".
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

ProgressDisplay::ProgressDisplay(std::string label, uint64_t total, bool enabled, NowFn now, WriteFn write,
                                 size_t columns)
    : label_(std::move(label)),
      total_(total),
      enabled_(enabled),
      now_(std::move(now)),
      write_(std::move(write)),
      columns_(columns) {
  // An injected writer given 0 columns keeps lines unfitted, because the terminal is queried only
  // for the real standard-error writer.
  if (columns_ == 0 && enabled_ && !write_) columns_ = stderr_columns();
  // The label is a user's path written raw to a terminal: control characters in
  // it could move the cursor or clear the screen, so they are shown as '?'.
  for (char& c : label_) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  // The first-draw gate and the redraw gate both measure from this moment.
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
  // drawn_ makes repeated calls harmless, so an explicit finish() followed by the destructor
  // writes only one newline.
  if (drawn_) {
    write("\n");
    drawn_ = false;
  }
}

std::string ProgressDisplay::line(std::string_view label, uint64_t total, double elapsed, uint64_t position,
                                  uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes, double ratio,
                                  size_t columns) {
  // A total of 0 counts as 100%; position 50 of 200 gives " 25.0".
  const double percent = total == 0 ? 100.0 : static_cast<double>(position) * 100.0 / static_cast<double>(total);
  uint64_t eta = 0;
  if (position > 0 && position < total) {
    // The ETA is extrapolated linearly: 10 s elapsed at 50 of 200 gives 10×150/50 = 30 s.
    const double remaining = elapsed * static_cast<double>(total - position) / static_cast<double>(position);
    eta = to_u64(std::round(remaining));
  }
  // The rate is taken over the whole time since start, not since the last draw.
  const uint64_t rate = to_u64(static_cast<double>(rate_bytes) / elapsed);
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%5.1f", percent);
  char ratio_text[64];
  std::snprintf(ratio_text, sizeof ratio_text, "%.1f", ratio);
  std::string figures = numbers;
  figures += "%  ";
  figures += format_size(input_bytes);
  figures += " \u2192 ";
  figures += format_size(output_bytes);
  figures += "  ";
  figures += format_size(rate);
  figures += "/s  ";
  figures += ratio_text;
  figures += "\u00d7  ETA ";
  figures += format_eta(eta);
  // A carriage return and the ANSI erase-line sequence clear whatever a longer earlier line left
  // behind.
  std::string out = "\r\x1b[2K";
  out += fitted(label, figures, columns);
  return out;
}

void ProgressDisplay::render(uint64_t position, uint64_t input_bytes, uint64_t output_bytes, uint64_t rate_bytes,
                             double ratio) {
  if (!enabled_) return;
  const auto t = now();
  // A clock that goes backward counts as zero elapsed time instead of underflowing.
  const auto since_start = t > start_ ? t - start_ : Clock::duration::zero();
  if (!drawn_ && since_start < kFirstDraw) return;
  // Once position reaches total, the redraw interval no longer holds back the final state.
  if (position < total_) {
    const auto since_last = t > last_ ? t - last_ : Clock::duration::zero();
    if (since_last < kRedraw) return;
  }
  // A floor of 1 ms keeps the rate division finite.
  const double elapsed =
      std::max(std::chrono::duration_cast<std::chrono::duration<double>>(since_start).count(), 0.001);
  write(line(label_, total_, elapsed, position, input_bytes, output_bytes, rate_bytes, ratio, columns_));
  last_ = t;
  drawn_ = true;
}

}  // namespace qel::cli
