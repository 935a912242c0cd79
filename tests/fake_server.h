// A fake management server for the tests: a real HTTP (or HTTPS) server on
// 127.0.0.1, on a free port, serving from a background thread of the test
// process. It records every request and answers each route with what the
// test scripted; an unscripted route gets 404 with an empty body.
//
// Forking while a server runs: run()/run_agent() are safe (their child does
// not allocate before exec), but a child that goes on running test code, as
// in run_in_sandbox(), may hang on an allocator lock that a server thread
// held at the fork. Make such servers inside the sandboxed child instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;          // wait this long before answering
  std::string location;      // sent as Location when not empty (pair with a 3xx status)
  bool chunked = false;      // send the body chunked, without a Content-Length
  // When >= 0: announce this Content-Length and stream filler bytes until the
  // client gives up (the body above is then ignored).
  std::int64_t declared_length = -1;
};

struct FakeRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header `name` (any letter case), "" when absent.
  std::string header(std::string_view name) const;
};

class FakeServer {
 public:
  enum class Tls { off, self_signed };

  // Starts listening at once (on `port` when given, else on a free one);
  // with Tls::self_signed, serves HTTPS with a certificate for 127.0.0.1
  // made for this server and trusted by no one.
  explicit FakeServer(Tls tls = Tls::off, int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string base_url() const;
  int port() const;
  // The PEM certificate of an HTTPS server, "" for plain HTTP.
  std::string cert_path() const;

  // Answers `method` ("GET", "POST", or "*" for any) at `path` with `reply`,
  // every time until the route is scripted again.
  void on(std::string method, std::string path, FakeReply reply);
  // A JSON reply to POSTs at `path`.
  void on_post(std::string path, std::string json, int status = 200);
  // Serves `bytes` to GETs at `path`.
  void serve_file(std::string path, std::string bytes);
  // Redirects any method at `path` to `location`.
  void redirect(std::string path, std::string location, int status = 302);

  // Every request received so far, in order of arrival.
  std::vector<FakeRequest> requests() const;
  // Those at `path` only.
  std::vector<FakeRequest> requests(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server that accepts connections and never answers: the kernel takes
// every connection into the listening queue at once; the test may also take
// one and read its request, and it is then held open, unanswered, until the
// server goes.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base_url() const;
  // Accepts the next connection and returns its request (head and body),
  // "" when none came within `timeout_ms`.
  std::string next_request(int timeout_ms);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unused_port();

// Makes an EC key and a self-signed certificate for 127.0.0.1 in the
// directory `dir`; `cert` and `key` get their paths.
void make_certificate(const std::string& dir, std::string* cert, std::string* key);

// Only inside a private mount namespace (run_in_sandbox): puts `cert_pem`
// over libcurl's default CA bundle, so that an HTTPS FakeServer is trusted
// by the agent in this process and its children, and nothing else is.
void trust_only(const std::string& cert_pem);

}  // namespace testutil
