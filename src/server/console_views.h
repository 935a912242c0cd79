// The console's pages as views: for each page a struct that its handler
// (console_pages.cc) fills from the request and the store, and a function
// that renders it. A view only shows what it is given; every text in it
// reaches the page as Html, escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/alert_store.h"
#include "server/command_store.h"
#include "server/console_store.h"
#include "server/html.h"
#include "server/release.h"
#include "server/store.h"

// Rows on a page of hosts or detections unless the link asks for others.
inline constexpr std::size_t kConsolePageRows = 50;
// The latest detections the dashboard lists.
inline constexpr std::size_t kDashboardDetections = 20;
// The hosts page counts the hosts that match up to this many; past it, it
// says "more than".
inline constexpr std::size_t kHostsCounted = 10000;

// "LAST_SEEN.INSTALL_ID", the host list's keyset cursor.
std::string host_cursor(const Host& h);
// Text times: "2024-05-01 12:00 UTC", "never" for 0.
std::string time_text(std::int64_t t);

// A link's query from name/value pairs, empty values left out.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string query(const QueryPairs& kv);
// The filters of a host list as its links carry them.
QueryPairs host_filters(const HostQuery& q);

// The frame around every page of a signed-in user.
struct PageFrame {
  std::string title;
  std::string active;  // the path of the menu's entry shown as current
  std::string user;
  Role role = Role::viewer;
  std::string csrf;
};
Html render_page(const PageFrame& f, const Html& body);
// A refusal's body within the frame, and the page for a caller who is not
// signed in.
Html render_error(const std::string& text);
Html render_signed_out_error(const std::string& text);
// The sign-in page, with a message (none when empty) and the name typed.
Html render_login(const std::string& message, const std::string& name);

// A bar per day, drawn as SVG on the server (the pages run no script for
// it): each bar carries its day and count as a tooltip. `what` names the
// counted thing ("detections", "hosts reporting").
Html render_day_chart(const DayCounts& days, const std::string& what);

struct DashboardView {
  DayCounts detection_days, reporting_days;
  Dashboard counts;
  std::vector<Detection> latest;  // the newest detections, newest first
  std::int64_t now = 0;
  std::vector<VersionCount> versions;
  std::int64_t sigs_version = 0;  // published, 0 for none
  std::int64_t counted_at = 0;    // when the hosts were counted (server/fleet_summary.h)
};
Html render(const DashboardView& v);

struct HostsView {
  HostQuery query;
  std::vector<Host> hosts;
  std::vector<Group> groups;
  std::int64_t total = 0;
  bool total_more = false;  // more match than `total`, which is where counting stopped
  std::int64_t from = 1;  // the first row's number
  std::size_t per = kConsolePageRows;
  std::string flash;  // the outcome of a bulk action, "" for none
  bool can_act = false;
  std::string csrf;
  std::int64_t now = 0;
};
Html render(const HostsView& v);

struct HostView {
  DayCounts detection_days, reporting_days;
  Host host;
  std::vector<Detection> detections;
  std::int64_t total = 0;     // detections in all
  std::vector<Group> groups;  // read only when can_act
  std::vector<AgentCommand> commands;  // the latest, newest first
  std::vector<QuarantineEntry> quarantine;  // as the agent last reported it
  std::string flash;  // the outcome of a command given, "" for none
  bool can_act = false;
  bool admin = false;  // may give the quarantine commands
  std::string csrf;
  std::int64_t now = 0;
};
Html render(const HostView& v);

struct DetectionsView {
  DetectionQuery query;
  std::string since;  // as the link gave it
  std::vector<Detection> detections;
  std::vector<ThreatCount> threats;
  std::vector<Group> groups;
  // The quarantine entry each detection became, by detection id, when its
  // host's list holds one of the same path and digest.
  std::vector<std::pair<std::int64_t, std::string>> entries;
  std::int64_t total = 0;
  std::int64_t now = 0;
};
Html render(const DetectionsView& v);

struct GroupsView {
  std::vector<Group> groups;
  bool admin = false;
  std::string csrf;
};
Html render(const GroupsView& v);

// The fleet policy: digests allowed and paths excluded, per group and for
// every group.
struct PolicyView {
  std::vector<FleetAllowEntry> allow;
  std::vector<FleetExclusion> exclude;
  std::vector<Group> groups;
  bool admin = false;
  std::string csrf;
};
Html render(const PolicyView& v);

struct EnrolmentView {
  std::vector<Enrolment> enrolments;
  std::vector<Group> groups;
  std::string base_url;  // where agents reach the server
  bool can_act = false;
  std::string csrf;
  std::int64_t now = 0;
};
Html render(const EnrolmentView& v);

// A new enrolment, whose URL is shown this once.
struct NewEnrolmentView {
  std::int64_t id = 0;
  std::string group;
  std::string url;
};
Html render(const NewEnrolmentView& v);

// The alerts' targets: the webhooks (with add and remove forms) and the
// syslog and mail of the serving process, each with its delivery state.
struct AlertsView {
  std::vector<AlertHook> hooks;
  std::vector<AlertTargetState> local;  // "syslog", "mail" when configured
  std::string csrf;
  std::int64_t now = 0;
};
Html render(const AlertsView& v);

struct UpdatesView {
  Published published;
  std::vector<VersionCount> sigs, rules, agents;
  std::int64_t hosts = 0;
};
Html render(const UpdatesView& v);

struct UsersView {
  std::vector<User> users;
  std::vector<ApiToken> tokens;
  std::int64_t self_id = 0;  // the user looking, who cannot remove themselves
  std::string csrf;
  std::int64_t now = 0;
};
Html render(const UsersView& v);

// A new API token, shown this once.
struct NewTokenView {
  std::string name;
  Role role = Role::viewer;
  std::string token;
};
Html render(const NewTokenView& v);

struct AuditView {
  std::vector<AuditEntry> entries;
  std::size_t page = 100;  // entries asked for: a full page has older ones
};
Html render(const AuditView& v);
