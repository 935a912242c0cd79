// The console's HTML pages: each handler parses its request, asks the
// operations or the store, and renders a view (console_views.h).
#include <algorithm>
#include <ctime>

#include "core/log.h"
#include "core/utf8.h"
#include "server/clock.h"
#include "server/console_app.h"
#include "server/console_views.h"
#include "server/html.h"
#include "server/password.h"
#include "server/publish.h"

namespace {

// Rows read from the store at a time while a CSV is sent.
constexpr std::size_t kCsvPageRows = 1000;
// Upper bound for the hosts page's per parameter; a larger or unparsable value keeps HostsView's
// own default.
constexpr std::size_t kMaxPageRows = 500;
// Most hosts a bulk action on "all matching the filter" will gather; matches past this many are
// left out.
constexpr std::size_t kMaxBulkHosts = 100000;
constexpr char kHtml[] = "text/html; charset=utf-8";

// A whole number from a form or query within [min, max].
std::optional<std::int64_t> number(const std::string& s, std::int64_t min, std::int64_t max) {
  const std::optional<std::int64_t> n = whole_number(s);
  // Not a number, or outside [min, max], gives nullopt; callers either refuse the request or fall
  // back with value_or.
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

// A duration from a form's select: none chosen is no end.
std::optional<std::int64_t> expiry(const std::string& s) { return duration_seconds(s.empty() ? "never" : s); }

// After a change: the browser is sent on to `where`.
void see_other(Call& c, const std::string& where) {
  // 303 makes the browser fetch the new location with GET, so reloading the result does not submit
  // the form again.
  c.res.status = 303;
  c.res.set_header("Location", where);
}

// A filter's text, cut to `max` bytes at the end of a character. A value
// that is not UTF-8 (a %ff in the query) matches nothing and the database
// would refuse it: false with the reason in `why`.
bool filter_text(const std::string& value, const char* name, std::size_t max, std::string* out, std::string* why) {
  // The whole value is checked before cutting, so a cut never hides a bad byte.
  if (!utf8_valid(value)) {
    *why = std::string(name) + " is not UTF-8 text";
    return false;
  }
  // The cut starts at max and steps back over continuation bytes (10xxxxxx) so it lands before a
  // character's first byte. Example: max 64 and a two-byte character at bytes 63 and 64 moves n
  // from 64 to 63, keeping 63 bytes.
  std::size_t n = value.size() < max ? value.size() : max;
  while (n < value.size() && n > 0 && (static_cast<unsigned char>(value[n]) & 0xc0) == 0x80) --n;
  *out = value.substr(0, n);
  return true;
}

}  // namespace

// Without a configured base URL, enrolment links show the placeholder host so the admin sees it
// must be replaced.
std::string Console::agent_base_url() const {
  return options_.agent_base_url.empty() ? "https://SERVER:8080" : options_.agent_base_url;
}

// get supplies a parameter by name, so one parser serves the query string of the pages and CSVs
// and the f_-prefixed form fields of the bulk actions. An empty value means no filter; group and
// version are cut to 64 bytes and q to 255.
bool host_query_from(const std::function<std::string(const std::string&)>& get, HostQuery* q, std::string* why) {
  if (!filter_text(get("group"), "group", 64, &q->group, why) || !filter_text(get("q"), "q", 255, &q->text, why) ||
      !filter_text(get("version"), "version", 64, &q->version, why))
    return false;
  q->status = get("status");
  if (!q->status.empty() && q->status != "online" && q->status != "offline" && q->status != "missing") {
    *why = "status is online, offline or missing";
    return false;
  }
  q->health = get("health");
  if (!q->health.empty() && q->health != "protected" && q->health != "unprotected" && q->health != "not-reporting") {
    *why = "health is protected, unprotected or not-reporting";
    return false;
  }
  q->mode = get("mode");
  if (!q->mode.empty() && q->mode != "block" && q->mode != "not-blocking") {
    *why = "mode is block or not-blocking";
    return false;
  }
  // Three spellings turn on the duplicates filter; anything else leaves it off.
  q->duplicates = get("dup") == "1" || get("duplicate") == "1" || get("duplicate") == "true";
  const std::string order = get("order");
  if (!order.empty() && order != "oldest" && order != "newest") {
    *why = "order is newest or oldest";
    return false;
  }
  q->oldest_first = order == "oldest";
  // The cursor is "<seconds>.<install id>", the (last_seen, install_id) pair that keyset paging
  // continues after. Seconds must lie in 0..999999999999 and the id must be 1 to 64 bytes: size
  // minus dot above 65 means more than 64 bytes after the dot. Example: "1234.abc" gives (1234,
  // "abc"); "1234." and ".abc" are refused.
  const std::string after = get("after");
  if (!after.empty()) {
    const std::size_t dot = after.find('.');
    std::optional<std::int64_t> t =
        dot == std::string::npos ? std::nullopt : number(after.substr(0, dot), 0, INT64_C(999999999999));
    if (!t || dot + 1 >= after.size() || after.size() - dot > 65 || !utf8_valid(after)) {
      *why = "after is a cursor from a previous page";
      return false;
    }
    q->after = std::make_pair(*t, after.substr(dot + 1));
  }
  return true;
}

// Fills a DetectionQuery from parameters read through get; now anchors relative since values.
// Every field left unmentioned by the request keeps its default.
bool detection_query_from(const std::function<std::string(const std::string&)>& get, std::int64_t now,
                          DetectionQuery* q, std::string* why) {
  // A duration back from now ("24h", "7d"), or a Unix time.
  const std::string since = get("since");
  // A since ending in s, m, h or d is read as a duration back from now, anything else as a Unix
  // time, so "24h" becomes now minus duration_seconds("24h") and "1234" becomes 1234. Empty or
  // "all" sets 0, no lower bound.
  const bool ago = !since.empty() && std::string_view("smhd").find(since.back()) != std::string_view::npos;
  if (since.empty() || since == "all") q->since = 0;
  else if (auto d = ago ? duration_seconds(since) : std::nullopt) q->since = now - *d;
  else if (auto t = ago ? std::nullopt : number(since, 0, INT64_C(999999999999))) q->since = *t;
  else {
    *why = "since is 24h, 7d, 30d, all or a Unix time";
    return false;
  }
  const std::string until = get("until");
  // until is optional and left unset when absent.
  if (!until.empty()) {
    auto t = number(until, 0, INT64_C(999999999999));
    if (!t) {
      *why = "until is a Unix time";
      return false;
    }
    q->until = *t;
  }
  if (!filter_text(get("threat"), "threat", 255, &q->threat, why) ||
      !filter_text(get("host"), "host", 255, &q->host, why) || !filter_text(get("group"), "group", 64, &q->group, why))
    return false;
  const std::string before = get("before");
  if (!before.empty()) {
    // before is the id paging continues below; ids start at 1.
    auto id = number(before, 1, INT64_C(999999999999999));
    if (!id) {
      *why = "before is a detection id";
      return false;
    }
    q->before_id = *id;
  }
  return true;
}

void Console::send_page(Call& c, const std::string& title, const std::string& active, const Html& body, int status) {
  // Every page is framed with the caller's user, role and CSRF token, so forms in the body can use
  // the same token.
  const PageFrame frame{title, active, c.who.user, c.who.role, c.who.csrf};
  c.res.status = status;
  c.res.set_content(render_page(frame, body).str(), kHtml);
}

void Console::send_error(Call& c, int status, const std::string& text) {
  // A request with no signed-in user gets an error page without the signed-in frame.
  if (c.who.user.empty()) {
    c.res.status = status;
    c.res.set_content(render_signed_out_error(text).str(), kHtml);
    return;
  }
  // Refusals (403) are titled "Refused", every other status "Error".
  send_page(c, status == 403 ? "Refused" : "Error", "", render_error(text), status);
}

void Console::send_db_error(Call& c) {
  // Each database failure answers 503 with Retry-After of 10 seconds.
  c.res.set_header("Retry-After", "10");
  send_error(c, 503, "The database is busy or cannot be reached; try again in a moment.");
}

// True on success. Otherwise the first refusal whose outcome matches sets the status and text, and
// any unlisted outcome becomes the 503 database error. False means the response is written, so
// callers return at once.
bool Console::done(Call& c, const OpResult& r, std::initializer_list<Refusal> refusals) {
  if (r.ok()) return true;
  for (const Refusal& x : refusals) {
    if (x.outcome == r.outcome) {
      send_error(c, x.status, x.text);
      return false;
    }
  }
  send_db_error(c);
  return false;
}

// --- Dashboard ----------------------------------------------------------

void Console::dashboard(Call& c) {
  const Published pub = published_read(options_.updates_dir);
  DashboardView v;
  v.sigs_version = pub.sigs_version;
  v.now = c.now;
  FleetSummary s;
  // detection_counts runs after summaries_.get so that its values are written into the counts the
  // summary filled; any one of the four reads failing gives 503.
  if (summaries_.get(c.now, pub.sigs_version, &s) != DbStatus::ok ||
      store_.detection_counts(c.now, &s.counts) != DbStatus::ok ||
      fleet_.latest_detections(kDashboardDetections, &v.latest) != DbStatus::ok ||
      fleet_.detection_days("", c.now, &v.detection_days) != DbStatus::ok)
    return send_db_error(c);
  v.counts = s.counts;
  v.versions = std::move(s.versions);
  v.reporting_days = std::move(s.reporting_days);
  v.counted_at = s.taken_at;
  send_page(c, "Dashboard", "/", render(v));
}

// --- Hosts ---------------------------------------------------------------

void Console::hosts_page(Call& c) {
  HostsView v;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.param(k); }, &v.query, &why))
    return send_error(c, 400, why);
  // per is used only when it lies in 1..kMaxPageRows.
  if (auto n = number(c.param("per"), 1, kMaxPageRows)) v.per = static_cast<std::size_t>(*n);
  // from, the row number of the page's first row, only counts on a page reached by a cursor; the
  // first page always starts at 1.
  v.from = v.query.after ? number(c.param("from"), 1, INT64_C(999999999)).value_or(1) : 1;
  v.query.limit = v.per;
  // Counting a million hosts takes a second: the page counts so far.
  v.query.count_limit = kHostsCounted;
  if (fleet_.hosts(v.query, c.now, &v.hosts, &v.total) != DbStatus::ok || fleet_.groups(&v.groups) != DbStatus::ok)
    return send_db_error(c);
  // A total above kHostsCounted is shown as kHostsCounted with total_more set, so the view can
  // tell the count stopped.
  if (v.total > static_cast<std::int64_t>(kHostsCounted)) {
    v.total = static_cast<std::int64_t>(kHostsCounted);
    v.total_more = true;
  }
  // The outcome of a bulk action: a key, a count and the group moved to
  // (named only when it exists); the words are ours.
  const std::string done = c.param("done");
  if (done == "queued") {
    // n comes from the query, clamped to 0..999999999 with 0 for anything invalid; exactly 1 takes
    // the singular.
    const std::int64_t n = number(c.param("n"), 0, INT64_C(999999999)).value_or(0);
    v.flash = "Command queued for " + count_text(n) + (n == 1 ? " host." : " hosts.");
  } else if (done == "moved" || done == "forgotten" || done == "merged") {
    const std::int64_t n = number(c.param("n"), 0, INT64_C(999999999)).value_or(0);
    std::string to;
    Group g;
    bool found = false;
    // The group is named only when it is found again; a failed or missing lookup just leaves out "
    // to ...".
    if (done == "moved" && fleet_.group_by_name(c.param("to"), &g, &found) == DbStatus::ok && found) to = " to " + g.name;
    // done is one of three fixed words here, so the flash never echoes free text from the query;
    // the group name comes from the database.
    v.flash = count_text(n) + (n == 1 ? " host " : " hosts ") + done + to + ".";
  }
  // Roles compare by rank: operator and above may act.
  v.can_act = c.who.role >= Role::operator_;
  v.csrf = c.who.csrf;
  v.now = c.now;
  send_page(c, "Hosts", "/hosts", render(v));
}

// Sends `head`, then what `page` appends a page of rows at a time (it sets
// `more` while rows follow), as the client takes it: a large fleet's list
// never sits whole in memory. A database failure past the head can no
// longer change the status: the file ends there, and the log says so.
void Console::stream_csv(Call& c, const char* name, std::string head, CsvPage page) {
  c.res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
  c.res.set_header("Content-Type", "text/csv; charset=utf-8");
  // more is copied into the mutable stream function, which fills out with one chunk per call;
  // returning false ends the body.
  bool more = true;
  c.res.stream = [head = std::move(head), page = std::move(page), more, name](std::string& out) mutable {
    // The first call moves the head into out; every later call finds head empty and fetches a
    // page.
    if (!head.empty()) {
      out.swap(head);
      return true;
    }
    if (!more) return false;
    // The status line has gone by now, so a failure can only end the file early.
    if (page(out, &more) != DbStatus::ok) {
      log_msg(LOG_LEVEL_WARN, "console: %s cut short: the database failed", name);
      return false;
    }
    // Example with 1500 rows and pages of 1000: the head, then 1000 rows (more true), then 500
    // rows (more false, out not empty, so true), then the next call sees !more and ends. With
    // exactly 1000 rows a third call returns an empty page and ends.
    return more || !out.empty();
  };
}

void Console::hosts_csv(Call& c) {
  HostQuery q;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.param(k); }, &q, &why)) return send_error(c, 400, why);
  // Any cursor in the query is dropped so the export always starts at the first row.
  q.after.reset();
  q.limit = kCsvPageRows;
  const std::int64_t now = c.now;
  stream_csv(c, "hosts.csv",
             "install_id,hostname,status,group,address,version,platform,sigs_version,first_seen,last_seen,"
             "scanned,detected,possible_duplicate_of,realtime_mode\r\n",
             [this, q, now](std::string& out, bool* more) mutable {
               std::vector<Host> hosts;
               // nullptr asks for no count, so each page is only a fetch.
               const DbStatus st = fleet_.hosts(q, now, &hosts, nullptr);
               for (const Host& h : hosts) {
                 out += csv_cell(h.install_id) + "," + csv_cell(h.hostname) + "," + h.status(now) + "," +
                        csv_cell(h.group) + "," + csv_cell(h.address) + "," + csv_cell(h.version) + "," +
                        csv_cell(h.platform) + "," + std::to_string(h.sigs_version) + "," + time_text(h.first_seen) +
                        "," + time_text(h.last_seen) + "," + std::to_string(h.scanned) + "," +
                        std::to_string(h.detected) + "," + csv_cell(h.duplicate_of) + "," + h.mode() + "\r\n";
               }
               *more = hosts.size() == q.limit;
               if (*more) q.after = std::make_pair(hosts.back().last_seen, hosts.back().install_id);
               return st;
             });
}

// q is taken by copy, so raising its limit does not touch the caller's query. all gathers up to
// kMaxBulkHosts matching hosts; otherwise the ticked id fields are used as sent.
bool Console::bulk_hosts(Call& c, HostQuery q, bool all, std::vector<std::string>* ids) {
  if (all) {
    q.limit = kMaxBulkHosts;
    std::vector<Host> hosts;
    if (fleet_.hosts(q, c.now, &hosts, nullptr) != DbStatus::ok) {
      send_db_error(c);
      return false;
    }
    for (const Host& h : hosts) ids->push_back(h.install_id);
  } else {
    *ids = c.fields("id");
  }
  // Neither way produced a host, so the request is refused before any change.
  if (ids->empty()) {
    send_error(c, 400, "No host selected: tick some rows, or choose all matching the filter.");
    return false;
  }
  return true;
}

void Console::hosts_bulk(Call& c) {
  HostQuery q;
  std::string why;
  // The filter arrives as f_-prefixed fields, kept apart from the action's own fields, and gets
  // the same checks as the hosts page.
  if (!host_query_from([&](const std::string& k) { return c.field("f_" + k); }, &q, &why)) return send_error(c, 400, why);
  const std::string action = c.field("action");
  // The action is checked against the three known ones before any host is looked up.
  if (action != "move" && action != "forget" && action != "merge") return send_error(c, 400, "Unknown action.");
  std::vector<std::string> ids;
  const bool all = c.field("scope") == "all";
  if (!bulk_hosts(c, q, all, &ids)) return;
  std::int64_t changed = 0;
  const std::string to = c.field("to_group");
  // Only no_group has its own message; other failures answer 503.
  if (!done(c, ops_.change_hosts(actor(c), action, ids, to, all, c.now, &changed),
            {{Outcome::no_group, 400, "No such group."}}))
    return;
  // The redirect carries the filters back so the list reopens as it was, with the past-tense word,
  // the changed count and, for a move, the group.
  auto back = host_filters(q);
  back.push_back({"done", action == "move" ? "moved" : action == "forget" ? "forgotten" : "merged"});
  back.push_back({"n", std::to_string(changed)});
  if (action == "move") back.push_back({"to", to});
  see_other(c, "/hosts" + query(back));
}

void Console::hosts_command(Call& c) {
  HostQuery q;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.field("f_" + k); }, &q, &why)) return send_error(c, 400, why);
  const std::string scope = c.field("scope");
  const bool all = scope == "all";
  std::vector<std::string> ids;
  if (!bulk_hosts(c, q, all, &ids)) return;
  // A quarantine entry's button names its entry; the other commands take
  // the path typed beside them, for a scan of a path only.
  const std::string type = c.field("command");
  // An entry field wins; otherwise only scan takes the typed arg, and every other command gets an
  // empty one. Example: command "scan", arg "/tmp", no entry gives "/tmp"; the same arg with
  // another command gives "".
  const std::string arg = c.field("entry").empty() ? (type == "scan" ? c.field("arg") : "") : c.field("entry");
  std::vector<std::int64_t> queued;
  const OpResult r =
      ops_.queue_command(actor(c), c.who.role, type, arg, kDefaultCommandExpiry, ids, all, c.now, &queued, &why);
  // These two outcomes are answered before done because their text comes from why, not from a
  // fixed refusal.
  if (r.outcome == Outcome::bad_command) return send_error(c, 400, why + ".");
  if (r.outcome == Outcome::not_allowed) return send_error(c, 403, why + ".");
  if (!done(c, r, {{Outcome::no_host, 404, "No such host; it may have been forgotten or merged."}})) return;
  const std::string n = std::to_string(queued.size());
  // ids[0] exists because bulk_hosts refused an empty selection; scope "one" returns to that
  // host's page.
  if (scope == "one") return see_other(c, "/hosts/" + url_query(ids[0]) + query({{"done", "queued"}, {"n", n}}));
  auto back = host_filters(q);
  back.push_back({"done", "queued"});
  back.push_back({"n", n});
  see_other(c, "/hosts" + query(back));
}

void Console::host_page(Call& c) {
  // The host's id is the route's first capture group.
  const std::string id = c.req.matches[1];
  HostView v;
  bool found = false;
  if (fleet_.host(id, &v.host, &found) != DbStatus::ok) return send_db_error(c);
  if (!found) return send_error(c, 404, "No such host; it may have been forgotten or merged.");
  DetectionQuery dq;
  dq.host = id;
  // The host page shows at most 100 detections.
  dq.limit = 100;
  v.can_act = c.who.role >= Role::operator_;
  if (fleet_.detections(dq, c.now, &v.detections, &v.total) != DbStatus::ok ||
      fleet_.detection_days(id, c.now, &v.detection_days) != DbStatus::ok ||
      fleet_.reporting_days(id, c.now, &v.reporting_days) != DbStatus::ok ||
      (v.can_act && fleet_.groups(&v.groups) != DbStatus::ok))
    return send_db_error(c);
  CommandQuery cq;
  cq.install_id = id;
  cq.limit = 20;
  // Both reads go through short-lived CommandStore objects over the same fleet store.
  if (CommandStore(fleet_).list(cq, &v.commands) != DbStatus::ok ||
      CommandStore(fleet_).quarantine(id, &v.quarantine) != DbStatus::ok)
    return send_db_error(c);
  v.admin = c.who.role >= Role::admin;
  if (c.param("done") == "queued") v.flash = "Command queued; the host runs it at its next heartbeat.";
  v.csrf = c.who.csrf;
  v.now = c.now;
  // A host that never sent a hostname is titled by its install id.
  send_page(c, v.host.hostname.empty() ? v.host.install_id : v.host.hostname, "/hosts", render(v));
}

// --- Detections ------------------------------------------------------------

void Console::detections_page(Call& c) {
  DetectionsView v;
  std::string why;
  if (!detection_query_from([&](const std::string& k) { return c.param(k); }, c.now, &v.query, &why))
    return send_error(c, 400, why);
  v.query.limit = kConsolePageRows;
  if (fleet_.detections(v.query, c.now, &v.detections, &v.total) != DbStatus::ok ||
      fleet_.threats(v.query, c.now, &v.threats) != DbStatus::ok || fleet_.groups(&v.groups) != DbStatus::ok)
    return send_db_error(c);
  v.since = c.param("since");
  v.now = c.now;
  // The ids of the shown rows let one call fetch every quarantine entry that matches them.
  std::vector<std::int64_t> ids;
  for (const Detection& d : v.detections) ids.push_back(d.id);
  if (CommandStore(fleet_).quarantine_matches(ids, &v.entries) != DbStatus::ok) return send_db_error(c);
  send_page(c, "Detections", "/detections", render(v));
}

void Console::detections_csv(Call& c) {
  DetectionQuery q;
  std::string why;
  if (!detection_query_from([&](const std::string& k) { return c.param(k); }, c.now, &q, &why))
    return send_error(c, 400, why);
  // The export drops any before cursor and starts from the top; each next page asks for ids below
  // the last row's.
  q.before_id.reset();
  q.limit = kCsvPageRows;
  const std::int64_t now = c.now;
  stream_csv(c, "detections.csv", "id,received,install_id,hostname,address,threat,path,sha256,action\r\n",
             [this, q, now](std::string& out, bool* more) mutable {
               std::vector<Detection> ds;
               const DbStatus st = fleet_.detections(q, now, &ds, nullptr);
               for (const Detection& d : ds) {
                 out += std::to_string(d.id) + "," + time_text(d.received_at) + "," + csv_cell(d.install_id) + "," +
                        csv_cell(d.hostname) + "," + csv_cell(d.address) + "," + csv_cell(d.threat) + "," +
                        csv_cell(d.path) + "," + csv_cell(d.sha256) + "," + csv_cell(d.action) + "\r\n";
               }
               *more = ds.size() == q.limit;
               if (*more) q.before_id = ds.back().id;
               return st;
             });
}

// --- Groups ----------------------------------------------------------------

void Console::groups_page(Call& c) {
  GroupsView v;
  if (fleet_.groups(&v.groups) != DbStatus::ok) return send_db_error(c);
  v.admin = c.who.role >= Role::admin;
  v.csrf = c.who.csrf;
  send_page(c, "Groups and policies", "/groups", render(v));
}

namespace {

// An empty field leaves that setting unchanged. Real-time takes on or off; heuristics "local"
// stores an empty rule and any other value must pass valid_heuristics. Each policy limit must
// parse within its own range, and set_policy_number may still refuse it.
bool group_change_from(const Call& c, GroupChange* g, std::string* why) {
  const std::string rt = c.field("realtime");
  if (rt == "on" || rt == "off") g->realtime = rt == "on";
  else if (!rt.empty()) return *why = "Real-time is on or off.", false;
  const std::string rule = c.field("heuristics");
  if (rule == "local") g->heuristics = "";
  else if (!rule.empty() && valid_heuristics(rule)) g->heuristics = rule;
  else if (!rule.empty()) return *why = "Heuristics is local, arrivals, everywhere or report.", false;
  for (const PolicyLimit& l : kPolicyLimits) {
    const std::string v = c.field(l.name);
    if (v.empty()) continue;
    std::optional<std::int64_t> n = number(v, l.min, l.max);
    if (!n || !set_policy_number(l, *n, g)) {
      *why = std::string(l.name) + " " + policy_range_text(l) + ".";
      return false;
    }
  }
  return true;
}

}  // namespace

void Console::group_add(Call& c) {
  const std::string name = c.field("name");
  // The name is checked before the policy fields are parsed.
  if (!valid_name(name)) return send_error(c, 400, "A group name is 1 to 64 characters without blanks.");
  GroupChange g;
  std::string why;
  if (!group_change_from(c, &g, &why)) return send_error(c, 400, why);
  if (!done(c, ops_.add_group(actor(c), name, g, c.now),
            {{Outcome::exists, 409, "A group of that name exists already."}}))
    return;
  see_other(c, "/groups");
}

void Console::group_set(Call& c) {
  const std::string name = c.field("name");
  GroupChange g;
  std::string why;
  if (!group_change_from(c, &g, &why)) return send_error(c, 400, why);
  // The name is not checked here; a group that does not exist answers 404.
  if (!done(c, ops_.change_group(actor(c), name, g, c.now), {{Outcome::no_group, 404, "No such group."}})) return;
  see_other(c, "/groups");
}

// --- Fleet policy ------------------------------------------------------------

void Console::policy_page(Call& c) {
  PolicyView v;
  if (fleet_.fleet_allow_list(std::nullopt, true, &v.allow) != DbStatus::ok ||
      fleet_.fleet_exclusion_list(std::nullopt, true, &v.exclude) != DbStatus::ok ||
      fleet_.groups(&v.groups) != DbStatus::ok)
    return send_db_error(c);
  v.admin = c.who.role >= Role::admin;
  v.csrf = c.who.csrf;
  send_page(c, "Fleet policy", "/policy", render(v));
}

// One handler serves all four list routes. The Ops call fills why for bad values and refusals; the
// Refusal entries point into why's buffer, so why must not change between building them and done
// returning.
void Console::policy_change(Call& c, bool allow, bool remove) {
  std::string why;
  const std::string group = c.field("group");
  OpResult r;
  if (allow) {
    r = remove ? ops_.allow_remove(actor(c), c.who.role, group, c.field("sha256"), c.now, &why)
               : ops_.allow_add(actor(c), c.who.role, group, c.field("sha256"), c.field("note"), c.now, &why);
  } else {
    r = remove ? ops_.exclude_remove(actor(c), c.who.role, group, c.field("path"), c.now, &why)
               : ops_.exclude_add(actor(c), c.who.role, group, c.field("path"), c.now, &why);
  }
  // A period is added only when there is text, leaving an empty reason empty.
  if (!why.empty()) why += ".";
  if (!done(c, r,
            {{Outcome::bad_value, 400, why.c_str()},
             {Outcome::not_allowed, 403, why.c_str()},
             {Outcome::no_group, 400, "No such group."},
             {Outcome::exists, 409, "Listed already."},
             {Outcome::full, 409, "The list is full."},
             {Outcome::no_entry, 404, "Not listed."}}))
    return;
  see_other(c, "/policy");
}

void Console::allow_add(Call& c) { policy_change(c, true, false); }
void Console::allow_remove(Call& c) { policy_change(c, true, true); }
void Console::exclude_add(Call& c) { policy_change(c, false, false); }
void Console::exclude_remove(Call& c) { policy_change(c, false, true); }

// --- Enrolment ---------------------------------------------------------------

void Console::enrolment_page(Call& c) {
  EnrolmentView v;
  if (fleet_.enrolments(&v.enrolments) != DbStatus::ok || fleet_.groups(&v.groups) != DbStatus::ok)
    return send_db_error(c);
  v.base_url = agent_base_url();
  v.can_act = c.who.role >= Role::operator_;
  v.csrf = c.who.csrf;
  v.now = c.now;
  send_page(c, "Enrolment", "/enrolment", render(v));
}

void Console::enrolment_add(Call& c) {
  // An empty expiry means no end, and an empty use limit is read as "0".
  std::optional<std::int64_t> expires = expiry(c.field("expires"));
  std::optional<std::int64_t> max_uses = number(c.field("max_uses").empty() ? "0" : c.field("max_uses"), 0, 1000000000);
  if (!expires || !max_uses) return send_error(c, 400, "Expiry or use limit out of range.");
  NewEnrolment e;
  if (!done(c, ops_.add_enrolment(actor(c), c.field("group"), *expires, *max_uses, c.now, &e),
            {{Outcome::no_group, 400, "No such group."},
             {Outcome::random_failed, 500, "The random generator failed."}}))
    return;
  // The link shown is the agent base URL, "/e/" and the enrolment's secret.
  const NewEnrolmentView v{e.id, e.group, agent_base_url() + "/e/" + e.secret};
  send_page(c, "Enrolment URL", "/enrolment", render(v));
}

void Console::enrolment_revoke(Call& c) {
  // An id that does not parse is answered as if the enrolment did not exist.
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  if (!id) return send_error(c, 400, "No such enrolment.");
  if (!done(c, ops_.revoke_enrolment(actor(c), *id, c.now),
            {{Outcome::no_enrolment, 404, "No such enrolment."}}))
    return;
  see_other(c, "/enrolment");
}

// --- Alerts ----------------------------------------------------------------------

void Console::alerts_page(Call& c) {
  AlertsView v;
  AlertStore alerts(fleet_);
  if (alerts.hooks(&v.hooks) != DbStatus::ok || alerts.target_states(fleet_.alert_targets().local, &v.local) !=
                                                     DbStatus::ok)
    return send_db_error(c);
  v.csrf = c.who.csrf;
  v.now = c.now;
  send_page(c, "Alerts", "/alerts", render(v));
}

void Console::alert_add(Call& c) {
  std::string events;
  // Events are joined with commas in kAlertEvents order from the ticked event_ checkboxes; ticking
  // the second and third gives "second,third".
  for (const char* e : kAlertEvents) {
    if (!c.field(std::string("event_") + e).empty()) events += (events.empty() ? "" : ",") + std::string(e);
  }
  if (events.empty()) return send_error(c, 400, "Choose at least one event.");
  std::int64_t id = 0;
  std::string why;
  const OpResult r = ops_.add_hook(actor(c), c.field("url"), events, c.field("secret"), c.now, &id, &why);
  // bad_hook is answered from why before done; with no refusals listed, any other failure answers
  // 503.
  if (r.outcome == Outcome::bad_hook) return send_error(c, 400, why + ".");
  if (!done(c, r, {})) return;
  see_other(c, "/alerts");
}

void Console::alert_remove(Call& c) {
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  if (!id) return send_error(c, 400, "No such webhook.");
  if (!done(c, ops_.remove_hook(actor(c), *id, c.now), {{Outcome::no_hook, 404, "No such webhook."}})) return;
  see_other(c, "/alerts");
}

// --- Updates -------------------------------------------------------------------

void Console::updates_page(Call& c) {
  UpdatesView v;
  v.published = published_read(options_.updates_dir);
  FleetSummary s;
  if (store_.sigs_versions(&v.sigs) != DbStatus::ok || store_.rules_versions(&v.rules) != DbStatus::ok ||
      store_.agent_versions(&v.agents) != DbStatus::ok ||
      summaries_.get(c.now, v.published.sigs_version, &s) != DbStatus::ok)
    return send_db_error(c);
  // Only the host count is taken from the summary, as the total beside the version counts.
  v.hosts = s.counts.hosts;
  send_page(c, "Updates", "/updates", render(v));
}

// --- Users and API tokens ------------------------------------------------------

void Console::users_page(Call& c) {
  UsersView v;
  if (store_.users(&v.users) != DbStatus::ok || store_.tokens(&v.tokens) != DbStatus::ok) return send_db_error(c);
  // The caller's own id lets the view treat their row differently.
  v.self_id = c.who.user_id;
  v.csrf = c.who.csrf;
  v.now = c.now;
  send_page(c, "Users and API tokens", "/users", render(v));
}

void Console::user_add(Call& c) {
  const std::string name = c.field("name"), password = c.field("password");
  std::optional<Role> role = role_from(c.field("role"));
  // Checks run in order, name, role, then length; the length is counted in bytes.
  if (!valid_name(name)) return send_error(c, 400, "A user name is 1 to 64 characters without blanks.");
  if (!role) return send_error(c, 400, "The role is viewer, operator or admin.");
  if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength)
    return send_error(c, 400, "A password has " + std::to_string(kMinPasswordLength) + " to " +
                                  std::to_string(kMaxPasswordLength) + " characters.");
  if (!done(c, ops_.add_user(actor(c), name, *role, password, c.now),
            {{Outcome::hash_failed, 500, "Could not hash the password."},
             {Outcome::exists, 409, "A user of that name exists already."}}))
    return;
  see_other(c, "/users");
}

void Console::user_remove(Call& c) {
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  if (!id) return send_error(c, 400, "No such user.");
  // Users cannot remove the account they are signed in with.
  if (*id == c.who.user_id) return send_error(c, 400, "You cannot remove yourself.");
  if (!done(c, ops_.remove_user(actor(c), *id, c.now), {{Outcome::no_user, 404, "No such user."}})) return;
  see_other(c, "/users");
}

void Console::token_add(Call& c) {
  const std::string name = c.field("name");
  std::optional<Role> role = role_from(c.field("role"));
  std::optional<std::int64_t> expires = expiry(c.field("expires"));
  // A name passes when it is valid or 1 to 64 bytes, so token names, unlike user names, may
  // contain blanks.
  if (!valid_name(name) && !(name.size() <= 64 && !name.empty()))
    return send_error(c, 400, "A token name is 1 to 64 characters.");
  if (!role || !expires) return send_error(c, 400, "Role or expiry out of range.");
  NewToken t;
  // The token records the id of the user who created it.
  if (!done(c, ops_.add_token(actor(c), name, *role, *expires, c.who.user_id, c.now, &t),
            {{Outcome::random_failed, 500, "The random generator failed."}}))
    return;
  // The new token's value is rendered straight into this response page.
  send_page(c, "API token", "/users", render(NewTokenView{name, *role, t.token}));
}

void Console::token_revoke(Call& c) {
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  // An id that does not parse is answered as if the token did not exist.
  if (!id) return send_error(c, 404, "No such token.");
  if (!done(c, ops_.revoke_token(actor(c), *id, c.now), {{Outcome::no_token, 404, "No such token."}})) return;
  see_other(c, "/users");
}

// --- Audit log --------------------------------------------------------------------

void Console::audit_page(Call& c) {
  // before is 0 when absent or out of range.
  const std::int64_t before = number(c.param("before"), 1, INT64_C(999999999999999)).value_or(0);
  AuditView v;
  if (store_.audit_log(before, v.page, &v.entries) != DbStatus::ok) return send_db_error(c);
  send_page(c, "Audit log", "/audit", render(v));
}
