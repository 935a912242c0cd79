// Test support for the daemon end to end: the built executable in a mount
// sandbox, with its real inotify watches over the sandbox's /tmp, /var/tmp
// and home folders.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "fake_server.h"
#include "test_util.h"

namespace daemontest {

inline constexpr char EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr int kStartMs = 30000;  // a sanitizer build starts slowly
inline constexpr int kEventMs = 10000;  // detection through the monitor

// One daemon under a fresh HLV_BASE, enrolled. Unless a server is given,
// nothing listens at its server, so every exchange fails at once and
// locally.
class Daemon {
 public:
  explicit Daemon(const std::string& server = "http://127.0.0.1:" + std::to_string(testutil::unused_port()),
                  const std::string& extra_config = "install_id=test-install\ntoken=test-token\n");
  void start(const std::vector<std::string>& args = {"--foreground"},
             const std::map<std::string, std::string>& env = {});
  // Waits for the start to complete with the watches in place.
  bool watching();
  std::string stats() const;
  int quarantined() const;
  // Reports waiting in the spool.
  int spooled() const;
  const testutil::TempDir& base() const { return base_; }

  testutil::AgentProcess agent;

 private:
  testutil::TempDir base_;
};

// Waits until nothing is at `path` any more.
bool gone(const std::string& path, int timeout_ms = kEventMs);
void write_eicar(const std::string& path);

// The daemon's wall clock, moved by the test: libfaketime reads the offset
// from a file on every call, so a running daemon sees hours pass at once.
class MovableClock {
 public:
  explicit MovableClock(const testutil::TempDir& dir);
  static bool available();
  void set(const std::string& offset);
  std::map<std::string, std::string> env() const;

 private:
  std::string stamp_;
};

// CPU time the process has used, in milliseconds.
double cpu_ms(int pid);

}  // namespace daemontest

#define SKIP_UNLESS_FAKETIME()                                                              \
  do {                                                                                      \
    if (!daemontest::MovableClock::available())                                             \
      GTEST_SKIP() << "needs libfaketime (scripts/deps installs it)";                       \
  } while (0)
