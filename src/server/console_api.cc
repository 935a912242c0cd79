// /api/v1/: the console's data as JSON for automation, behind named bearer
// tokens. Cookies are not looked at here, so a browser session cannot be
// turned against the API; a token's role gates each call as a user's role
// gates the pages.
#include <map>

#include <nlohmann/json.hpp>

#include "server/console_app.h"
#include "server/console_views.h"
#include "server/secrets.h"

namespace {

using nlohmann::json;

// Page size used when a list call gives no "limit", and for the host page's own detection list.
constexpr std::size_t kDefaultLimit = 100;
// Upper bound for "limit": limit_of refuses anything above it rather than clamping.
constexpr std::size_t kMaxLimit = 1000;

// Serialises compactly with non-ASCII text kept as UTF-8. The replace handler turns invalid UTF-8
// from stored strings into U+FFFD instead of throwing mid-reply.
void reply(web::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Every API error has the same shape, {"error": TEXT}, with the status telling its kind.
void refuse(web::Response& res, int status, const std::string& error) { reply(res, status, {{"error", error}}); }

// Status and health are computed against `now`, so the same stored host can read differently from
// one call to the next. "possible_duplicate_of" carries duplicate_of as stored.
json host_json(const Host& h, std::int64_t now) {
  return {{"install_id", h.install_id},     {"hostname", h.hostname},         {"status", h.status(now)},
          {"group", h.group},               {"address", h.address},           {"version", h.version},
          {"platform", h.platform},         {"sigs_version", h.sigs_version}, {"rules_version", h.rules_version},
          {"scanned", h.scanned},
          {"detected", h.detected},         {"last_quick", h.last_quick},     {"last_full", h.last_full},
          {"reports_dropped", h.reports_dropped}, {"update_state", h.update_state}, {"first_seen", h.first_seen},
          {"protection", h.protection}, {"protection_reason", h.protection_reason}, {"health", h.health(now)},
          {"realtime_mode", h.mode()}, {"blocked", h.blocked}, {"allowed_on_timeout", h.allowed_on_timeout},
          {"cached_decisions", h.cached_decisions},
          {"last_seen", h.last_seen},       {"possible_duplicate_of", h.duplicate_of}};
}

json detection_json(const Detection& d) {
  return {{"id", d.id},       {"install_id", d.install_id}, {"hostname", d.hostname}, {"address", d.address},
          {"received_at", d.received_at}, {"threat", d.threat}, {"path", d.path}, {"sha256", d.sha256},
          {"action", d.action}};
}

// An empty heuristics text is sent as null, the same value the group change call accepts to mean
// each agent's own setting. The policy version is derived from the group id and its stored
// counter, not sent raw.
json group_json(const Group& g) {
  return {{"name", g.name},
          {"realtime", g.realtime},
          {"scan_hours", g.scan_hours},
          {"missing_days", g.missing_days},
          {"expire_days", g.expire_days},
          {"heuristics", g.heuristics.empty() ? json(nullptr) : json(g.heuristics)},
          {"policy_version", fleet_policy_version(g.id, g.policy_version)}};
}

// An empty group scope means every group and is sent as null, matching the null "group" the allow
// and exclusion calls accept.
json scope_json(const std::string& group) { return group.empty() ? json(nullptr) : json(group); }

// Declared ahead so command_from can use it before its definition below.
bool whole(const json& v, std::int64_t min, std::int64_t max);

// The state is computed from the command and `now` by command_state_text, not read from a stored
// field.
json command_json(const AgentCommand& c, std::int64_t now) {
  return {{"id", c.id},           {"install_id", c.install_id}, {"hostname", c.hostname},
          {"type", c.type},       {"args", c.args},             {"state", command_state_text(c, now)},
          {"created_by", c.created_by}, {"created_at", c.created_at}, {"expires_at", c.expires_at},
          {"delivered_at", c.delivered_at}, {"result_at", c.result_at}, {"received_at", c.received_at},
          {"output", c.output}};
}

// The command a body asks for: {"type": T, "args": A, "expires_in": S}
// ("args" and "expires_in" may be absent). False with `why`.
bool command_from(const json& body, std::string* type, std::string* arg, std::int64_t* expires_in, std::string* why) {
  // value() returns a present member as it is, so an explicit "args": null is not replaced by the
  // default and is refused below. Only absent members take "" or kDefaultCommandExpiry.
  const json t = body.value("type", json()), a = body.value("args", json("")),
             e = body.value("expires_in", json(kDefaultCommandExpiry));
  // expires_in must be a JSON integer from 1 to kMaxDurationSeconds; 0 or a fractional 30.5 is
  // refused.
  if (!t.is_string() || !a.is_string() || !whole(e, 1, kMaxDurationSeconds)) {
    *why = "want {\"type\": TYPE, \"args\": TEXT, \"expires_in\": SECONDS}";
    return false;
  }
  *type = t.get<std::string>();
  *arg = a.get<std::string>();
  *expires_in = e.get<std::int64_t>();
  return true;
}

// An absent parameter gives 100. "0", "1001" or text that whole_number cannot read give nullopt,
// which each caller turns into a 400.
std::optional<std::size_t> limit_of(const std::string& s) {
  if (s.empty()) return kDefaultLimit;
  const std::optional<std::int64_t> n = whole_number(s);
  if (!n || *n < 1 || *n > static_cast<std::int64_t>(kMaxLimit)) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// True for a whole number within [min, max].
bool whole(const json& v, std::int64_t min, std::int64_t max) {
  // is_number_integer is false for floating JSON numbers, so 5.0 fails even though it is whole in
  // value.
  return v.is_number_integer() && v.get<std::int64_t>() >= min && v.get<std::int64_t>() <= max;
}

// A JSON object body, or nullopt.
std::optional<json> body_object(const web::Request& req) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing. A valid non-object
  // such as [1] is refused too.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

// Single entry point for every /api/v1/ request. It sets the security headers, authenticates the
// bearer token, then matches method and path in order. The first matching branch answers, and
// anything unmatched ends in the 404 at the bottom.
void Console::api(const web::Request& req, web::Response& res) {
  security_headers(res);
  const std::int64_t now = now_s();
  const std::string auth = req.get_header_value("Authorization");
  // "Bearer " is 7 characters, so a size of 7 or less means the token text is empty.
  if (!auth.starts_with("Bearer ") || auth.size() <= 7)
    return refuse(res, 401, "missing bearer token (Authorization: Bearer TOKEN)");
  ApiToken t;
  bool found = false;
  // The token is looked up by its secret_hash, never by the presented text. A database failure
  // answers 503 with Retry-After before any token check is made.
  if (store_.token(secret_hash(auth.substr(7)), now, &t, &found) != DbStatus::ok) {
    res.set_header("Retry-After", "10");
    return refuse(res, 503, "database busy");
  }
  if (!found) return refuse(res, 401, "unknown token");
  if (t.revoked) return refuse(res, 401, "token revoked");
  // expires_at 0 means no expiry. Otherwise the token is already expired at the very second it
  // names.
  if (t.expires_at != 0 && t.expires_at <= now) return refuse(res, 401, "token expired");

  // The caller stands in for a session with id 0, the name "token:" plus the token's name, and the
  // token's role. Calls made with it appear in the audit log under that name, and there is no
  // form.
  Call c{req, res, {0, "token:" + t.name, t.role, ""}, now, {}};
  // Roles are compared by order, so a higher role passes a lower check: an admin token passes
  // needs(Role::operator_). On refusal the 403 is already written, and callers just return.
  auto needs = [&](Role r) {
    if (t.role >= r) return true;
    refuse(res, 403, std::string("this call needs a token with the ") + role_name(r) + " role");
    return false;
  };
  auto busy = [&] {
    res.set_header("Retry-After", "10");
    refuse(res, 503, "database busy");
  };
  // Strips the "/api/v1" prefix, so "/api/v1/hosts/abc" becomes "/hosts/abc" for the matches
  // below.
  const std::string path = req.path.substr(std::string("/api/v1").size());
  const bool get = req.method == "GET";
  auto param = [&](const std::string& k) { return req.get_param_value(k.c_str()); };

  if (get && path == "/hosts") {
    HostQuery q;
    std::string why;
    std::optional<std::size_t> limit = limit_of(param("limit"));
    // The query's own errors are reported before a bad limit.
    if (!host_query_from(param, &q, &why)) return refuse(res, 400, why);
    if (!limit) return refuse(res, 400, "limit is 1 to 1000");
    q.limit = *limit;
    std::vector<Host> hosts;
    std::int64_t total = 0;
    if (fleet_.hosts(q, now, &hosts, &total) != DbStatus::ok) return busy();
    json out = {{"total", total}, {"hosts", json::array()}, {"next", nullptr}};
    for (const Host& h : hosts) out["hosts"].push_back(host_json(h, now));
    // A cursor is offered only when the page came back full. A last page holding exactly `limit`
    // hosts still yields a cursor, and following it gives an empty page.
    if (hosts.size() == q.limit) out["next"] = host_cursor(hosts.back());
    return reply(res, 200, out);
  }
  // The second test rejects any further segment, so "/hosts/abc" matches here but
  // "/hosts/abc/move" does not.
  if (get && path.starts_with("/hosts/") && path.find('/', 7) == std::string::npos) {
    Host h;
    if (fleet_.host(path.substr(7), &h, &found) != DbStatus::ok) return busy();
    if (!found) return refuse(res, 404, "no such host");
    DetectionQuery dq;
    dq.host = h.install_id;
    dq.limit = kDefaultLimit;
    std::vector<Detection> ds;
    // No total is wanted here, hence nullptr. The host view carries at most kDefaultLimit
    // detections.
    if (fleet_.detections(dq, now, &ds, nullptr) != DbStatus::ok) return busy();
    std::vector<QuarantineEntry> quarantine;
    if (CommandStore(fleet_).quarantine(h.install_id, &quarantine) != DbStatus::ok) return busy();
    json out = host_json(h, now);
    out["detections"] = json::array();
    for (const Detection& d : ds) out["detections"].push_back(detection_json(d));
    out["quarantine"] = json::array();
    for (const QuarantineEntry& e : quarantine) {
      out["quarantine"].push_back({{"id", e.entry_id}, {"date", e.quarantined_at}, {"threat", e.threat},
                                   {"path", e.path}, {"size", e.size}, {"sha256", e.sha256}});
    }
    return reply(res, 200, out);
  }
  if (!get && path.starts_with("/hosts/") && path.ends_with("/move")) {
    if (!needs(Role::operator_)) return;
    // Cuts the id out between "/hosts/" (7) and "/move" (5). For "/hosts/abc/move" (15
    // characters), substr(7, 3) gives "abc".
    const std::string id = path.substr(7, path.size() - 7 - 5);
    std::optional<json> body = body_object(req);
    // On a non-const object, json's operator[] inserts null for a missing key, so an absent
    // "group" fails is_string and is refused.
    if (!body || !(*body)["group"].is_string()) return refuse(res, 400, "want {\"group\": NAME}");
    const OpResult r = ops_.move_host(actor(c), id, (*body)["group"].get<std::string>(), now);
    if (r.outcome == Outcome::no_group) return refuse(res, 404, "no such group");
    if (r.outcome == Outcome::no_host) return refuse(res, 404, "no such host");
    if (!r.ok()) return busy();
    return reply(res, 200, {{"ok", true}});
  }
  if (!get && ((path.starts_with("/hosts/") && path.ends_with("/commands")) || path == "/commands")) {
    // Each type's role is checked by the operation; a viewer may give none.
    if (!needs(Role::operator_)) return;
    std::optional<json> body = body_object(req);
    if (!body) return refuse(res, 400, "want a JSON object");
    std::string type, arg, why;
    std::int64_t expires_in = 0;
    if (!command_from(*body, &type, &arg, &expires_in, &why)) return refuse(res, 400, why);
    std::vector<std::string> ids;
    const bool all = path == "/commands";
    if (all) {
      // {"filter": {"group": ..., "status": ..., "q": ..., "version": ..., "mode": ...}}: every host it matches.
      const json filter = body->value("filter", json::object());
      if (!filter.is_object()) return refuse(res, 400, "filter is an object of host filters");
      std::map<std::string, std::string> given;
      for (const auto& [k, v] : filter.items()) {
        // Every filter value must be a JSON string, because host_query_from reads the same texts a
        // query string would give.
        if (!v.is_string()) return refuse(res, 400, "filter values are texts");
        given[k] = v.get<std::string>();
      }
      HostQuery q;
      // Absent keys answer "", which the host_query_from contract treats as a parameter not given.
      if (!host_query_from([&](const std::string& k) { return given.count(k) ? given[k] : std::string(); }, &q,
                           &why))
        return refuse(res, 400, why);
      std::vector<Host> hosts;
      if (fleet_.hosts(q, now, &hosts) != DbStatus::ok) return busy();
      for (const Host& h : hosts) ids.push_back(h.install_id);
      // An empty match is a 404, so a bulk command never queues nothing silently.
      if (ids.empty()) return refuse(res, 404, "no host matches the filter");
    } else {
      // Cuts the id out between "/hosts/" (7) and "/commands" (9). For "/hosts/abc/commands" (19
      // characters) this gives "abc".
      ids.push_back(path.substr(7, path.size() - 7 - 9));
    }
    std::vector<std::int64_t> queued;
    // The token's role and the `all` flag go to the operation, which decides per command type
    // whether this caller may give it. `queued` receives the new command ids sent back with 201.
    const OpResult r = ops_.queue_command(actor(c), t.role, type, arg, expires_in, ids, all, now, &queued, &why);
    if (r.outcome == Outcome::bad_command) return refuse(res, 400, why);
    if (r.outcome == Outcome::not_allowed) return refuse(res, 403, why);
    if (r.outcome == Outcome::no_host) return refuse(res, 404, "no such host");
    if (!r.ok()) return busy();
    return reply(res, 201, {{"ids", queued}});
  }
  if (get && path == "/commands") {
    CommandQuery q;
    q.install_id = param("host");
    std::optional<std::size_t> limit = limit_of(param("limit"));
    if (!limit) return refuse(res, 400, "limit is 1 to 1000");
    q.limit = *limit;
    std::vector<AgentCommand> cs;
    // The host filter is passed as given, and an absent "host" parameter arrives as "".
    if (CommandStore(fleet_).list(q, &cs) != DbStatus::ok) return busy();
    json out = json::array();
    for (const AgentCommand& cmd : cs) out.push_back(command_json(cmd, now));
    return reply(res, 200, {{"commands", out}});
  }
  if (get && path == "/detections") {
    DetectionQuery q;
    std::string why;
    std::optional<std::size_t> limit = limit_of(param("limit"));
    if (!detection_query_from(param, now, &q, &why)) return refuse(res, 400, why);
    if (!limit) return refuse(res, 400, "limit is 1 to 1000");
    q.limit = *limit;
    std::vector<Detection> ds;
    std::int64_t total = 0;
    if (fleet_.detections(q, now, &ds, &total) != DbStatus::ok) return busy();
    json out = {{"total", total}, {"detections", json::array()}, {"next", nullptr}};
    for (const Detection& d : ds) out["detections"].push_back(detection_json(d));
    // The detections cursor is the last row's id as text, unlike the host cursor built by
    // host_cursor.
    if (ds.size() == q.limit) out["next"] = std::to_string(ds.back().id);
    return reply(res, 200, out);
  }
  if (get && path == "/groups") {
    std::vector<Group> groups;
    if (fleet_.groups(&groups) != DbStatus::ok) return busy();
    json out = json::array();
    for (const Group& g : groups) out.push_back(group_json(g));
    return reply(res, 200, {{"groups", out}});
  }
  if (!get && path.starts_with("/groups/") && path.find('/', 8) == std::string::npos) {
    // Changing a group's policy needs an admin token, as the header's roles say.
    if (!needs(Role::admin)) return;
    std::optional<json> body = body_object(req);
    if (!body) return refuse(res, 400, "want a JSON object");
    GroupChange change;
    // Each member is checked in turn. Any member other than a boolean "realtime" or a valid or
    // null "heuristics" must name a policy limit and carry an integer set_policy_number accepts.
    // One bad member refuses the whole call before any change is made.
    for (const auto& [k, v] : body->items()) {
      const PolicyLimit* l = policy_limit(k);
      if (k == "realtime" && v.is_boolean()) change.realtime = v.get<bool>();
      // null: each agent's own setting.
      else if (k == "heuristics" && (v.is_null() || (v.is_string() && valid_heuristics(v.get<std::string>()))))
        change.heuristics = v.is_null() ? "" : v.get<std::string>();
      else if (!l || !v.is_number_integer() || !set_policy_number(*l, v.get<std::int64_t>(), &change))
        return refuse(res, 400, "bad member " + k);
    }
    const std::string name = path.substr(8);
    // The audit detail is the group name followed by the request body as sent.
    const OpResult r = ops_.change_group(actor(c), name, change, now, name + " " + body->dump());
    if (r.outcome == Outcome::no_group) return refuse(res, 404, "no such group");
    if (!r.ok()) return busy();
    Group g;
    // The group is read back after the change, so the reply shows the stored values, including the
    // new policy version.
    if (fleet_.group_by_name(name, &g, &found) != DbStatus::ok) return busy();
    return reply(res, 200, group_json(g));
  }
  if (path == "/allow" || path == "/allow/remove" || path == "/exclusions" || path == "/exclusions/remove") {
    const bool allow = path.starts_with("/allow");
    // Only one of the two lists is filled by the chosen query, so one of the loops below always
    // runs over an empty vector. Without a "group" parameter the id stays unset.
    if (get && !path.ends_with("/remove")) {
      std::optional<std::int64_t> id;
      if (!param("group").empty()) {
        Group g;
        if (fleet_.group_by_name(param("group"), &g, &found) != DbStatus::ok) return busy();
        if (!found) return refuse(res, 404, "no such group");
        id = g.id;
      }
      json out = json::array();
      std::vector<FleetAllowEntry> entries;
      std::vector<FleetExclusion> paths;
      if ((allow ? fleet_.fleet_allow_list(id, true, &entries) : fleet_.fleet_exclusion_list(id, true, &paths)) !=
          DbStatus::ok)
        return busy();
      for (const FleetAllowEntry& e : entries) {
        out.push_back({{"sha256", e.sha256}, {"note", e.note}, {"group", scope_json(e.group)},
                       {"added_by", e.added_by}, {"added_at", e.added_at}});
      }
      for (const FleetExclusion& e : paths) {
        out.push_back({{"path", e.path}, {"group", scope_json(e.group)}, {"added_by", e.added_by},
                       {"added_at", e.added_at}});
      }
      return reply(res, 200, {{allow ? "allow" : "exclusions", out}});
    }
    // The /remove paths take only POST.
    if (get) return refuse(res, 404, "no such call");
    // {"sha256": HEX, "note": TEXT} or {"path": PATH}, with "group": NAME
    // (absent or null: every group). The role is the operation's to check.
    std::optional<json> body = body_object(req);
    const char* key = allow ? "sha256" : "path";
    // A missing or unparsable body leaves all three values null. The value fails is_string, and
    // the call ends in the 400 below.
    const json value = body ? body->value(key, json()) : json(), group = body ? body->value("group", json()) : json(),
               note = body ? body->value("note", json("")) : json();
    if (!value.is_string() || !(group.is_null() || group.is_string()) || !note.is_string())
      return refuse(res, 400, std::string("want {\"") + key + "\": TEXT, \"group\": NAME or null" +
                                  (allow ? ", \"note\": TEXT}" : "}"));
    // An absent or null group becomes "", meaning the entry applies to every group.
    const std::string g = group.is_null() ? "" : group.get<std::string>(), v = value.get<std::string>();
    const bool remove = path.ends_with("/remove");
    std::string why;
    const OpResult r = allow ? (remove ? ops_.allow_remove(actor(c), t.role, g, v, now, &why)
                                       : ops_.allow_add(actor(c), t.role, g, v, note.get<std::string>(), now, &why))
                             : (remove ? ops_.exclude_remove(actor(c), t.role, g, v, now, &why)
                                       : ops_.exclude_add(actor(c), t.role, g, v, now, &why));
    switch (r.outcome) {
      // Adding answers 201 and removing answers 200. Any outcome not listed, such as a database
      // failure, falls to busy().
      case Outcome::done: return reply(res, remove ? 200 : 201, {{"ok", true}});
      case Outcome::bad_value: return refuse(res, 400, why);
      case Outcome::not_allowed: return refuse(res, 403, why);
      case Outcome::no_group: return refuse(res, 404, "no such group");
      case Outcome::no_entry: return refuse(res, 404, "not listed");
      case Outcome::exists: return refuse(res, 409, "listed already");
      case Outcome::full: return refuse(res, 409, "the list is full");
      default: return busy();
    }
  }
  if (get && path == "/enrolments") {
    if (!needs(Role::operator_)) return;
    std::vector<Enrolment> es;
    if (fleet_.enrolments(&es) != DbStatus::ok) return busy();
    json out = json::array();
    for (const Enrolment& e : es) {
      out.push_back({{"id", e.id}, {"hint", e.hint}, {"group", e.group}, {"created_at", e.created_at},
                     {"expires_at", e.expires_at}, {"max_uses", e.max_uses}, {"uses", e.uses},
                     {"revoked", e.revoked}});
    }
    return reply(res, 200, {{"enrolments", out}});
  }
  if (!get && path == "/enrolments") {
    if (!needs(Role::operator_)) return;
    std::optional<json> body = body_object(req);
    if (!body || !(*body)["group"].is_string()) return refuse(res, 400, "want {\"group\": NAME, ...}");
    // Both default to 0 when absent and must be JSON integers. expires_in is limited to
    // kMaxDurationSeconds and max_uses to one billion.
    const json expires = body->value("expires_in", json(0)), uses = body->value("max_uses", json(0));
    if (!whole(expires, 0, kMaxDurationSeconds) || !whole(uses, 0, 1000000000))
      return refuse(res, 400, "expires_in (seconds) and max_uses are whole numbers");
    NewEnrolment e;
    const OpResult r = ops_.add_enrolment(actor(c), (*body)["group"].get<std::string>(), expires.get<std::int64_t>(),
                                          uses.get<std::int64_t>(), now, &e);
    if (r.outcome == Outcome::no_group) return refuse(res, 404, "no such group");
    if (r.outcome == Outcome::random_failed) return refuse(res, 500, "random generator failed");
    if (!r.ok()) return busy();
    // The enrolment secret appears only in this reply, as a path and as a full URL on the agents'
    // base address.
    return reply(res, 201,
                 {{"id", e.id}, {"path", "/e/" + e.secret}, {"url", options_.agent_base_url + "/e/" + e.secret}});
  }
  if (!get && path.starts_with("/enrolments/") && path.ends_with("/revoke")) {
    if (!needs(Role::operator_)) return;
    // Cuts the id out between "/enrolments/" (12) and "/revoke" (7). "/enrolments/42/revoke" gives
    // "42", and an id whole_number cannot read answers 404.
    const std::optional<std::int64_t> id = whole_number(path.substr(12, path.size() - 12 - 7));
    if (!id) return refuse(res, 404, "no such enrolment");
    const OpResult r = ops_.revoke_enrolment(actor(c), *id, now);
    if (r.outcome == Outcome::no_enrolment) return refuse(res, 404, "no such enrolment");
    if (!r.ok()) return busy();
    return reply(res, 200, {{"ok", true}});
  }
  if (get && path == "/hooks") {
    if (!needs(Role::admin)) return;
    std::vector<AlertHook> hooks;
    if (AlertStore(fleet_).hooks(&hooks) != DbStatus::ok) return busy();
    json out = json::array();
    for (const AlertHook& h : hooks) out.push_back(hook_json(h));
    return reply(res, 200, {{"hooks", out}});
  }
  if (!get && path == "/hooks") {
    if (!needs(Role::admin)) return;
    std::optional<json> body = body_object(req);
    if (!body || !(*body)["url"].is_string() || !(*body)["events"].is_array() ||
        !body->value("secret", json("")).is_string())
      return refuse(res, 400, "want {\"url\": URL, \"events\": [EVENT, ...], \"secret\": S}");
    std::string events;
    // Event names are joined with commas, so ["a", "b"] is passed on as "a,b" and an empty array
    // as "".
    for (const json& e : (*body)["events"]) {
      if (!e.is_string()) return refuse(res, 400, "events are names");
      events += (events.empty() ? "" : ",") + e.get<std::string>();
    }
    std::int64_t id = 0;
    std::string why;
    // An absent secret is passed as "". The URL and events are checked by add_hook, which reports
    // bad_hook with its reason.
    const OpResult r = ops_.add_hook(actor(c), (*body)["url"].get<std::string>(), events,
                                     body->value("secret", std::string()), now, &id, &why);
    if (r.outcome == Outcome::bad_hook) return refuse(res, 400, why);
    if (!r.ok()) return busy();
    return reply(res, 201, {{"id", id}});
  }
  if (!get && path.starts_with("/hooks/") && path.ends_with("/remove")) {
    if (!needs(Role::admin)) return;
    // "/hooks/5/remove" (15 characters) minus "/hooks/" (7) and "/remove" (7) leaves "5".
    const std::optional<std::int64_t> id = whole_number(path.substr(7, path.size() - 7 - 7));
    if (!id) return refuse(res, 404, "no such hook");
    const OpResult r = ops_.remove_hook(actor(c), *id, now);
    if (r.outcome == Outcome::no_hook) return refuse(res, 404, "no such hook");
    if (!r.ok()) return busy();
    return reply(res, 200, {{"ok", true}});
  }
  // Reached for any path or method no branch above matched, including a GET on a POST-only path.
  refuse(res, 404, "no such call");
}
