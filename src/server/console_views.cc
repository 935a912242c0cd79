/*
 * Builds the HTML of the web console's pages from view structs that are already filled in. The
 * pages are the sign-in and refusal pages, the framed pages with role-filtered navigation, and the
 * pages for the dashboard, hosts, detections, groups, fleet policy, enrolment, alerts, updates,
 * users and tokens, and the audit log. Each render overload turns one view into markup. It builds
 * that markup from small helpers in anonymous namespaces: table cells, badges, links, and forms
 * made through post_form, which put the csrf token first. render_page wraps a body in the document
 * frame. query, host_filters and host_cursor build the query strings behind filter links, CSV
 * exports and paging links, so that a filter carries over from page to page.
 */
#include "server/console_views.h"

#include <algorithm>

#include "server/clock.h"
#include "server/console_assets.h"
#include "server/ops.h"
#include "server/password.h"

namespace {

// Short alias for count_text, used for every count shown on the pages.
std::string num(std::int64_t n) { return count_text(n); }

// Gives the age of timestamp t measured from now, rounded down to whole units. With now - t = 7199
// it returns "1 h ago", and with 59 it returns "just now". Zero or negative t means the event
// never happened. A t later than now gives a negative difference, which falls under 60 and reads
// "just now".
std::string ago(std::int64_t now, std::int64_t t) {
  if (t <= 0) return "never";
  const std::int64_t d = now - t;
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + " min ago";
  if (d < 86400) return std::to_string(d / 3600) + " h ago";
  return std::to_string(d / 86400) + " d ago";
}

// The status string serves as both the tone and the label. It therefore lines up with the tone
// names that mode_badge borrows: online, offline and missing.
Html status_badge(const char* status) { return badge(status, status); }
// A host's realtime mode, in the tones of the status: blocking as good as
// online, notify a warning, off as bad as missing, unknown plain.
Html mode_badge(const Host& h) {
  const std::string mode = h.mode();
  return badge(mode == "block" ? "online" : mode == "notify" ? "offline" : mode == "off" ? "missing" : "", mode);
}

Html td(const Html& children) { return tag("td", {}, children); }
// Cells and headers that hold figures carry class num, so a column's header and its cells share
// the class.
Html num_td(const Html& children) { return tag("td", {{"class", "num"}}, children); }
Html tr(const Html& cells) { return tag("tr", {}, cells); }
Html th(const char* text) { return tag("th", {}, text); }
Html num_th(const char* text) { return tag("th", {{"class", "num"}}, text); }
Html thead(const Html& cells) { return tag("thead", {}, tr(cells)); }
// A row saying that a table of `columns` has nothing to show.
Html empty_row(int columns, const char* text) {
  // The colspan is the table's full column count, so the note fills the row. Callers pass their
  // header's count, for example 11 in the alerts table and 5 in the audit table.
  return tr(tag("td", {{"colspan", std::to_string(columns)}, {"class", "empty"}}, text));
}
Html empty_note(const char* text) { return tag("p", {{"class", "empty"}}, text); }
Html flash(const Html& text) { return tag("p", {{"class", "flash"}, {"role", "status"}}, text); }
// The control is placed inside the label after a space, so it needs no for/id pairing.
Html label(const char* text, const Html& control) { return tag("label", {}, Html(text) + " "_markup + control); }
Html button(std::initializer_list<Attr> attrs, const char* text) { return tag("button", attrs, text); }
Html submit(const char* text) { return button({{"type", "submit"}}, text); }
// A form posting to `action`, its security token first.
Html post_form(std::initializer_list<Attr> attrs, const std::string& csrf, const Html& children) {
  // Callers supply method and action in attrs. The children follow the hidden csrf field.
  return tag("form", attrs, hidden("csrf", csrf) + children);
}
// A form that posts `id` to `action` with one button.
Html id_form(const char* action, const std::string& csrf, std::int64_t id, const Html& button) {
  // The id travels as a hidden field named id, beside the token. The caller's button is the only
  // visible control.
  return post_form({{"method", "post"}, {"action", action}}, csrf, hidden("id", std::to_string(id)) + button);
}

Html host_link(const std::string& install_id, const std::string& hostname) {
  // The install id is URL-encoded into the path. When the hostname is empty, the link shows the
  // install id instead, so the link text is not blank unless the install id is also empty.
  return anchor("/hosts/" + url_query(install_id), hostname.empty() ? install_id : hostname);
}

Html group_options(const std::vector<Group>& groups, const std::string& current, bool any) {
  // When any is set, an option with an empty value comes first. query drops an empty value, so
  // choosing it removes the group filter. current is passed to every option so that the chosen
  // group stays selected.
  Html o = any ? option("", "any group", current) : Html();
  for (const Group& g : groups) o += option(g.name, g.name, current);
  return o;
}

// A bar of `pct` percent and the figure.
Html share(int pct) {
  // The bar's class rounds pct down to a multiple of 5, while the text shows the exact figure. For
  // example, 67 gives class w65 and "67 %", and 100 gives w100.
  return td(tag("span", {{"class", "bar"}}, tag("span", {{"class", "w" + std::to_string(pct / 5 * 5)}}, {})) + " " +
            std::to_string(pct) + " %");
}

// Uses integer division, so 2 of 3 gives 66. A total of zero gives 0 instead of dividing by zero.
int percent(std::int64_t n, std::int64_t of) { return of ? static_cast<int>(n * 100 / of) : 0; }

// A dt/dd pair, for the dl facts lists on the host and updates pages.
Html fact(const char* name, const Html& value) { return tag("dt", {}, name) + tag("dd", {}, value); }

// A threat, a path and an action: the last cells of a detection's row.
Html detection_cells(const Detection& d) {
  return td(d.threat) + tag("td", {{"class", "mono path"}}, path_text(d.path)) + td(d.action);
}

Html next_link(const std::string& href, const Html& text) {
  // The link carries rel next and sits in the same nav class as the hosts page's paging links.
  return tag("nav", {{"class", "pages"}}, tag("a", {{"rel", "next"}, {"href", href}}, text));
}

}  // namespace

// Shows minutes in UTC. Zero or a negative value reads "never", the same rule ago uses.
std::string time_text(std::int64_t t) {
  return t <= 0 ? "never" : utc_format(t, "%Y-%m-%d %H:%M UTC");
}

// The paging cursor for the hosts list is last_seen, a dot, then the install id, so last_seen 1234
// with id ab gives "1234.ab". Two hosts with the same last_seen still get different cursors.
std::string host_cursor(const Host& h) { return std::to_string(h.last_seen) + "." + h.install_id; }

// Skips pairs with an empty value and starts with "?" then "&". Only the values are URL-encoded,
// not the keys. For example, {group a, status empty, q x} gives "?group=a&q=x", and all-empty
// pairs give an empty string, so the link is the bare path.
std::string query(const QueryPairs& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (v.empty()) continue;
    q += (q.empty() ? "?" : "&") + k + "=" + url_query(v);
  }
  return q;
}

// The keys match the field names of the hosts filter form, so the pairs rebuild the same filter in
// links. An unset flag becomes an empty value, so query leaves it out.
QueryPairs host_filters(const HostQuery& q) {
  return {{"group", q.group},
          {"status", q.status},
          {"q", q.text},
          {"version", q.version},
          {"dup", q.duplicates ? "1" : ""},
          {"health", q.health},
          {"mode", q.mode},
          {"order", q.oldest_first ? "oldest" : ""}};
}

// --- Frame, refusals, sign-in -------------------------------------------------

Html render_page(const PageFrame& f, const Html& body) {
  // A navigation entry and the lowest role that sees it.
  struct Item {
    const char* path;
    const char* label;
    Role min;
  };
  // The array order is the order of the navigation. Only the last three entries need the admin
  // role.
  static const Item items[] = {{"/", "Dashboard", Role::viewer},
                               {"/hosts", "Hosts", Role::viewer},
                               {"/detections", "Detections", Role::viewer},
                               {"/groups", "Groups", Role::viewer},
                               {"/policy", "Fleet policy", Role::viewer},
                               {"/enrolment", "Enrolment", Role::viewer},
                               {"/updates", "Updates", Role::viewer},
                               {"/users", "Users & tokens", Role::admin},
                               {"/alerts", "Alerts", Role::admin},
                               {"/audit", "Audit log", Role::admin}};
  Html nav;
  for (const Item& it : items) {
    // Roles compare by order, so a user below an entry's minimum does not see that entry.
    if (f.role < it.min) continue;
    // The active class is set only when f.active equals the entry's path exactly. A sub-page such
    // as a host detail page marks nothing unless the caller passes the parent path.
    nav += tag("a", {{"href", it.path}, Attr::when(f.active == it.path, "class", "active")}, it.label);
  }
  Html head = tag("title", {}, f.title + " · ruvuvaro") +
              void_tag("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  // Only the dashboard refreshes itself, every 60 seconds, so its cards stay current while it is
  // left open.
  if (f.active == "/") head += void_tag("meta", {{"http-equiv", "refresh"}, {"content", "60"}});
  head += void_tag("link", {{"rel", "stylesheet"}, {"href", console_css_path()}}) +
          tag("script", {{"src", console_js_path()}, Attr::flag("defer")}, {});
  // Signing out is a POST form that carries the csrf token, not a plain link. It shows the user's
  // name and role beside the button.
  const Html who =
      tag("form", {{"class", "who"}, {"method", "post"}, {"action", "/logout"}},
          hidden("csrf", f.csrf) + tag("span", {}, Html(f.user) + " "_markup + tag("small", {}, role_name(f.role))) +
              button({{"type", "submit"}, {"class", "link"}}, "Sign out"));
  // The document is assembled by concatenation: literal markup for the doctype and the head/body
  // shells, with the built parts in between. The page title appears both in the title tag and as
  // the h1.
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"_markup + head + "</head><body>"_markup +
         tag("header", {{"class", "top"}},
             tag("a", {{"class", "logo"}, {"href", "/"}}, "ruvuvaro") + tag("nav", {}, nav) + who) +
         tag("main", {}, tag("h1", {}, f.title) + body) + "</body></html>"_markup;
}

// Returns only a body, with no frame, so it can be placed inside render_page. The message is
// marked as an alert.
Html render_error(const std::string& text) {
  return tag("p", {{"class", "flash error"}, {"role", "alert"}}, text) +
         tag("p", {}, anchor("/", "Back to the dashboard"));
}

// A complete standalone page with no navigation, csrf token or user block, for refusals shown to
// someone who is not signed in. It links to the sign-in page.
Html render_signed_out_error(const std::string& text) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Refused</title>"_markup +
         void_tag("link", {{"rel", "stylesheet"}, {"href", console_css_path()}}) +
         "</head><body class=\"login\">"_markup +
         tag("main", {{"class", "login-box"}},
             tag("p", {{"class", "flash error"}, {"role", "alert"}}, text) +
                 tag("p", {}, anchor("/login", "Sign in"))) +
         "</body></html>"_markup;
}

// Also a standalone page. An empty message shows no error box. name refills the name field after a
// failed attempt, and the password field is never refilled.
Html render_login(const std::string& message, const std::string& name) {
  Html box = "<h1><span class=\"logo\">ruvuvaro</span> console</h1>"_markup;
  if (!message.empty()) box += tag("p", {{"class", "flash error"}, {"role", "alert"}}, message);
  box += tag("form", {{"method", "post"}, {"action", "/login"}},
             label("Name", void_tag("input", {{"name", "name"},
                                              {"autocomplete", "username"},
                                              Attr::flag("required"),
                                              Attr::flag("autofocus"),
                                              {"value", name}})) +
                 label("Password", void_tag("input", {{"type", "password"},
                                                      {"name", "password"},
                                                      {"autocomplete", "current-password"},
                                                      Attr::flag("required")})) +
                 submit("Sign in"));
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in · ruvuvaro</title>"_markup +
         void_tag("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}}) +
         void_tag("link", {{"rel", "stylesheet"}, {"href", console_css_path()}}) +
         "</head><body class=\"login\">"_markup + tag("main", {{"class", "login-box"}}, box) + "</body></html>"_markup;
}

// --- Dashboard ----------------------------------------------------------------

Html render_day_chart(const DayCounts& days, const std::string& what) {
  // Each day is a bar 12 units wide with a gap of 2, in a viewBox 80 units high.
  constexpr int kBar = 12, kGap = 2, kHeight = 80;
  // top starts at 1, so days that are all zero do not divide by zero and their bars stay at height
  // 0. total is the sum shown in the caption.
  std::int64_t top = 1, total = 0;
  for (std::int64_t n : days.counts) {
    top = std::max(top, n);
    total += n;
  }
  // For example, 30 days give a width of 30 × 14 = 420 units.
  const int width = static_cast<int>(days.counts.size()) * (kBar + kGap);
  Html bars;
  for (std::size_t i = 0; i < days.counts.size(); ++i) {
    const std::int64_t n = days.counts[i];
    // Every day with something stands at least a pixel high.
    const int h = n == 0 ? 0 : std::max<int>(1, static_cast<int>(n * kHeight / top));
    // first_day is a count of days, and i is added to it before it is multiplied by 86400 seconds
    // to get each bar's UTC date.
    const std::string day = utc_format((days.first_day + static_cast<std::int64_t>(i)) * 86400, "%Y-%m-%d");
    // SVG measures y from the top, so a bar starts at kHeight - h and grows up from the baseline.
    // The title child gives each bar a tooltip with its date and count.
    bars += tag("rect",
                {{"x", std::to_string(static_cast<int>(i) * (kBar + kGap))},
                 {"y", std::to_string(kHeight - h)},
                 {"width", std::to_string(kBar)},
                 {"height", std::to_string(h)}},
                tag("title", {}, day + ": " + num(n) + " " + what));
  }
  // The same label serves as the visible caption and as the svg's accessible name.
  const std::string label = what + ", last " + std::to_string(days.counts.size()) + " days";
  // Because preserveAspectRatio is none, the chart stretches to the figure's size instead of
  // keeping 14 units per day.
  return tag("figure", {{"class", "chart"}},
             tag("figcaption", {}, Html(label + " ") + tag("small", {}, "(" + num(total) + " in all, most " + num(top) +
                                                                               " a day)")) +
                 tag("svg", {{"viewBox", "0 0 " + std::to_string(width) + " " + std::to_string(kHeight)},
                             {"preserveAspectRatio", "none"},
                             {"role", "img"},
                             {"aria-label", label}},
                     bars));
}

// Dashboard. Three rows of cards link to pre-filtered host or detection lists. Below them come the
// trend charts, the latest detections and the share of each agent version.
Html render(const DashboardView& v) {
  const Dashboard& d = v.counts;
  // A card is a link whose tone class adds to "card". An empty tone leaves a plain card.
  auto card = [](const std::string& label, std::int64_t n, const std::string& href, const char* tone) {
    return tag("a", {{"class", "card " + std::string(tone)}, {"href", href}},
               tag("span", {{"class", "n"}}, num(n)) + tag("span", {{"class", "l"}}, label));
  };
  // Each tone depends on its count, so a zero count for unprotected or missing hosts shows no
  // alarm colour.
  Html health = card("protected", d.protected_now, "/hosts?health=protected", "good") +
                card("unprotected", d.unprotected, "/hosts?health=unprotected", d.unprotected ? "bad" : "") +
                card("not reporting", d.not_reporting, "/hosts?health=not-reporting", d.not_reporting ? "warn" : "");
  Html now_cards = card("hosts online", d.online, "/hosts?status=online", "good") +
                   card("offline", d.offline, "/hosts?status=offline", d.offline ? "warn" : "") +
                   card("missing", d.missing, "/hosts?status=missing", d.missing ? "bad" : "") +
                   card("possible duplicates", d.duplicates, "/hosts?dup=1", "");
  // The 24-hour count turns bad when nonzero, while the 7-day count never takes a tone.
  Html more = card("detections in 24 h", d.detections_day, "/detections?since=24h", d.detections_day ? "bad" : "") +
              card("detections in 7 days", d.detections_week, "/detections?since=7d", "");
  // A sigs_version of 0 means no signatures have been published, so the page shows that instead of
  // a lagging count.
  if (v.sigs_version) {
    more += card("behind signatures v" + num(v.sigs_version), d.lagging, "/updates", d.lagging ? "warn" : "");
  } else {
    // Nothing to be behind: a count would read as a number of signatures.
    more += tag("a", {{"class", "card"}, {"href", "/updates"}},
                tag("span", {{"class", "n"}}, "none") + tag("span", {{"class", "l"}}, "signatures published yet"));
  }
  more += card("hosts in all", d.hosts, "/hosts", "");
  // The as-of line states that host counts come from a snapshot taken at counted_at, while
  // detection counts are current.
  Html b = tag("section", {{"class", "cards"}}, health) + tag("section", {{"class", "cards"}}, now_cards) +
           tag("section", {{"class", "cards"}}, more) +
           tag("p", {{"class", "as-of"}},
               "Hosts counted at " + utc_format(v.counted_at, "%H:%M:%S UTC") +
                   " (again every few seconds while the dashboard is read); detections counted now.") +
           tag("section", {{"class", "trends"}},
               render_day_chart(v.detection_days, "detections") + render_day_chart(v.reporting_days, "hosts reporting"));
  // The latest-detections table appears only when there is something to show. Ages are relative to
  // v.now.
  if (!v.latest.empty()) {
    Html rows;
    for (const Detection& det : v.latest)
      rows += tr(td(ago(v.now, det.received_at)) + td(host_link(det.install_id, det.hostname)) + detection_cells(det));
    b += tag("h2", {}, "Latest detections") +
         tag("table", {{"id", "latest"}},
             thead(th("Received") + th("Host") + th("Threat") + th("Path") + th("Action")) + tag("tbody", {}, rows));
  }
  b += tag("h2", {}, "Agent versions");
  // An empty version list is taken to mean no host has enrolled, and the page ends there with a
  // pointer to the enrolment page.
  if (v.versions.empty()) {
    return b + tag("p", {{"class", "empty"}},
                   "No host has enrolled yet. Create an enrolment URL on the "_markup +
                       anchor("/enrolment", "Enrolment") + " page.");
  }
  Html rows;
  for (const VersionCount& c : v.versions) {
    // An empty version is shown as "(unknown)". query drops the empty value, so that row links to
    // the unfiltered host list.
    rows += tr(td(anchor("/hosts" + query({{"version", c.version}}), c.version.empty() ? "(unknown)" : c.version)) +
               num_td(num(c.hosts)) + share(percent(c.hosts, d.hosts)));
  }
  return b + tag("table", {{"class", "narrow"}},
                 thead(th("Version") + num_th("Hosts") + th("Share")) + tag("tbody", {}, rows));
}

// --- Hosts ---------------------------------------------------------------------

namespace {

// The commands an operator gives to a host or to many; those on
// quarantine entries are given from the entries themselves.
Html command_options() {
  // Passing an empty current value leaves no option selected, so the first one, Quick scan, is the
  // default. "scan" takes its path from the arg field next to the list.
  return option("scan-quick", "Quick scan", "") + option("scan-full", "Full scan", "") +
         option("scan", "Scan the path", "") + option("update-now", "Update now", "") +
         option("status", "Status", "");
}

// The host's quarantine as its agent last reported it, with a button for
// each quarantine command (an admin's) on each entry.
Html quarantine_section(const HostView& v) {
  const std::int64_t n = static_cast<std::int64_t>(v.quarantine.size());
  Html b = tag("h2", {{"id", "quarantine"}}, "Quarantine "_markup + tag("small", {}, "(" + num(n) + ")"));
  // An empty list may also mean the agent never reported, hence the two-sided note.
  if (v.quarantine.empty()) return b + empty_note("Empty, or not reported yet.");
  Html rows;
  for (const QuarantineEntry& e : v.quarantine) {
    // The cell id entry-<id> is the anchor that the detections page links to through #entry-
    // fragments.
    Html cells = tag("td", {{"id", "entry-" + e.entry_id}}, e.entry_id) + td(e.quarantined_at) + td(e.threat) +
                 tag("td", {{"class", "mono path"}}, path_text(e.path)) +
                 num_td(e.size < 0 ? std::string("-") : num(e.size)) + tag("td", {{"class", "mono"}}, e.sha256);
    // Only admins get the restore, allow and delete buttons. Operators who may act still do not.
    if (v.admin) {
      // All three buttons share these hidden fields. The clicked submit button adds its own name
      // and value, so the command field decides which action is sent for this entry.
      const Html keep = hidden("id", v.host.install_id) + hidden("scope", "one") + hidden("entry", e.entry_id);
      cells += td(post_form({{"class", "inline"}, {"method", "post"}, {"action", "/hosts/commands"}}, v.csrf,
                            keep + button({{"type", "submit"}, {"name", "command"}, {"value", "quarantine-restore"}},
                                          "Restore") +
                                button({{"type", "submit"},
                                        {"name", "command"},
                                        {"value", "quarantine-allow"},
                                        {"class", "secondary"},
                                        {"title", "Restore it and allow its content on this host from now on"}},
                                       "Allow") +
                                button({{"type", "submit"},
                                        {"name", "command"},
                                        {"value", "quarantine-delete"},
                                        {"class", "danger"},
                                        {"data-confirm", "Delete this entry on the host for good?"}},
                                       "Delete")));
    }
    rows += tr(cells);
  }
  // The extra empty header is added only for admins, to match the extra button cell in each row.
  return b + tag("table", {{"id", "host-quarantine"}},
                 thead(th("Id") + th("Quarantined") + th("Threat") + th("Original path") + num_th("Size") +
                       th("SHA-256") + (v.admin ? th("") : Html())) +
                     tag("tbody", {}, rows));
}

// The path a scan of a path takes, beside the command list.
Html path_input() { return void_tag("input", {{"name", "arg"}, {"placeholder", "/path, for a scan of a path"}}); }

// The host's commands and their results, and (for an operator) a form to
// give one.
Html commands_section(const HostView& v) {
  Html b = tag("h2", {}, "Commands");
  if (!v.flash.empty()) b += flash(v.flash);
  // The send form appears only when the viewer may act. It targets this one host with scope one,
  // like the quarantine buttons.
  if (v.can_act) {
    b += post_form({{"class", "inline"}, {"method", "post"}, {"action", "/hosts/commands"}}, v.csrf,
                   hidden("id", v.host.install_id) + hidden("scope", "one") +
                       label("Command", select_list("command", command_options())) +
                       label("Path", path_input()) + submit("Send"));
  }
  if (v.commands.empty()) return b + empty_note("None given.");
  Html rows;
  for (const AgentCommand& c : v.commands) {
    // Maps the state text to the shared tones: done is good, failed or refused is bad, and any
    // other state (pending and the like) is a warning.
    const std::string state = command_state_text(c, v.now);
    // A result_at of zero means no result yet and shows "-". Arguments follow the command type
    // only when present.
    rows += tr(num_td(std::to_string(c.id)) + td(time_text(c.created_at)) +
               td(c.type + (c.args.empty() ? "" : " " + c.args)) + td(c.created_by) +
               td(badge(state == "done" ? "online" : state == "failed" || state == "refused" ? "missing" : "offline",
                        state)) +
               td(c.result_at ? time_text(c.result_at) : "-") + td(tag("pre", {{"class", "output"}}, c.output)));
  }
  return b + tag("table", {{"id", "commands"}},
                 thead(num_th("#") + th("Given") + th("Command") + th("By") + th("State") + th("Finished") +
                       th("Output")) +
                     tag("tbody", {}, rows));
}

}  // namespace

// Host list: a GET filter form, a match count, the table (wrapped in the bulk form for users who
// may act) and cursor paging.
Html render(const HostsView& v) {
  const HostQuery& q = v.query;
  const QueryPairs filters = host_filters(q);
  // This mirrors the order value that host_filters emits, so the select keeps the current order.
  const std::string order = q.oldest_first ? "oldest" : "";
  Html b;
  if (!v.flash.empty()) b += flash(v.flash);
  // The filter form uses GET, so the filter lives in the URL. The CSV link reuses the same pairs
  // to export exactly what is shown.
  b += tag(
      "form", {{"class", "filters"}, {"method", "get"}, {"action", "/hosts"}},
      label("Group", select_list("group", group_options(v.groups, q.group, true))) +
          label("Status", select_list("status", option("", "any", q.status) + option("online", "online", q.status) +
                                                    option("offline", "offline", q.status) +
                                                    option("missing", "missing", q.status))) +
          label("Protection",
                select_list("health", option("", "any", q.health) + option("protected", "protected", q.health) +
                                          option("unprotected", "unprotected", q.health) +
                                          option("not-reporting", "not reporting", q.health))) +
          label("Mode", select_list("mode", option("", "any", q.mode) + option("block", "blocking", q.mode) +
                                                option("not-blocking", "not blocking", q.mode))) +
          label("Name or address",
                void_tag("input", {{"name", "q"}, {"value", q.text}, {"placeholder", "web-01 or 10.0."}})) +
          label("Version", void_tag("input", {{"name", "version"}, {"size", "8"}, {"value", q.version}})) +
          tag("label", {{"class", "check"}},
              void_tag("input",
                       {{"type", "checkbox"}, {"name", "dup"}, {"value", "1"}, Attr::flag("checked", q.duplicates)}) +
                  " possible duplicates") +
          label("Last seen",
                select_list("order", option("", "newest first", order) + option("oldest", "oldest first", order))) +
          submit("Filter") +
          tag("a", {{"class", "button secondary"}, {"href", "/hosts.csv" + query(filters)}}, "Export CSV"));
  // The number of the last row shown. For example, from 51 with 50 hosts gives 100. With no hosts
  // it is from - 1, which is only used behind the non-empty checks.
  const std::int64_t last = v.from + static_cast<std::int64_t>(v.hosts.size()) - 1;
  // With total_more set, total is only a lower bound, so the text says "more than".
  Html count = v.total_more ? Html("more than " + num(v.total) + " hosts match")
                            : num(v.total) + (v.total == 1 ? " host matches" : " hosts match");
  if (!v.hosts.empty()) count += "; rows " + num(v.from) + "–" + num(last);
  b += tag("p", {{"class", "count"}, {"id", "count"}}, count + ".");

  Html list;
  if (v.hosts.empty()) {
    list = empty_note("No host matches.");
  } else {
    Html head;
    // The select-all header is added only when rows get checkboxes, which keeps the header and
    // cells aligned.
    if (v.can_act) {
      head =
          tag("th", {{"class", "sel"}},
              void_tag("input", {{"type", "checkbox"}, Attr::flag("data-select-all"), {"title", "Select all rows"}}));
    }
    Html rows;
    // Rows are numbered from v.from, so numbering continues across pages.
    std::int64_t row = v.from;
    for (const Host& h : v.hosts) {
      Html cells;
      if (v.can_act) {
        cells = tag("td", {{"class", "sel"}},
                    void_tag("input", {{"type", "checkbox"}, {"name", "id"}, {"value", h.install_id}}));
      }
      // The tooltip on the last-seen cell gives the exact UTC time behind the rough age.
      cells += num_td(num(row++)) + tag("td", {{"class", "host"}}, host_link(h.install_id, h.hostname)) +
               td(status_badge(h.status(v.now))) + td(h.group) + tag("td", {{"class", "mono"}}, h.address) +
               td(h.version) + num_td(std::to_string(h.sigs_version)) + td(mode_badge(h)) +
               tag("td", {{"title", time_text(h.last_seen)}}, ago(v.now, h.last_seen)) + num_td(num(h.detected)) +
               td(h.duplicate_of.empty() ? Html() : badge("dup", "possible duplicate"));
      rows += tr(cells);
    }
    list = tag("table", {{"id", "hosts"}},
               thead(head + num_th("#") + th("Host") + th("Status") + th("Group") + th("Address") + th("Version") +
                     num_th("Signatures") + th("Mode") + th("Last seen") + num_th("Detections") + th("Note")) +
                   tag("tbody", {}, rows));
  }
  // The table goes inside the bulk form, so the checked row boxes, all named id, are submitted
  // with it.
  if (v.can_act) {
    Html kept;
    // The active filter is carried in hidden fields with an f_ prefix, apart from the form's own
    // fields. Empty values are left out, as in query.
    for (const auto& [k, val] : filters) {
      if (!val.empty()) kept += hidden("f_" + k, val);
    }
    // Scope "selected" uses the checked rows. Scope "all" names the matching total, which is a
    // lower bound when total_more is set.
    const Html bulk = tag(
        "div", {{"class", "bulk"}},
        label("Apply to", select_list("scope", option("selected", "the selected hosts", "") +
                                                   option("all",
                                                          v.total_more ? "all matching the filter (more than " +
                                                                             num(v.total) + ")"
                                                                       : "all " + num(v.total) + " matching the filter",
                                                          ""))) +
            label("Group", select_list("to_group", group_options(v.groups, "", false))) +
            button({{"type", "submit"}, {"name", "action"}, {"value", "move"}}, "Move") +
            button({{"type", "submit"},
                    {"name", "action"},
                    {"value", "merge"},
                    {"class", "secondary"},
                    {"title", "Join each possible duplicate's older record into it"}},
                   "Merge duplicates") +
            button({{"type", "submit"},
                    {"name", "action"},
                    {"value", "forget"},
                    {"class", "danger"},
                    {"data-confirm", "Forget these hosts? They must enrol again."}},
                   "Forget"));
    // The same selection, sent as a command to the hosts' agents.
    const Html command =
        tag("div", {{"class", "bulk"}},
            label("Command", select_list("command", command_options())) +
                label("Path", path_input()) +
                button({{"type", "submit"}, {"formaction", "/hosts/commands"}}, "Send command"));
    b += post_form({{"id", "bulk"}, {"method", "post"}, {"action", "/hosts/bulk"}}, v.csrf,
                   kept + bulk + command + list);
  } else {
    b += list;
  }
  Html pages;
  // A set after cursor means this is not the first page, so a link to the cursor-free first page
  // is offered.
  if (q.after) pages += anchor("/hosts" + query(filters), "First page");
  // The next link appears only when the page is full and more rows remain. For example, with per
  // 50, from 1, 50 hosts and total 120, last is 50, and the link carries after, from 51 and the
  // label "Next 50" (the smaller of 50 and 70). A page of 20 hosts is not full and gets no link.
  if (static_cast<std::int64_t>(v.hosts.size()) == static_cast<std::int64_t>(v.per) && (v.total_more || last < v.total)) {
    QueryPairs next = filters;
    next.push_back({"after", host_cursor(v.hosts.back())});
    next.push_back({"from", std::to_string(last + 1)});
    // per is added only when it differs from the default, so ordinary links stay short.
    if (v.per != kConsolePageRows) next.push_back({"per", std::to_string(v.per)});
    pages += tag("a", {{"rel", "next"}, {"href", "/hosts" + query(next)}},
                 "Next " +
                     num(v.total_more ? static_cast<std::int64_t>(v.per)
                                      : std::min<std::int64_t>(static_cast<std::int64_t>(v.per), v.total - last)) +
                     " →");
  }
  return b + tag("nav", {{"class", "pages"}}, pages);
}

// Host detail: a facts list, trend charts, move/merge/forget actions for users who may act, the
// quarantine, the commands and the host's detections.
Html render(const HostView& v) {
  const Host& h = v.host;
  // The protection fact shows the reason in brackets only when one is given. An empty protection
  // value means the agent has not reported one.
  Html facts = fact("Status", status_badge(h.status(v.now))) + fact("Install id", h.install_id) +
               fact("Group", h.group) + fact("Address", h.address) + fact("First seen", time_text(h.first_seen)) +
               fact("Last seen", time_text(h.last_seen) + " (" + ago(v.now, h.last_seen) + ")") +
               fact("Agent version", h.version) + fact("Platform", h.platform) +
               fact("Signatures", "v" + std::to_string(h.sigs_version)) +
               fact("Rules", h.rules_version ? "v" + std::to_string(h.rules_version) : std::string("none published")) +
               fact("Files scanned", num(h.scanned)) +
               fact("Detections", num(h.detected)) +
               fact("Last quick scan", h.last_quick.empty() ? "never" : h.last_quick) +
               fact("Last full scan", h.last_full.empty() ? "never" : h.last_full) +
               fact("Reports dropped", num(h.reports_dropped)) +
               fact("Update state", h.update_state.empty() ? "-" : h.update_state) +
               fact("Protection", h.protection.empty() ? std::string("not said by its agent")
                                  : h.protection_reason.empty() ? h.protection
                                                                : h.protection + " (" + h.protection_reason + ")") +
               fact("Realtime mode", mode_badge(h));
  // These counters are shown only in block mode, where they apply.
  if (h.realtime_mode == "block") {
    facts += fact("Blocked", num(h.blocked)) + fact("Allowed at the time limit", num(h.allowed_on_timeout)) +
             fact("Answered from the cache", num(h.cached_decisions));
  }
  if (!h.duplicate_of.empty())
    facts += fact("Note", "possible duplicate of "_markup + host_link(h.duplicate_of, h.duplicate_of));
  Html b = tag("dl", {{"class", "facts"}}, facts) +
           tag("section", {{"class", "trends"}},
               render_day_chart(v.detection_days, "detections") + render_day_chart(v.reporting_days, "days reported"));
  // Posts to the same /hosts/bulk endpoint as the list's bulk form. This host's install id is the
  // only hidden id, and the form has no scope field.
  if (v.can_act) {
    Html actions = hidden("id", h.install_id) +
                   label("Group", select_list("to_group", group_options(v.groups, h.group, false))) +
                   button({{"type", "submit"}, {"name", "action"}, {"value", "move"}}, "Move");
    // The merge button appears only when this host is flagged as a possible duplicate.
    if (!h.duplicate_of.empty()) {
      actions += button({{"type", "submit"}, {"name", "action"}, {"value", "merge"}, {"class", "secondary"}},
                        "Merge the older record into this one");
    }
    actions += button({{"type", "submit"},
                       {"name", "action"},
                       {"value", "forget"},
                       {"class", "danger"},
                       {"data-confirm", "Forget this host? It must enrol again."}},
                      "Forget");
    b += post_form({{"class", "inline"}, {"method", "post"}, {"action", "/hosts/bulk"}}, v.csrf, actions);
  }
  // Sections come in a fixed order: quarantine, commands, then detections.
  b += quarantine_section(v);
  b += commands_section(v);
  b += tag("h2", {}, "Detections "_markup + tag("small", {}, "(" + num(v.total) + ")"));
  // No detections ends the page with a note in place of an empty table.
  if (v.detections.empty()) return b + empty_note("None.");
  Html rows;
  for (const Detection& d : v.detections) rows += tr(td(time_text(d.received_at)) + detection_cells(d));
  return b +
         tag("table", {}, thead(th("Received") + th("Threat") + th("Path") + th("Action")) + tag("tbody", {}, rows));
}

// --- Detections --------------------------------------------------------------------

Html render(const DetectionsView& v) {
  // Detections: a GET filter form, a by-threat summary beside the detection list, and paging
  // through older rows.
  const DetectionQuery& q = v.query;
  // The order of these pairs matters: index 1 must stay the threat, because the per-threat links
  // overwrite it by position.
  const QueryPairs filters = {{"since", v.since}, {"threat", q.threat}, {"host", q.host}, {"group", q.group}};
  Html b = tag(
      "form", {{"class", "filters"}, {"method", "get"}, {"action", "/detections"}},
      label("Received",
            select_list("since", option("", "any time", v.since) + option("24h", "last 24 hours", v.since) +
                                     option("7d", "last 7 days", v.since) + option("30d", "last 30 days", v.since))) +
          label("Threat", void_tag("input", {{"name", "threat"}, {"value", q.threat}})) +
          label("Host",
                void_tag("input", {{"name", "host"}, {"value", q.host}, {"placeholder", "name or install id"}})) +
          label("Group", select_list("group", group_options(v.groups, q.group, true))) + submit("Filter") +
          tag("a", {{"class", "button secondary"}, {"href", "/detections.csv" + query(filters)}}, "Export CSV"));
  Html by_threat = tag("h2", {}, "By threat");
  if (v.threats.empty()) {
    by_threat += empty_note("None.");
  } else {
    Html rows;
    for (const ThreatCount& t : v.threats) {
      QueryPairs f = filters;
      // Swaps in this row's threat and keeps since, host and group, so the link narrows the
      // current filter to one threat.
      f[1].second = t.threat;
      rows += tr(td(anchor("/detections" + query(f), t.threat)) + num_td(num(t.detections)) + num_td(num(t.hosts)) +
                 td(ago(v.now, t.last)));
    }
    by_threat +=
        tag("table", {{"id", "threats"}},
            thead(th("Threat") + num_th("Detections") + num_th("Hosts") + th("Latest")) + tag("tbody", {}, rows));
  }
  Html list = tag("h2", {}, "Detections "_markup + tag("small", {}, "(" + num(v.total) + ")"));
  if (v.detections.empty()) {
    list += empty_note("No detection matches.");
  } else {
    Html rows;
    for (const Detection& d : v.detections) {
      Html entry;
      // v.entries pairs a detection id with a quarantine entry id. Every pair is scanned for each
      // detection, and the last match wins. The fragment targets the entry-<id> cell on the host
      // page.
      for (const auto& [id, entry_id] : v.entries) {
        if (id == d.id)
          entry = anchor("/hosts/" + url_query(d.install_id) + "#entry-" + url_query(entry_id), "#" + entry_id);
      }
      rows += tr(td(time_text(d.received_at)) + td(host_link(d.install_id, d.hostname)) + detection_cells(d) +
                 td(entry));
    }
    list += tag("table", {{"id", "detections"}},
                thead(th("Received") + th("Host") + th("Threat") + th("Path") + th("Action") + th("Quarantine")) +
                    tag("tbody", {}, rows));
  }
  // A full page suggests older rows exist. The next request passes the last row's id as before,
  // keeping the filter.
  if (v.detections.size() == kConsolePageRows) {
    QueryPairs next = filters;
    next.push_back({"before", std::to_string(v.detections.back().id)});
    list += next_link("/detections" + query(next), "Older →");
  }
  return b +
         tag("div", {{"class", "split"}}, tag("section", {}, by_threat) + tag("section", {{"class", "wide"}}, list));
}

// --- Groups ------------------------------------------------------------------------

Html render(const GroupsView& v) {
  // Groups: editable rows for admins and read-only rows for other roles.
  Html head = th("Group") + th("Real-time") + num_th("Scan every (h)") + num_th("Missing after (days)") +
              num_th("Forget after (days)") + th("Heuristics");
  if (v.admin) head += th("");
  Html rows;
  for (const Group& g : v.groups) {
    // Table rows cannot hold a form, so each row's inputs point to a form with id g<id> in the
    // last cell through the form attribute.
    const std::string form = "g" + std::to_string(g.id);
    Html cells = td(anchor("/hosts" + query({{"group", g.name}}), g.name));
    if (v.admin) {
      const std::string rt = g.realtime ? "on" : "off";
      cells += td(tag("select", {{"name", "realtime"}, {"form", form}, {"aria-label", "Real-time"}},
                      option("on", "on", rt) + option("off", "off", rt)));
      // Bounds each number input by its PolicyLimit. The field name comes from the limit, so
      // entries 0, 1 and 2 must be in the order scan hours, missing days, expire days.
      auto field = [&](const PolicyLimit& l, std::int64_t n) {
        return num_td(void_tag("input", {{"type", "number"},
                                         {"name", l.name},
                                         {"form", form},
                                         {"value", std::to_string(n)},
                                         {"min", std::to_string(l.min)},
                                         {"max", std::to_string(l.max)},
                                         {"aria-label", l.name}}));
      };
      cells += field(kPolicyLimits[0], g.scan_hours) + field(kPolicyLimits[1], g.missing_days) +
               field(kPolicyLimits[2], g.expire_days);
      // An empty heuristics setting is shown and selected as "local", read as each host's own
      // setting.
      const std::string rule = g.heuristics.empty() ? "local" : g.heuristics;
      cells += td(tag("select", {{"name", "heuristics"}, {"form", form}, {"aria-label", "Heuristics"}},
                      option("local", "each host's own", rule) + option("arrivals", "arrivals", rule) +
                          option("everywhere", "everywhere", rule) + option("report", "report", rule)));
      cells += td(post_form({{"id", form}, {"method", "post"}, {"action", "/groups/set"}}, v.csrf,
                            hidden("name", g.name) + submit("Save")));
    } else {
      // For readers, a zero missing or expire value reads "never".
      cells += td(g.realtime ? "on" : "off") + num_td(std::to_string(g.scan_hours)) +
               num_td(g.missing_days ? std::to_string(g.missing_days) : "never") +
               num_td(g.expire_days ? std::to_string(g.expire_days) : "never") +
               td(g.heuristics.empty() ? "each host's own" : g.heuristics);
    }
    rows += tr(cells);
  }
  Html b = tag("p", {{"class", "hint"}},
               "Hosts take their group's policy with their next heartbeat, and apply it at once: a running agent "
               "places or removes its real-time watches without a restart."_markup) +
           tag("table", {{"id", "groups"}}, thead(head) + tag("tbody", {}, rows));
  if (!v.admin) return b;
  // The new-group form offers realtime on and a 6-hour scan as defaults. The pattern \S+ must
  // match the whole name, so whitespace is rejected in the browser.
  return b + tag("h2", {}, "New group") +
         post_form(
             {{"class", "inline"}, {"method", "post"}, {"action", "/groups/add"}}, v.csrf,
             label("Name",
                   void_tag("input",
                            {{"name", "name"}, Attr::flag("required"), {"maxlength", "64"}, {"pattern", "\\S+"}})) +
                 label("Real-time", select_list("realtime", option("on", "on", "on") + option("off", "off", "on"))) +
                 label("Scan every (h)",
                       void_tag("input", {{"type", "number"}, {"name", "scan_hours"}, {"value", "6"}, {"min", "1"}})) +
                 submit("Add group"));
}

// --- Fleet policy -----------------------------------------------------------------------

namespace {

// An empty group stands for a fleet-wide entry.
Html scope_text(const std::string& group) { return group.empty() ? Html("every group") : Html(group); }

// The group a fleet policy form applies to: every group, or one.
Html scope_select(const std::vector<Group>& groups) {
  // The empty-valued first option makes an entry apply to every group.
  return label("Group", select_list("group", option("", "every group", "") + group_options(groups, "", false)));
}

// Sends both the key and the group, so only the entry for that key in that scope is removed.
Html remove_form(const char* action, const std::string& csrf, const char* key, const std::string& value,
                 const std::string& group) {
  return post_form({{"class", "inline"}, {"method", "post"}, {"action", action}}, csrf,
                   hidden(key, value) + hidden("group", group) + submit("Remove"));
}

}  // namespace

// Fleet policy: a table of allowed digests and a table of excluded paths, each with add and remove
// forms for admins.
Html render(const PolicyView& v) {
  Html b = tag("p", {{"class", "hint"}},
               "Agents apply these beside their own allow-list and exclude file, without a restart, from their "
               "next heartbeat on. A file whose digest is allowed is clean on every host of the group; an excluded "
               "path is never scanned or watched there."_markup);
  // head and rows are reused for the exclusion table below.
  Html head = th("SHA-256") + th("Group") + th("Note") + th("Added by") + th("Added (UTC)");
  if (v.admin) head += th("");
  Html rows;
  for (const FleetAllowEntry& e : v.allow) {
    Html cells = td(tag("code", {}, e.sha256)) + td(scope_text(e.group)) + td(e.note) + td(e.added_by) +
                 td(time_text(e.added_at));
    if (v.admin) cells += td(remove_form("/policy/allow/remove", v.csrf, "sha256", e.sha256, e.group));
    rows += tr(cells);
  }
  b += tag("h2", {}, "Allowed digests") + tag("table", {{"id", "allow"}}, thead(head) + tag("tbody", {}, rows));
  if (v.admin) {
    // The browser checks that a digest is exactly 64 hexadecimal characters before sending it.
    b += post_form({{"class", "inline"}, {"method", "post"}, {"action", "/policy/allow/add"}}, v.csrf,
                   label("SHA-256", void_tag("input", {{"name", "sha256"},
                                                       Attr::flag("required"),
                                                       {"size", "64"},
                                                       {"pattern", "[0-9A-Fa-f]{64}"}})) +
                       label("Note", void_tag("input", {{"name", "note"}, {"maxlength", "127"}})) +
                       scope_select(v.groups) + submit("Allow"));
  }
  head = th("Path") + th("Group") + th("Added by") + th("Added (UTC)");
  if (v.admin) head += th("");
  // rows is cleared so that allow rows do not leak into the exclusion table.
  rows = Html();
  for (const FleetExclusion& e : v.exclude) {
    Html cells = td(tag("code", {}, e.path)) + td(scope_text(e.group)) + td(e.added_by) + td(time_text(e.added_at));
    if (v.admin) cells += td(remove_form("/policy/exclude/remove", v.csrf, "path", e.path, e.group));
    rows += tr(cells);
  }
  b += tag("h2", {}, "Excluded paths") + tag("table", {{"id", "exclude"}}, thead(head) + tag("tbody", {}, rows));
  if (v.admin) {
    b += post_form({{"class", "inline"}, {"method", "post"}, {"action", "/policy/exclude/add"}}, v.csrf,
                   label("Path", void_tag("input", {{"name", "path"}, Attr::flag("required"), {"maxlength", "4095"}})) +
                       scope_select(v.groups) + submit("Exclude"));
  }
  return b;
}

// --- Enrolment ------------------------------------------------------------------------

Html render(const EnrolmentView& v) {
  // Enrolment: usage text, a creation form for users who may act, and the list of enrolment URLs.
  Html b = tag("p", {{"class", "hint"}},
               "An agent enrols through the server's base URL followed by an enrolment path: "_markup +
                   tag("code", {}, "ruvuvaro --set-server " + v.base_url + "/e/SECRET") +
                   ". The secret decides the host's group; the server keeps only its hash."_markup);
  if (v.can_act) {
    // "7d" is passed as the current value, so "in 7 days" is selected by default. A use limit of 0
    // means no limit.
    b += post_form(
        {{"class", "inline"}, {"method", "post"}, {"action", "/enrolment/add"}}, v.csrf,
        label("Group", select_list("group", group_options(v.groups, "", false))) +
            label("Expires",
                  select_list("expires", option("never", "never", "7d") + option("1d", "in 1 day", "7d") +
                                             option("7d", "in 7 days", "7d") + option("30d", "in 30 days", "7d"))) +
            label("Uses at most", void_tag("input", {{"type", "number"},
                                                     {"name", "max_uses"},
                                                     {"value", "0"},
                                                     {"min", "0"},
                                                     {"title", "0: no limit"}})) +
            submit("Create enrolment URL"));
  }
  Html head = num_th("Id") + th("Secret") + th("Group") + num_th("Uses") + th("Created") + th("Expires") + th("State");
  if (v.can_act) head += th("");
  Html rows;
  // Walks the list backwards, so the rows appear in the reverse of the order given.
  for (auto it = v.enrolments.rbegin(); it != v.enrolments.rend(); ++it) {
    const Enrolment& e = *it;
    const std::string state = enrolment_state(e, v.now);
    // Only the secret's hint is shown, followed by an ellipsis.
    Html cells = num_td(std::to_string(e.id)) + tag("td", {{"class", "mono"}}, "/e/" + e.hint + "…") + td(e.group) +
                 num_td(num(e.uses) + (e.max_uses ? " / " + num(e.max_uses) : "")) + td(time_text(e.created_at)) +
                 td(time_text(e.expires_at)) + td(badge(state == "active" ? "online" : "offline", state));
    if (v.can_act) {
      // Revoked URLs get an empty cell, not a button.
      cells += td(e.revoked ? Html()
                            : id_form("/enrolment/revoke", v.csrf, e.id,
                                      button({{"type", "submit"}, {"class", "danger small"}}, "Revoke")));
    }
    rows += tr(cells);
  }
  return b + tag("table", {{"id", "enrolments"}}, thead(head) + tag("tbody", {}, rows));
}

// Shown once after creation, with the full URL and the two commands to run on each host.
Html render(const NewEnrolmentView& v) {
  return flash("Enrolment " + std::to_string(v.id) + " for group " + v.group +
               " created. This is the only time its URL is shown: copy it now.") +
         tag("p", {}, tag("code", {{"id", "enrol-url"}, {"class", "secret"}}, v.url)) +
         tag("p", {},
             "On each host: "_markup + tag("code", {}, "ruvuvaro --set-server " + v.url) + " then "_markup +
                 tag("code", {}, "ruvuvaro --register") + ".") +
         tag("p", {}, anchor("/enrolment", "Back to enrolment"));
}

// --- Alerts ----------------------------------------------------------------------------

namespace {

// A target's state, waiting events, last success and failure as cells.
Html target_cells(const AlertTargetState& t) {
  // A state of ok is good, retrying is a warning, and any other state is bad.
  const std::string state = t.state();
  const Html badge_html =
      badge(state == "ok" ? "online" : state == "retrying" ? "offline" : "missing", state);
  // Zero drops and zero failing-since show "-". The last error carries its time in brackets.
  return td(badge_html) + num_td(num(t.queued)) + num_td(num(t.delivered)) +
         num_td(t.dropped ? num(t.dropped) : std::string("-")) + td(time_text(t.last_success)) +
         td(t.failing_since ? time_text(t.failing_since) : std::string("-")) +
         td(t.last_error.empty() ? Html("-") : Html(t.last_error + " (" + time_text(t.last_error_at) + ")"));
}

}  // namespace

// Alerts: a form to add a webhook, and one table listing both webhooks and the local syslog or
// mail targets.
Html render(const AlertsView& v) {
  Html b = tag("p", {{"class", "hint"}},
               "Events go to each webhook as a JSON POST signed with "_markup +
                   tag("code", {}, "X-Ruvuvaro-Signature: sha256=HMAC") +
                   " (with a secret), in order, retried with back-off until taken. Syslog and mail are options of "
                   "the server ("_markup +
                   tag("code", {}, "--syslog") + ", "_markup + tag("code", {}, "--smtp") + ")."_markup);
  Html events;
  // One checkbox per known event, named event_<name>, so the selected events arrive as separate
  // fields.
  for (const char* e : kAlertEvents) {
    events += tag("label", {},
                  void_tag("input", {{"type", "checkbox"}, {"name", std::string("event_") + e}, {"value", "1"}}) +
                      " "_markup + Html(e));
  }
  b += post_form({{"class", "inline"}, {"method", "post"}, {"action", "/alerts/add"}}, v.csrf,
                 label("URL", void_tag("input", {{"type", "url"}, {"name", "url"}, {"required", "required"},
                                                 {"placeholder", "https://siem.example.org/in"}})) +
                     events +
                     label("Secret", void_tag("input", {{"type", "password"}, {"name", "secret"},
                                                        {"autocomplete", "off"}})) +
                     submit("Add webhook"));
  Html head = num_th("Id") + th("Target") + th("Events") + th("State") + num_th("Waiting") + num_th("Delivered") +
              num_th("Dropped") + th("Last success") + th("Failing since") + th("Last error") + th("");
  Html rows;
  for (const AlertHook& h : v.hooks) {
    std::string events_text;
    // Joins the hook's events with commas.
    for (const std::string& e : h.events) events_text += (events_text.empty() ? "" : ", ") + e;
    rows += tr(num_td(std::to_string(h.id)) +
               tag("td", {{"class", "mono"}}, h.url + (h.has_secret ? " (signed)" : "")) + td(events_text) +
               target_cells(h.target) +
               td(id_form("/alerts/remove", v.csrf, h.id,
                          button({{"type", "submit"}, {"class", "danger small"}}, "Remove"))));
  }
  for (const AlertTargetState& t : v.local) {
    // Local targets have no id, receive every event and cannot be removed here, so their id and
    // action cells stay empty.
    rows += tr(num_td("-") + td(t.name) + td("every event") + target_cells(t) + td(Html()));
  }
  // The single empty row spans all 11 header columns.
  if (v.hooks.empty() && v.local.empty()) rows = empty_row(11, "No webhook, syslog or mail yet.");
  return b + tag("table", {{"id", "alerts"}}, thead(head) + tag("tbody", {}, rows));
}

// --- Updates ---------------------------------------------------------------------------

Html render(const UpdatesView& v) {
  // Updates: the published versions and digests, then how widely each version is in use.
  const Published& p = v.published;
  // Empty values read "-".
  auto value = [](const std::string& s) -> Html { return s.empty() ? "-" : s; };
  Html b = tag("dl", {{"class", "facts"}},
               fact("Signatures", value(p.sigs_version ? "v" + std::to_string(p.sigs_version) : "none published")) +
                   fact("Signatures SHA-256", value(p.sigs_sha256)) +
                   fact("Rules", value(p.rules_version ? "v" + std::to_string(p.rules_version) : "none published")) +
                   fact("Rules SHA-256", value(p.rules_sha256)) +
                   fact("Engine", value(p.version.empty() ? "none published" : p.version)) +
                   fact("Engine SHA-256", value(p.exe_sha256))) +
           tag("p", {{"class", "hint"}},
               "Publish with "_markup + tag("code", {}, "ruvuvaro-server publish-sigs FILE") + ", "_markup +
                   tag("code", {}, "ruvuvaro-server publish-rules FILE_OR_DIR...") + " and "_markup +
                   tag("code", {}, "ruvuvaro-server publish-engine PACKAGE --version X.Y.Z") + " on the server.");
  // Shares are taken out of v.hosts. A row whose version equals current gets a "current" badge. An
  // empty current, meaning nothing is published, marks no row.
  auto adoption = [&](const char* title, const std::vector<VersionCount>& rows, const std::string& current,
                      const char* prefix) {
    Html body;
    for (const VersionCount& c : rows) {
      Html version = prefix + Html(c.version.empty() ? "(unknown)" : c.version);
      if (!current.empty() && c.version == current) version += " "_markup + badge("online", "current");
      body += tr(td(version) + num_td(num(c.hosts)) + share(percent(c.hosts, v.hosts)));
    }
    // An empty table gets a row spanning its 3 columns.
    if (rows.empty()) body += empty_row(3, "No hosts yet.");
    return tag(
        "section", {},
        tag("h2", {}, title) + tag("table", {{"class", "narrow"}},
                                   thead(th("Version") + num_th("Hosts") + th("Share")) + tag("tbody", {}, body)));
  };
  return b +
         tag("div", {{"class", "split"}},
             adoption("Signature versions in use", v.sigs, p.sigs_version ? std::to_string(p.sigs_version) : "", "v") +
                 adoption("Rules versions in use", v.rules, p.rules_version ? std::to_string(p.rules_version) : "",
                          "v") +
                 adoption("Agent versions in use", v.agents, p.version, ""));
}

// --- Users and API tokens -------------------------------------------------------------

Html render(const UsersView& v) {
  // Returns the three role options with current selected.
  auto roles = [](const std::string& current) {
    return option("viewer", "viewer", current) + option("operator", "operator", current) +
           option("admin", "admin", current);
  };
  Html users;
  for (const User& u : v.users) {
    Html remove;
    // There is no remove button on the signed-in user's own row.
    if (u.id != v.self_id) {
      remove = id_form("/users/remove", v.csrf, u.id,
                       button({{"type", "submit"},
                               {"class", "danger small"},
                               {"data-confirm", "Remove this user and revoke their tokens?"}},
                              "Remove"));
    }
    users += tr(td(u.name) + td(role_name(u.role)) + td(time_text(u.created_at)) + td(remove));
  }
  Html tokens;
  for (const ApiToken& t : v.tokens) {
    // An expires_at of zero means the token never expires. Otherwise the token counts as expired
    // from that moment on.
    const bool expired = t.expires_at != 0 && t.expires_at <= v.now;
    // Revoked takes precedence over expired. Only a live token gets a revoke button.
    const Html state = t.revoked ? status_badge("revoked")
                       : expired ? status_badge("expired")
                                 : id_form("/tokens/revoke", v.csrf, t.id,
                                           button({{"type", "submit"}, {"class", "danger small"}}, "Revoke"));
    // Only the token's tail is shown, after an ellipsis.
    tokens += tr(td(t.name) + td(role_name(t.role)) + tag("td", {{"class", "mono"}}, "…" + t.tail) + td(t.owner) +
                 td(time_text(t.created_at)) + td(time_text(t.expires_at)) + td(ago(v.now, t.last_used)) + td(state));
  }
  // The empty row spans the 8 token columns.
  if (v.tokens.empty()) tokens += empty_row(8, "No tokens yet.");
  const Html user_section =
      tag("h2", {}, "Users") +
      tag("table", {{"id", "users"}},
          thead(th("Name") + th("Role") + th("Created") + th("")) + tag("tbody", {}, users)) +
      tag("h3", {}, "New user") +
      post_form(
          {{"class", "stack"}, {"method", "post"}, {"action", "/users/add"}}, v.csrf,
          label("Name",
                void_tag("input",
                         {{"name", "name"}, Attr::flag("required"), {"maxlength", "64"}, {"autocomplete", "off"}})) +
              label("Role", select_list("role", roles("viewer"))) +
              label("Password", void_tag("input", {{"type", "password"},
                                                   {"name", "password"},
                                                   Attr::flag("required"),
                                                   {"minlength", std::to_string(kMinPasswordLength)},
                                                   {"autocomplete", "new-password"}})) +
              submit("Add user"));
  const Html token_section =
      tag("h2", {}, "API tokens") +
      tag("table", {{"id", "tokens"}},
          thead(th("Name") + th("Role") + th("Token") + th("Owner") + th("Created") + th("Expires") + th("Last used") +
                th("")) +
              tag("tbody", {}, tokens)) +
      tag("h3", {}, "New API token") +
      post_form(
          {{"class", "inline"}, {"method", "post"}, {"action", "/tokens/add"}}, v.csrf,
          label("Name", void_tag("input", {{"name", "name"}, Attr::flag("required"), {"maxlength", "64"}})) +
              label("Role", select_list("role", roles("viewer"))) +
              label("Expires",
                    select_list("expires", option("never", "never", "90d") + option("1d", "in 1 day", "90d") +
                                               option("30d", "in 30 days", "90d") + option("90d", "in 90 days", "90d") +
                                               option("365d", "in a year", "90d"))) +
              submit("Create token"));
  return tag("div", {{"class", "split"}},
             tag("section", {}, user_section) + tag("section", {{"class", "wide"}}, token_section));
}

// Shown once after creation, with the token and how to send it as a bearer token to the API.
Html render(const NewTokenView& v) {
  return flash("Token " + v.name + " created with the " + role_name(v.role) +
               " role. This is the only time it is shown: copy it now.") +
         tag("p", {}, tag("code", {{"id", "token"}, {"class", "secret"}}, v.token)) +
         tag("p", {},
             "Use it as "_markup + tag("code", {}, "Authorization: Bearer TOKEN") + " on "_markup +
                 tag("code", {}, "/api/v1/") + ".") +
         tag("p", {}, anchor("/users", "Back to users and tokens"));
}

// --- Audit log --------------------------------------------------------------------------

Html render(const AuditView& v) {
  Html rows;
  for (const AuditEntry& e : v.entries) {
    rows +=
        tr(td(time_text(e.at)) + td(e.actor) + tag("td", {{"class", "mono"}}, e.address) + td(e.action) + td(e.detail));
  }
  // The empty row spans the 5 audit columns.
  if (v.entries.empty()) rows += empty_row(5, "Nothing yet.");
  Html b = tag("table", {{"id", "audit"}},
               thead(th("When") + th("Who") + th("From") + th("Action") + th("Detail")) + tag("tbody", {}, rows));
  // A full page offers an older-page link whose before parameter is the last entry's id.
  if (v.entries.size() == v.page) b += next_link("/audit?before=" + std::to_string(v.entries.back().id), "Older →");
  return b;
}
