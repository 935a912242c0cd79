// The management server's HTTP side: the agent protocol under /api/, the
// update files under /updates/, both also below an enrolment prefix
// "/e/<secret>" (the base URL an agent is given carries its secret; only
// enrolment looks at it), with TLS when given a certificate.
//
// Threads:
// - the HTTP layer's `threads` workers (server/web.h, which says what each
//   of its threads owns) read the requests and run the handlers
//   (server/agent_api.h); they share the Store, the HeartbeatBuffer and
//   the ManifestCache (the manifest and its signature, server/manifest_cache.h);
//   update files are sent from their open descriptors;
// - one flusher thread (a Worker) writes the heartbeat buffer every flush
//   interval and forgets expired hosts; it touches only the Store and the
//   buffer;
// - the alerts' delivery thread (server/alerts.h) sends what the outbox
//   holds to webhooks, syslog and mail; it shares only the Store;
// - the thread that called run() waits there; stop() may come from any
//   thread (a signal-waiting thread in serve_until_signalled).
// After stop(), run() returns once the workers have finished their requests
// and the last heartbeats are written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "server/agent_api.h"
#include "server/alerts.h"
#include "server/console.h"
#include "server/listen.h"
#include "server/heartbeats.h"
#include "server/store.h"

inline constexpr int kMaxFlushIntervalS = 30;

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string tls_cert, tls_key;
  bool insecure_http = false;   // plain HTTP on an address other than loopback
  bool open_enrolment = false;  // enrolment without a secret (loopback only)
  // Enrolments a minute from one address, through one secret (0: no limit).
  std::int64_t enrol_per_address = 30, enrol_per_secret = 600;
  int flush_interval_s = 10;    // heartbeat write-behind, 1 to 30 s
  int threads = 16;             // the HTTP layer's workers
  int idle_timeout_s = 5;       // a connection without a byte for this long closes
  int request_deadline_s = 10;  // reading one request, headers and body
  std::string updates_dir;      // files served under /updates/
  ConsoleOptions console;       // the web console beside the agents' API
  AlertOptions alerts;          // syslog and mail beside the hooks
};

namespace web {
struct Limits;
}

// Refuses options that do not go together. False with `why`.
bool check_serve_options(const ServeOptions& o, std::string* why);

class AgentServer {
 public:
  AgentServer(Store& store, ServeOptions options);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Binds the listening socket (port 0: any free port). False with `why`.
  bool bind(std::string* why);
  int port() const { return port_; }
  // "http://127.0.0.1:8080" or https, for the log and the tests.
  std::string base_url() const;
  // Serves until stop(), then flushes the heartbeats. Returns true when the
  // last flush succeeded.
  bool run();
  void stop();

  HeartbeatBuffer& heartbeats() { return heartbeats_; }

 private:
  struct Impl;
  Store& store_;
  ServeOptions options_;
  HeartbeatBuffer heartbeats_;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};

// serve: binds (the console too, unless its listen address is "off"),
// logs where it listens, serves until SIGTERM or SIGINT, then
// stops accepting, lets requests finish, flushes and returns 0 (1 when it
// could not start or the last flush failed).
int serve_until_signalled(Store& store, const ServeOptions& options);
