/*
 * Runs an HTTP(S) server on libmicrohttpd and routes requests to handlers registered in a Router.
 * For each request, on_uri creates a Pending. on_request is then called several times: first to
 * fill the Request through begin() and possibly refuse it, then for each piece of body, and last
 * with no data, when the route runs and queue() hands back a buffer, file or streamed response.
 * on_completed frees the Pending. on_connection tracks one Conn per connection in conns under mu,
 * and the watch() thread shuts down any connection whose current request has taken past the
 * deadline to read. run() blocks until stop() sets stop_asked.
 */
#include "server/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"

namespace web {
namespace {

// Connections the kernel may hold for the workers to accept: agents each
// open one of their own, all at once after a restart.
constexpr int kListenBacklog = 1024;
// What one connection's buffers may hold beyond its header block: the
// reply's header and a piece of body being read or written.
constexpr std::size_t kConnectionSlack = 16 * 1024;
// Block size offered to the library for streamed responses; each stream_read fills at most this
// much.
constexpr std::size_t kStreamPiece = 32 * 1024;

// Uses the steady clock, so wall-clock changes cannot trip or delay the deadline.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One open connection, as the watchdog sees it.
struct Conn {
  // shutdown() on this duplicate acts on the connection's socket, which lets the watchdog cut a
  // connection the library still owns.
  Fd fd;                             // a duplicate: the socket stays the same while this lives
  // Atomic because workers write it without mu while the watchdog reads it.
  std::atomic<std::int64_t> since_ms;  // when reading the current request began
  std::atomic<bool> reading{true};
};

// One request while it is read.
struct Pending {
  std::string target;
  // Set on the first on_request call, which only brings the headers.
  bool started = false;
  int refusal = 0;  // a status the layer answers with instead of the route
  Request req;
};

std::string peer_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // An IPv4-mapped IPv6 peer is shown in dotted IPv4 form, so dual-stack peers read the same as
    // IPv4 ones.
    if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    else inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

MHD_Result add_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // Every value is added, so repeated header names can be counted later; a header with no value is
  // stored as "".
  static_cast<Headers*>(cls)->emplace(key, value != nullptr ? value : "");
  return MHD_YES;
}

// The framing the headers declare, when it cannot be trusted: 0 or a status.
int framing_refusal(const Request& req) {
  // The set collapses repeats of one value: two "Content-Length: 5" headers pass, but 5 and 6 give
  // 400.
  std::set<std::string> lengths;
  const auto range = req.headers.equal_range("Content-Length");
  for (auto it = range.first; it != range.second; ++it) lengths.insert(it->second);
  const std::size_t codings = req.header_count("Transfer-Encoding");
  if (lengths.size() > 1) return 400;
  // Both framings at once, or two Transfer-Encoding headers, are ambiguous and give 400. One
  // coding other than "chunked" (e.g. "gzip, chunked") gives 501.
  if (codings > 0 && !lengths.empty()) return 400;
  if (codings > 1) return 400;
  if (codings == 1 && strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) return 501;
  return 0;
}

// The Content-Length the headers declare (framing_refusal() has passed
// them), 0 without one.
std::uint64_t declared_length(const Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  // 18 digits at most keeps stoull within 64 bits (10^18 - 1 < 2^64).
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(v);
}

struct StreamState {
  std::function<bool(std::string&)> next;
  std::string pending;
  std::size_t at = 0;
  bool done = false;
};

ssize_t stream_read(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  // Refills until unsent bytes exist and skips empty pieces. next() returning false marks its
  // piece as the last, but that piece is still sent before END_OF_STREAM. With max 32768, a
  // 50000-byte piece goes out as 32768 and then 17232 bytes.
  while (s->at >= s->pending.size()) {
    if (s->done) return MHD_CONTENT_READER_END_OF_STREAM;
    s->pending.clear();
    s->at = 0;
    s->done = !s->next(s->pending);
  }
  const std::size_t n = std::min(max, s->pending.size() - s->at);
  std::memcpy(buf, s->pending.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

// The library calls this when it destroys the response, which frees the producer.
void stream_free(void* cls) { delete static_cast<StreamState*>(cls); }

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::size_t Request::header_count(const std::string& name) const { return headers.count(name); }

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

void Response::set_content(std::string text, const std::string& type) {
  body = std::move(text);
  // Erasing first keeps a single Content-Type even when called twice.
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

void Response::set_file(std::shared_ptr<Fd> fd, std::uint64_t size, const std::string& type) {
  file = std::move(fd);
  file_size = size;
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

const char* refusal_text(int status) {
  switch (status) {
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 431: return "request headers too large";
    case 501: return "not implemented";
    default: return status >= 500 ? "internal error" : "bad request";
  }
}

void Router::add(const char* method, const std::string& pattern, Handler h) {
  routes_.push_back(Route{method, std::regex(pattern), std::move(h)});
}

void Router::dispatch(Request& req, Response& res) const {
  // A gate that returns true has answered the request itself, and no route runs.
  if (gate && gate(req, res)) return;
  // HEAD is matched against GET routes. Routes are tried in add() order, and the first whose
  // pattern and method both match runs, with matches[0] the whole path.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool path_known = false;
  for (const Route& r : routes_) {
    std::smatch m;
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    path_known = true;
    if (r.method != method) continue;
    req.matches.clear();
    for (const auto& g : m) req.matches.push_back(g.str());
    r.handler(req, res);
    return;
  }
  // A path some route matches under another method gives 405; no matching pattern gives 404.
  res.status = path_known ? 405 : 404;
  if (error) error(req, res);
}

struct Server::Impl {
  Router router;
  Limits limits;
  std::string tls_cert, tls_key;  // PEM text
  bool tls = false;
  Fd listener;

  std::mutex mu;
  std::condition_variable cv;
  bool stop_asked = false;
  // The watchdog iterates this set under mu, so on_connection cannot delete a Conn while it is
  // looked at.
  std::set<Conn*> conns;  // under mu

  MHD_Daemon* daemon = nullptr;

  // --- the library's calls, on its workers ---
  static void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* p = new Pending;
    p->target = uri != nullptr ? uri : "";
    return p;
  }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<Impl*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      // A failed descriptor query leaves fd empty; the watchdog skips such a connection.
      auto* conn = new Conn;
      conn->since_ms = now_ms();
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) conn->fd.reset(fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
      *socket_context = conn;
      std::lock_guard<std::mutex> lock(self->mu);
      self->conns.insert(conn);
    } else {
      auto* conn = static_cast<Conn*>(*socket_context);
      if (conn == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        self->conns.erase(conn);
      }
      delete conn;
      *socket_context = nullptr;
    }
  }

  static Conn* conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  static void on_completed(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
    // The request is over: its Pending goes, and the deadline clock restarts for the next request
    // on this connection.
    delete static_cast<Pending*>(*con_cls);
    *con_cls = nullptr;
    if (Conn* conn = conn_of(c)) {
      conn->since_ms = now_ms();
      conn->reading = true;
    }
  }

  MHD_Result queue(MHD_Connection* c, const Request& req, Response& res, bool close) {
    MHD_Response* r = nullptr;
    if (res.file) {
      // Range is honoured only for GET with exactly one Range header; anything else sends the
      // whole file.
      const RangeAnswer range = req.method == "GET" && req.header_count("Range") == 1
                                    ? parse_range(req.get_header_value("Range"), res.file_size)
                                    : RangeAnswer{};
      res.set_header("Accept-Ranges", "bytes");
      if (range.kind == RangeAnswer::unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(res.file_size));
        r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      } else {
        const std::uint64_t first = range.kind == RangeAnswer::part ? range.first : 0;
        const std::uint64_t length = range.kind == RangeAnswer::part ? range.length : res.file_size;
        if (range.kind == RangeAnswer::part) {
          res.status = 206;
          // first 100 and length 50 of a 1000-byte file give "bytes 100-149/1000".
          res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(first + length - 1) + "/" +
                                              std::to_string(res.file_size));
        }
        // The library closes the descriptor it is given when it is done.
        const int fd = fcntl(res.file->get(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) r = MHD_create_response_from_fd_at_offset64(length, fd, first);
        if (r == nullptr && fd >= 0) close_fd(fd);
      }
    } else if (res.stream) {
      auto* s = new StreamState{std::move(res.stream), {}, 0, false};
      r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamPiece, stream_read, s, stream_free);
      if (r == nullptr) delete s;
    } else {
      // MUST_COPY because res is destroyed once queue() returns.
      r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return MHD_NO;
    for (const auto& [k, v] : res.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (close) MHD_add_response_header(r, "Connection", "close");
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    // The queued response holds its own reference, so ours is dropped at once.
    MHD_destroy_response(r);
    return ok;
  }

  static void close_fd(int fd) { ::close(fd); }

  MHD_Result refuse(MHD_Connection* c, Pending& p, int status) {
    Response res;
    res.status = status;
    if (router.error) router.error(p.req, res);
    // Refusals always add "Connection: close".
    return queue(c, p.req, res, true);
  }

  void begin(MHD_Connection* c, Pending& p, const char* method) {
    p.started = true;
    Request& req = p.req;
    req.method = method;
    req.target = p.target;
    const std::size_t q = p.target.find('?');
    req.path = p.target.substr(0, q);
    if (q != std::string::npos) parse_urlencoded(std::string_view(p.target).substr(q + 1), &req.params);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr) req.remote_addr = peer_text(info->client_addr);
    MHD_get_connection_values(c, MHD_HEADER_KIND, add_header, &req.headers);
    // Estimates the request block: the request line takes method and target plus 12 (two spaces,
    // "HTTP/1.1", CRLF), and each header takes name and value plus 4 (": " and CRLF). "GET /a"
    // with "Host: x" gives 3+2+12+1+1+4 = 23.
    std::size_t header_bytes = req.method.size() + req.target.size() + 12;
    for (const auto& [k, v] : req.headers) header_bytes += k.size() + v.size() + 4;
    // The checks run in this order, so an oversized header block gives 431 even if its framing is
    // also bad.
    if (header_bytes > limits.max_header_bytes) p.refusal = 431;
    else if (const int f = framing_refusal(req)) p.refusal = f;
    else if (declared_length(req) > limits.max_body_bytes) p.refusal = 413;
    else if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") p.refusal = 501;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                               const char* upload, std::size_t* upload_size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* p = static_cast<Pending*>(*con_cls);
    // Without a Pending the connection is dropped.
    if (p == nullptr) return MHD_NO;
    if (!p->started) {
      self->begin(c, *p, method);
      // Refused before a byte of the body is read; the connection closes
      // after the reply, so nothing it sent is taken as the next request.
      if (p->refusal != 0) return self->refuse(c, *p, p->refusal);
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (p->req.body.size() + *upload_size > self->limits.max_body_bytes) {
        // A chunked body past the bound (a declared length past it was
        // refused with 413 before the body): the library takes no reply
        // while it reads a body, so the connection closes here, unread.
        p->refusal = 413;
        return MHD_NO;
      }
      p->req.body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (p->refusal != 0) return MHD_YES;  // answered already
    // The request is read in full, so the watchdog stops timing it until on_completed re-arms it.
    if (Conn* conn = conn_of(c)) conn->reading = false;
    Response res;
    try {
      self->router.dispatch(p->req, res);
    } catch (const std::exception& e) {
      log_msg(LOG_LEVEL_ERR, "http: %s %s failed: %s", p->req.method.c_str(), p->req.path.c_str(), e.what());
      // Whatever the handler set is discarded, so the 500 carries none of its headers or body.
      res = Response{};
      res.status = 500;
      if (self->router.error) self->router.error(p->req, res);
    }
    return self->queue(c, p->req, res, false);
  }

  // --- the watchdog ---
  void watch() {
    std::unique_lock<std::mutex> lock(mu);
    // The wait wakes every 250 ms or on stop(), so a connection is cut at most about 250 ms past
    // the deadline.
    const std::int64_t deadline_ms = static_cast<std::int64_t>(limits.request_deadline_s) * 1000;
    while (!stop_asked) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      const std::int64_t now = now_ms();
      for (Conn* conn : conns) {
        if (conn->reading && conn->fd && now - conn->since_ms > deadline_ms) {
          conn->reading = false;
          ::shutdown(conn->fd.get(), SHUT_RDWR);
        }
      }
    }
  }
};

Server::Server(Router router, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->limits = limits;
}

Server::~Server() { stop(); }

void Server::set_router(Router router) { impl_->router = std::move(router); }

bool Server::use_tls(const std::string& cert, const std::string& key, std::string* why) {
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    *why = "this build of libmicrohttpd has no TLS";
    return false;
  }
  std::string c, k;
  // Each file is read whole, up to 1 MiB. The PEM text stays in impl_ because run() passes the
  // library pointers into these strings.
  if (read_small_file(cert.c_str(), 1 << 20, c) != 0 || read_small_file(key.c_str(), 1 << 20, k) != 0 || c.empty() ||
      k.empty()) {
    *why = "cannot use the TLS certificate " + cert + " with the key " + key;
    return false;
  }
  impl_->tls_cert = std::move(c);
  impl_->tls_key = std::move(k);
  impl_->tls = true;
  return true;
}

int Server::bind(const std::string& host, int port, const std::string& listen, const char* what,
                 std::string* why) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only numeric addresses are taken; no name lookup is done.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    *why = "cannot listen on " + listen + what + ": not a numeric address";
    return 0;
  }
  Fd s(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind past its old connections in
  // TIME_WAIT; it never lets two servers listen on one port (that would be
  // SO_REUSEPORT, left off so that a second server cannot start).
  if (!s || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (ss.ss_family == AF_INET6 && setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.get(), kListenBacklog) != 0) {
    *why = "cannot listen on " + listen + what + ": " + std::strerror(errno);
    return 0;
  }
  len = sizeof ss;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    *why = "cannot listen on " + listen + what + ": " + std::strerror(errno);
    return 0;
  }
  impl_->listener = std::move(s);
  // Reads back the bound port, so port 0 returns the one the kernel chose. 0 means failure.
  return ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

bool Server::run(std::string* why) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // A stop() that came before run() makes run() return true without starting.
    if (m.stop_asked) return true;
  }
  if (!m.listener) {
    *why = "not bound";
    return false;
  }
  // The library's own messages stay off: every hostile client would write
  // them to the log.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD;
  if (m.tls) flags |= MHD_USE_TLS;
  const Limits& l = m.limits;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, m.listener.get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, l.threads, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, l.idle_timeout_s, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(l.per_address), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(l.connections), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(l.max_header_bytes + kConnectionSlack), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_uri), &m},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &m},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), &m},
  };
  if (m.tls) {
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m.tls_key.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m.tls_cert.c_str())});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  m.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, &m, MHD_OPTION_ARRAY, opts.data(),
                              MHD_OPTION_END);
  if (m.daemon == nullptr) {
    *why = m.tls ? "cannot start the HTTP server (is the TLS certificate or key unusable?)"
                 : "cannot start the HTTP server";
    return false;
  }
  // Released only after the daemon started; on failure the Fd still owns the socket and closes it.
  m.listener.release();  // the library closes it when it stops
  // The watchdog is joined before the daemon stops, while every Conn it reads is still alive.
  std::thread watchdog([&m] { m.watch(); });
  {
    std::unique_lock<std::mutex> lock(m.mu);
    m.cv.wait(lock, [&m] { return m.stop_asked; });
  }
  watchdog.join();
  MHD_stop_daemon(m.daemon);
  m.daemon = nullptr;
  return true;
}

void Server::stop() {
  // May be called from any thread; it wakes both run() and the watchdog.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stop_asked = true;
  impl_->cv.notify_all();
}

}  // namespace web
