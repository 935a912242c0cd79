// Inside the console (server/console.h): the request handlers, shared by
// console.cc (routing, sessions, the checks every request passes),
// console_pages.cc (the HTML pages, rendered by console_views.cc) and
// console_api.cc (/api/v1/).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "server/console_options.h"
#include "server/console_store.h"
#include "server/fleet_summary.h"
#include "server/html.h"
#include "server/ops.h"
#include "server/web.h"

// One request that passed its checks: who asks, when, and the form of a POST.
struct Call {
  const web::Request& req;
  web::Response& res;
  SessionInfo who;
  std::int64_t now = 0;
  web::Params form;  // a POST's urlencoded body
  std::string param(const std::string& name) const;     // from the query
  std::string field(const std::string& name) const;     // from the form
  std::vector<std::string> fields(const std::string& name) const;
};

class Console {
 public:
  // `origins`: the origins (web::normal_origin) the console answers as.
  Console(Store& store, const ConsoleOptions& o, bool tls, std::vector<std::string> origins);
  // Puts every route on `router`, behind the gate that refuses any other Host.
  void route(web::Router& router);

 private:
  // --- console.cc: the gate ---
  using PageFn = void (Console::*)(Call&);
  void get_page(web::Router& router, const std::string& pattern, Role min, PageFn fn);
  void post_page(web::Router& router, const std::string& pattern, Role min, PageFn fn);
  // The Host names one of the console's origins.
  bool known_host(const web::Request& req) const;
  // The Origin is one of the console's origins.
  bool same_origin(const web::Request& req) const;
  std::string session_cookie_id(const web::Request& req) const;
  void login_form(Call& c);
  void login(const web::Request& req, web::Response& res);
  void logout(Call& c);
  void audit(Call& c, const std::string& action, const std::string& detail);
  // Who makes the call's changes, as the audit log names them.
  static Actor actor(const Call& c);

  // --- console_pages.cc ---
  void dashboard(Call& c);
  void hosts_page(Call& c);
  void hosts_csv(Call& c);
  void hosts_bulk(Call& c);
  void hosts_command(Call& c);
  // The hosts a bulk form names: those ticked, or with `all` every host
  // `q` (its kept filters) matches, up to the bulk limit. False after
  // answering the refusal (none, or the database failed).
  bool bulk_hosts(Call& c, HostQuery q, bool all, std::vector<std::string>* ids);
  void host_page(Call& c);
  void detections_page(Call& c);
  void detections_csv(Call& c);
  void groups_page(Call& c);
  void group_add(Call& c);
  void group_set(Call& c);
  void policy_page(Call& c);
  void policy_change(Call& c, bool allow, bool remove);
  void allow_add(Call& c);
  void allow_remove(Call& c);
  void exclude_add(Call& c);
  void exclude_remove(Call& c);
  void enrolment_page(Call& c);
  void enrolment_add(Call& c);
  void enrolment_revoke(Call& c);
  void updates_page(Call& c);
  void users_page(Call& c);
  void user_add(Call& c);
  void user_remove(Call& c);
  void token_add(Call& c);
  void token_revoke(Call& c);
  void audit_page(Call& c);
  void alerts_page(Call& c);
  void alert_add(Call& c);
  void alert_remove(Call& c);
  // `body` in the page's frame, under `title`, with `active` the menu's
  // entry shown as current.
  void send_page(Call& c, const std::string& title, const std::string& active, const Html& body, int status = 200);
  void send_error(Call& c, int status, const std::string& text);
  void send_db_error(Call& c);
  // How a page answers an operation's refusal.
  struct Refusal {
    Outcome outcome;
    int status;
    const char* text;
  };
  // True when the operation was done; false after answering its refusal
  // as `refusals` lists it, or as a database error.
  bool done(Call& c, const OpResult& r, std::initializer_list<Refusal> refusals = {});
  using CsvPage = std::function<DbStatus(std::string& out, bool* more)>;
  void stream_csv(Call& c, const char* name, std::string head, CsvPage page);
  // Where agents reach the server, as the pages show it.
  std::string agent_base_url() const;

  // --- console_api.cc ---
  void api(const web::Request& req, web::Response& res);

  Store& fleet_;
  ConsoleStore store_;
  Ops ops_;
  ConsoleOptions options_;
  FleetSummaries summaries_;
  bool tls_;
  std::vector<std::string> origins_;
};

// Shared by the pages and the API: reading a host query from request
// parameters (`get` answers a parameter's value, "" when absent). False
// with `why` for a value out of its range.
bool host_query_from(const std::function<std::string(const std::string&)>& get, HostQuery* q, std::string* why);
bool detection_query_from(const std::function<std::string(const std::string&)>& get, std::int64_t now,
                          DetectionQuery* q, std::string* why);

// The stylesheet and the script.
void console_static_routes(web::Router& router);
// Headers every console reply carries.
void security_headers(web::Response& res);
