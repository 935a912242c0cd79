/*
 * Takes the commands the server hands out and runs each one at most once. remote_take checks a
 * batch against a file of taken ids and writes the longer list back. Only after that write does it
 * append the fresh commands to a queue that belongs to the process. remote_run empties that queue
 * one command at a time through remote_execute and sends each result to the cloud spool. The queue
 * and its mutex are the only state the two share.
 */
#include "app/remote.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "app/quarantine_list.h"
#include "app/response.h"
#include "app/scans.h"
#include "app/status.h"
#include "cloud/update.h"
#include "cloud/update_install.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/scanner.h"
#include "quarantine/quarantine.h"
#include "state/config.h"

namespace {

constexpr int kLockWaitMs = 5000;
// Room for REMOTE_TAKEN_MAX lines of up to 24 bytes each: a positive int64 has at most 19 digits
// plus its newline.
constexpr std::size_t kTakenFileMax = REMOTE_TAKEN_MAX * 24;

std::mutex g_queueMutex;
std::deque<RemoteCommand> g_queue;  // guarded by g_queueMutex

// The taken ids, oldest first, one decimal number a line; nullopt when the
// list exists and cannot be read.
std::optional<std::vector<std::int64_t>> read_taken(const std::string& path) {
  std::string text;
  const int rc = read_small_file(path.c_str(), kTakenFileMax, text);
  std::vector<std::int64_t> ids;
  // A missing list counts as empty, so the first take on a new install goes ahead. Any other read
  // error gives nullopt, and the caller then takes nothing rather than risk running an id twice.
  if (rc == -ENOENT) return ids;
  if (rc != 0) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    // A line counts only when all of it is a positive decimal number. Lines such as "12x", "-3" or
    // an empty one are skipped; they do not fail the read.
    if (ec == std::errc() && end == line.data() + line.size() && id > 0) ids.push_back(id);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return ids;
}

// Collects what a scan found, as lines of its output.
class ScanLines : public ScanObserver {
 public:
  void detection_handled(const char* path, const Verdict& v, const DetectionOutcome& outcome) override {
    // Each detection becomes one line, such as "/tmp/a: <threat> (quarantined, quarantine id 7)".
    // The id is added only when the file was moved and an entry number came back.
    text += std::string(path) + ": " + v.threat + " (" + detection_action_text(outcome.action);
    if (outcome.action == DetectionAction::quarantined && outcome.entry >= 0)
      text += ", quarantine id " + std::to_string(outcome.entry);
    text += ")\n";
  }
  std::string text;
};

// Gives a line such as "quick scan: scanned 120, threats 1". The ", errors N" part is added only
// when some files could not be scanned.
std::string tally_line(const char* scan, const ScanTally& t) {
  std::string out = std::string(scan) + ": scanned " + std::to_string(t.files) + ", threats " +
                    std::to_string(t.threats);
  if (t.errors > 0) out += ", errors " + std::to_string(t.errors);
  return out + "\n";
}

bool valid_entry_id(const std::string& id) {
  // Only 1 to 19 decimal digits pass, so the argument cannot carry a sign, a slash or a space into
  // the quarantine calls.
  return !id.empty() && id.size() <= 19 && id.find_first_not_of("0123456789") == std::string::npos;
}

RemoteOutcome refused(std::string why) {
  RemoteOutcome o;
  o.state = "refused";
  o.output = std::move(why) + "\n";
  return o;
}

}  // namespace

std::size_t remote_take(const std::vector<RemoteCommand>& cmds) {
  if (cmds.empty()) return 0;
  const std::string& path = agent_paths().commands;
  const std::string lock_path = path + ".lock";
  // The lock file keeps two takes, in any threads or processes, from reading and rewriting the
  // list at the same time.
  Fd lock = lock_file(lock_path.c_str(), kLockWaitMs);
  if (!lock) {
    log_msg(LOG_LEVEL_ERR, "commands: cannot lock %s: %s; the server's commands wait", lock_path.c_str(),
            std::strerror(errno));
    return 0;
  }
  std::optional<std::vector<std::int64_t>> taken = read_taken(path);
  if (!taken) {
    log_msg(LOG_LEVEL_ERR, "commands: cannot read %s; the server's commands wait", path.c_str());
    return 0;
  }
  const std::set<std::int64_t> seen(taken->begin(), taken->end());
  std::vector<RemoteCommand> fresh;
  for (const RemoteCommand& c : cmds) {
    if (seen.count(c.id) != 0) continue;
    // A second copy of an id within the same batch is dropped too: ids [4, 7, 7] with 4 already
    // taken queue a single 7.
    bool twice = false;
    for (const RemoteCommand& f : fresh) twice = twice || f.id == c.id;
    if (twice) continue;
    fresh.push_back(c);
    taken->push_back(c.id);
  }
  if (fresh.empty()) return 0;
  // Only the newest REMOTE_TAKEN_MAX ids are kept. With 990 on file and 15 fresh, the 1005 shrink
  // to the last 1000 and the 5 oldest are dropped.
  if (taken->size() > REMOTE_TAKEN_MAX) taken->erase(taken->begin(), taken->end() - REMOTE_TAKEN_MAX);
  std::string text;
  for (std::int64_t id : *taken) text += std::to_string(id) + "\n";
  // The list is replaced before any command is queued. A crash between the two steps therefore
  // loses commands rather than running them twice, and a failed write queues none.
  if (const int rc = atomic_replace(path.c_str(), text, 0600, false); rc != 0) {
    log_msg(LOG_LEVEL_ERR, "commands: cannot write %s: %s; the server's commands wait", path.c_str(),
            std::strerror(-rc));
    return 0;
  }
  std::lock_guard guard(g_queueMutex);
  for (RemoteCommand& c : fresh) {
    log_msg(LOG_LEVEL_INFO, "commands: took command %lld (%s)", static_cast<long long>(c.id), c.type.c_str());
    g_queue.push_back(std::move(c));
  }
  return fresh.size();
}

std::size_t remote_queued() {
  std::lock_guard guard(g_queueMutex);
  return g_queue.size();
}

RemoteOutcome remote_execute(const RemoteCommand& c, std::int64_t now, const std::atomic<bool>* stop) {
  RemoteOutcome o;
  // An expiry equal to now counts as passed: a command with expires_at 1000 that is run at now
  // 1000 is answered "expired".
  if (c.expires_at <= now) {
    o.state = "expired";
    o.output = "expired before it could run\n";
    return o;
  }
  if (c.type == "scan-quick" || c.type == "scan-full") {
    if (!c.args.empty()) return refused(c.type + " takes no argument");
    ScanLines lines;
    const bool quick = c.type == "scan-quick";
    const ScanTally t = quick ? do_quick_scan(stop, &lines) : do_full_scan(stop, &lines);
    o.output = lines.text + tally_line(quick ? "quick scan" : "full scan", t);
    // After a stop the partial tally is still reported, but the state is "failed".
    if (stop != nullptr && stop->load()) {
      o.state = "failed";
      o.output += "stopped before its end: the agent was stopping\n";
    }
    return o;
  }
  if (c.type == "scan") {
    // The argument must be an absolute path shorter than AGENT_PATH_MAX with no NUL inside,
    // because it is passed on as a C string.
    if (c.args.empty() || c.args[0] != '/' || c.args.size() >= AGENT_PATH_MAX ||
        c.args.find('\0') != std::string::npos)
      return refused("scan wants an absolute path");
    ScanLines lines;
    std::string cannot;
    const ScanTally t = scan_path(c.args.c_str(), &lines, &cannot);
    o.output = (cannot.empty() ? "" : cannot + "\n") + lines.text + tally_line("scan", t);
    if (!cannot.empty()) o.state = "failed";
    return o;
  }
  if (c.type == "quarantine-restore" || c.type == "quarantine-allow") {
    if (!valid_entry_id(c.args)) return refused(c.type + " wants a quarantine entry id");
    const RestoreResult r = quarantine_restore_entry(c.args.c_str(), c.type == "quarantine-allow");
    o.output = quarantine_restore_message(c.args.c_str(), r);
    if (r.outcome != RestoreOutcome::restored) o.state = "failed";
    return o;
  }
  if (c.type == "quarantine-delete") {
    if (!valid_entry_id(c.args)) return refused(c.type + " wants a quarantine entry id");
    if (!quarantine_delete_entry(c.args.c_str(), &o.output)) o.state = "failed";
    return o;
  }
  if (c.type == "update-now") {
    if (!c.args.empty()) return refused(c.type + " takes no argument");
    update_sweep();
    o.engine_updated = cloud_check_updates() != 0;
    o.output = o.engine_updated ? "engine updated\n" : "no engine update\n";
    const std::string state = cfg_get(UPDATE_STATE_KEY);
    if (!state.empty()) o.output += "update state: " + state + "\n";
    // The stored update state decides the outcome: "ok", "unsigned" or no state at all leave
    // "done", and any other value fails the command.
    if (state != "ok" && state != "unsigned" && !state.empty()) o.state = "failed";
    return o;
  }
  if (c.type == "status") {
    if (!c.args.empty()) return refused(c.type + " takes no argument");
    o.output = status_text(status_figures(false));
    return o;
  }
  // Any other type is refused, and the reply names this agent's version.
  return refused("unknown command type " + c.type + " (this agent is " + AGENT_VERSION + ")");
}

bool remote_run(const std::atomic<bool>* stop) {
  bool updated = false;
  for (;;) {
    // The flag is checked before each command. A stop therefore lets the running command finish,
    // then answers every queued one "failed" without running it.
    if (stop != nullptr && stop->load()) {
      // Taken, so never to run: the server hears why rather than waiting.
      std::deque<RemoteCommand> left;
      {
        std::lock_guard guard(g_queueMutex);
        left.swap(g_queue);
      }
      for (const RemoteCommand& c : left) {
        cloud_report_command_result(c.id, "failed", "not run: the agent stopped first\n",
                                    static_cast<std::int64_t>(std::time(nullptr)));
      }
      break;
    }
    RemoteCommand c;
    {
      // The mutex is held only while popping. The command runs unlocked, so remote_take can queue
      // more in the meantime, and this loop picks those up too.
      std::lock_guard guard(g_queueMutex);
      if (g_queue.empty()) break;
      c = std::move(g_queue.front());
      g_queue.pop_front();
    }
    log_msg(LOG_LEVEL_INFO, "commands: running command %lld (%s%s%s)", static_cast<long long>(c.id), c.type.c_str(),
            c.args.empty() ? "" : " ", c.args.c_str());
    const RemoteOutcome o = remote_execute(c, static_cast<std::int64_t>(std::time(nullptr)), stop);
    updated = updated || o.engine_updated;
    cloud_report_command_result(c.id, o.state, o.output, static_cast<std::int64_t>(std::time(nullptr)));
    log_msg(LOG_LEVEL_INFO, "commands: command %lld %s", static_cast<long long>(c.id), o.state);
    // A restore, a delete or a scan may have changed the quarantine.
    quarantine_report_if_changed();
  }
  return updated;
}
