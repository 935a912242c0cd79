#include "server/console_options.h"

#include <optional>

#include "server/listen.h"
#include "server/web.h"

bool check_console_options(const ConsoleOptions& o, std::string* why) {
  if (o.listen == "off") return true;
  std::string host;
  int port = 0;
  std::string w;
  if (!parse_listen(o.listen, &host, &port, &w)) {
    *why = "--console-listen wants ADDR:PORT or off";
    return false;
  }
  // TLS needs both files; a cert without a key counts as plain HTTP here.
  const bool tls = !o.tls_cert.empty() && !o.tls_key.empty();
  if (!tls && !is_loopback(host) && !o.insecure_http) {
    *why = "refusing a console in plain HTTP on " + host +
           ", which is not a loopback address: give --tls-cert and --tls-key, or --insecure-http";
    return false;
  }
  for (const std::string& origin : o.origins) {
    if (!web::normal_origin(origin)) {
      *why = "--console-origin wants a URL such as https://console.example.org:8081, not \"" + origin + "\"";
      return false;
    }
  }
  if (o.threads < 1 || o.threads > 1024) {
    *why = "--console-threads must lie between 1 and 1024";
    return false;
  }
  return true;
}

std::vector<std::string> console_origins(const ConsoleOptions& o, bool tls, const std::string& host, int port) {
  std::vector<std::string> out;
  auto add = [&](const std::string& url) {
    if (std::optional<std::string> n = web::normal_origin(url)) out.push_back(*n);
  };
  for (const std::string& url : o.origins) add(url);
  // Defaults apply only when no origin was given; a URL that fails normalisation is dropped
  // without a message.
  if (o.origins.empty()) {
    add(listen_url(tls, host, port));
    add(listen_url(tls, "localhost", port));
    add(listen_url(tls, "127.0.0.1", port));
  }
  return out;
}
