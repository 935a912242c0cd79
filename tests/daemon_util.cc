/*
 * Test helpers for running the built daemon. A Daemon writes its config into a fresh base when
 * constructed; start launches the agent on that base, and watching waits for the log line that
 * marks the inotify watches as ready. stats, quarantined and spooled then read the daemon's files
 * straight from disk. MovableClock keeps an offset in a file, and its env() preloads libfaketime
 * so the daemon reads that offset on every clock call.
 */
#include "daemon_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace daemontest {

namespace fs = std::filesystem;

namespace {
constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
}  // namespace

// The config is written here, before start, so the agent finds it on its first start.
Daemon::Daemon(const std::string& server, const std::string& extra_config) {
  base_.write("etc/config", "server_url=" + server + "\n" + extra_config);
}

void Daemon::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  ASSERT_TRUE(agent.start(args, {base_.str(), env, {"INVOCATION_ID"}, "", ""}));
}

// wait_for returns npos when the line does not appear within kStartMs.
bool Daemon::watching() { return agent.wait_for("realtime monitoring active", kStartMs) != std::string::npos; }

std::string Daemon::stats() const { return testutil::read_file(base_.path() / "var/stats"); }

int Daemon::quarantined() const {
  int n = 0;
  std::error_code ec;
  // A missing quarantine directory sets ec, the loop never runs and the count is 0. Files ending
  // in .meta are excluded from the count.
  for (const auto& e : fs::directory_iterator(base_.path() / "var/quarantine", ec)) {
    if (e.path().extension() != ".meta") ++n;
  }
  return n;
}

int Daemon::spooled() const {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base_.path() / "var/reports", ec)) {
    std::string name = e.path().filename();
    // Only names of exactly 20 decimal digits count as reports; any other file in the spool is
    // ignored.
    if (name.size() == 20 && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

bool gone(const std::string& path, int timeout_ms) {
  // True only once access fails with ENOENT. Any other error, such as a permission error, keeps
  // the wait going.
  return testutil::eventually(timeout_ms, [&] { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; });
}

void write_eicar(const std::string& path) { testutil::write_file(path, EICAR); }

MovableClock::MovableClock(const testutil::TempDir& dir) : stamp_((dir.path() / "clock-offset").string()) {
  set("+0");
}

bool MovableClock::available() { return fs::exists(kFaketime); }

void MovableClock::set(const std::string& offset) { testutil::write_file(stamp_, offset + "\n"); }

std::map<std::string, std::string> MovableClock::env() const {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // FAKETIME_NO_CACHE makes every call re-read the offset file. Monotonic time and stat times stay
  // real.
  return {{"LD_PRELOAD", kFaketime},
          {"FAKETIME_TIMESTAMP_FILE", stamp_},
          {"FAKETIME_NO_CACHE", "1"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"NO_FAKE_STAT", "1"},  // the clock only
          // The sanitizer runtime would insist on being loaded first.
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

// The first field of schedstat is the time spent on CPU in nanoseconds, divided by 1e6 to give
// milliseconds. If that file cannot be read, the result is 0.
double cpu_ms(int pid) {
  std::istringstream in(testutil::read_file("/proc/" + std::to_string(pid) + "/schedstat"));
  double ns = 0;
  in >> ns;
  return ns / 1e6;
}

}  // namespace daemontest
