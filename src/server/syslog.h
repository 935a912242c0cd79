// Syslog out of the server: RFC 5424 messages over UDP (one a datagram),
// TCP (RFC 6587 octet counting) or TLS (RFC 5425, OpenSSL, the peer's
// certificate checked against the system's authorities and its name).
//
// Every wait is bounded: the connection within 5 s, a write within 10 s.
// A broken stream is closed and made again at the next message.
//
// Threads: a SyslogSender belongs to one thread (the alerts' delivery).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/fileutil.h"

struct SyslogUrl {
  enum class Transport { udp, tcp, tls } transport = Transport::udp;
  std::string host;
  int port = 0;
};

// "udp://HOST:PORT", "tcp://HOST:PORT" or "tls://HOST:PORT" (a host name, an
// IPv4 address or a bracketed IPv6 one); nullopt with `why`.
std::optional<SyslogUrl> parse_syslog_url(const std::string& url, std::string* why);

// One RFC 5424 message: "<PRI>1 TIMESTAMP HOSTNAME ruvuvaro-server PROCID
// MSGID - MSG", facility 13 (log audit), `severity` 0 to 7, `msgid` up to 32
// printable characters, `msg` as it is (a JSON object).
std::string syslog_message(int severity, std::int64_t at, const std::string& hostname, const std::string& msgid,
                           const std::string& msg);

class SyslogSender {
 public:
  explicit SyslogSender(SyslogUrl url);
  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // Sends one message (framed for the transport). False with `why`.
  bool send(const std::string& message, std::string* why);

 private:
  bool connect(std::string* why);
  void close();
  struct Tls;
  SyslogUrl url_;
  Fd fd_;
  std::unique_ptr<Tls> tls_;
};
