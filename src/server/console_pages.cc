// The console's HTML pages. Every text that came from an agent or a user
// reaches the page through html(); values in links through url_query().
#include <algorithm>
#include <ctime>

#include "core/log.h"
#include "core/utf8.h"
#include "server/console_app.h"
#include "server/html.h"
#include "server/password.h"
#include "server/publish.h"

namespace {

constexpr std::size_t kPageRows = 50;
// Rows read from the store at a time while a CSV is sent.
constexpr std::size_t kCsvPageRows = 1000;
constexpr std::size_t kMaxPageRows = 500;
constexpr std::size_t kMaxBulkHosts = 100000;
constexpr char kHtml[] = "text/html; charset=utf-8";

std::string num(std::int64_t n) { return count_text(n); }

std::string ago(std::int64_t now, std::int64_t t) {
  if (t <= 0) return "never";
  const std::int64_t d = now - t;
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + " min ago";
  if (d < 86400) return std::to_string(d / 3600) + " h ago";
  return std::to_string(d / 86400) + " d ago";
}

std::string badge(const std::string& tone, const std::string& text) {
  return "<span class=\"badge " + tone + "\">" + text + "</span>";
}
std::string badge(const char* status) { return badge(status, status); }

// A link's query from name/value pairs, empty values left out.
std::string query(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (v.empty()) continue;
    q += (q.empty() ? "?" : "&") + k + "=" + url_query(v);
  }
  return q;
}

std::string option(const std::string& value, const std::string& label, const std::string& current) {
  return "<option value=\"" + html(value) + "\"" + (value == current ? " selected" : "") + ">" + html(label) +
         "</option>";
}

std::string group_options(const std::vector<Group>& groups, const std::string& current, bool any) {
  std::string o = any ? option("", "any group", current) : "";
  for (const Group& g : groups) o += option(g.name, g.name, current);
  return o;
}

std::vector<std::pair<std::string, std::string>> host_filters(const HostQuery& q) {
  return {{"group", q.group},
          {"status", q.status},
          {"q", q.text},
          {"version", q.version},
          {"dup", q.duplicates ? "1" : ""},
          {"order", q.oldest_first ? "oldest" : ""}};
}

// A whole number from a form or query within [min, max].
std::optional<std::int64_t> number(const std::string& s, std::int64_t min, std::int64_t max) {
  const std::optional<std::int64_t> n = whole_number(s);
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

// A duration from a form's select: none chosen is no end.
std::optional<std::int64_t> expiry(const std::string& s) { return duration_seconds(s.empty() ? "never" : s); }

// After a change: the browser is sent on to `where`.
void see_other(Call& c, const std::string& where) {
  c.res.status = 303;
  c.res.set_header("Location", where);
}

std::string host_link(const std::string& install_id, const std::string& hostname) {
  return "<a href=\"/hosts/" + url_query(install_id) + "\">" + html(hostname.empty() ? install_id : hostname) + "</a>";
}

// A filter's text, cut to `max` bytes at the end of a character. A value
// that is not UTF-8 (a %ff in the query) matches nothing and the database
// would refuse it: false with the reason in `why`.
bool filter_text(const std::string& value, const char* name, std::size_t max, std::string* out, std::string* why) {
  if (!utf8_valid(value)) {
    *why = std::string(name) + " is not UTF-8 text";
    return false;
  }
  std::size_t n = value.size() < max ? value.size() : max;
  while (n < value.size() && n > 0 && (static_cast<unsigned char>(value[n]) & 0xc0) == 0x80) --n;
  *out = value.substr(0, n);
  return true;
}

}  // namespace

std::string time_text(std::int64_t t) {
  if (t <= 0) return "never";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

std::string host_cursor(const Host& h) { return std::to_string(h.last_seen) + "." + h.install_id; }

bool host_query_from(const std::function<std::string(const std::string&)>& get, HostQuery* q, std::string* why) {
  if (!filter_text(get("group"), "group", 64, &q->group, why) || !filter_text(get("q"), "q", 255, &q->text, why) ||
      !filter_text(get("version"), "version", 64, &q->version, why))
    return false;
  q->status = get("status");
  if (!q->status.empty() && q->status != "online" && q->status != "offline" && q->status != "missing") {
    *why = "status is online, offline or missing";
    return false;
  }
  q->duplicates = get("dup") == "1" || get("duplicate") == "1" || get("duplicate") == "true";
  const std::string order = get("order");
  if (!order.empty() && order != "oldest" && order != "newest") {
    *why = "order is newest or oldest";
    return false;
  }
  q->oldest_first = order == "oldest";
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

bool detection_query_from(const std::function<std::string(const std::string&)>& get, std::int64_t now,
                          DetectionQuery* q, std::string* why) {
  // A duration back from now ("24h", "7d"), or a Unix time.
  const std::string since = get("since");
  const bool ago = !since.empty() && std::string_view("smhd").find(since.back()) != std::string_view::npos;
  if (since.empty() || since == "all") q->since = 0;
  else if (auto d = ago ? duration_seconds(since) : std::nullopt) q->since = now - *d;
  else if (auto t = ago ? std::nullopt : number(since, 0, INT64_C(999999999999))) q->since = *t;
  else {
    *why = "since is 24h, 7d, 30d, all or a Unix time";
    return false;
  }
  const std::string until = get("until");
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
    auto id = number(before, 1, INT64_C(999999999999999));
    if (!id) {
      *why = "before is a detection id";
      return false;
    }
    q->before_id = *id;
  }
  return true;
}

std::string Console::csrf_field(const Call& c) const {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + html(c.who.csrf) + "\">";
}

void Console::send_page(Call& c, const std::string& title, const std::string& active, const std::string& body,
                        int status) {
  struct Item {
    const char* path;
    const char* label;
    Role min;
  };
  static const Item items[] = {{"/", "Dashboard", Role::viewer},         {"/hosts", "Hosts", Role::viewer},
                               {"/detections", "Detections", Role::viewer}, {"/groups", "Groups", Role::viewer},
                               {"/enrolment", "Enrolment", Role::viewer}, {"/updates", "Updates", Role::viewer},
                               {"/users", "Users &amp; tokens", Role::admin}, {"/audit", "Audit log", Role::admin}};
  std::string p;
  p.reserve(body.size() + 2048);
  p += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  html_append(p, title);
  p += " · ruvuvaro</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  if (active == "/") p += "<meta http-equiv=\"refresh\" content=\"60\">";
  p += "<link rel=\"stylesheet\" href=\"" + css_path() + "\"><script src=\"" + js_path() +
       "\" defer></script></head><body><header class=\"top\"><a class=\"logo\" href=\"/\">ruvuvaro</a><nav>";
  for (const Item& it : items) {
    if (c.who.role < it.min) continue;
    p += std::string("<a href=\"") + it.path + "\"" + (active == it.path ? " class=\"active\"" : "") + ">" + it.label +
         "</a>";
  }
  p += "</nav><form class=\"who\" method=\"post\" action=\"/logout\">" + csrf_field(c) + "<span>";
  html_append(p, c.who.user);
  p += " <small>" + std::string(role_name(c.who.role)) + "</small></span><button type=\"submit\" class=\"link\">Sign "
       "out</button></form></header><main><h1>";
  html_append(p, title);
  p += "</h1>" + body + "</main></body></html>";
  c.res.status = status;
  c.res.set_content(p, kHtml);
}

void Console::send_error(Call& c, int status, const std::string& text) {
  if (c.who.user.empty()) {
    c.res.status = status;
    c.res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Refused</title>"
                      "<link rel=\"stylesheet\" href=\"" + css_path() + "\"></head><body class=\"login\"><main "
                      "class=\"login-box\"><p class=\"flash error\" role=\"alert\">" + html(text) +
                      "</p><p><a href=\"/login\">Sign in</a></p></main></body></html>",
                      kHtml);
    return;
  }
  send_page(c, status == 403 ? "Refused" : "Error", "", "<p class=\"flash error\" role=\"alert\">" + html(text) +
                                                         "</p><p><a href=\"/\">Back to the dashboard</a></p>",
            status);
}

void Console::send_db_error(Call& c) {
  c.res.set_header("Retry-After", "10");
  send_error(c, 503, "The database is busy or cannot be reached; try again in a moment.");
}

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
  Dashboard d;
  std::vector<VersionCount> versions;
  if (store_.dashboard(c.now, pub.sigs_version, &d) != DbStatus::ok || store_.agent_versions(&versions) != DbStatus::ok)
    return send_db_error(c);
  auto card = [](const std::string& label, std::int64_t n, const std::string& href, const char* tone) {
    return "<a class=\"card " + std::string(tone) + "\" href=\"" + html(href) + "\"><span class=\"n\">" + num(n) +
           "</span><span class=\"l\">" + label + "</span></a>";
  };
  std::string b = "<section class=\"cards\">";
  b += card("hosts online", d.online, "/hosts?status=online", "good");
  b += card("offline", d.offline, "/hosts?status=offline", d.offline ? "warn" : "");
  b += card("missing", d.missing, "/hosts?status=missing", d.missing ? "bad" : "");
  b += card("possible duplicates", d.duplicates, "/hosts?dup=1", "");
  b += "</section><section class=\"cards\">";
  b += card("detections in 24 h", d.detections_day, "/detections?since=24h", d.detections_day ? "bad" : "");
  b += card("detections in 7 days", d.detections_week, "/detections?since=7d", "");
  if (pub.sigs_version) {
    b += card("behind signatures v" + num(pub.sigs_version), d.lagging, "/updates", d.lagging ? "warn" : "");
  } else {
    // Nothing to be behind: a count would read as a number of signatures.
    b += "<a class=\"card\" href=\"/updates\"><span class=\"n\">none</span><span class=\"l\">signatures "
         "published yet</span></a>";
  }
  b += card("hosts in all", d.hosts, "/hosts", "");
  b += "</section><h2>Agent versions</h2>";
  if (versions.empty()) {
    b += "<p class=\"empty\">No host has enrolled yet. Create an enrolment URL on the <a href=\"/enrolment\">Enrolment"
         "</a> page.</p>";
  } else {
    b += "<table class=\"narrow\"><thead><tr><th>Version</th><th class=\"num\">Hosts</th><th>Share</th></tr></thead>"
         "<tbody>";
    for (const VersionCount& v : versions) {
      const int pct = d.hosts ? static_cast<int>(v.hosts * 100 / d.hosts) : 0;
      b += "<tr><td><a href=\"/hosts" + html(query({{"version", v.version}})) + "\">" +
           html(v.version.empty() ? "(unknown)" : v.version) + "</a></td><td class=\"num\">" + num(v.hosts) +
           "</td><td><span class=\"bar\"><span class=\"w" + std::to_string(pct / 5 * 5) + "\"></span></span> " +
           std::to_string(pct) + " %</td></tr>";
    }
    b += "</tbody></table>";
  }
  send_page(c, "Dashboard", "/", b);
}

// --- Hosts ---------------------------------------------------------------

void Console::hosts_page(Call& c) {
  HostQuery q;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.param(k); }, &q, &why)) return send_error(c, 400, why);
  std::size_t per = kPageRows;
  if (auto n = number(c.param("per"), 1, kMaxPageRows)) per = static_cast<std::size_t>(*n);
  std::int64_t from = number(c.param("from"), 1, INT64_C(999999999)).value_or(1);
  if (!q.after) from = 1;
  q.limit = per;
  std::vector<Host> hosts;
  std::vector<Group> groups;
  std::int64_t total = 0;
  if (fleet_.hosts(q, c.now, &hosts, &total) != DbStatus::ok || fleet_.groups(&groups) != DbStatus::ok)
    return send_db_error(c);
  const bool can_act = c.who.role >= Role::operator_;
  const auto filters = host_filters(q);

  std::string b;
  // The outcome of a bulk action: a key, a count and the group moved to
  // (named only when it exists); the words are ours.
  const std::string done = c.param("done");
  if (done == "moved" || done == "forgotten" || done == "merged") {
    const std::int64_t n = number(c.param("n"), 0, INT64_C(999999999)).value_or(0);
    std::string to;
    Group g;
    bool found = false;
    if (done == "moved" && fleet_.group_by_name(c.param("to"), &g, &found) == DbStatus::ok && found) to = " to " + g.name;
    b += "<p class=\"flash\" role=\"status\">" + num(n) + (n == 1 ? " host " : " hosts ") + done + html(to) + ".</p>";
  }
  b += "<form class=\"filters\" method=\"get\" action=\"/hosts\"><label>Group <select name=\"group\">" +
       group_options(groups, q.group, true) + "</select></label><label>Status <select name=\"status\">" +
       option("", "any", q.status) + option("online", "online", q.status) + option("offline", "offline", q.status) +
       option("missing", "missing", q.status) + "</select></label><label>Name or address <input name=\"q\" value=\"" +
       html(q.text) + "\" placeholder=\"web-01 or 10.0.\"></label><label>Version <input name=\"version\" size=\"8\" "
       "value=\"" + html(q.version) + "\"></label><label class=\"check\"><input type=\"checkbox\" name=\"dup\" "
       "value=\"1\"" + (q.duplicates ? " checked" : "") + "> possible duplicates</label><label>Last seen <select "
       "name=\"order\">" + option("", "newest first", q.oldest_first ? "oldest" : "") +
       option("oldest", "oldest first", q.oldest_first ? "oldest" : "") + "</select></label><button type=\"submit\">"
       "Filter</button><a class=\"button secondary\" href=\"/hosts.csv" + html(query(filters)) + "\">Export CSV</a>"
       "</form>";
  const std::int64_t last = from + static_cast<std::int64_t>(hosts.size()) - 1;
  b += "<p class=\"count\" id=\"count\">" + num(total) + (total == 1 ? " host matches" : " hosts match");
  if (!hosts.empty()) b += "; rows " + num(from) + "–" + num(last);
  b += ".</p>";
  if (can_act) {
    b += "<form id=\"bulk\" method=\"post\" action=\"/hosts/bulk\">" + csrf_field(c);
    for (const auto& [k, v] : filters) {
      if (!v.empty()) b += "<input type=\"hidden\" name=\"f_" + k + "\" value=\"" + html(v) + "\">";
    }
    b += "<div class=\"bulk\"><label>Apply to <select name=\"scope\">" + option("selected", "the selected hosts", "") +
         option("all", "all " + num(total) + " matching the filter", "") + "</select></label><label>Group <select "
         "name=\"to_group\">" + group_options(groups, "", false) + "</select></label><button type=\"submit\" "
         "name=\"action\" value=\"move\">Move</button><button type=\"submit\" name=\"action\" value=\"merge\" "
         "class=\"secondary\" title=\"Join each possible duplicate's older record into it\">Merge duplicates</button>"
         "<button type=\"submit\" name=\"action\" value=\"forget\" class=\"danger\" data-confirm=\"Forget these hosts? "
         "They must enrol again.\">Forget</button></div>";
  }
  if (hosts.empty()) {
    b += "<p class=\"empty\">No host matches.</p>";
  } else {
    b += "<table id=\"hosts\"><thead><tr>";
    if (can_act) b += "<th class=\"sel\"><input type=\"checkbox\" data-select-all title=\"Select all rows\"></th>";
    b += "<th class=\"num\">#</th><th>Host</th><th>Status</th><th>Group</th><th>Address</th><th>Version</th>"
         "<th class=\"num\">Signatures</th><th>Last seen</th><th class=\"num\">Detections</th><th>Note</th></tr></thead>"
         "<tbody>";
    std::int64_t row = from;
    for (const Host& h : hosts) {
      b += "<tr>";
      if (can_act) b += "<td class=\"sel\"><input type=\"checkbox\" name=\"id\" value=\"" + html(h.install_id) + "\"></td>";
      b += "<td class=\"num\">" + num(row++) + "</td><td class=\"host\">" + host_link(h.install_id, h.hostname) +
           "</td><td>" + badge(h.status(c.now)) + "</td><td>";
      html_append(b, h.group);
      b += "</td><td class=\"mono\">";
      html_append(b, h.address);
      b += "</td><td>";
      html_append(b, h.version);
      b += "</td><td class=\"num\">" + std::to_string(h.sigs_version) + "</td><td title=\"" + time_text(h.last_seen) +
           "\">" + ago(c.now, h.last_seen) + "</td><td class=\"num\">" + num(h.detected) + "</td><td>" +
           (h.duplicate_of.empty() ? "" : "<span class=\"badge dup\">possible duplicate</span>") + "</td></tr>";
    }
    b += "</tbody></table>";
  }
  if (can_act) b += "</form>";
  b += "<nav class=\"pages\">";
  if (q.after) b += "<a href=\"/hosts" + html(query(filters)) + "\">First page</a>";
  if (static_cast<std::int64_t>(hosts.size()) == static_cast<std::int64_t>(per) && last < total) {
    auto next = filters;
    next.push_back({"after", host_cursor(hosts.back())});
    next.push_back({"from", std::to_string(last + 1)});
    if (per != kPageRows) next.push_back({"per", std::to_string(per)});
    b += "<a rel=\"next\" href=\"/hosts" + html(query(next)) + "\">Next " + num(std::min<std::int64_t>(per, total - last)) +
         " →</a>";
  }
  b += "</nav>";
  send_page(c, "Hosts", "/hosts", b);
}

// Sends `head`, then what `page` appends a page of rows at a time (it sets
// `more` while rows follow), as the client takes it: a large fleet's list
// never sits whole in memory. A database failure past the head can no
// longer change the status: the file ends there, and the log says so.
void Console::stream_csv(Call& c, const char* name, std::string head, CsvPage page) {
  c.res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
  c.res.set_header("Content-Type", "text/csv; charset=utf-8");
  bool more = true;
  c.res.stream = [head = std::move(head), page = std::move(page), more, name](std::string& out) mutable {
    if (!head.empty()) {
      out.swap(head);
      return true;
    }
    if (!more) return false;
    if (page(out, &more) != DbStatus::ok) {
      log_msg(LOG_LEVEL_WARN, "console: %s cut short: the database failed", name);
      return false;
    }
    return more || !out.empty();
  };
}

void Console::hosts_csv(Call& c) {
  HostQuery q;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.param(k); }, &q, &why)) return send_error(c, 400, why);
  q.after.reset();
  q.limit = kCsvPageRows;
  const std::int64_t now = c.now;
  stream_csv(c, "hosts.csv",
             "install_id,hostname,status,group,address,version,platform,sigs_version,first_seen,last_seen,"
             "scanned,detected,possible_duplicate_of\r\n",
             [this, q, now](std::string& out, bool* more) mutable {
               std::vector<Host> hosts;
               const DbStatus st = fleet_.hosts(q, now, &hosts, nullptr);
               for (const Host& h : hosts) {
                 out += csv_cell(h.install_id) + "," + csv_cell(h.hostname) + "," + h.status(now) + "," +
                        csv_cell(h.group) + "," + csv_cell(h.address) + "," + csv_cell(h.version) + "," +
                        csv_cell(h.platform) + "," + std::to_string(h.sigs_version) + "," + time_text(h.first_seen) +
                        "," + time_text(h.last_seen) + "," + std::to_string(h.scanned) + "," +
                        std::to_string(h.detected) + "," + csv_cell(h.duplicate_of) + "\r\n";
               }
               *more = hosts.size() == q.limit;
               if (*more) q.after = std::make_pair(hosts.back().last_seen, hosts.back().install_id);
               return st;
             });
}

void Console::hosts_bulk(Call& c) {
  HostQuery q;
  std::string why;
  if (!host_query_from([&](const std::string& k) { return c.field("f_" + k); }, &q, &why)) return send_error(c, 400, why);
  const std::string action = c.field("action");
  if (action != "move" && action != "forget" && action != "merge") return send_error(c, 400, "Unknown action.");
  std::vector<std::string> ids;
  const bool all = c.field("scope") == "all";
  if (all) {
    q.limit = kMaxBulkHosts;
    std::vector<Host> hosts;
    if (fleet_.hosts(q, c.now, &hosts, nullptr) != DbStatus::ok) return send_db_error(c);
    for (const Host& h : hosts) ids.push_back(h.install_id);
  } else {
    ids = c.fields("id");
  }
  if (ids.empty()) return send_error(c, 400, "No host selected: tick some rows, or choose all matching the filter.");
  std::int64_t changed = 0;
  const std::string to = c.field("to_group");
  if (!done(c, ops_.change_hosts(actor(c), action, ids, to, all, c.now, &changed),
            {{Outcome::no_group, 400, "No such group."}}))
    return;
  auto back = host_filters(q);
  back.push_back({"done", action == "move" ? "moved" : action == "forget" ? "forgotten" : "merged"});
  back.push_back({"n", std::to_string(changed)});
  if (action == "move") back.push_back({"to", to});
  see_other(c, "/hosts" + query(back));
}

void Console::host_page(Call& c) {
  const std::string id = c.req.matches[1];
  Host h;
  bool found = false;
  if (fleet_.host(id, &h, &found) != DbStatus::ok) return send_db_error(c);
  if (!found) return send_error(c, 404, "No such host; it may have been forgotten or merged.");
  DetectionQuery dq;
  dq.host = id;
  dq.limit = 100;
  std::vector<Detection> ds;
  std::int64_t total = 0;
  if (fleet_.detections(dq, c.now, &ds, &total) != DbStatus::ok) return send_db_error(c);
  std::string b = "<dl class=\"facts\">";
  auto fact = [&](const char* k, const std::string& v) {
    b += std::string("<dt>") + k + "</dt><dd>";
    html_append(b, v);
    b += "</dd>";
  };
  b += "<dt>Status</dt><dd>" + badge(h.status(c.now)) + "</dd>";
  fact("Install id", h.install_id);
  fact("Group", h.group);
  fact("Address", h.address);
  fact("First seen", time_text(h.first_seen));
  fact("Last seen", time_text(h.last_seen) + " (" + ago(c.now, h.last_seen) + ")");
  fact("Agent version", h.version);
  fact("Platform", h.platform);
  fact("Signatures", "v" + std::to_string(h.sigs_version));
  fact("Files scanned", num(h.scanned));
  fact("Detections", num(h.detected));
  fact("Last quick scan", h.last_quick.empty() ? "never" : h.last_quick);
  fact("Last full scan", h.last_full.empty() ? "never" : h.last_full);
  fact("Reports dropped", num(h.reports_dropped));
  fact("Update state", h.update_state.empty() ? "-" : h.update_state);
  if (!h.duplicate_of.empty()) {
    b += "<dt>Note</dt><dd>possible duplicate of " + host_link(h.duplicate_of, h.duplicate_of) + "</dd>";
  }
  b += "</dl>";
  if (c.who.role >= Role::operator_) {
    std::vector<Group> groups;
    if (fleet_.groups(&groups) != DbStatus::ok) return send_db_error(c);
    b += "<form class=\"inline\" method=\"post\" action=\"/hosts/bulk\">" + csrf_field(c) +
         "<input type=\"hidden\" name=\"id\" value=\"" + html(h.install_id) + "\"><label>Group <select "
         "name=\"to_group\">" + group_options(groups, h.group, false) + "</select></label><button type=\"submit\" "
         "name=\"action\" value=\"move\">Move</button>";
    if (!h.duplicate_of.empty())
      b += "<button type=\"submit\" name=\"action\" value=\"merge\" class=\"secondary\">Merge the older record into "
           "this one</button>";
    b += "<button type=\"submit\" name=\"action\" value=\"forget\" class=\"danger\" data-confirm=\"Forget this host? "
         "It must enrol again.\">Forget</button></form>";
  }
  b += "<h2>Detections <small>(" + num(total) + ")</small></h2>";
  if (ds.empty()) {
    b += "<p class=\"empty\">None.</p>";
  } else {
    b += "<table><thead><tr><th>Received</th><th>Threat</th><th>Path</th><th>Action</th></tr></thead><tbody>";
    for (const Detection& d : ds) {
      b += "<tr><td>" + time_text(d.received_at) + "</td><td>";
      html_append(b, d.threat);
      b += "</td><td class=\"mono path\">";
      html_append_path(b, d.path);
      b += "</td><td>";
      html_append(b, d.action);
      b += "</td></tr>";
    }
    b += "</tbody></table>";
  }
  send_page(c, h.hostname.empty() ? h.install_id : h.hostname, "/hosts", b);
}

// --- Detections ------------------------------------------------------------

void Console::detections_page(Call& c) {
  DetectionQuery q;
  std::string why;
  if (!detection_query_from([&](const std::string& k) { return c.param(k); }, c.now, &q, &why))
    return send_error(c, 400, why);
  q.limit = kPageRows;
  std::vector<Detection> ds;
  std::vector<ThreatCount> threats;
  std::vector<Group> groups;
  std::int64_t total = 0;
  if (fleet_.detections(q, c.now, &ds, &total) != DbStatus::ok || fleet_.threats(q, c.now, &threats) != DbStatus::ok ||
      fleet_.groups(&groups) != DbStatus::ok)
    return send_db_error(c);
  const std::string since = c.param("since");
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"since", since}, {"threat", q.threat}, {"host", q.host}, {"group", q.group}};
  std::string b = "<form class=\"filters\" method=\"get\" action=\"/detections\"><label>Received <select "
                  "name=\"since\">" + option("", "any time", since) + option("24h", "last 24 hours", since) +
                  option("7d", "last 7 days", since) + option("30d", "last 30 days", since) +
                  "</select></label><label>Threat <input name=\"threat\" value=\"" + html(q.threat) +
                  "\"></label><label>Host <input name=\"host\" value=\"" + html(q.host) +
                  "\" placeholder=\"name or install id\"></label><label>Group <select name=\"group\">" +
                  group_options(groups, q.group, true) + "</select></label><button type=\"submit\">Filter</button>"
                  "<a class=\"button secondary\" href=\"/detections.csv" + html(query(filters)) + "\">Export CSV</a>"
                  "</form>";
  b += "<div class=\"split\"><section><h2>By threat</h2>";
  if (threats.empty()) {
    b += "<p class=\"empty\">None.</p>";
  } else {
    b += "<table id=\"threats\"><thead><tr><th>Threat</th><th class=\"num\">Detections</th><th class=\"num\">Hosts"
         "</th><th>Latest</th></tr></thead><tbody>";
    for (const ThreatCount& t : threats) {
      auto f = filters;
      f[1].second = t.threat;
      b += "<tr><td><a href=\"/detections" + html(query(f)) + "\">" + html(t.threat) + "</a></td><td class=\"num\">" +
           num(t.detections) + "</td><td class=\"num\">" + num(t.hosts) + "</td><td>" + ago(c.now, t.last) +
           "</td></tr>";
    }
    b += "</tbody></table>";
  }
  b += "</section><section class=\"wide\"><h2>Detections <small>(" + num(total) + ")</small></h2>";
  if (ds.empty()) {
    b += "<p class=\"empty\">No detection matches.</p>";
  } else {
    b += "<table id=\"detections\"><thead><tr><th>Received</th><th>Host</th><th>Threat</th><th>Path</th><th>Action</th>"
         "</tr></thead><tbody>";
    for (const Detection& d : ds) {
      b += "<tr><td>" + time_text(d.received_at) + "</td><td>" + host_link(d.install_id, d.hostname) + "</td><td>";
      html_append(b, d.threat);
      b += "</td><td class=\"mono path\">";
      html_append_path(b, d.path);
      b += "</td><td>";
      html_append(b, d.action);
      b += "</td></tr>";
    }
    b += "</tbody></table>";
  }
  if (ds.size() == kPageRows) {
    auto next = filters;
    next.push_back({"before", std::to_string(ds.back().id)});
    b += "<nav class=\"pages\"><a rel=\"next\" href=\"/detections" + html(query(next)) + "\">Older →</a></nav>";
  }
  b += "</section></div>";
  send_page(c, "Detections", "/detections", b);
}

void Console::detections_csv(Call& c) {
  DetectionQuery q;
  std::string why;
  if (!detection_query_from([&](const std::string& k) { return c.param(k); }, c.now, &q, &why))
    return send_error(c, 400, why);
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
  std::vector<Group> groups;
  if (fleet_.groups(&groups) != DbStatus::ok) return send_db_error(c);
  const bool admin = c.who.role >= Role::admin;
  std::string b = "<p class=\"hint\">Hosts take their group's policy with their next heartbeat, and apply it at "
                  "once: a running agent places or removes its real-time watches without a restart.</p>";
  b += "<table id=\"groups\"><thead><tr><th>Group</th><th>Real-time</th><th class=\"num\">Scan every (h)</th>"
       "<th class=\"num\">Missing after (days)</th><th class=\"num\">Forget after (days)</th>";
  if (admin) b += "<th></th>";
  b += "</tr></thead><tbody>";
  for (const Group& g : groups) {
    const std::string form = "g" + std::to_string(g.id);
    b += "<tr><td><a href=\"/hosts" + html(query({{"group", g.name}})) + "\">" + html(g.name) + "</a></td>";
    if (admin) {
      const std::string rt = g.realtime ? "on" : "off";
      b += "<td><select name=\"realtime\" form=\"" + form + "\" aria-label=\"Real-time\">" + option("on", "on", rt) +
           option("off", "off", rt) + "</select></td>";
      auto field = [&](const PolicyLimit& l, std::int64_t v) {
        return "<td class=\"num\"><input type=\"number\" name=\"" + std::string(l.name) + "\" form=\"" + form +
               "\" value=\"" + std::to_string(v) + "\" min=\"" + std::to_string(l.min) + "\" max=\"" +
               std::to_string(l.max) + "\" aria-label=\"" + l.name + "\"></td>";
      };
      b += field(kPolicyLimits[0], g.scan_hours) + field(kPolicyLimits[1], g.missing_days) +
           field(kPolicyLimits[2], g.expire_days);
      b += "<td><form id=\"" + form + "\" method=\"post\" action=\"/groups/set\">" + csrf_field(c) +
           "<input type=\"hidden\" name=\"name\" value=\"" + html(g.name) + "\"><button type=\"submit\">Save</button>"
           "</form></td>";
    } else {
      b += std::string("<td>") + (g.realtime ? "on" : "off") + "</td><td class=\"num\">" +
           std::to_string(g.scan_hours) + "</td><td class=\"num\">" +
           (g.missing_days ? std::to_string(g.missing_days) : "never") + "</td><td class=\"num\">" +
           (g.expire_days ? std::to_string(g.expire_days) : "never") + "</td>";
    }
    b += "</tr>";
  }
  b += "</tbody></table>";
  if (admin) {
    b += "<h2>New group</h2><form class=\"inline\" method=\"post\" action=\"/groups/add\">" + csrf_field(c) +
         "<label>Name <input name=\"name\" required maxlength=\"64\" pattern=\"\\S+\"></label><label>Real-time <select "
         "name=\"realtime\">" + option("on", "on", "on") + option("off", "off", "on") + "</select></label><label>Scan "
         "every (h) <input type=\"number\" name=\"scan_hours\" value=\"6\" min=\"1\"></label><button type=\"submit\">"
         "Add group</button></form>";
  }
  send_page(c, "Groups and policies", "/groups", b);
}

namespace {

bool group_change_from(const Call& c, GroupChange* g, std::string* why) {
  const std::string rt = c.field("realtime");
  if (rt == "on" || rt == "off") g->realtime = rt == "on";
  else if (!rt.empty()) return *why = "Real-time is on or off.", false;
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
  if (!done(c, ops_.change_group(actor(c), name, g, c.now), {{Outcome::no_group, 404, "No such group."}})) return;
  see_other(c, "/groups");
}

// --- Enrolment ---------------------------------------------------------------

void Console::enrolment_page(Call& c) {
  std::vector<Enrolment> es;
  std::vector<Group> groups;
  if (fleet_.enrolments(&es) != DbStatus::ok || fleet_.groups(&groups) != DbStatus::ok) return send_db_error(c);
  const bool can_act = c.who.role >= Role::operator_;
  std::string b;
  b += "<p class=\"hint\">An agent enrols through the server's base URL followed by an enrolment path: <code>ruvuvaro "
       "--set-server " + html(options_.agent_base_url.empty() ? "https://SERVER:8080" : options_.agent_base_url) +
       "/e/SECRET</code>. The secret decides the host's group; the server keeps only its hash.</p>";
  if (can_act) {
    b += "<form class=\"inline\" method=\"post\" action=\"/enrolment/add\">" + csrf_field(c) + "<label>Group <select "
         "name=\"group\">" + group_options(groups, "", false) + "</select></label><label>Expires <select "
         "name=\"expires\">" + option("never", "never", "7d") + option("1d", "in 1 day", "7d") +
         option("7d", "in 7 days", "7d") + option("30d", "in 30 days", "7d") + "</select></label><label>Uses at most "
         "<input type=\"number\" name=\"max_uses\" value=\"0\" min=\"0\" title=\"0: no limit\"></label><button "
         "type=\"submit\">Create enrolment URL</button></form>";
  }
  b += "<table id=\"enrolments\"><thead><tr><th class=\"num\">Id</th><th>Secret</th><th>Group</th><th class=\"num\">"
       "Uses</th><th>Created</th><th>Expires</th><th>State</th>" + std::string(can_act ? "<th></th>" : "") +
       "</tr></thead><tbody>";
  for (auto it = es.rbegin(); it != es.rend(); ++it) {
    const Enrolment& e = *it;
    const char* state = enrolment_state(e, c.now);
    b += "<tr><td class=\"num\">" + std::to_string(e.id) + "</td><td class=\"mono\">/e/" + html(e.hint) + "…</td><td>" +
         html(e.group) + "</td><td class=\"num\">" + num(e.uses) + (e.max_uses ? " / " + num(e.max_uses) : "") +
         "</td><td>" + time_text(e.created_at) + "</td><td>" + time_text(e.expires_at) + "</td><td>" +
         badge(std::string(state) == "active" ? "online" : "offline", state) + "</td>";
    if (can_act) {
      b += "<td>";
      if (!e.revoked) {
        b += "<form method=\"post\" action=\"/enrolment/revoke\">" + csrf_field(c) + "<input type=\"hidden\" "
             "name=\"id\" value=\"" + std::to_string(e.id) + "\"><button type=\"submit\" class=\"danger small\">Revoke"
             "</button></form>";
      }
      b += "</td>";
    }
    b += "</tr>";
  }
  b += "</tbody></table>";
  send_page(c, "Enrolment", "/enrolment", b);
}

void Console::enrolment_add(Call& c) {
  std::optional<std::int64_t> expires = expiry(c.field("expires"));
  std::optional<std::int64_t> max_uses = number(c.field("max_uses").empty() ? "0" : c.field("max_uses"), 0, 1000000000);
  if (!expires || !max_uses) return send_error(c, 400, "Expiry or use limit out of range.");
  NewEnrolment e;
  if (!done(c, ops_.add_enrolment(actor(c), c.field("group"), *expires, *max_uses, c.now, &e),
            {{Outcome::no_group, 400, "No such group."},
             {Outcome::random_failed, 500, "The random generator failed."}}))
    return;
  const std::string url = (options_.agent_base_url.empty() ? "https://SERVER:8080" : options_.agent_base_url) + "/e/" +
                          e.secret;
  std::string b = "<p class=\"flash\" role=\"status\">Enrolment " + std::to_string(e.id) + " for group " +
                  html(e.group) +
                  " created. This is the only time its URL is shown: copy it now.</p><p><code id=\"enrol-url\" "
                  "class=\"secret\">" + html(url) + "</code></p><p>On each host: <code>ruvuvaro --set-server " +
                  html(url) + "</code> then <code>ruvuvaro --register</code>.</p><p><a href=\"/enrolment\">Back to "
                  "enrolment</a></p>";
  send_page(c, "Enrolment URL", "/enrolment", b);
}

void Console::enrolment_revoke(Call& c) {
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  if (!id) return send_error(c, 400, "No such enrolment.");
  if (!done(c, ops_.revoke_enrolment(actor(c), *id, c.now),
            {{Outcome::no_enrolment, 404, "No such enrolment."}}))
    return;
  see_other(c, "/enrolment");
}

// --- Updates -------------------------------------------------------------------

void Console::updates_page(Call& c) {
  const Published p = published_read(options_.updates_dir);
  std::vector<VersionCount> sigs, agents;
  Dashboard d;
  if (store_.sigs_versions(&sigs) != DbStatus::ok || store_.agent_versions(&agents) != DbStatus::ok ||
      store_.dashboard(c.now, p.sigs_version, &d) != DbStatus::ok)
    return send_db_error(c);
  std::string b = "<dl class=\"facts\">";
  auto fact = [&](const char* k, const std::string& v) {
    b += std::string("<dt>") + k + "</dt><dd>";
    html_append(b, v.empty() ? "-" : v);
    b += "</dd>";
  };
  fact("Signatures", p.sigs_version ? "v" + std::to_string(p.sigs_version) : "none published");
  fact("Signatures SHA-256", p.sigs_sha256);
  fact("Engine", p.version.empty() ? "none published" : p.version);
  fact("Engine SHA-256", p.exe_sha256);
  b += "</dl><p class=\"hint\">Publish with <code>ruvuvaro-server publish-sigs FILE</code> and <code>ruvuvaro-server "
       "publish-engine PACKAGE --version X.Y.Z</code> on the server.</p><div class=\"split\">";
  auto adoption = [&](const char* title, const std::vector<VersionCount>& rows, const std::string& current,
                      const char* prefix) {
    b += std::string("<section><h2>") + title + "</h2><table class=\"narrow\"><thead><tr><th>Version</th><th "
         "class=\"num\">Hosts</th><th>Share</th></tr></thead><tbody>";
    for (const VersionCount& v : rows) {
      const int pct = d.hosts ? static_cast<int>(v.hosts * 100 / d.hosts) : 0;
      b += "<tr><td>" + std::string(prefix);
      html_append(b, v.version.empty() ? "(unknown)" : v.version);
      if (!current.empty() && v.version == current) b += " <span class=\"badge online\">current</span>";
      b += "</td><td class=\"num\">" + num(v.hosts) + "</td><td><span class=\"bar\"><span class=\"w" +
           std::to_string(pct / 5 * 5) + "\"></span></span> " + std::to_string(pct) + " %</td></tr>";
    }
    if (rows.empty()) b += "<tr><td colspan=\"3\" class=\"empty\">No hosts yet.</td></tr>";
    b += "</tbody></table></section>";
  };
  adoption("Signature versions in use", sigs, p.sigs_version ? std::to_string(p.sigs_version) : "", "v");
  adoption("Agent versions in use", agents, p.version, "");
  b += "</div>";
  send_page(c, "Updates", "/updates", b);
}

// --- Users and API tokens ------------------------------------------------------

void Console::users_page(Call& c) {
  std::vector<User> users;
  std::vector<ApiToken> tokens;
  if (store_.users(&users) != DbStatus::ok || store_.tokens(&tokens) != DbStatus::ok) return send_db_error(c);
  auto roles = [](const std::string& current) {
    return option("viewer", "viewer", current) + option("operator", "operator", current) +
           option("admin", "admin", current);
  };
  std::string b = "<div class=\"split\"><section><h2>Users</h2><table id=\"users\"><thead><tr><th>Name</th><th>Role"
                  "</th><th>Created</th><th></th></tr></thead><tbody>";
  for (const User& u : users) {
    b += "<tr><td>" + html(u.name) + "</td><td>" + role_name(u.role) + "</td><td>" + time_text(u.created_at) +
         "</td><td>";
    if (u.id != c.who.user_id) {
      b += "<form method=\"post\" action=\"/users/remove\" >" + csrf_field(c) + "<input type=\"hidden\" name=\"id\" "
           "value=\"" + std::to_string(u.id) + "\"><button type=\"submit\" class=\"danger small\" data-confirm=\"Remove "
           "this user and revoke their tokens?\">Remove</button></form>";
    }
    b += "</td></tr>";
  }
  b += "</tbody></table><h3>New user</h3><form class=\"stack\" method=\"post\" action=\"/users/add\">" + csrf_field(c) +
       "<label>Name <input name=\"name\" required maxlength=\"64\" autocomplete=\"off\"></label><label>Role <select "
       "name=\"role\">" + roles("viewer") + "</select></label><label>Password <input type=\"password\" name=\"password\" "
       "required minlength=\"" + std::to_string(kMinPasswordLength) + "\" autocomplete=\"new-password\"></label><button "
       "type=\"submit\">Add user</button></form></section>";
  b += "<section class=\"wide\"><h2>API tokens</h2><table id=\"tokens\"><thead><tr><th>Name</th><th>Role</th><th>Token"
       "</th><th>Owner</th><th>Created</th><th>Expires</th><th>Last used</th><th></th></tr></thead><tbody>";
  for (const ApiToken& t : tokens) {
    const bool expired = t.expires_at != 0 && t.expires_at <= c.now;
    b += "<tr><td>" + html(t.name) + "</td><td>" + role_name(t.role) + "</td><td class=\"mono\">…" + html(t.tail) +
         "</td><td>" + html(t.owner) + "</td><td>" + time_text(t.created_at) + "</td><td>" + time_text(t.expires_at) +
         "</td><td>" + ago(c.now, t.last_used) + "</td><td>";
    if (t.revoked) b += badge("revoked");
    else if (expired) b += badge("expired");
    else
      b += "<form method=\"post\" action=\"/tokens/revoke\">" + csrf_field(c) + "<input type=\"hidden\" name=\"id\" "
           "value=\"" + std::to_string(t.id) + "\"><button type=\"submit\" class=\"danger small\">Revoke</button></form>";
    b += "</td></tr>";
  }
  if (tokens.empty()) b += "<tr><td colspan=\"8\" class=\"empty\">No tokens yet.</td></tr>";
  b += "</tbody></table><h3>New API token</h3><form class=\"inline\" method=\"post\" action=\"/tokens/add\">" +
       csrf_field(c) + "<label>Name <input name=\"name\" required maxlength=\"64\"></label><label>Role <select "
       "name=\"role\">" + roles("viewer") + "</select></label><label>Expires <select name=\"expires\">" +
       option("never", "never", "90d") + option("1d", "in 1 day", "90d") + option("30d", "in 30 days", "90d") +
       option("90d", "in 90 days", "90d") + option("365d", "in a year", "90d") + "</select></label><button "
       "type=\"submit\">Create token</button></form></section></div>";
  send_page(c, "Users and API tokens", "/users", b);
}

void Console::user_add(Call& c) {
  const std::string name = c.field("name"), password = c.field("password");
  std::optional<Role> role = role_from(c.field("role"));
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
  if (*id == c.who.user_id) return send_error(c, 400, "You cannot remove yourself.");
  if (!done(c, ops_.remove_user(actor(c), *id, c.now), {{Outcome::no_user, 404, "No such user."}})) return;
  see_other(c, "/users");
}

void Console::token_add(Call& c) {
  const std::string name = c.field("name");
  std::optional<Role> role = role_from(c.field("role"));
  std::optional<std::int64_t> expires = expiry(c.field("expires"));
  if (!valid_name(name) && !(name.size() <= 64 && !name.empty()))
    return send_error(c, 400, "A token name is 1 to 64 characters.");
  if (!role || !expires) return send_error(c, 400, "Role or expiry out of range.");
  NewToken t;
  if (!done(c, ops_.add_token(actor(c), name, *role, *expires, c.who.user_id, c.now, &t),
            {{Outcome::random_failed, 500, "The random generator failed."}}))
    return;
  std::string b = "<p class=\"flash\" role=\"status\">Token " + html(name) + " created with the " + role_name(*role) +
                  " role. This is the only time it is shown: copy it now.</p><p><code id=\"token\" class=\"secret\">" +
                  html(t.token) + "</code></p><p>Use it as <code>Authorization: Bearer TOKEN</code> on <code>/api/v1/"
                  "</code>.</p><p><a href=\"/users\">Back to users and tokens</a></p>";
  send_page(c, "API token", "/users", b);
}

void Console::token_revoke(Call& c) {
  std::optional<std::int64_t> id = number(c.field("id"), 1, INT64_C(999999999999));
  if (!id) return send_error(c, 404, "No such token.");
  if (!done(c, ops_.revoke_token(actor(c), *id, c.now), {{Outcome::no_token, 404, "No such token."}})) return;
  see_other(c, "/users");
}

// --- Audit log --------------------------------------------------------------------

void Console::audit_page(Call& c) {
  const std::int64_t before = number(c.param("before"), 1, INT64_C(999999999999999)).value_or(0);
  std::vector<AuditEntry> entries;
  if (store_.audit_log(before, 100, &entries) != DbStatus::ok) return send_db_error(c);
  std::string b = "<table id=\"audit\"><thead><tr><th>When</th><th>Who</th><th>From</th><th>Action</th><th>Detail</th>"
                  "</tr></thead><tbody>";
  for (const AuditEntry& e : entries) {
    b += "<tr><td>" + time_text(e.at) + "</td><td>" + html(e.actor) + "</td><td class=\"mono\">" + html(e.address) +
         "</td><td>" + html(e.action) + "</td><td>" + html(e.detail) + "</td></tr>";
  }
  if (entries.empty()) b += "<tr><td colspan=\"5\" class=\"empty\">Nothing yet.</td></tr>";
  b += "</tbody></table>";
  if (entries.size() == 100)
    b += "<nav class=\"pages\"><a rel=\"next\" href=\"/audit?before=" + std::to_string(entries.back().id) +
         "\">Older →</a></nav>";
  send_page(c, "Audit log", "/audit", b);
}
