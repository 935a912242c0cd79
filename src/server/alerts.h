// Delivery of the alerts the outbox holds (server/outbox.h) to their
// targets: webhooks (a signed JSON POST per event, libcurl through
// cloud/http.h), syslog (server/syslog.h) and mail (libcurl's SMTP, a few
// events a mail).
//
// Each target is delivered in order: its oldest event first, the next one
// only once that one was taken. A failed attempt waits (5 s, doubling up to
// an hour) and the target's state says so (attempts in a row, last error,
// failing since), which `hook list` and the console show. A target's lease
// in the database lets one server process at a time deliver it; an event
// is removed only once its target took it, so a server killed at any
// moment delivers it again later: at least once, identified by its id.
//
// Threads: one delivery thread (a Worker) owns the senders (the syslog
// stream, the transfers) and every wait on a target; it shares only the
// Store (a connection of its own at a time) and never touches the agents'
// paths, so a slow target never delays a heartbeat. It also sweeps for
// hosts that became missing, and trims each target's queue to kOutboxCap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/worker.h"
#include "server/store.h"

struct AlertOptions {
  std::string syslog;  // udp://, tcp:// or tls://HOST:PORT; "" for none
  std::string smtp;    // smtp:// or smtps:// relay; "" for none
  std::string mail_from;
  std::vector<std::string> mail_to;
  // The targets these options add beside the hooks.
  AlertTargets targets() const;
};

// Refuses options that do not go together. False with `why`.
bool check_alert_options(const AlertOptions& o, std::string* why);

// A webhook's URL: http:// or https://, a host, no user or password, no
// control byte or blank. False with `why`.
bool check_hook_url(const std::string& url, std::string* why);

// The headers of a webhook POST of `body` (event `kind`, id `event_id`),
// signed with `secret` when there is one: "X-Ruvuvaro-Signature:
// sha256=<hex HMAC-SHA256 of the body>".
std::vector<std::string> hook_headers(const std::string& body, const std::string& event_id, const std::string& kind,
                                      const std::string& secret);

// The wait before attempt `attempts` + 1 after `attempts` failed in a row.
std::int64_t alert_retry_seconds(std::int64_t attempts);

class AlertDelivery {
 public:
  AlertDelivery(Store& store, AlertOptions options);
  ~AlertDelivery();
  AlertDelivery(const AlertDelivery&) = delete;
  AlertDelivery& operator=(const AlertDelivery&) = delete;

  void start();
  // Asks the thread to stop and waits for it (a transfer under way ends
  // within its time-out).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Worker worker_;
};
