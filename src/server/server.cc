/*
 * Runs the agent-facing HTTP server. It checks the options, then routes enrolment, heartbeat,
 * detection, command-result and quarantine posts to AgentApi, and update files to the manifest
 * cache or the updates directory. A worker writes buffered heartbeats to the Store each flush
 * interval and expires hosts hourly. serve_until_signalled attaches the fleet cache, binds the
 * agent server and the optional console, runs each on its own thread, and stops both on SIGTERM or
 * SIGINT. bind must come before run; stop makes run return, and run then flushes the last
 * heartbeats.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/fileutil.h"
#include "core/log.h"
#include "core/worker.h"
#include "server/fleet_listener.h"
#include "server/manifest_cache.h"
#include "server/publish.h"
#include "server/request.h"
#include "server/web.h"

namespace {

constexpr char kJson[] = "application/json";
// Where the agent's paths begin: nothing, or an enrolment prefix.
constexpr char kPrefix[] = "(?:/e/[^/]{1,256})?";

// Copies an ApiReply into the response; Retry-After is sent only for a positive delay.
void answer(web::Response& res, const ApiReply& r) {
  res.status = r.status;
  res.set_content(r.body, kJson);
  if (r.retry_after_s > 0) res.set_header("Retry-After", std::to_string(r.retry_after_s));
}

// An update file name as published: no path, nothing hidden.
bool servable_name(const std::string& name) {
  // A leading '.' also rules out "." and "..", so the openat below stays within the updates
  // directory.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

bool check_serve_options(const ServeOptions& o, std::string* why) {
  std::string host;
  int port = 0;
  if (!parse_listen(o.listen, &host, &port, why)) return false;
  // Giving either file asks for TLS; the next test then demands both.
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
  return check_alert_options(o.alerts, why);
}

// The route lambdas hold references to api and manifests, so these must outlive the web::Server;
// http is declared after them and so is destroyed first.
struct AgentServer::Impl {
  Impl(Store& store, HeartbeatBuffer& hb, const ServeOptions& o)
      : api(store, hb, AgentApiOptions{o.open_enrolment, o.enrol_per_address, o.enrol_per_secret}),
        manifests(o.updates_dir),
        alerts(store, o.alerts) {}
  AgentApi api;
  ManifestCache manifests;
  AlertDelivery alerts;
  std::unique_ptr<web::Server> http;
  Worker flusher;
  bool tls = false;
};

// impl_ is built from references to store_, heartbeats_ and options_, so those members must be
// initialised before it.
AgentServer::AgentServer(Store& store, ServeOptions options)
    : store_(store), options_(std::move(options)), impl_(std::make_unique<Impl>(store_, heartbeats_, options_)) {
  store_.set_alert_targets(options_.alerts.targets());
}

// Stops the HTTP loop so run returns, then waits for the flusher thread before impl_ is destroyed.
AgentServer::~AgentServer() {
  stop();
  impl_->flusher.join();
}

std::string AgentServer::base_url() const { return listen_url(impl_->tls, host_, port_); }

bool AgentServer::bind(std::string* why) {
  if (!check_serve_options(options_, why)) return false;
  int port = 0;
  // The options were just checked, so this second parse cannot fail; it fills host_.
  parse_listen(options_.listen, &host_, &port, why);
  // After the check a certificate without a key is impossible, so the certificate alone decides
  // TLS.
  impl_->tls = !options_.tls_cert.empty();

  web::Router router;
  AgentApi& api = impl_->api;
  auto peer = [](const web::Request& req) { return req.remote_addr; };  // the socket's, never a header
  router.post(std::string("/api/register"), [&api, peer](const web::Request& req, web::Response& res) {
    answer(res, api.enrol(req.body, std::nullopt, peer(req), now_s()));
  });
  // The captured prefix segment goes to enrol; the bare /api/register passes std::nullopt.
  router.post(R"(/e/([A-Za-z0-9_-]{1,256})/api/register)", [&api, peer](const web::Request& req, web::Response& res) {
    answer(res, api.enrol(req.body, req.matches[1], peer(req), now_s()));
  });
  // kPrefix is an optional non-capturing group: /api/heartbeat and /e/x/api/heartbeat both match,
  // and the prefix is not passed on.
  router.post(std::string(kPrefix) + "/api/heartbeat", [&api, peer](const web::Request& req, web::Response& res) {
    answer(res, api.heartbeat(req.body, peer(req), now_s()));
  });
  router.post(std::string(kPrefix) + "/api/detection", [&api, peer](const web::Request& req, web::Response& res) {
    answer(res, api.detection(req.body, peer(req), now_s()));
  });
  router.post(std::string(kPrefix) + "/api/command-result",
              [&api, peer](const web::Request& req, web::Response& res) {
                answer(res, api.command_result(req.body, peer(req), now_s()));
              });
  router.post(std::string(kPrefix) + "/api/quarantine", [&api, peer](const web::Request& req, web::Response& res) {
    answer(res, api.quarantine(req.body, peer(req)));
  });
  const std::string updates = options_.updates_dir;
  ManifestCache& manifests = impl_->manifests;
  router.get(std::string(kPrefix) + "/updates/([A-Za-z0-9._-]{1,200})",
             [updates, &manifests](const web::Request& req, web::Response& res) {
               const std::string name = req.matches[1];
               // With no updates directory, the manifest and signature fall through to the disk
               // path, which answers 404.
               if (!updates.empty() && (name == kManifestName || name == kSignatureName)) {
                 // The manifest and its signature come from one snapshot.
                 const ManifestCache::Answer a = manifests.serve(
                     name == kManifestName ? ManifestCache::Kind::manifest : ManifestCache::Kind::signature,
                     req.remote_addr);
                 // For Answer::files these names are served from the directory like any other
                 // file.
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
               // O_NOFOLLOW refuses a symlink at the name; O_NONBLOCK stops open from hanging on a
               // FIFO, which S_ISREG then rejects.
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
               res.set_header("Cache-Control", "no-cache");
               // The response takes over the descriptor; the length is the one fstat gave for that
               // same descriptor.
               res.set_file(std::make_shared<Fd>(std::move(fd)), static_cast<std::uint64_t>(st.st_size),
                            name.ends_with(".json") ? kJson : "application/octet-stream");
             });
  // Replies the layer makes itself (no route, a request too large or
  // badly framed) say why in the agents' terms.
  router.error = [](const web::Request&, web::Response& res) {
    const ApiReply r = api_refusal(res.status, web::refusal_text(res.status));
    res.set_content(r.body, kJson);
  };

  const web::Limits limits =
      port_limits(options_.threads, kMaxBodyBytes, options_.idle_timeout_s, options_.request_deadline_s);
  impl_->http = std::make_unique<web::Server>(std::move(router), limits);
  if (impl_->tls && !impl_->http->use_tls(options_.tls_cert, options_.tls_key, why)) return false;
  // A port of 0 marks failure, with why set.
  port_ = impl_->http->bind(host_, port, options_.listen, "", why);
  return port_ != 0;
}

bool AgentServer::run() {
  const auto interval = std::chrono::seconds(options_.flush_interval_s);
  // Loops once per interval until the worker is told to stop, when wait_for returns false.
  impl_->flusher.start([this, interval](Worker::Context& ctx) {
    // Starting at 0 makes the first successful flush also run an expiry pass.
    std::int64_t last_expiry = 0;
    while (ctx.wait_for(interval)) {
      std::size_t n = 0;
      if (heartbeats_.flush(store_, &n) != DbStatus::ok) {
        // Nor are hosts forgotten then: their latest heartbeats may be among
        // those not written.
        log_msg(LOG_LEVEL_WARN, "could not write %zu heartbeats, keeping them for the next try", heartbeats_.pending());
        continue;
      }
      // At most one expiry pass per hour.
      if (now_s() - last_expiry >= 3600) {
        last_expiry = now_s();
        std::int64_t forgotten = 0;
        if (store_.expire_hosts(last_expiry, &forgotten) == DbStatus::ok && forgotten > 0)
          log_msg(LOG_LEVEL_INFO, "forgot %lld hosts not seen within their group's expiry",
                  static_cast<long long>(forgotten));
      }
    }
  });
  impl_->alerts.start();
  std::string why;
  // Blocks until stop; only then are the flusher and the alert delivery shut down.
  if (!impl_->http->run(&why)) log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
  impl_->flusher.join();
  impl_->alerts.stop();
  std::size_t n = 0;
  // This final flush writes heartbeats that arrived after the flusher's last pass; its result
  // becomes the exit status.
  const bool flushed = heartbeats_.flush(store_, &n) == DbStatus::ok;
  if (!flushed) log_msg(LOG_LEVEL_ERR, "could not write the last %zu heartbeats", heartbeats_.pending());
  return flushed;
}

void AgentServer::stop() {
  if (impl_->http) impl_->http->stop();
}

int serve_until_signalled(Store& store, const ServeOptions& options) {
  // Every thread made from here on inherits the blocked signals; this one
  // waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to closed connections then fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Each connection takes two descriptors (the HTTP layer's watchdog holds
  // a duplicate): thousands of them need more than the usual soft limit.
  rlimit files{};
  // Raises only the soft limit, up to the hard one; if that fails, the server carries on with the
  // old limit.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Heartbeats are answered from memory, kept current by the database's
  // changes; until it is loaded, and whenever it cannot follow them, from
  // the database.
  FleetCache cache;
  FleetListener listener(store, cache);
  store.use_cache(&cache);
  // Clears the store's pointer to cache on every return; cache was constructed first, so it is
  // destroyed after this.
  struct Unuse {
    Store& store;
    ~Unuse() { store.use_cache(nullptr); }
  } unuse{store};
  listener.start();

  AgentServer server(store, options);
  std::string why;
  if (!server.bind(&why)) {
    log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
    return 1;
  }
  std::unique_ptr<ConsoleServer> console;
  // "off" disables the console; otherwise it is given the agent server's URL and the updates
  // directory.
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
  // flushed is read only after this thread is joined.
  std::thread serving([&] { flushed = server.run(); });
  std::thread console_serving([&] {
    if (console) console->run();
  });
  int sig = 0;
  // sigwait is called again until it succeeds.
  while (sigwait(&set, &sig) != 0) {
  }
  log_msg(LOG_LEVEL_INFO, "stopping (signal %d)", sig);
  // The console is stopped before the agent server, and both threads are joined before the servers
  // go out of scope.
  if (console) console->stop();
  server.stop();
  console_serving.join();
  serving.join();
  log_msg(LOG_LEVEL_INFO, "stopped");
  return flushed ? 0 : 1;
}
