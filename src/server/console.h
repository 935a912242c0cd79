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

#include "server/console_options.h"
#include "server/store.h"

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
