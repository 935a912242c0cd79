/*
 * Runs one worker thread that, about once a second, lists the targets with events in alert_outbox,
 * takes a database lease on each target it serves, sends the oldest waiting events and records how
 * many went through or why sending stopped. Hooks are always served; syslog and mail are served
 * only when the options configure them. A failure sets a doubling back-off through
 * alert_retry_seconds and is logged once for each new error text per target. A sweep, at most once
 * every 60 s, marks hosts that became missing and trims queues that are over the cap. The file
 * also holds the checks of alert options and hook URLs and builds the headers of hook posts.
 */
#include "server/alerts.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "cloud/http.h"
#include "core/log.h"
#include "engine/sha256.h"
#include "server/alert_store.h"
#include "server/clock.h"
#include "server/secrets.h"
#include "server/syslog.h"

namespace {

// The connect and transfer limits of each hook post. A mail gets three times the transfer limit.
constexpr long kConnectTimeoutS = 5;
constexpr long kTransferTimeoutS = 10;
// Each lease runs this long from the moment it is taken. send stops starting new events after a
// third of it (20 s) so that the batch ends while the lease still holds.
constexpr std::int64_t kLeaseSeconds = 60;
constexpr std::int64_t kFirstRetryS = 5;
constexpr std::int64_t kLastRetryS = 3600;
// Events taken from one target in one turn, before the others get theirs.
constexpr std::size_t kBatch = 100;
// A mail carries at most this many events. The rest of a batch waits for the next turn, without a
// back-off.
constexpr std::size_t kMailBatch = 20;
constexpr std::int64_t kSweepSeconds = 60;
// The limit passed to alert_missing_hosts on each sweep.
constexpr std::size_t kMissingPerSweep = 1000;

std::string hostname_of_server() {
  char buf[256] = {};
  // gethostname is given one byte less than the buffer, so the zeroed last byte keeps the name
  // terminated even when it is cut short. If the call fails, the name is "-".
  if (gethostname(buf, sizeof buf - 1) != 0) return "-";
  return buf;
}

// Text from agents put into a mail header: one line, no control bytes.
std::string header_text(const std::string& s) {
  std::string out;
  // Bytes below 32 and DEL become spaces. Text longer than 200 bytes is cut to 200 and gets "..."
  // appended.
  for (char c : s) out += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

int severity_of(const std::string& kind) {
  // The syslog severity of an event kind: detection 2, host-missing 5, any other kind 4.
  return kind == "detection" ? 2 /* critical */ : kind == "host-missing" ? 5 /* notice */ : 4 /* warning */;
}

}  // namespace

// Only syslog and mail are listed here. run serves every target whose name starts with "hook:"
// without consulting this list.
AlertTargets AlertOptions::targets() const {
  AlertTargets t;
  if (!syslog.empty()) t.local.push_back("syslog");
  if (!smtp.empty()) t.local.push_back("mail");
  return t;
}

// The syslog URL must parse. --mail-from and --mail-to are refused without --smtp. With --smtp,
// the relay scheme must be smtp or smtps and both address options must be present. Each --mail-to
// address needs an @ that is neither first nor last, and none of < > CR LF space or comma; so
// "a@b" passes while "@b" and "a@" fail. The --mail-from address only needs an @ and none of those
// characters.
bool check_alert_options(const AlertOptions& o, std::string* why) {
  if (!o.syslog.empty() && !parse_syslog_url(o.syslog, why)) return false;
  if (o.smtp.empty()) {
    if (!o.mail_from.empty() || !o.mail_to.empty()) {
      *why = "--mail-from and --mail-to go with --smtp";
      return false;
    }
    return true;
  }
  if (!o.smtp.starts_with("smtp://") && !o.smtp.starts_with("smtps://")) {
    *why = "--smtp wants smtp://HOST[:PORT] or smtps://HOST[:PORT]";
    return false;
  }
  if (o.mail_from.empty() || o.mail_to.empty()) {
    *why = "--smtp wants --mail-from ADDRESS and --mail-to ADDRESS[,ADDRESS...]";
    return false;
  }
  for (const std::string& a : o.mail_to) {
    const std::size_t at = a.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == a.size() ||
        a.find_first_of("<>\r\n ,") != std::string::npos) {
      *why = "not a mail address: " + a;
      return false;
    }
  }
  if (o.mail_from.find('@') == std::string::npos || o.mail_from.find_first_of("<>\r\n ,") != std::string::npos) {
    *why = "not a mail address: " + o.mail_from;
    return false;
  }
  return true;
}

bool check_hook_url(const std::string& url, std::string* why) {
  std::size_t rest = 0;
  if (url.starts_with("http://")) rest = 7;
  else if (url.starts_with("https://")) rest = 8;
  // The URL must have something after the scheme and must be at most 2048 characters long.
  if (rest == 0 || url.size() <= rest || url.size() > 2048) {
    *why = "a hook's URL is http://... or https://... (2048 characters at most)";
    return false;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) {
      *why = "a hook's URL has no blank or control character";
      return false;
    }
  }
  const std::string authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    *why = "a hook's URL names a host, without a user or password";
    return false;
  }
  return true;
}

std::vector<std::string> hook_headers(const std::string& body, const std::string& event_id, const std::string& kind,
                                      const std::string& secret) {
  // Each post names its event id and kind, so a receiver can recognise an event that is sent
  // again.
  std::vector<std::string> h = {"X-Ruvuvaro-Event-Id: " + event_id, "X-Ruvuvaro-Event: " + kind,
                                "User-Agent: ruvuvaro-server"};
  // The signature is added only when there is a secret. It is the HMAC over the exact body bytes
  // that are posted, as 64 hex digits plus a terminator in the 65-byte buffer.
  if (!secret.empty()) {
    char hex[65];
    hmac_sha256_hex(secret.data(), secret.size(), body.data(), body.size(), hex);
    h.push_back(std::string("X-Ruvuvaro-Signature: sha256=") + hex);
  }
  return h;
}

std::int64_t alert_retry_seconds(std::int64_t attempts) {
  std::int64_t wait = kFirstRetryS;
  // For attempts 4 the wait doubles three times: 5, 10, 20, 40. Zero or fewer attempts give 5.
  // Doubling stops once the wait reaches the hour, so any count is safe.
  for (std::int64_t i = 1; i < attempts && wait < kLastRetryS; ++i) wait *= 2;
  return std::min(wait, kLastRetryS);
}

struct AlertDelivery::Impl {
  // The syslog sender is built once, here. If the URL does not parse, syslog stays null and send
  // reports why_not_syslog for every syslog event.
  Impl(Store& s, AlertOptions o) : store(s), alerts(s), options(std::move(o)), hostname(hostname_of_server()) {
    if (std::optional<SyslogUrl> u = parse_syslog_url(options.syslog, &why_not_syslog))
      syslog = std::make_unique<SyslogSender>(*u);
  }

  Store& store;
  AlertStore alerts;
  AlertOptions options;
  std::string hostname;
  // Set at the start of run. lease, delivered and failed all pass it, so they act only for this
  // run's own leases.
  std::string owner;  // this process, in the leases
  std::unique_ptr<SyslogSender> syslog;
  std::string why_not_syslog;
  // Zero makes the first turn of run sweep at once.
  std::int64_t last_sweep = 0;
  // Cleared on the next success, so both the failure and the recovery of a target are each logged
  // once.
  std::map<std::string, std::string> reported;  // the last error logged per target

  void run(Worker::Context& ctx);
  void deliver(const std::string& target, Worker::Context& ctx);
  // Sends `rows` to `target` in order; how many it took from the first,
  // with the reason it stopped in `why`.
  std::size_t send(const std::string& target, const std::vector<OutboxRow>& rows, std::string* why,
                   Worker::Context& ctx);
  bool send_hook(std::int64_t hook, const OutboxRow& row, std::string* why);
  std::size_t send_mail(const std::vector<OutboxRow>& rows, std::string* why);
  void sweep(std::int64_t now);
};

void AlertDelivery::Impl::run(Worker::Context& ctx) {
  owner = random_install_id();
  http_global_init();
  // One process owns a SQLite database: leases left there are of a server
  // that is gone.
  if (store.kind() == DbKind::sqlite) alerts.release_all();
  // Each turn sweeps when it is due and then goes through the targets. The loop ends when wait_for
  // returns false.
  do {
    const std::int64_t now = now_s();
    if (now - last_sweep >= kSweepSeconds) {
      last_sweep = now;
      sweep(now);
    }
    // Only targets with events waiting; the hooks, then syslog and mail
    // when this process has them.
    std::vector<std::string> targets;
    {
      DbPool::Lease db = store.pool().acquire();
      if (db) {
        // If no connection can be had, the list stays empty and this turn delivers nothing.
        DbResult r = db->exec("SELECT DISTINCT target FROM alert_outbox");
        for (const DbRow& row : r.rows) targets.push_back(row.str(0));
      }
    }
    const AlertTargets local = options.targets();
    for (const std::string& t : targets) {
      // The stop request is checked between targets, so a stop waits at most for the target being
      // delivered.
      if (ctx.stop_requested()) break;
      const bool mine = t.starts_with("hook:") ||
                        std::find(local.local.begin(), local.local.end(), t) != local.local.end();
      if (mine) deliver(t, ctx);
    }
  } while (ctx.wait_for(std::chrono::seconds(1)));
  http_global_cleanup();
}

void AlertDelivery::Impl::sweep(std::int64_t now) {
  std::int64_t missing = 0;
  if (store.alert_missing_hosts(now, kMissingPerSweep, &missing) != DbStatus::ok)
    log_msg(LOG_LEVEL_WARN, "alerts: could not look for missing hosts");
  else if (missing > 0)
    log_msg(LOG_LEVEL_INFO, "alerts: %lld hosts became missing", static_cast<long long>(missing));
  std::vector<std::pair<std::string, std::int64_t>> dropped;
  if (alerts.enforce_cap(&dropped) != DbStatus::ok) return;
  for (const auto& [target, n] : dropped) {
    log_msg(LOG_LEVEL_WARN, "alerts: %s had more than %lld events waiting: dropped the %lld oldest", target.c_str(),
            static_cast<long long>(kOutboxCap), static_cast<long long>(n));
  }
}

// Takes the lease, sends up to kBatch of the oldest events, marks the ones that went through as
// delivered, and on a failure notes it with the next back-off.
void AlertDelivery::Impl::deliver(const std::string& target, Worker::Context& ctx) {
  std::int64_t now = now_s();
  bool taken = false;
  // A database error or a lease held by another owner (or one not yet due after a failure) skips
  // the target for this turn.
  if (alerts.lease(target, owner, now, now + kLeaseSeconds, &taken) != DbStatus::ok || !taken) return;
  std::vector<OutboxRow> rows;
  if (alerts.waiting(target, kBatch, &rows) != DbStatus::ok) return;
  std::string why;
  const std::size_t sent = send(target, rows, &why, ctx);
  // Read again because sending can take up to about a third of the lease.
  now = now_s();
  if (sent > 0) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < sent; ++i) ids.push_back(rows[i].id);
    bool held = false;
    // If the delivered note does not reach the database, the events stay in the outbox and are
    // sent again later. Delivery is at least once, and the event id lets receivers tell repeats
    // apart.
    if (alerts.delivered(target, owner, ids, now, &held) != DbStatus::ok) {
      log_msg(LOG_LEVEL_WARN, "alerts: could not note %zu events delivered to %s (they may go again)", sent,
              target.c_str());
    }
    if (reported.erase(target) > 0) log_msg(LOG_LEVEL_INFO, "alerts: %s takes events again", target.c_str());
  }
  // An empty why means the batch stopped without a failure: the mail limit of 20, the time budget,
  // or a stop request. Such a stop sets no back-off.
  if (sent == rows.size() || ctx.stop_requested() || why.empty()) return;
  // Stopped at a failure: the next attempt waits.
  AlertTargetState state;
  std::vector<AlertTargetState> states;
  if (alerts.target_states({target}, &states) == DbStatus::ok && !states.empty()) state = states[0];
  // The wait follows the failures in a row already noted. With attempts at 2, it is
  // alert_retry_seconds(3), 20 s.
  const std::int64_t retry = alert_retry_seconds(state.attempts + 1);
  alerts.failed(target, owner, why, now, retry);
  // The log is written only when the error text differs from the last one logged for this target.
  if (reported[target] != why) {
    reported[target] = why;
    log_msg(LOG_LEVEL_WARN, "alerts: %s: %s (trying again in %lld s)", target.c_str(), why.c_str(),
            static_cast<long long>(retry));
  }
}

std::size_t AlertDelivery::Impl::send(const std::string& target, const std::vector<OutboxRow>& rows,
                                      std::string* why, Worker::Context& ctx) {
  // Mail goes as one message for several events. Every other target is sent one event at a time,
  // stopping at the first failure.
  if (target == "mail") return send_mail(rows, why);
  std::size_t n = 0;
  const std::int64_t began = now_s();
  for (const OutboxRow& row : rows) {
    // Well within the lease: past it another server may take the target.
    if (ctx.stop_requested() || now_s() - began > kLeaseSeconds / 3) break;
    if (target == "syslog") {
      if (!syslog) {
        *why = why_not_syslog;
        break;
      }
      // The header says when the message was sent, the body when the event was.
      if (!syslog->send(syslog_message(severity_of(row.kind), now_s(), hostname, row.kind, row.body), why)) break;
    } else {
      const std::optional<std::int64_t> hook = [&]() -> std::optional<std::int64_t> {
        try {
          // The hook id is the text after "hook:", so "hook:12" gives 12. If that text is not a
          // number, the batch stops with no reason set.
          return std::stoll(target.substr(5));
        } catch (...) {
          return std::nullopt;
        }
      }();
      if (!hook || !send_hook(*hook, row, why)) break;
    }
    ++n;
  }
  return n;
}

// Looks the hook up again for each event, so removing it or changing its URL or secret takes
// effect within a batch.
bool AlertDelivery::Impl::send_hook(std::int64_t hook, const OutboxRow& row, std::string* why) {
  std::string url, secret;
  bool found = false;
  if (alerts.hook_secret(hook, &url, &secret, &found) != DbStatus::ok) {
    *why = "the database did not answer";
    return false;
  }
  if (!found) {
    *why = "the hook was removed";
    return false;
  }
  long status = 0;
  const std::optional<std::string> reply = http_post_to(url.c_str(), row.body, hook_headers(row.body, row.event_id,
                                                                                            row.kind, secret),
                                                        kConnectTimeoutS, kTransferTimeoutS, &status);
  // No reply is a transport failure, and its reason comes from http_last_failure. Any status
  // outside 200–299 also counts as a failure.
  if (!reply) {
    *why = http_last_failure().reason;
    return false;
  }
  if (status < 200 || status > 299) {
    *why = "HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

std::size_t AlertDelivery::Impl::send_mail(const std::vector<OutboxRow>& rows, std::string* why) {
  // At most kMailBatch events go into one mail. The return value tells deliver how many of rows
  // went.
  const std::size_t n = std::min(rows.size(), kMailBatch);
  if (n == 0) return 0;
  std::string to;
  for (const std::string& a : options.mail_to) to += (to.empty() ? "" : ", ") + a;
  std::string first = rows[0].kind;
  std::string body;
  for (std::size_t i = 0; i < n; ++i) {
    std::string message;
    try {
      // Uses the body's "message" field, or the event kind when the body is not JSON or not an
      // object.
      message = nlohmann::json::parse(rows[i].body).value("message", rows[i].kind);
    } catch (...) {
      message = rows[i].kind;
    }
    if (i == 0) first = message;
    // Each event becomes a line with its message, followed by its raw JSON body indented on the
    // next line.
    body += "- " + header_text(message) + "\r\n  " + rows[i].body + "\r\n\r\n";
  }
  const std::string subject =
      "ruvuvaro: " + (n == 1 ? header_text(first) : std::to_string(n) + " alerts, the first: " + header_text(first));
  // The Date header is in UTC, in the day, date and time form that mail headers use.
  const std::string mail = "From: " + options.mail_from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                           "\r\nDate: " + utc_format(now_s(), "%a, %d %b %Y %H:%M:%S +0000") +
                           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Auto-Submitted: auto-generated\r\n\r\n" +
                           body;
  // If the send fails, no event counts as delivered, and the whole batch is tried again after the
  // back-off.
  if (!smtp_send(options.smtp.c_str(), options.mail_from, options.mail_to, mail, kTransferTimeoutS * 3)) {
    *why = http_last_failure().reason;
    return 0;
  }
  return n;
}

AlertDelivery::AlertDelivery(Store& store, AlertOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

// Destroying the object waits for the delivery thread.
AlertDelivery::~AlertDelivery() { stop(); }

void AlertDelivery::start() {
  // The thread runs Impl::run until the worker's context stops it.
  worker_.start([this](Worker::Context& ctx) { impl_->run(ctx); });
}

void AlertDelivery::stop() { worker_.join(); }
