// The management server's HTTP layer, under both of its ports (the agents'
// API and the console), on libmicrohttpd: an event-driven server that reads
// every connection without giving it a thread, so slow or idle clients
// cost a socket and a small buffer, not a worker.
//
// Every request is bounded however it is framed:
// - its request line and headers, all together, to Limits::max_header_bytes
//   (431; the library's own per-connection memory limit stops a longer
//   header block while it is read);
// - its body, Content-Length or chunked, to Limits::max_body_bytes, refused
//   with 413 as soon as it grows past the bound, the rest never read;
// - conflicting framing (two different Content-Length, Content-Length with
//   Transfer-Encoding, a coding other than chunked) is refused with 400
//   before any body is read;
// - a deadline on the whole of reading a request, headers and body: a
//   connection still reading one after Limits::request_deadline_s is shut
//   down, however steadily it drips; an idle connection closes after
//   Limits::idle_timeout_s without a byte;
// - at most Limits::per_address connections per client address and
//   Limits::connections in all; more are closed when accepted.
// Pipelined requests are answered in order, one at a time. Replies the
// layer makes itself, and requests no route takes, go through the
// router's `error` handler with the status set.
//
// Threads:
// - the library's `threads` workers (an epoll loop each) own their
//   connections: they accept, read, run the handlers and write the
//   replies. A handler runs on the worker of its connection and should not
//   block for long (a database call is fine; waiting on a client is not:
//   streamed bodies are produced piece by piece as the client takes them);
// - one watchdog thread owns nothing but a list of the open connections'
//   descriptors (a duplicate of each, under a mutex) and shuts down the
//   sockets whose request is late;
// - run() blocks its caller until stop(), which may come from any thread;
//   it then stops the library, which lets the handlers running finish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/fileutil.h"
#include "server/web_parse.h"

namespace web {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;       // "GET", "POST" ("HEAD" is answered as GET)
  std::string path;         // as sent, without its query
  std::string target;       // as sent, with its query
  std::string body;
  std::string remote_addr;  // the socket's peer, never a header
  Headers headers;
  Params params;            // the query's
  std::vector<std::string> matches;  // the route pattern's groups; [0] the whole path

  std::string get_header_value(const std::string& name) const;  // the first, "" when absent
  std::size_t header_count(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;   // the first, "" when absent
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body produced as it is sent: each call appends the next piece to
  // `out` and answers false once nothing follows (pieces may be empty
  // then). Sent chunked. Called on the connection's worker.
  std::function<bool(std::string& out)> stream;
  // A file's bytes, from this descriptor, `file_size` long; the layer
  // answers Range requests against it (206, or 416 past its end).
  std::shared_ptr<Fd> file;
  std::uint64_t file_size = 0;

  void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
  void set_content(std::string text, const std::string& type);
  void set_file(std::shared_ptr<Fd> fd, std::uint64_t size, const std::string& type);
};

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // Patterns are regular expressions over the whole path.
  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  // Runs before the routes on every request the layer accepts; answers
  // true when it has answered the request itself.
  std::function<bool(const Request&, Response&)> gate;
  // Fills the reply to a request no route takes (status 404 or 405) and
  // to one the layer refused (status set: 400, 408, 413, 431, 501).
  std::function<void(const Request&, Response&)> error;

  // Runs the gate and the route that takes `req` (or `error`).
  void dispatch(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void add(const char* method, const std::string& pattern, Handler h);
  std::vector<Route> routes_;
};

// A short lower-case reason for a refusal's status: "request body too
// large" for 413, "not found" for 404 and so on, "bad request" for other
// 4xx, "internal error" for 5xx.
const char* refusal_text(int status);

struct Limits {
  int threads = 4;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  int idle_timeout_s = 5;       // no byte for this long: the connection closes
  int request_deadline_s = 10;  // reading one request's headers and body
  unsigned per_address = 64;    // open connections from one client address
  unsigned connections = 4096;  // open connections in all
};

class Server {
 public:
  Server(Router router, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves over TLS with this certificate and key (PEM files). False with
  // `why` when they cannot be read or used.
  bool use_tls(const std::string& cert, const std::string& key, std::string* why);
  // Binds and listens on `host`:`port` (port 0: any free port; never a
  // port another socket listens on) and returns the port; 0 with `why`
  // ("cannot listen on <listen><what>: ...").
  int bind(const std::string& host, int port, const std::string& listen, const char* what, std::string* why);
  // Routes with `router` from now on (before run()).
  void set_router(Router router);
  // Serves until stop(). False with `why` when the library cannot start.
  bool run(std::string* why);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
