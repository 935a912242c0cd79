// The web console and the JSON API over the fleet, on an address of their
// own (loopback by default), apart from the agents' API.
//
// - Pages: server-rendered HTML, one stylesheet and one small script under
//   /static/, a strict Content-Security-Policy on every reply. Users log in
//   with a name and password (Argon2id); the session id is random, kept
//   hashed, sent as an HttpOnly SameSite=Strict cookie (Secure under TLS)
//   and ends after an idle and an absolute time. Every change is a POST
//   that carries the session's CSRF token and an Origin of this console.
// - Origins: the console answers only requests whose Host names one of its
//   origins (--console-origin; by default its listening address and
//   localhost/127.0.0.1 on its port), before it looks at anything else, so
//   that a page on a name rebound to this address reaches nothing.
// - /api/v1/: JSON for automation, with named bearer tokens (shown once,
//   kept hashed, optional expiry, last use noted).
// - Roles: viewer reads; operator also acts on hosts and enrolment; admin
//   also changes group policies and manages users and tokens. Every change
//   is written to the audit log.
//
// Threads: the HTTP layer's `threads` workers (server/web.h, which says
// what each of its threads owns) run the handlers; they share the Store
// (safe for that) and nothing else that changes. run() blocks until
// stop(), which may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/store.h"

struct ConsoleOptions {
  std::string listen = "127.0.0.1:8081";  // "off": no console
  std::string tls_cert, tls_key;
  bool insecure_http = false;   // plain HTTP on an address other than loopback
  int threads = 4;              // the HTTP layer's workers (--console-threads)
  int idle_timeout_s = 10;      // a connection without a byte for this long closes
  int request_deadline_s = 10;  // reading one request, headers and body
  std::vector<std::string> origins;  // --console-origin URLs; empty: the defaults
  std::string updates_dir;      // the published manifest, for the updates page
  std::string agent_base_url;   // where agents reach the server, for enrolment URLs
  std::int64_t idle_s = 30 * 60;          // a session ends after this long unused
  std::int64_t absolute_s = 12 * 60 * 60;  // and this long after login at the latest
};

// Refuses options that do not go together. False with `why`.
bool check_console_options(const ConsoleOptions& o, std::string* why);
// The origins (web::normal_origin) a console over `tls` listening on
// `host`:`port` answers as: the --console-origin ones, or by default its
// listening address and localhost and 127.0.0.1 on its port.
std::vector<std::string> console_origins(const ConsoleOptions& o, bool tls, const std::string& host, int port);

class ConsoleServer {
 public:
  ConsoleServer(Store& store, ConsoleOptions options);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds the listening socket (port 0: any free port). False with `why`.
  bool bind(std::string* why);
  int port() const { return port_; }
  std::string base_url() const;
  // Serves until stop().
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};
