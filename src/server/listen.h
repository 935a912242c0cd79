// The listening addresses of both ports: how they are written on the
// command line, how they are named as URLs, and what a client address may
// hold open on them.
#pragma once

#include <cstddef>
#include <string>

#include "server/web.h"

// Splits "ADDR:PORT" or "[ADDR]:PORT" (ADDR numeric). False with `why`.
bool parse_listen(const std::string& listen, std::string* host, int* port, std::string* why);

// "http://host:port" or "https://...", an IPv6 host in brackets.
std::string listen_url(bool tls, const std::string& host, int port);

// Connections one client address may hold open on either port: enough
// for the agents behind one NAT address to report at once, too few for one
// machine to take the server's sockets.
inline constexpr unsigned kConnectionsPerAddress = 64;

// True for a numeric loopback address (127.0.0.0/8, ::1).
bool is_loopback(const std::string& host);

// The HTTP layer's bounds for one of the ports: its workers, its largest
// body and its time-outs, with the per-address cap above.
web::Limits port_limits(int threads, std::size_t max_body_bytes, int idle_timeout_s, int request_deadline_s);
