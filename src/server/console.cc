/*
 * Serves the web console: sign-in, sessions, the page routes and the static assets, over an HTTP
 * server whose router is built only after its port is bound. Every request first passes
 * router.gate, which refuses any Host outside the console's origins. get_page and post_page wrap
 * each page handler with security headers, a session lookup by the hash of the cookie, and a role
 * check; post_page also checks the Origin header and the CSRF token before the handler runs. login
 * throttles attempts by address, by name and address, and by name before it checks the password,
 * and then issues a session cookie.
 */
#include "server/console.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "core/log.h"
#include "server/console_app.h"
#include "server/console_assets.h"
#include "server/console_views.h"
#include "server/password.h"
#include "server/publish.h"
#include "server/secrets.h"
#include "server/listen.h"

namespace {

// A form of the console may carry a bulk action on every host a page
// shows: 500 rows of ids of up to 64 characters, with their names.
constexpr std::size_t kConsoleMaxBody = 128 * 1024;
constexpr char kCookie[] = "ruvuvaro_session";
// Sign-in attempts allowed: of one account from one address, and from one
// address whatever the account, within 15 minutes; of one account from
// anywhere, far more, within an hour. A wrong password from one place so
// locks out that place only: locking an account everywhere takes many
// addresses and many attempts (and `user unlock` ends it).
constexpr std::int64_t kThrottleWindowS = 15 * 60;
constexpr std::int64_t kPairAttempts = 5;
constexpr std::int64_t kAddressAttempts = 20;
constexpr std::int64_t kAccountWindowS = 60 * 60;
constexpr std::int64_t kAccountAttempts = 100;

// Compares in constant time when the lengths are equal. An empty value never matches, so a missing
// csrf field cannot pass against an empty stored token.
bool equal_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only a urlencoded body is parsed. Any other content type gives an empty form, and post_page then
// finds no csrf field and refuses.
web::Params parse_form(const web::Request& req) {
  web::Params form;
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    web::parse_urlencoded(req.body, &form);
  return form;
}

}  // namespace

// Set on every reply, error replies included; console_static_routes swaps out the Cache-Control
// set here.
void security_headers(web::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  // Not no-referrer: under it browsers send "Origin: null" with a form,
  // and the Origin check would refuse every change.
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
}

std::string Call::param(const std::string& name) const { return req.get_param_value(name.c_str()); }

std::string Call::field(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

std::vector<std::string> Call::fields(const std::string& name) const {
  std::vector<std::string> out;
  // Returns every value given under a repeated field name, for example one per host ticked in a
  // bulk form.
  auto range = form.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

Console::Console(Store& store, const ConsoleOptions& o, bool tls, std::vector<std::string> origins)
    : fleet_(store),
      store_(store),
      ops_(store),
      options_(o),
      summaries_(store_, o.summary_refresh_s, o.summary_max_age_s),
      tls_(tls),
      origins_(std::move(origins)) {
  // Primes the summary cache with the signature version published in updates_dir when the console
  // starts.
  summaries_.prime(published_read(options_.updates_dir).sigs_version);
}

// Walks "a=1; ruvuvaro_session=XYZ" part by part, dropping leading spaces, and returns the value
// of the first part named kCookie, here XYZ. If there is no such part it returns "", which the
// pages treat as signed out.
std::string Console::session_cookie_id(const web::Request& req) const {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string want = std::string(kCookie) + "=";
  std::size_t at = 0;
  while (at < cookies.size()) {
    std::size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(want)) return part.substr(want.size());
    at = end + 1;
  }
  return "";
}

bool Console::known_host(const web::Request& req) const {
  // No Host header, or more than one, is refused. The one Host is turned into an origin with this
  // server's scheme and must be in origins_.
  if (req.header_count("Host") != 1) return false;
  const std::optional<std::string> o = web::origin_of_host(tls_ ? "https" : "http", req.get_header_value("Host"));
  return o && std::find(origins_.begin(), origins_.end(), *o) != origins_.end();
}

bool Console::same_origin(const web::Request& req) const {
  // A request without exactly one Origin header is refused, so every change made through the
  // console needs the Origin that the browser sends.
  if (req.header_count("Origin") != 1) return false;
  const std::optional<std::string> o = web::normal_origin(req.get_header_value("Origin"));
  return o && std::find(origins_.begin(), origins_.end(), *o) != origins_.end();
}

Actor Console::actor(const Call& c) { return {c.who.user, c.req.remote_addr, true}; }

void Console::audit(Call& c, const std::string& action, const std::string& detail) {
  ops_.audit(actor(c), action, detail, c.now);
}

void Console::get_page(web::Router& router, const std::string& pattern, Role min, PageFn fn) {
  router.get(pattern, [this, min, fn](const web::Request& req, web::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), {}};
    bool found = false;
    const std::string id = session_cookie_id(req);
    // An empty cookie skips the lookup, leaving found false and leading to the redirect to /login.
    // A database failure answers with an error page instead of acting as if signed out.
    if (!id.empty() &&
        store_.session(secret_hash(id), c.now, options_.idle_s, options_.absolute_s, &c.who, &found) != DbStatus::ok)
      return send_db_error(c);
    if (!found) {
      res.status = 303;
      res.set_header("Location", "/login");
      return;
    }
    // Roles are compared by order, so any role at or above min passes.
    if (c.who.role < min) return send_error(c, 403, std::string("This page needs the ") + role_name(min) + " role.");
    (this->*fn)(c);
  });
}

void Console::post_page(web::Router& router, const std::string& pattern, Role min, PageFn fn) {
  router.post(pattern, [this, min, fn](const web::Request& req, web::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), parse_form(req)};
    // The checks run in this order: origin, session, CSRF token, role. Each refusal is a 403 sent
    // before the handler sees the form.
    if (!same_origin(req)) return send_error(c, 403, "Refused: the request did not come from this console's pages.");
    bool found = false;
    const std::string id = session_cookie_id(req);
    if (!id.empty() &&
        store_.session(secret_hash(id), c.now, options_.idle_s, options_.absolute_s, &c.who, &found) != DbStatus::ok)
      return send_db_error(c);
    if (!found) return send_error(c, 403, "Refused: your session has ended. Sign in again.");
    if (!equal_secret(c.field("csrf"), c.who.csrf))
      return send_error(c, 403, "Refused: the form's security token is missing or stale. Reload the page and try again.");
    if (c.who.role < min) return send_error(c, 403, std::string("This action needs the ") + role_name(min) + " role.");
    (this->*fn)(c);
  });
}

void Console::login_form(Call& c) { c.res.set_content(render_login("", "").str(), "text/html; charset=utf-8"); }

void Console::login(const web::Request& req, web::Response& res) {
  security_headers(res);
  const std::int64_t now = now_s();
  auto refuse = [&](int status, const std::string& why, const std::string& name) {
    res.status = status;
    res.set_content(render_login(why, name).str(), "text/html; charset=utf-8");
  };
  if (!same_origin(req)) return refuse(403, "Refused: the request did not come from this console's pages.", "");
  const web::Params form = parse_form(req);
  auto value = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  // The name is cut to 64 characters before it keys the throttles or appears in the log.
  const std::string name = value("name").substr(0, 64);
  const std::string password = value("password");
  // Each attempt is counted before the password is checked (that takes a
  // while), so attempts at once cannot all pass the limit.
  const std::string address_key = login_address_key(req.remote_addr), pair_key = login_pair_key(name, req.remote_addr),
                    account_key = login_account_key(name);
  bool allowed = true;
  std::int64_t retry_s = kThrottleWindowS;
  // Keys are checked in the order address, pair, account, and the first refusal stops the loop and
  // sets retry_s to that key's window. For example, a refusal on the account key gives Retry-After
  // 3600 and the "an hour." message; any other key gives 900 and "15 minutes.".
  for (auto [key, limit, window] : {std::tuple{&address_key, kAddressAttempts, kThrottleWindowS},
                                    std::tuple{&pair_key, kPairAttempts, kThrottleWindowS},
                                    std::tuple{&account_key, kAccountAttempts, kAccountWindowS}}) {
    if (store_.login_attempt(*key, limit, window, now, &allowed) != DbStatus::ok)
      return refuse(503, "The database is busy; try again.", name);
    if (!allowed) {
      retry_s = window;
      break;
    }
  }
  if (!allowed) {
    res.set_header("Retry-After", std::to_string(retry_s));
    log_msg(LOG_LEVEL_WARN, "console: login for \"%s\" from %s refused: too many failures", name.c_str(),
            req.remote_addr.c_str());
    return refuse(429, std::string("Too many failed sign-ins. Try again in ") +
                           (retry_s == kAccountWindowS ? "an hour." : "15 minutes."), name);
  }
  User user;
  std::string hash;
  bool found = false;
  if (store_.user(name, &user, &hash, &found) != DbStatus::ok) return refuse(503, "The database is busy; try again.", name);
  // An unknown name is checked against an empty hash instead of being skipped, so it ends in the
  // same 401 as a wrong password. The password is cut to kMaxPasswordLength first.
  if (!password_matches(password.substr(0, kMaxPasswordLength), found ? hash : "")) {
    log_msg(LOG_LEVEL_WARN, "console: failed login for \"%s\" from %s", name.c_str(), req.remote_addr.c_str());
    return refuse(401, "Wrong name or password.", name);
  }
  // A fresh session id and CSRF token. Only the hash of the id is stored, and the id itself goes
  // only into the cookie; an empty result from random_secret counts as a failure.
  const std::string id = random_secret(32), csrf = random_secret(32);
  if (id.empty() || csrf.empty() || store_.add_session(secret_hash(id), user.id, csrf, now) != DbStatus::ok)
    return refuse(503, "Could not start a session; try again.", name);
  // The attempt counted against the address and the account was no attack.
  store_.login_given_back(address_key);
  store_.login_given_back(account_key);
  // The count for this name and address is cleared outright rather than given back, so earlier
  // failures no longer weigh against this pair.
  store_.login_cleared(pair_key);
  store_.audit(user.name, req.remote_addr, "login", "", now);
  // Max-Age follows the absolute session limit, and Secure is added only when serving TLS.
  std::string cookie = std::string(kCookie) + "=" + id + "; Path=/; Max-Age=" + std::to_string(options_.absolute_s) +
                       "; HttpOnly; SameSite=Strict";
  if (tls_) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  res.status = 303;
  res.set_header("Location", "/");
}

void Console::logout(Call& c) {
  // Ends the session named by the request's cookie, then overwrites the cookie with an empty value
  // and Max-Age=0.
  store_.end_session(secret_hash(session_cookie_id(c.req)));
  audit(c, "logout", "");
  c.res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                     (tls_ ? "; Secure" : ""));
  c.res.status = 303;
  c.res.set_header("Location", "/login");
}

void Console::route(web::Router& router) {
  // Before anything else, sessions, sign-in and static files included: a
  // request for another name is not for us, whatever address it reached.
  router.gate = [this](const web::Request& req, web::Response& res) {
    if (known_host(req)) return false;
    security_headers(res);
    // Answers 421 with Connection: close, so the refused connection is not kept open for more
    // requests.
    res.status = 421;
    res.set_header("Connection", "close");
    res.set_content("This console does not answer for that host name.\n", "text/plain; charset=utf-8");
    return true;
  };
  console_static_routes(router);
  router.get("/login", [this](const web::Request& req, web::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), {}};
    login_form(c);
  });
  router.post("/login", [this](const web::Request& req, web::Response& res) { login(req, res); });
  post_page(router, "/logout", Role::viewer, &Console::logout);
  get_page(router, "/", Role::viewer, &Console::dashboard);
  get_page(router, "/hosts", Role::viewer, &Console::hosts_page);
  get_page(router, "/hosts.csv", Role::viewer, &Console::hosts_csv);
  post_page(router, "/hosts/bulk", Role::operator_, &Console::hosts_bulk);
  post_page(router, "/hosts/commands", Role::operator_, &Console::hosts_command);
  // The pattern itself limits host ids to 1 to 64 letters, digits, _ or -; any other path gets the
  // router's error reply.
  get_page(router, R"(/hosts/([0-9A-Za-z_-]{1,64}))", Role::viewer, &Console::host_page);
  get_page(router, "/detections", Role::viewer, &Console::detections_page);
  get_page(router, "/detections.csv", Role::viewer, &Console::detections_csv);
  get_page(router, "/groups", Role::viewer, &Console::groups_page);
  post_page(router, "/groups/add", Role::admin, &Console::group_add);
  post_page(router, "/groups/set", Role::admin, &Console::group_set);
  get_page(router, "/policy", Role::viewer, &Console::policy_page);
  post_page(router, "/policy/allow/add", Role::admin, &Console::allow_add);
  post_page(router, "/policy/allow/remove", Role::admin, &Console::allow_remove);
  post_page(router, "/policy/exclude/add", Role::admin, &Console::exclude_add);
  post_page(router, "/policy/exclude/remove", Role::admin, &Console::exclude_remove);
  get_page(router, "/enrolment", Role::viewer, &Console::enrolment_page);
  post_page(router, "/enrolment/add", Role::operator_, &Console::enrolment_add);
  post_page(router, "/enrolment/revoke", Role::operator_, &Console::enrolment_revoke);
  get_page(router, "/updates", Role::viewer, &Console::updates_page);
  get_page(router, "/users", Role::admin, &Console::users_page);
  post_page(router, "/users/add", Role::admin, &Console::user_add);
  post_page(router, "/users/remove", Role::admin, &Console::user_remove);
  post_page(router, "/tokens/add", Role::admin, &Console::token_add);
  post_page(router, "/tokens/revoke", Role::admin, &Console::token_revoke);
  get_page(router, "/audit", Role::admin, &Console::audit_page);
  get_page(router, "/alerts", Role::admin, &Console::alerts_page);
  post_page(router, "/alerts/add", Role::admin, &Console::alert_add);
  post_page(router, "/alerts/remove", Role::admin, &Console::alert_remove);
  // Every /api/v1/ path, GET or POST, goes to api directly, without the session, origin and CSRF
  // wrappers the pages use.
  auto api = [this](const web::Request& req, web::Response& res) { this->api(req, res); };
  router.get(R"(/api/v1/.*)", api);
  router.post(R"(/api/v1/.*)", api);
}

namespace {

// Every route of `console`, and the replies to requests none takes.
web::Router console_router(Console& console) {
  web::Router router;
  console.route(router);
  // The body follows the res.status already set: paths under /api/ get a JSON error object, and
  // all others get plain text.
  router.error = [](const web::Request& req, web::Response& res) {
    security_headers(res);
    const std::string text = web::refusal_text(res.status);
    if (req.path.starts_with("/api/")) res.set_content("{\"error\":\"" + text + "\"}", "application/json");
    else res.set_content(text + "\n", "text/plain; charset=utf-8");
  };
  return router;
}

}  // namespace

// Owns the console and the HTTP server. http stays null until bind succeeds, so run and stop do
// nothing before that.
struct ConsoleServer::Impl {
  Impl(Store& store, ConsoleOptions o) : options(std::move(o)), store(store) {}
  ConsoleOptions options;
  Store& store;
  std::unique_ptr<Console> console;
  std::unique_ptr<web::Server> http;
  bool tls = false;
};

ConsoleServer::ConsoleServer(Store& store, ConsoleOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

ConsoleServer::~ConsoleServer() { stop(); }

std::string ConsoleServer::base_url() const { return listen_url(impl_->tls, host_, port_); }

bool ConsoleServer::bind(std::string* why) {
  const ConsoleOptions& o = impl_->options;
  if (!check_console_options(o, why)) return false;
  int port = 0;
  parse_listen(o.listen, &host_, &port, why);
  // TLS is used only when both a certificate and a key are configured.
  impl_->tls = !o.tls_cert.empty() && !o.tls_key.empty();
  const web::Limits limits = port_limits(o.threads, kConsoleMaxBody, o.idle_timeout_s, o.request_deadline_s);
  // Bound first, routed after: the console's origins name the port.
  auto http = std::make_unique<web::Server>(web::Router{}, limits);
  if (impl_->tls && !http->use_tls(o.tls_cert, o.tls_key, why)) return false;
  // bind returns the port actually bound, or 0 on failure, and the console's origins below are
  // built from that port.
  port_ = http->bind(host_, port, o.listen, " for the console", why);
  if (port_ == 0) return false;
  impl_->console = std::make_unique<Console>(impl_->store, o, impl_->tls, console_origins(o, impl_->tls, host_, port_));
  // The router is only installed once the Console exists, since its routes capture that object.
  http->set_router(console_router(*impl_->console));
  impl_->http = std::move(http);
  return true;
}

void ConsoleServer::run() {
  std::string why;
  // A failure of the server's run is only logged; the caller gets no status.
  if (impl_->http && !impl_->http->run(&why)) log_msg(LOG_LEVEL_ERR, "console: %s", why.c_str());
}

void ConsoleServer::stop() {
  if (impl_->http) impl_->http->stop();
}

void console_static_routes(web::Router& router) {
  // Assets get a year-long public immutable Cache-Control, which replaces the no-store that
  // security_headers sets.
  auto serve = [](const char* body, const char* type) {
    return [body, type](const web::Request&, web::Response& res) {
      security_headers(res);
      res.headers.erase("Cache-Control");
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
      res.set_content(body, type);
    };
  };
  router.get(console_css_path(), serve(console_css(), "text/css; charset=utf-8"));
  router.get(console_js_path(), serve(console_js(), "text/javascript; charset=utf-8"));
}
