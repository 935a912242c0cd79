// The progress line of a command's scan on a terminal.
//
// While a scan runs, standard error, when it is a terminal, shows one line:
// "scanning: 12345 files, 1.2 GiB, 3456 files/s, /home/alice/src" (files and
// bytes done, files per second since the start, the directory of the last
// file), drawn again at most ten times a second as files are done, never
// wider than the terminal, and erased when the scan ends. Log lines written
// meanwhile erase it first (log_set_stderr_prefix), so they never run into
// it; the next file draws it again below them. Anywhere else (a file, a
// pipe, the journal) nothing is written at all.
//
// Threads: belongs to the thread that runs the scan, which is the only one
// a command has while it scans.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/response.h"

class ProgressLine : public ScanObserver {
 public:
  // Draws on `fd` only when it is a terminal.
  explicit ProgressLine(int fd = STDERR_FILENO);
  // Erases the line, if one was drawn.
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return active_; }
  void file_done(const char* path, std::uint64_t bytes) override;

  // The text of the line, at most `width` columns (a column a character;
  // control bytes, and every byte >= 0x80 of a name that is not UTF-8, shown
  // as \xNN). The directory's front gives way first ("..." in its place);
  // when even that does not fit, the line is cut at the width.
  static std::string render(std::uint64_t files, std::uint64_t bytes, double seconds, std::string_view dir,
                            std::size_t width);

  // Least time between two drawings.
  static constexpr std::chrono::milliseconds INTERVAL{100};

 private:
  void draw(std::string_view path, std::chrono::steady_clock::time_point now);

  int fd_;
  bool active_;
  bool drawn_ = false;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};
