#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/fileutil.h"
#include "core/log.h"
#include "core/worker.h"
#include "server/manifest_cache.h"
#include "server/publish.h"
#include "server/request.h"

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// Connections the kernel may hold for the workers to accept. The library
// listens with a queue of 5, which agents that each open a connection of
// their own overflow at once (their connection attempts then wait a second
// or more to be tried again).
constexpr int kListenBacklog = 1024;
constexpr char kJson[] = "application/json";
// Where the agent's paths begin: nothing, or an enrolment prefix.
constexpr char kPrefix[] = "(?:/e/[^/]{1,256})?";

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

void answer(httplib::Response& res, const ApiReply& r) {
  res.status = r.status;
  res.set_content(r.body, kJson);
  if (r.retry_after_s > 0) res.set_header("Retry-After", std::to_string(r.retry_after_s));
}

// An update file name as published: no path, nothing hidden.
bool servable_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

bool parse_listen(const std::string& listen, std::string* host, int* port, std::string* why) {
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

bool check_serve_options(const ServeOptions& o, std::string* why) {
  std::string host;
  int port = 0;
  if (!parse_listen(o.listen, &host, &port, why)) return false;
  const bool tls = !o.tls_cert.empty() || !o.tls_key.empty();
  if (tls && (o.tls_cert.empty() || o.tls_key.empty())) {
    *why = "--tls-cert and --tls-key go together";
    return false;
  }
  if (!tls && !is_loopback(host) && !o.insecure_http) {
    *why = "refusing plain HTTP on " + host +
           ", which is not a loopback address: give --tls-cert and --tls-key, or --insecure-http";
    return false;
  }
  if (o.open_enrolment && !is_loopback(host)) {
    *why = "--open-enrolment is only for a server that listens on loopback";
    return false;
  }
  if (o.flush_interval_s < 1 || o.flush_interval_s > kMaxFlushIntervalS) {
    *why = "--flush-interval must lie between 1 and " + std::to_string(kMaxFlushIntervalS) + " seconds";
    return false;
  }
  if (o.threads < 1 || o.threads > 1024) {
    *why = "--threads must lie between 1 and 1024";
    return false;
  }
  return true;
}

struct AgentServer::Impl {
  Impl(Store& store, HeartbeatBuffer& hb, const ServeOptions& o)
      : api(store, hb, AgentApiOptions{o.open_enrolment, o.enrol_per_address, o.enrol_per_secret}),
        manifests(o.updates_dir) {}
  AgentApi api;
  ManifestCache manifests;
  std::unique_ptr<httplib::Server> http;
  Worker flusher;
  bool tls = false;
  std::atomic<bool> running{false};  // run() is between its start and its end
  std::atomic<bool> stop_asked{false};
};

AgentServer::AgentServer(Store& store, ServeOptions options)
    : store_(store), options_(std::move(options)), impl_(std::make_unique<Impl>(store_, heartbeats_, options_)) {}

AgentServer::~AgentServer() {
  stop();
  impl_->flusher.join();
}

std::string listen_url(bool tls, const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::unique_ptr<httplib::Server> make_http_server(bool tls, const std::string& cert, const std::string& key,
                                                  int threads, int io_timeout_s, std::string* why) {
  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!ssl->is_valid()) {
      *why = "cannot use the TLS certificate " + cert + " with the key " + key;
      return nullptr;
    }
    svr = std::move(ssl);
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  svr->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  svr->set_read_timeout(io_timeout_s, 0);
  svr->set_write_timeout(io_timeout_s, 0);
  return svr;
}

int bind_listener(httplib::Server& svr, const std::string& host, int port, const std::string& listen,
                  const char* what, std::string* why) {
  if (port == 0) {
    const int bound = svr.bind_to_any_port(host);
    if (bound <= 0) *why = "cannot listen on " + host + what;
    return bound > 0 ? bound : 0;
  }
  if (!svr.bind_to_port(host, port)) {
    *why = "cannot listen on " + listen + what + ": " + std::strerror(errno);
    return 0;
  }
  return port;
}

std::string AgentServer::base_url() const { return listen_url(impl_->tls, host_, port_); }

bool AgentServer::bind(std::string* why) {
  if (!check_serve_options(options_, why)) return false;
  int port = 0;
  parse_listen(options_.listen, &host_, &port, why);
  impl_->tls = !options_.tls_cert.empty();
  impl_->http = make_http_server(impl_->tls, options_.tls_cert, options_.tls_key, options_.threads,
                                 options_.io_timeout_s, why);
  if (!impl_->http) return false;
  httplib::Server& svr = *impl_->http;
  svr.set_keep_alive_max_count(10);
  svr.set_keep_alive_timeout(2);
  svr.set_payload_max_length(kMaxBodyBytes);
  auto listening = std::make_shared<int>(-1);
  svr.set_socket_options([listening](int sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });

  AgentApi& api = impl_->api;
  auto peer = [](const httplib::Request& req) { return req.remote_addr; };  // the socket's, never a header
  svr.Post(std::string("/api/register"), [&api, peer](const httplib::Request& req, httplib::Response& res) {
    answer(res, api.enrol(req.body, std::nullopt, peer(req), now_s()));
  });
  svr.Post(R"(/e/([A-Za-z0-9_-]{1,256})/api/register)",
           [&api, peer](const httplib::Request& req, httplib::Response& res) {
             answer(res, api.enrol(req.body, req.matches[1].str(), peer(req), now_s()));
           });
  svr.Post(std::string(kPrefix) + "/api/heartbeat", [&api, peer](const httplib::Request& req, httplib::Response& res) {
    answer(res, api.heartbeat(req.body, peer(req), now_s()));
  });
  svr.Post(std::string(kPrefix) + "/api/detection", [&api, peer](const httplib::Request& req, httplib::Response& res) {
    answer(res, api.detection(req.body, peer(req), now_s()));
  });
  const std::string updates = options_.updates_dir;
  ManifestCache& manifests = impl_->manifests;
  svr.Get(std::string(kPrefix) + "/updates/([A-Za-z0-9._-]{1,200})",
          [updates, &manifests](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1].str();
            if (!updates.empty() && (name == kManifestName || name == kSignatureName)) {
              // The manifest and its signature come from one snapshot.
              const ManifestCache::Answer a = manifests.serve(
                  name == kManifestName ? ManifestCache::Kind::manifest : ManifestCache::Kind::signature,
                  req.remote_addr);
              if (a.what != ManifestCache::Answer::files) {
                res.set_header("Cache-Control", "no-cache");
                if (a.what == ManifestCache::Answer::found) {
                  res.set_content(a.body, name == kManifestName ? kJson : "text/plain");
                } else {
                  res.status = 404;
                  res.set_content("not found\n", "text/plain");
                }
                return;
              }
            }
            Fd dir(updates.empty() ? -1 : open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            Fd fd;
            struct stat st;
            if (dir && servable_name(name))
              fd.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
              res.status = 404;
              res.set_content("not found\n", "text/plain");
              return;
            }
            // The file open now is the one served to the end, whatever is
            // published meanwhile.
            auto shared = std::make_shared<Fd>(std::move(fd));
            res.set_header("Cache-Control", "no-cache");
            res.set_content_provider(
                static_cast<std::size_t>(st.st_size),
                name.ends_with(".json") ? kJson : "application/octet-stream",
                [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                  char buf[kChunkBytes];
                  const std::size_t want = length < sizeof buf ? length : sizeof buf;
                  const ssize_t n = pread(shared->get(), buf, want, static_cast<off_t>(offset));
                  if (n <= 0) return false;
                  return sink.write(buf, static_cast<std::size_t>(n));
                },
                [shared](bool) {});
          });
  // Replies the library makes itself (no route, a body too large, a
  // request it cannot read) say why in the agents' terms.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* why = res.status == 413 ? "request body too large"
                      : res.status == 404 ? "no such path"
                      : res.status >= 500 ? "internal error"
                                          : "bad request";
    const ApiReply r = api_refusal(res.status, why);
    res.set_content(r.body, kJson);
    return httplib::Server::HandlerResponse::Handled;
  }));

  port_ = bind_listener(svr, host_, port, options_.listen, "", why);
  if (port_ == 0) return false;
  // Listening again on the bound socket only changes its queue's length.
  if (*listening >= 0 && ::listen(*listening, kListenBacklog) != 0) {
    *why = std::string("cannot listen on ") + options_.listen + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AgentServer::run() {
  const auto interval = std::chrono::seconds(options_.flush_interval_s);
  impl_->flusher.start([this, interval](Worker::Context& ctx) {
    std::int64_t last_expiry = 0;
    while (ctx.wait_for(interval)) {
      std::size_t n = 0;
      if (heartbeats_.flush(store_, &n) != DbStatus::ok) {
        // Nor are hosts forgotten then: their latest heartbeats may be among
        // those not written.
        log_msg(LOG_LEVEL_WARN, "could not write %zu heartbeats, keeping them for the next try", heartbeats_.pending());
        continue;
      }
      if (now_s() - last_expiry >= 3600) {
        last_expiry = now_s();
        std::int64_t forgotten = 0;
        if (store_.expire_hosts(last_expiry, &forgotten) == DbStatus::ok && forgotten > 0)
          log_msg(LOG_LEVEL_INFO, "forgot %lld hosts not seen within their group's expiry",
                  static_cast<long long>(forgotten));
      }
    }
  });
  impl_->running = true;
  if (!impl_->stop_asked) impl_->http->listen_after_bind();
  impl_->running = false;
  impl_->flusher.join();
  std::size_t n = 0;
  const bool flushed = heartbeats_.flush(store_, &n) == DbStatus::ok;
  if (!flushed) log_msg(LOG_LEVEL_ERR, "could not write the last %zu heartbeats", heartbeats_.pending());
  return flushed;
}

void AgentServer::stop() {
  if (!impl_->http) return;
  impl_->stop_asked = true;
  // A stop that comes while run() is still on its way into the listening
  // loop waits for it: the library ignores a stop before that.
  while (impl_->running && !impl_->http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http->stop();
}

int serve_until_signalled(Store& store, const ServeOptions& options) {
  // Every thread made from here on inherits the blocked signals; this one
  // waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  AgentServer server(store, options);
  std::string why;
  if (!server.bind(&why)) {
    log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
    return 1;
  }
  std::unique_ptr<ConsoleServer> console;
  if (options.console.listen != "off") {
    ConsoleOptions co = options.console;
    co.agent_base_url = server.base_url();
    co.updates_dir = options.updates_dir;
    console = std::make_unique<ConsoleServer>(store, co);
    if (!console->bind(&why)) {
      log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
      return 1;
    }
  }
  log_msg(LOG_LEVEL_INFO, "listening on %s", server.base_url().c_str());
  if (console) log_msg(LOG_LEVEL_INFO, "console listening on %s", console->base_url().c_str());
  bool flushed = true;
  std::thread serving([&] { flushed = server.run(); });
  std::thread console_serving([&] {
    if (console) console->run();
  });
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log_msg(LOG_LEVEL_INFO, "stopping (signal %d)", sig);
  if (console) console->stop();
  server.stop();
  console_serving.join();
  serving.join();
  log_msg(LOG_LEVEL_INFO, "stopped");
  return flushed ? 0 : 1;
}
