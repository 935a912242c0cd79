// The listening addresses of both ports: how they are written on the
// command line, how they are named as URLs, and what a client address may
// hold open on them.
#pragma once

#include <string>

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
