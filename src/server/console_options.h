// How the console is set up (serve's --console-* options), and the origins
// it answers as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // The dashboard's counts of hosts (server/fleet_summary.h): counted again
  // in the background once this old, and never shown older than
  // summary_max_age_s (0: counted for every page).
  std::int64_t summary_refresh_s = 5;
  std::int64_t summary_max_age_s = 60;
};

// Refuses options that do not go together. False with `why`.
bool check_console_options(const ConsoleOptions& o, std::string* why);
// The origins (web::normal_origin) a console over `tls` listening on
// `host`:`port` answers as: the --console-origin ones, or by default its
// listening address and localhost and 127.0.0.1 on its port.
std::vector<std::string> console_origins(const ConsoleOptions& o, bool tls, const std::string& host, int port);
