#include "fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "test_util.h"

namespace testutil {

// The lengths are compared first, so strncasecmp reads exactly the name's bytes even though a
// string_view need not end in a NUL. The first match in arrival order wins: "content-type" finds a
// header logged as "Content-Type".
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// The constructor sets server, scheme, port, cert and thread before the listening thread starts,
// and they stay fixed after that. Only routes and log change later, from both threads.
struct FakeServer::Impl {
  std::unique_ptr<TempDir> cert_dir;  // key and certificate of an HTTPS server
  std::string cert;
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = -1;
  std::thread thread;

  mutable std::mutex mu;                     // guards what follows
  // on("POST", "/api/detection", r) stores the key "POST /api/detection"; redirect() stores "*
  // <path>", which matches any method.
  std::map<std::string, FakeReply> routes;   // "METHOD path" -> reply
  std::vector<FakeRequest> log;

  void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

// The body mode has a fixed priority: a declared length wins over chunked, and chunked wins over a
// plain body. With declared_length 1000000, the header announces that size and each provider call
// writes at most 64 KiB of 'f'.
void send_reply(const FakeReply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (reply.declared_length >= 0) {
    res.set_content_provider(
        static_cast<std::size_t>(reply.declared_length), reply.content_type,
        [](std::size_t, std::size_t length, httplib::DataSink& sink) {
          // A static, so one 64 KiB buffer is built once and shared by every reply and call.
          static const std::string filler(64 * 1024, 'f');
          return sink.write(filler.data(), std::min(length, filler.size()));
        });
  } else if (reply.chunked) {
    // The body is held by a shared_ptr so that the copied lambda can still reach it after `reply`,
    // a local of handle, is gone.
    auto body = std::make_shared<std::string>(reply.body);
    res.set_chunked_content_provider(reply.content_type,
                                     [body](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // Each call sends at most 16 KiB from `offset`: a 40 KiB
                                       // body goes out as 16, 16 and 8 KiB chunks, and the next
                                       // call ends the stream.
                                       std::size_t n = std::min<std::size_t>(16 * 1024, body->size() - offset);
                                       return sink.write(body->data() + offset, n);
                                     });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

}  // namespace

void FakeServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // An unscripted route keeps this 404 with text/plain and an empty body.
  FakeReply reply;
  reply.status = 404;
  reply.content_type = "text/plain";
  {
    std::lock_guard<std::mutex> lock(mu);
    // The request is logged before the route lookup, so unscripted requests show up in requests()
    // too.
    FakeRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    log.push_back(std::move(rec));
    // The exact method is tried before the "*" key, so on("GET", p) wins over redirect(p) for GETs
    // only.
    auto it = routes.find(req.method + " " + req.path);
    if (it == routes.end()) it = routes.find("* " + req.path);
    // The reply is copied under the lock, so a test that scripts the route again while this
    // request waits does not change this answer.
    if (it != routes.end()) reply = it->second;
  }
  // The delay runs outside the lock, so other requests and test calls go on while this one waits.
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  send_reply(reply, res);
}

FakeServer::FakeServer(Tls tls, int port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (tls == Tls::self_signed) {
    s.cert_dir = std::make_unique<TempDir>();
    std::string key;
    make_certificate(s.cert_dir->str(), &s.cert, &key);
    s.server = std::make_unique<httplib::SSLServer>(s.cert.c_str(), key.c_str());
    s.scheme = "https";
  } else {
    s.server = std::make_unique<httplib::Server>();
    s.scheme = "http";
  }
  // Impl lives on the heap in impl_ for the server's whole life, so the reference stays valid
  // until the destructor joins the thread.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // The pattern ".*" matches every path, so all routing is done by Impl's table and not by
  // httplib.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Patch(".*", handler);
  // Each connection serves at most one request.
  s.server->set_keep_alive_max_count(1);
  // Listening starts here; requests queue until the thread accepts them.
  if (port > 0) {
    // A requested port is used as given, or becomes -1 if the bind fails. Otherwise the call
    // returns whichever free port it got.
    s.port = s.server->bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    s.port = s.server->bind_to_any_port("127.0.0.1");
  }
  // On failure no thread is started, so the destructor's joinable() check skips the join.
  if (s.port <= 0) {
    ADD_FAILURE() << "fake server could not bind 127.0.0.1";
    return;
  }
  s.thread = std::thread([&s] {
    // A client that hangs up mid-reply must not kill the test with SIGPIPE;
    // the server's worker threads inherit this mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    s.server->listen_after_bind();
  });
}

// stop() must come first: it makes listen_after_bind return, and only then can the join finish.
FakeServer::~FakeServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}
int FakeServer::port() const { return impl_->port; }
std::string FakeServer::cert_path() const { return impl_->cert; }

// Assigning into the map replaces an existing route, which lets a test change, say, the heartbeat
// answer halfway through.
void FakeServer::on(std::string method, std::string path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[method + " " + path] = std::move(reply);
}

void FakeServer::on_post(std::string path, std::string json, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(json);
  on("POST", std::move(path), std::move(r));
}

void FakeServer::serve_file(std::string path, std::string bytes) {
  FakeReply r;
  r.body = std::move(bytes);
  r.content_type = "application/octet-stream";
  on("GET", std::move(path), std::move(r));
}

void FakeServer::redirect(std::string path, std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.location = std::move(location);
  r.content_type = "text/plain";
  on("*", std::move(path), std::move(r));
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

// The filter works on a copy taken under the lock. It compares the path exactly, and the logged
// path has no query.
std::vector<FakeRequest> FakeServer::requests(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (FakeRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Only the log is emptied; the scripted routes stay.
void FakeServer::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// Binding a zeroed port lets the kernel choose one, and getsockname reads it back. The backlog of
// 64 lets connections complete in the kernel without any accept.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // After any failure port_ stays 0.
    ADD_FAILURE() << "silent server could not listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

// Accepted connections are closed only here, so a client that sent a request keeps waiting until
// the server is destroyed.
SilentServer::~SilentServer() {
  for (int c : held_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One deadline covers the accept wait and every read wait. left() never goes below 0, because a
// negative poll timeout would wait forever.
std::string SilentServer::next_request(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, left()) <= 0) return "";
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return "";
  // The connection is kept open even if the read below times out, so the client stays unanswered.
  held_.push_back(c);
  // The head, then as much body as it announces.
  std::string req;
  char buf[4096];
  for (;;) {
    std::size_t head_end = req.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = req.find("Content-Length: ");
      // The offset 16 is the length of "Content-Length: ". If the head ends at 96 (so it is 100
      // bytes with its CRLFCRLF) and announces 20, the request returns once 120 bytes are in. With
      // no such header, want is 0.
      std::size_t want = at == std::string::npos ? 0 : std::stoul(req.substr(at + 16));
      if (req.size() >= head_end + 4 + want) return req;
    }
    pollfd q{c, POLLIN, 0};
    // A timeout or a closed connection returns whatever has arrived so far, possibly a partial
    // head.
    if (::poll(&q, 1, left()) <= 0) return req;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return req;
    req.append(buf, static_cast<std::size_t>(n));
  }
}

// The socket is bound but never listened on, and then closed, so connections to the returned port
// are refused. The result is -1 if socket, bind or getsockname fails.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testutil

namespace testutil {

void make_certificate(const std::string& dir, std::string* cert, std::string* key) {
  *cert = dir + "/cert.pem";
  *key = dir + "/key.pem";
  RunResult r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", *key, "-out", *cert,
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    {});
  if (r.status != 0) {
    ADD_FAILURE() << "openssl could not make a certificate: " << r.err;
  }
}

// A bind mount over the bundle changes what is seen only in the current mount namespace. A failed
// ASSERT returns from this function, but the calling test goes on.
void trust_only(const std::string& cert_pem) {
  static const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";  // libcurl's built-in default
  ASSERT_EQ(0, ::mount(cert_pem.c_str(), kBundle, nullptr, MS_BIND, nullptr))
      << "bind " << cert_pem << " over " << kBundle;
}

}  // namespace testutil
