#include "core/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "core/agent.h"
#include "core/fileutil.h"

int g_foreground = 0;
const char* g_logTag = AGENT_NAME;

namespace {

std::atomic<const char*> g_stderrPrefix{nullptr};

// Lines are written under the shared side; the last line under the
// exclusive side, which then closes the log for good.
std::shared_mutex g_logGate;
bool g_logClosed = false;  // under g_logGate

constexpr std::size_t kMessageMax = 2048;  // formatted message with its NUL

const char* level_word(int level) {
  if (level == LOG_LEVEL_ERR) return "ERR";
  if (level == LOG_LEVEL_WARN) return "WARN";
  return "INF";
}

// Copies `src` into `dst`, writing control bytes as \xNN so that a file name
// holding a line feed cannot start a forged line. Returns the length.
std::size_t escape_controls(const char* src, char* dst) {
  static const char hex[] = "0123456789abcdef";
  std::size_t j = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) {
      dst[j++] = '\\';
      dst[j++] = 'x';
      dst[j++] = hex[*p >> 4];
      dst[j++] = hex[*p & 0xf];
    } else {
      dst[j++] = static_cast<char>(*p);
    }
  }
  dst[j] = '\0';
  return j;
}

}  // namespace

namespace {

void log_line(int level, const char* fmt, va_list ap) {
  char msg[kMessageMax];
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (n < 0) msg[0] = '\0';

  // Every byte may become four; the prefix, tag and newline fit in the slack.
  char line[4 * kMessageMax + 64];
  if (g_foreground) {
    const char* prefix = g_stderrPrefix.load(std::memory_order_relaxed);
    int tag = std::snprintf(line, sizeof line, "%.16s[%s:%s] ", prefix != nullptr ? prefix : "", g_logTag,
                            level_word(level));
    std::size_t len = static_cast<std::size_t>(tag) + escape_controls(msg, line + tag);
    line[len++] = '\n';
    (void)write_all(STDERR_FILENO, line, len);  // one write keeps the line whole
  } else {
    escape_controls(msg, line);
    syslog(level, "%s", line);
  }
}

// Writes the line unless the log is closed; the last line closes it.
void gated_line(int level, const char* fmt, va_list ap, bool last) {
  if (last) {
    std::unique_lock lock(g_logGate);
    if (!g_logClosed) log_line(level, fmt, ap);
    g_logClosed = true;
    return;
  }
  std::shared_lock lock(g_logGate);
  if (!g_logClosed) log_line(level, fmt, ap);
}

}  // namespace

void log_msg(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  gated_line(level, fmt, ap, false);
  va_end(ap);
}

void log_last(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  gated_line(level, fmt, ap, true);
  va_end(ap);
}

void log_set_stderr_prefix(const char* prefix) { g_stderrPrefix.store(prefix, std::memory_order_relaxed); }
