/*
 * Checks log_msg end to end. In foreground mode it swaps standard error for a temporary file and
 * compares whole lines. In daemon mode, inside a sandbox, it binds a datagram socket at /dev/log
 * and reads back the records syslog sends. Each test sets g_foreground itself, because that global
 * is shared by every test in the process.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "core/fileutil.h"
#include "test_util.h"

namespace {

// Runs `fn` with standard error captured into a string.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  testutil::TempDir dir;
  std::string path = dir.str() + "/stderr";
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  // Keeps the real standard error so that it can be put back after `fn`, whatever `fn` wrote.
  Fd saved(::dup(2));
  ::dup2(file.get(), 2);
  fn();
  ::dup2(saved.get(), 2);
  // The file is read by its path once fd 2 is restored; since each line goes out in one write,
  // nothing is still buffered.
  return testutil::read_file(path);
}

}  // namespace

TEST(LogMsg, ForegroundTagsAndLevels) {
  g_foreground = 1;
  struct Case {
    int level;
    const char* want;
  };
  // Levels 5 and 7 have no name of their own: like 6, they are shown as INF.
  const Case cases[] = {
      {3, "[halvern:ERR] m\n"}, {4, "[halvern:WARN] m\n"}, {6, "[halvern:INF] m\n"},
      {5, "[halvern:INF] m\n"}, {7, "[halvern:INF] m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(c.want, capture_stderr([&] { log_msg(c.level, "m"); }));
  }
  // Parentheses and a question mark in the format pass through unchanged.
  EXPECT_EQ("[halvern:WARN] cloud: heartbeat failed (offline?)\n",
            capture_stderr([] { log_msg(4, "cloud: heartbeat failed (offline?)"); }));
}

TEST(LogMsg, ArgumentsAreNeverFormatsAndLongMessagesAreCut) {
  g_foreground = 1;
  // Only `fmt` is interpreted, so the %s and %n inside the path argument appear literally.
  EXPECT_EQ("[halvern:WARN] DETECTED EICAR in /tmp/100%s%n.txt\n",
            capture_stderr([] { log_msg(4, "DETECTED %s in %s", "EICAR", "/tmp/100%s%n.txt"); }));
  // The 3000 bytes are cut to 2047, and the newline is still added after the cut.
  std::string long_msg(3000, 'a');
  EXPECT_EQ("[halvern:INF] " + std::string(2047, 'a') + "\n",
            capture_stderr([&] { log_msg(6, "%s", long_msg.c_str()); }));
}

TEST(LogMsg, ControlBytesCannotForgeALine) {
  g_foreground = 1;
  // Newline, ESC and DEL become \x0a, \x1b and \x7f, so the injected tag stays on the first line.
  // Bytes from 0x80 up pass unescaped.
  EXPECT_EQ("[halvern:WARN] DETECTED x in /tmp/a\\x0a[halvern:INF] ok\\x1b[0m\\x7f\xc3\xa9\n",
            capture_stderr([] { log_msg(4, "DETECTED x in %s", "/tmp/a\n[halvern:INF] ok\x1b[0m\x7f\xc3\xa9"); }));
}

TEST(LogMsg, DaemonModeWritesToSyslog) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    // A datagram socket of our own is /dev/log in this namespace.
    ASSERT_EQ(0, ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"));
    std::string sock_path = "/dev/log";
    Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(0, ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));

    g_foreground = 0;
    openlog("halvern", LOG_PID, LOG_DAEMON);
    log_msg(4, "quarantine failed for %s", "/tmp/50%\nx");
    log_msg(5, "notice");
    char buf[4096];
    // Each syslog call arrives as one datagram, so one recv reads exactly one record.
    ssize_t n = ::recv(sock.get(), buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    std::string rec(buf, static_cast<size_t>(n));
    EXPECT_EQ(0u, rec.find("<28>"));  // daemon facility (3 << 3) + warning (4)
    EXPECT_NE(std::string::npos, rec.find("halvern[" + std::to_string(::getpid()) + "]: "));
    // Escaping also applies on the syslog path, and the % in the argument is kept.
    EXPECT_NE(std::string::npos, rec.find("quarantine failed for /tmp/50%\\x0ax"));
    n = ::recv(sock.get(), buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(0u, std::string(buf, static_cast<size_t>(n)).find("<29>"));  // keeps its own level
    closelog();
  });
}
