#include "server/console.h"

#include <openssl/crypto.h>

#include <ctime>
#include <thread>
#include <tuple>

#include "core/log.h"
#include "server/console_app.h"
#include "server/html.h"
#include "server/password.h"
#include "server/secrets.h"
#include "server/server.h"

namespace {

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

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool equal_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

httplib::Params parse_form(const httplib::Request& req) {
  httplib::Params form;
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    httplib::detail::parse_query_text(req.body, form);
  return form;
}

std::string login_html(const std::string& message, const std::string& name) {
  std::string b = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in · ruvuvaro</title>"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                  "<link rel=\"stylesheet\" href=\"" +
                  Console::css_path() + "\"></head><body class=\"login\"><main class=\"login-box\">"
                  "<h1><span class=\"logo\">ruvuvaro</span> console</h1>";
  if (!message.empty()) b += "<p class=\"flash error\" role=\"alert\">" + html(message) + "</p>";
  b += "<form method=\"post\" action=\"/login\"><label>Name <input name=\"name\" autocomplete=\"username\" required "
       "autofocus value=\"" + html(name) + "\"></label><label>Password <input type=\"password\" name=\"password\" "
       "autocomplete=\"current-password\" required></label><button type=\"submit\">Sign in</button></form>"
       "</main></body></html>";
  return b;
}

}  // namespace

void security_headers(httplib::Response& res) {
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
  auto range = form.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

bool check_console_options(const ConsoleOptions& o, std::string* why) {
  if (o.listen == "off") return true;
  std::string host;
  int port = 0;
  std::string w;
  if (!parse_listen(o.listen, &host, &port, &w)) {
    *why = "--console-listen wants ADDR:PORT or off";
    return false;
  }
  const bool tls = !o.tls_cert.empty() && !o.tls_key.empty();
  if (!tls && !is_loopback(host) && !o.insecure_http) {
    *why = "refusing a console in plain HTTP on " + host +
           ", which is not a loopback address: give --tls-cert and --tls-key, or --insecure-http";
    return false;
  }
  return true;
}

Console::Console(Store& store, const ConsoleOptions& o, bool tls)
    : fleet_(store), store_(store), options_(o), tls_(tls) {}

std::string Console::session_cookie_id(const httplib::Request& req) const {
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

bool Console::same_origin(const httplib::Request& req) const {
  const std::string origin = req.get_header_value("Origin");
  const std::string host = req.get_header_value("Host");
  if (origin.empty() || host.empty()) return false;
  return origin == std::string(tls_ ? "https://" : "http://") + host;
}

void Console::audit(Call& c, const std::string& action, const std::string& detail) {
  if (store_.audit(c.who.user, c.req.remote_addr, action, detail, c.now) != DbStatus::ok)
    log_msg(LOG_LEVEL_WARN, "could not write the audit log entry %s by %s", action.c_str(), c.who.user.c_str());
  log_msg(LOG_LEVEL_INFO, "console: %s by %s: %s", action.c_str(), c.who.user.c_str(), detail.c_str());
}

void Console::get_page(httplib::Server& svr, const std::string& pattern, Role min, PageFn fn) {
  svr.Get(pattern, [this, min, fn](const httplib::Request& req, httplib::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), {}};
    bool found = false;
    const std::string id = session_cookie_id(req);
    if (!id.empty() &&
        store_.session(secret_hash(id), c.now, options_.idle_s, options_.absolute_s, &c.who, &found) != DbStatus::ok)
      return send_db_error(c);
    if (!found) {
      res.status = 303;
      res.set_header("Location", "/login");
      return;
    }
    if (c.who.role < min) return send_error(c, 403, std::string("This page needs the ") + role_name(min) + " role.");
    (this->*fn)(c);
  });
}

void Console::post_page(httplib::Server& svr, const std::string& pattern, Role min, PageFn fn) {
  svr.Post(pattern, [this, min, fn](const httplib::Request& req, httplib::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), parse_form(req)};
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

void Console::login_form(Call& c) { c.res.set_content(login_html("", ""), "text/html; charset=utf-8"); }

void Console::login(const httplib::Request& req, httplib::Response& res) {
  security_headers(res);
  const std::int64_t now = now_s();
  auto refuse = [&](int status, const std::string& why, const std::string& name) {
    res.status = status;
    res.set_content(login_html(why, name), "text/html; charset=utf-8");
  };
  if (!same_origin(req)) return refuse(403, "Refused: the request did not come from this console's pages.", "");
  const httplib::Params form = parse_form(req);
  auto value = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string name = value("name").substr(0, 64);
  const std::string password = value("password");
  // Each attempt is counted before the password is checked (that takes a
  // while), so attempts at once cannot all pass the limit.
  const std::string address_key = login_address_key(req.remote_addr), pair_key = login_pair_key(name, req.remote_addr),
                    account_key = login_account_key(name);
  bool allowed = true;
  std::int64_t retry_s = kThrottleWindowS;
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
  if (!password_matches(password.substr(0, kMaxPasswordLength), found ? hash : "")) {
    log_msg(LOG_LEVEL_WARN, "console: failed login for \"%s\" from %s", name.c_str(), req.remote_addr.c_str());
    return refuse(401, "Wrong name or password.", name);
  }
  const std::string id = random_secret(32), csrf = random_secret(32);
  if (id.empty() || csrf.empty() || store_.add_session(secret_hash(id), user.id, csrf, now) != DbStatus::ok)
    return refuse(503, "Could not start a session; try again.", name);
  // The attempt counted against the address and the account was no attack.
  store_.login_given_back(address_key);
  store_.login_given_back(account_key);
  store_.login_cleared(pair_key);
  store_.audit(user.name, req.remote_addr, "login", "", now);
  std::string cookie = std::string(kCookie) + "=" + id + "; Path=/; Max-Age=" + std::to_string(options_.absolute_s) +
                       "; HttpOnly; SameSite=Strict";
  if (tls_) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  res.status = 303;
  res.set_header("Location", "/");
}

void Console::logout(Call& c) {
  store_.end_session(secret_hash(session_cookie_id(c.req)));
  audit(c, "logout", "");
  c.res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                     (tls_ ? "; Secure" : ""));
  c.res.status = 303;
  c.res.set_header("Location", "/login");
}

void Console::route(httplib::Server& svr) {
  console_static_routes(svr);
  svr.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    security_headers(res);
    Call c{req, res, {}, now_s(), {}};
    login_form(c);
  });
  svr.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
  post_page(svr, "/logout", Role::viewer, &Console::logout);
  get_page(svr, "/", Role::viewer, &Console::dashboard);
  get_page(svr, "/hosts", Role::viewer, &Console::hosts_page);
  get_page(svr, "/hosts.csv", Role::viewer, &Console::hosts_csv);
  post_page(svr, "/hosts/bulk", Role::operator_, &Console::hosts_bulk);
  get_page(svr, R"(/hosts/([0-9A-Za-z_-]{1,64}))", Role::viewer, &Console::host_page);
  get_page(svr, "/detections", Role::viewer, &Console::detections_page);
  get_page(svr, "/detections.csv", Role::viewer, &Console::detections_csv);
  get_page(svr, "/groups", Role::viewer, &Console::groups_page);
  post_page(svr, "/groups/add", Role::admin, &Console::group_add);
  post_page(svr, "/groups/set", Role::admin, &Console::group_set);
  get_page(svr, "/enrolment", Role::viewer, &Console::enrolment_page);
  post_page(svr, "/enrolment/add", Role::operator_, &Console::enrolment_add);
  post_page(svr, "/enrolment/revoke", Role::operator_, &Console::enrolment_revoke);
  get_page(svr, "/updates", Role::viewer, &Console::updates_page);
  get_page(svr, "/users", Role::admin, &Console::users_page);
  post_page(svr, "/users/add", Role::admin, &Console::user_add);
  post_page(svr, "/users/remove", Role::admin, &Console::user_remove);
  post_page(svr, "/tokens/add", Role::admin, &Console::token_add);
  post_page(svr, "/tokens/revoke", Role::admin, &Console::token_revoke);
  get_page(svr, "/audit", Role::admin, &Console::audit_page);
  auto api = [this](const httplib::Request& req, httplib::Response& res) { this->api(req, res); };
  svr.Get(R"(/api/v1/.*)", api);
  svr.Post(R"(/api/v1/.*)", api);
}

struct ConsoleServer::Impl {
  Impl(Store& store, ConsoleOptions o) : options(std::move(o)), store(store) {}
  ConsoleOptions options;
  Store& store;
  std::unique_ptr<Console> console;
  std::unique_ptr<httplib::Server> http;
  bool tls = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_asked{false};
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
  impl_->tls = !o.tls_cert.empty() && !o.tls_key.empty();
  impl_->http = make_http_server(impl_->tls, o.tls_cert, o.tls_key, o.threads < 1 ? 1 : o.threads, o.io_timeout_s, why);
  if (!impl_->http) return false;
  httplib::Server& svr = *impl_->http;
  svr.set_payload_max_length(1024 * 1024);
  svr.set_tcp_nodelay(true);  // a page's headers and body must not wait for an ACK
  impl_->console = std::make_unique<Console>(impl_->store, o, impl_->tls);
  impl_->console->route(svr);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    security_headers(res);
    const std::string text = res.status == 404 ? "not found" : res.status == 413 ? "request too large" : "bad request";
    if (req.path.starts_with("/api/")) res.set_content("{\"error\":\"" + text + "\"}", "application/json");
    else res.set_content(text + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  port_ = bind_listener(svr, host_, port, o.listen, " for the console", why);
  return port_ != 0;
}

void ConsoleServer::run() {
  impl_->running = true;
  if (!impl_->stop_asked && impl_->http) impl_->http->listen_after_bind();
  impl_->running = false;
}

void ConsoleServer::stop() {
  if (!impl_->http) return;
  impl_->stop_asked = true;
  while (impl_->running && !impl_->http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http->stop();
}
