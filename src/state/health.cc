/*
 * Lets any process learn whether a daemon runs and what it reports about its protection, and lets
 * the daemon publish that. The daemon claims an open file description write lock on the pid file,
 * writes its pid and start time, and rewrites the state file whole whenever its realtime status,
 * heartbeat or protection mode changes. Readers ask the kernel about that lock with F_OFD_GETLK
 * before believing either file, then parse key=value lines from both. Each DaemonPresence setter
 * takes mu_ and then calls save(); the destructor unlinks the state file only while the object
 * still owns the lock descriptor.
 */
#include "state/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kFileMax = 4096;

// An l_len of 0 reaches from l_start to the end of the file however long it grows, so the lock
// covers the whole file.
flock whole_file(short type) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// Accepts only unsigned decimal digits; any other character, a sign, or a value near INT64_MAX
// gives 0. For example, "12x" gives 0. The check keeps v * 10 + 9 within INT64_MAX before each
// step.
std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The value of `key` in key=value lines, "" when absent.
std::string_view value_of(std::string_view text, std::string_view key) {
  // The first matching line wins. A line must be longer than the key, so "pid" alone or "pid="
  // followed by nothing beyond it does not match; a trailing CR stays in the value.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

// The checks run in order: an error hides everything else, and a stopped daemon hides its realtime
// state.
std::string DaemonHealth::reason() const {
  if (error != 0) return std::string("cannot tell: ") + std::strerror(error);
  if (!running) return "daemon not running";
  if (!realtime) return "realtime monitoring " + (realtime_off.empty() ? std::string("off") : realtime_off);
  return "";
}

DaemonHealth read_daemon_health(const AgentPaths& paths) {
  DaemonHealth h;
  Fd fd(::open(paths.daemon_pid.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) h.error = errno;  // never started: simply not running
    return h;
  }
  // The probe descriptor holds no lock itself, so any write lock held by another open file
  // description is reported back in l.
  flock l = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0) {
    h.error = errno;
    return h;
  }
  // No lock means no daemon, whatever the pid file says, and this is not an error.
  if (l.l_type == F_UNLCK) return h;
  h.running = true;
  std::string text;
  // If this read fails, running stays true while pid and since stay 0.
  if (read_small_fd(fd.get(), kFileMax, text) == 0) {
    h.pid = static_cast<int>(number(value_of(text, "pid")));
    h.since = number(value_of(text, "started"));
  }
  std::string state;
  // A missing state file leaves realtime false without an error.
  if (const int rc = read_small_file(paths.daemon_state.c_str(), kFileMax, state); rc != 0) {
    if (rc != -ENOENT) h.error = -rc;
    return h;
  }
  h.realtime = value_of(state, "realtime") == "on";
  h.realtime_off = std::string(value_of(state, "realtime_off"));
  h.last_heartbeat = number(value_of(state, "last_heartbeat"));
  h.heartbeat_outcome = std::string(value_of(state, "heartbeat_outcome"));
  h.mode = std::string(value_of(state, "mode"));
  h.blocked = static_cast<std::uint64_t>(number(value_of(state, "blocked")));
  h.allowed_on_timeout = static_cast<std::uint64_t>(number(value_of(state, "allowed_on_timeout")));
  h.cached = static_cast<std::uint64_t>(number(value_of(state, "cached")));
  return h;
}

std::optional<DaemonPresence> DaemonPresence::claim(const AgentPaths& paths, std::int64_t now, std::string* why) {
  Fd fd(::open(paths.daemon_pid.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) {
    *why = "cannot open " + paths.daemon_pid + ": " + std::strerror(errno);
    return std::nullopt;
  }
  flock l = whole_file(F_WRLCK);
  // The call is non-blocking and fails with EAGAIN or EACCES while another daemon holds the lock.
  if (::fcntl(fd.get(), F_OFD_SETLK, &l) != 0) {
    const int err = errno;
    std::string text;
    if ((err == EAGAIN || err == EACCES) && read_small_fd(fd.get(), kFileMax, text) == 0) {
      *why = "another daemon is running (pid " + std::string(value_of(text, "pid")) + ")";
    } else {
      *why = "cannot lock " + paths.daemon_pid + ": " + std::strerror(err);
    }
    return std::nullopt;
  }
  const std::string text = "pid=" + std::to_string(::getpid()) + "\nstarted=" + std::to_string(now) + "\n";
  // Truncating first matters: pwrite at offset 0 of a shorter text would otherwise leave the tail
  // of an earlier daemon's longer text behind it.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    *why = "cannot write " + paths.daemon_pid + ": " + std::strerror(errno);
    return std::nullopt;
  }
  DaemonPresence p(paths, std::move(fd));
  // The first state written says realtime=off with realtime_off=not started.
  p.save();  // no other thread knows of it yet
  return p;
}

// mu_ is not moved. The source's lock_ is left empty, so its destructor unlinks nothing.
DaemonPresence::DaemonPresence(DaemonPresence&& other) noexcept
    : paths_(other.paths_), lock_(std::move(other.lock_)), realtime_(other.realtime_),
      realtime_off_(std::move(other.realtime_off_)), last_heartbeat_(other.last_heartbeat_),
      outcome_(std::move(other.outcome_)), mode_(std::move(other.mode_)), blocked_(other.blocked_),
      allowed_on_timeout_(other.allowed_on_timeout_), cached_(other.cached_) {}

DaemonPresence::~DaemonPresence() {
  // The lock goes with the descriptor; the state file would only mislead.
  if (lock_) ::unlink(paths_->daemon_state.c_str());
}

void DaemonPresence::realtime(bool on, const char* why_off) {
  std::lock_guard lock(mu_);
  realtime_ = on;
  // A reason is stored only when monitoring is off and one is given.
  realtime_off_ = on || why_off == nullptr ? "" : why_off;
  save();
}

void DaemonPresence::heartbeat(std::int64_t when, const char* outcome) {
  std::lock_guard lock(mu_);
  last_heartbeat_ = when;
  outcome_ = outcome;
  save();
}

void DaemonPresence::protection_mode(const char* mode, std::uint64_t blocked, std::uint64_t allowed_on_timeout,
                                     std::uint64_t cached) {
  std::lock_guard lock(mu_);
  // Unchanged reports return early, so repeated identical counts never rewrite the file.
  if (mode_ == mode && blocked_ == blocked && allowed_on_timeout_ == allowed_on_timeout && cached_ == cached) return;
  mode_ = mode;
  blocked_ = blocked;
  allowed_on_timeout_ = allowed_on_timeout;
  cached_ = cached;
  save();
}

void DaemonPresence::save() {
  std::string text = std::string("realtime=") + (realtime_ ? "on" : "off") + "\n";
  if (!realtime_off_.empty()) text += "realtime_off=" + realtime_off_ + "\n";
  // Heartbeat lines appear only after the first heartbeat, and the counts only under "block".
  if (last_heartbeat_ != 0) {
    text += "last_heartbeat=" + std::to_string(last_heartbeat_) + "\nheartbeat_outcome=" + outcome_ + "\n";
  }
  if (!mode_.empty()) text += "mode=" + mode_ + "\n";
  if (mode_ == "block") {
    text += "blocked=" + std::to_string(blocked_) + "\nallowed_on_timeout=" + std::to_string(allowed_on_timeout_) +
            "\ncached=" + std::to_string(cached_) + "\n";
  }
  // A state that cannot be written shows as not known; nothing else depends on it.
  (void)atomic_replace(paths_->daemon_state.c_str(), text, 0644, false);
}
