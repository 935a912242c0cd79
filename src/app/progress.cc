/*
 * ProgressLine draws a single self-erasing status line for a scan, and only when its descriptor is
 * a terminal. Each file_done adds to the file and byte counts and, if at least INTERVAL has passed
 * since the last drawing, calls draw. draw takes the directory of the path, measures the terminal
 * and has render fit the counts and the directory into one column less than the width. While the
 * line is active, the log's stderr prefix is set to the erase sequence, and the destructor clears
 * that prefix again.
 */
#include "app/progress.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cinttypes>
#include <cstdio>

#include "core/utf8.h"
#include "core/fileutil.h"
#include "core/log.h"

namespace {

// Moves to the start of the line and erases it.
constexpr char kErase[] = "\r\x1b[K";

// Columns of the terminal on `fd`, 80 when it does not say.
std::size_t terminal_width(int fd) {
  winsize ws{};
  // A failed query, or one that reports 0 columns, falls back to 80.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Below 1024 the exact count is shown; otherwise the value is divided by 1024 until it is under
// 1024. For example, 1572864 becomes 1536 KiB, then 1.5 MiB.
std::string human_bytes(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    return buf;
  }
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // The u + 1 bound stops at PiB, so larger values print as thousands of PiB and never index past
  // the table.
  while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
    v /= 1024;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// A UTF-8 continuation byte has the form 10xxxxxx; it never begins a character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Columns of UTF-8 text: one a character.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // Only lead bytes are counted, so a two-byte "é" takes one column.
  for (char c : s) n += continuation(c) ? 0 : 1;
  return n;
}

// The last `cols` columns of `s`.
std::string_view last_columns(std::string_view s, std::size_t cols) {
  // The loop walks back one whole character at a time, so the suffix it returns always begins on a
  // lead byte.
  std::size_t i = s.size();
  std::size_t n = 0;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && continuation(s[start])) --start;
    if (n + 1 > cols) break;
    ++n;
    i = start;
  }
  return s.substr(i);
}

// The first `cols` columns of `s`.
std::string_view first_columns(std::string_view s, std::size_t cols) {
  // The loop walks forward one whole character at a time, so the cut never splits a multibyte
  // character.
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < s.size()) {
    std::size_t end = i + 1;
    while (end < s.size() && continuation(s[end])) ++end;
    if (n + 1 > cols) break;
    ++n;
    i = end;
  }
  return s.substr(0, i);
}

}  // namespace

ProgressLine::ProgressLine(int fd)
    : fd_(fd), active_(::isatty(fd) == 1), start_(std::chrono::steady_clock::now()), last_draw_(start_ - INTERVAL) {
  if (active_) log_set_stderr_prefix(kErase);
}

ProgressLine::~ProgressLine() {
  if (!active_) return;
  log_set_stderr_prefix(nullptr);
  // If nothing was ever drawn, nothing is erased, and the terminal is left exactly as it was.
  if (drawn_) (void)write_all(fd_, kErase, sizeof kErase - 1);
}

void ProgressLine::file_done(const char* path, std::uint64_t bytes) {
  if (!active_) return;
  ++files_;
  bytes_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  // This throttles drawing to at most once per INTERVAL, however fast the files arrive.
  if (now - last_draw_ >= INTERVAL) draw(path, now);
}

void ProgressLine::draw(std::string_view path, std::chrono::steady_clock::time_point now) {
  last_draw_ = now;
  // The directory is derived from the path: "/tmp/x" gives "/tmp", "x" gives ".", and "/x" gives
  // "/" because its only slash is at 0.
  const std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  if (slash == 0) dir = "/";
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // One column short of the width: a line that fills the last column wraps
  // on some terminals, and the next erase would then miss its first part.
  const std::size_t width = terminal_width(fd_);
  const std::string line = kErase + render(files_, bytes_, seconds, dir, width > 1 ? width - 1 : 1);
  (void)write_all(fd_, line.data(), line.size());
  drawn_ = true;
}

std::string ProgressLine::render(std::uint64_t files, std::uint64_t bytes, double seconds, std::string_view dir,
                                 std::size_t width) {
  char counts[128];
  // The rate is truncated to a whole number: 1 file in 0.5 s gives 2, and 0 seconds gives 0.
  const std::uint64_t rate = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(files) / seconds) : 0;
  std::snprintf(counts, sizeof counts, "scanning: %" PRIu64 " files, %s, %" PRIu64 " files/s, ", files,
                human_bytes(bytes).c_str(), rate);
  std::string line = counts;
  // Columns are measured on the text as terminal_text renders it, not on the raw directory bytes.
  const std::string shown = terminal_text(dir);
  const std::size_t used = columns(line);
  // For example, the 42-column counts plus "/home/alice/src" (15 columns) fit a width of 57
  // exactly.
  if (used + columns(shown) <= width) return line + shown;
  constexpr std::string_view kEllipsis = "...";
  // At a width of 56, the ellipsis follows the counts and the last 11 columns of the directory
  // fill the rest: "...e/alice/src".
  if (used + kEllipsis.size() < width) {
    line += kEllipsis;
    line += last_columns(shown, width - used - kEllipsis.size());
    return line;
  }
  // When the counts and the ellipsis leave no room, the whole line is cut: at a width of 44 it
  // ends in "/h".
  return std::string(first_columns(line + shown, width));
}
