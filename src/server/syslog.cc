/*
 * Sends syslog messages over UDP, TCP or TLS. parse_syslog_url turns a URL into a SyslogUrl, and
 * syslog_message builds one RFC 5424 line. SyslogSender keeps one socket in fd_ and, for TLS, an
 * OpenSSL session in tls_. It has no separate connect step: send connects on first use, and again
 * after close() has dropped a broken link. Before each stream write it checks whether the
 * collector has hung up. After any send failure it closes, so the next message starts over with
 * name lookup and a new connection.
 */
#include "server/syslog.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/clock.h"

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kWriteTimeoutS = 10;
// The PRI value is facility times 8 plus severity, so severity 4 gives 13*8+4 = 108, written
// "<108>".
constexpr int kFacility = 13;  // log audit

// These deleters let unique_ptr free the OpenSSL and resolver objects on every early return.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct AddrFree {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

// Pops the earliest entry from this thread's OpenSSL error queue. An empty queue gives "unknown
// error".
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Printable ASCII only, as RFC 5424 wants its header fields; "-" for none.
std::string header_field(const std::string& s, std::size_t max) {
  std::string out;
  // Space and control bytes are dropped, and so are bytes from 127 up (where char is signed they
  // are negative and fail c > 32). Output is cut at `max` kept characters: "web 01" gives "web01",
  // and a string of only spaces gives "-".
  for (char c : s) {
    if (out.size() == max) break;
    if (c > 32 && c < 127) out += c;
  }
  return out.empty() ? "-" : out;
}

// Connects `fd` to `addr` within kConnectTimeoutMs.
bool connect_bounded(int fd, const addrinfo* a, std::string* why) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode makes connect return at once with EINPROGRESS, so poll can bound the wait.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *why = std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    // poll returns 0 on timeout. A writable socket only means the attempt ended, so SO_ERROR is
    // read to learn whether it failed, for example with ECONNREFUSED.
    const int n = poll(&p, 1, kConnectTimeoutMs);
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 0) {
      *why = "no connection within 5 s";
      return false;
    }
    if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      *why = std::strerror(n < 0 ? errno : err);
      return false;
    }
  }
  // Blocking mode is restored only on success; after a failure the caller drops the socket.
  fcntl(fd, F_SETFL, flags);
  // Blocking from here on, but never longer than this a write or a read.
  timeval tv{kWriteTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

}  // namespace

// Members are destroyed in reverse order, so the SSL is freed before the context it was made from.
struct SyslogSender::Tls {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
};

std::optional<SyslogUrl> parse_syslog_url(const std::string& url, std::string* why) {
  SyslogUrl u;
  std::string rest;
  if (url.starts_with("udp://")) {
    u.transport = SyslogUrl::Transport::udp;
    rest = url.substr(6);
  } else if (url.starts_with("tcp://")) {
    u.transport = SyslogUrl::Transport::tcp;
    rest = url.substr(6);
  } else if (url.starts_with("tls://")) {
    u.transport = SyslogUrl::Transport::tls;
    rest = url.substr(6);
  } else {
    *why = "--syslog wants udp://HOST:PORT, tcp://HOST:PORT or tls://HOST:PORT";
    return std::nullopt;
  }
  // "[::1]:514" gives host "::1", with the port after "]:". Without brackets the last colon
  // splits, so "h:514" gives host "h". A bracket without a following "]:" leaves the host empty
  // and is refused.
  std::size_t colon = std::string::npos;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      u.host = rest.substr(1, close - 1);
      colon = close + 1;
    }
  } else {
    colon = rest.rfind(':');
    if (colon != std::string::npos) u.host = rest.substr(0, colon);
  }
  const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  // Five digits at most keeps stoi in range; 0 and values such as 99999 fail the range check.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (u.host.empty() || u.host.find_first_of("/@ ") != std::string::npos || !digits || std::stoi(port) < 1 ||
      std::stoi(port) > 65535) {
    *why = "--syslog wants a host and a port: " + url;
    return std::nullopt;
  }
  u.port = std::stoi(port);
  return u;
}

std::string syslog_message(int severity, std::int64_t at, const std::string& hostname, const std::string& msgid,
                           const std::string& msg) {
  // Severity 6 starts the line "<110>1 " followed by the UTC time. The hostname is cut to 255
  // characters and msgid to 32, and "-" stands for no structured data.
  return "<" + std::to_string(kFacility * 8 + severity) + ">1 " + utc_format(at, "%Y-%m-%dT%H:%M:%SZ") + " " +
         header_field(hostname, 255) + " ruvuvaro-server " + std::to_string(::getpid()) + " " +
         header_field(msgid, 32) + " - " + msg;
}

SyslogSender::SyslogSender(SyslogUrl url) : url_(std::move(url)) {}

SyslogSender::~SyslogSender() { close(); }

void SyslogSender::close() {
  // SSL_shutdown sends close_notify without waiting for the reply. The SSL is freed before fd_
  // closes the socket it uses.
  if (tls_ && tls_->ssl) SSL_shutdown(tls_->ssl.get());
  tls_.reset();
  fd_.reset();
}

bool SyslogSender::connect(std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = url_.transport == SyslogUrl::Transport::udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  // Names are resolved on every connect, so a reconnect picks up new addresses. UDP asks for
  // datagram sockets and the other transports for stream sockets.
  const int gai = getaddrinfo(url_.host.c_str(), std::to_string(url_.port).c_str(), &hints, &found);
  if (gai != 0) {
    *why = "cannot resolve " + url_.host + ": " + gai_strerror(gai);
    return false;
  }
  std::unique_ptr<addrinfo, AddrFree> list(found);
  // Addresses are tried in resolver order and the first to connect wins. `why` keeps the last
  // failure and is prefixed only if every address fails.
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      *why = std::strerror(errno);
      continue;
    }
    if (!connect_bounded(fd.get(), a, why)) continue;
    fd_ = std::move(fd);
    break;
  }
  if (!fd_) {
    *why = "cannot connect to " + url_.host + ":" + std::to_string(url_.port) + ": " + *why;
    return false;
  }
  if (url_.transport != SyslogUrl::Transport::tls) return true;

  auto tls = std::make_unique<Tls>();
  // Requires TLS 1.2 or later and the system's default CA paths.
  tls->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls->ctx || SSL_CTX_set_default_verify_paths(tls->ctx.get()) != 1 ||
      SSL_CTX_set_min_proto_version(tls->ctx.get(), TLS1_2_VERSION) != 1) {
    *why = "TLS: " + openssl_error();
    // Resetting fd_ makes the next send start a full connect again; the local tls is freed on
    // return.
    fd_.reset();
    return false;
  }
  // With SSL_VERIFY_PEER an unverified certificate makes SSL_connect fail. SNI is set, and
  // SSL_set1_host requires the certificate to name url_.host.
  SSL_CTX_set_verify(tls->ctx.get(), SSL_VERIFY_PEER, nullptr);
  tls->ssl.reset(SSL_new(tls->ctx.get()));
  if (!tls->ssl || SSL_set_fd(tls->ssl.get(), fd_.get()) != 1 ||
      SSL_set_tlsext_host_name(tls->ssl.get(), url_.host.c_str()) != 1 ||
      SSL_set1_host(tls->ssl.get(), url_.host.c_str()) != 1 || SSL_connect(tls->ssl.get()) != 1) {
    *why = "TLS handshake with " + url_.host + " failed: " + openssl_error();
    fd_.reset();
    return false;
  }
  tls_ = std::move(tls);
  return true;
}

bool SyslogSender::send(const std::string& message, std::string* why) {
  if (fd_ && url_.transport != SyslogUrl::Transport::udp) {
    // A stream the collector closed takes one more write without a word:
    // seen here first, it is made again before the message is lost in it.
    char c;
    // A non-blocking peek: 0 means the collector closed the stream, and EAGAIN means it is open
    // and quiet. Data it sent is left in place, not consumed.
    const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close();
  }
  if (!fd_ && !connect(why)) return false;
  if (url_.transport == SyslogUrl::Transport::udp) {
    // A datagram goes out whole or not at all, so a short count is a failure.
    if (::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()))
      return true;
    *why = std::string("syslog: ") + std::strerror(errno);
    close();
    return false;
  }
  // Octet counting puts the byte length and a space first: "hello" becomes "5 hello".
  const std::string framed = std::to_string(message.size()) + " " + message;
  bool sent = false;
  if (tls_) {
    std::size_t written = 0;
    // Without partial-write mode, a blocking SSL_write_ex either writes the whole buffer or fails.
    sent = SSL_write_ex(tls_->ssl.get(), framed.data(), framed.size(), &written) == 1 && written == framed.size();
    if (!sent) *why = "syslog over TLS: " + openssl_error();
  } else {
    std::size_t at = 0;
    // Plain TCP may take part of the buffer, so sending resumes at `at`. EINTR retries; 0 or
    // another error ends the loop.
    while (at < framed.size()) {
      const ssize_t n = ::send(fd_.get(), framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    sent = at == framed.size();
    if (!sent) *why = std::string("syslog: ") + std::strerror(errno);
  }
  // Any failure closes the link, so the next message reconnects.
  if (!sent) close();
  return sent;
}
