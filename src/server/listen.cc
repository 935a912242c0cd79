/*
 * Parses listen addresses, names them as URLs, and builds each port's HTTP limits. Only numeric
 * addresses are accepted, so no host name lookup takes place.
 */
#include "server/listen.h"

#include <arpa/inet.h>

#include <cstdlib>

bool parse_listen(const std::string& listen, std::string* host, int* port, std::string* why) {
  // The last colon splits host from port, so IPv6 colons stay in the host: "[::1]:8080" gives
  // "::1" and 8080.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *why = "--listen wants ADDR:PORT";
    return false;
  }
  std::string h = listen.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = listen.substr(colon + 1);
  char* end = nullptr;
  const long n = std::strtol(p.c_str(), &end, 10);
  // The check on *end rejects trailing text such as "80x"; port 0 passes the range check.
  if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
    *why = "--listen: bad port \"" + p + "\"";
    return false;
  }
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, h.c_str(), buf) != 1 && inet_pton(AF_INET6, h.c_str(), buf) != 1) {
    *why = "--listen: \"" + h + "\" is not a numeric IPv4 or IPv6 address";
    return false;
  }
  *host = h;
  *port = static_cast<int>(n);
  return true;
}

bool is_loopback(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string listen_url(bool tls, const std::string& host, int port) {
  // Any colon marks IPv6, since parse_listen accepts only numeric addresses.
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

web::Limits port_limits(int threads, std::size_t max_body_bytes, int idle_timeout_s, int request_deadline_s) {
  web::Limits limits;
  limits.threads = threads;
  limits.max_body_bytes = max_body_bytes;
  limits.idle_timeout_s = idle_timeout_s;
  limits.request_deadline_s = request_deadline_s;
  limits.per_address = kConnectionsPerAddress;
  return limits;
}
