/*
 * Parses the server's command line and runs one of its commands. server_main finds the command in
 * a table and parses the remaining words into Args. It then opens the files the command reads and,
 * for most commands, takes the data directory owner's identity before calling the command
 * function. Commands that use the database open a Session, which chooses SQLite in --data or a
 * PostgreSQL URL, brings the schema up to date and hands out the Store and the Ops. Listing
 * commands print either a JSON array or a table whose agent-supplied text is escaped. Usage
 * mistakes print the usage text and exit with 2; other failures are logged and exit with 1.
 */
#include "server/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/fileutil.h"
#include "core/log.h"
#include "core/utf8.h"
#include "server/console_cli.h"
#include "server/console_store.h"
#include "server/copy_db.h"
#include "server/data_owner.h"
#include "server/feeds.h"
#include "server/ops.h"
#include "server/publish.h"
#include "server/release.h"
#include "server/server.h"
#include "server/signing_cmds.h"
#include "server/store.h"

namespace {

// The exit status of every usage mistake, kept apart from 1, which fail returns.
constexpr int kUsage = 2;
// The connection pool size given to each Store that a Session opens.
constexpr std::size_t kConnections = 20;  // the HTTP workers, the flusher, a spare

// Written to standard error with a usage mistake, and to standard output for help.
constexpr char kUsageText[] =
    "usage: ruvuvaro-server COMMAND [OPTIONS]\n"
    "\n"
    "  serve [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--insecure-http]\n"
    "        [--open-enrolment] [--flush-interval SECONDS]\n"
    "        [--threads N]   (workers of the agents' port, default 16)\n"
    "        [--enrol-rate N] [--enrol-rate-secret N]   (enrolments a minute from one\n"
    "        address, default 30, and through one secret, default 600; 0: no limit)\n"
    "        [--console-listen ADDR:PORT|off]   (the web console, default 127.0.0.1:8081)\n"
    "        [--console-threads N]   (the console's workers, default 4)\n"
    "        [--console-origin URL]...   (the console's own origins, default its address\n"
    "                                     and localhost/127.0.0.1 on its port)\n"
    "        [--syslog udp://|tcp://|tls://HOST:PORT]   (every alert as RFC 5424 syslog)\n"
    "        [--smtp smtp://|smtps://HOST[:PORT] --mail-from ADDRESS --mail-to ADDRESS[,ADDRESS...]]\n"
    "  migrate\n"
    "  hosts [--group NAME] [--mode block|not-blocking] [--json]\n"
    "        (not-blocking: realtime protection in notify mode, off or not said)\n"
    "  detections [--host INSTALL_ID] [--limit N] [--json]\n"
    "  group add|set NAME [--realtime on|off] [--scan-hours N] [--missing-days N] [--expire-days N]\n"
    "        [--heuristics arrivals|everywhere|report|local]   (local: each agent's own setting)\n"
    "  group list [--json]\n"
    "  enrol add --group NAME [--expires DURATION|never] [--max-uses N]\n"
    "  enrol list [--json]\n"
    "  enrol revoke ID\n"
    "  host move INSTALL_ID GROUP | host forget INSTALL_ID | host merge OLD_ID NEW_ID\n"
    "  hook add URL --events EVENT[,EVENT...] [--secret S]\n"
    "        (EVENT: detection, host-missing, update-refused, unprotected)\n"
    "  hook list [--json] | hook remove ID\n"
    "  allow add SHA256 [--note TEXT] [--group NAME] | allow remove SHA256 [--group NAME]\n"
    "  allow list [--group NAME] [--json]\n"
    "  exclude add PATH [--group NAME] | exclude remove PATH [--group NAME]\n"
    "  exclude list [--group NAME] [--json]\n"
    "        (without --group: for every group; agents apply them beside their own files)\n"
    "  command TYPE [PATH|ID] --host INSTALL_ID | --group NAME [--expires DURATION]\n"
    "        (TYPE: scan-quick, scan-full, scan PATH, update-now, status,\n"
    "         quarantine-restore ID, quarantine-delete ID, quarantine-allow ID)\n"
    "  commands [--host INSTALL_ID] [--limit N] [--json]\n"
    "  user add NAME --role admin|operator|viewer   (the password from standard input)\n"
    "  user list [--json] | user remove NAME\n"
    "  user passwd NAME   (the password from standard input) | user unlock NAME\n"
    "  publish-sigs FILE [--key FILE] [--expires DURATION]\n"
    "  publish-engine PACKAGE --version X.Y.Z [--key FILE] [--expires DURATION]\n"
    "  publish-rules FILE_OR_DIR... [--key FILE] [--expires DURATION] [--check-clean DIR...]\n"
    "  import-sigs --format hsb|csv FILE   (signature lines on standard output)\n"
    "  resign [--key FILE] [--expires DURATION]\n"
    "  keygen [--key FILE] [--force]\n"
    "  copy-db --from sqlite:PATH --to postgresql://...\n"
    "  --version\n"
    "\n"
    "Every command takes --data DIR (default /var/lib/ruvuvaro-server: the SQLite\n"
    "database and the published updates) and --db postgresql://... (the database\n"
    "instead of SQLite). Run by root on a data directory that belongs to another\n"
    "user (the service's), a command runs as that user.\n";

// Options and operands of one command.
struct Args {
  // Words that do not start with "--", in their order, wherever they stand among the options.
  std::vector<std::string> operands;
  // A repeated valued option keeps its last value.
  std::map<std::string, std::string> values;  // --name VALUE
  std::map<std::string, bool> flags;          // --name
  std::map<std::string, std::vector<std::string>> lists;  // --name VALUE, repeatable
  // When set, server_main prints it with the usage and runs no command.
  std::string error;
  // Files the command reads from where the administrator says, opened
  // before it may take the data directory owner's identity.
  std::optional<NamedFile> input;  // the operand of publish-sigs, publish-engine and import-sigs
  std::vector<NamedFile> inputs;   // the operands of publish-rules
  std::optional<NamedFile> key;    // --key of the commands that sign

  // Looks only at valued options, not at flags or lists.
  bool has(const std::string& name) const { return values.count(name) > 0; }
  // An option given with an empty value returns that empty value, not the fallback.
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool flag(const std::string& name) const { return flags.count(name) > 0; }
};

// Options that take a value; every other --name is a flag.
const char* const kValued[] = {"--data",         "--db",        "--listen",     "--tls-cert",     "--tls-key",
                               "--flush-interval", "--threads", "--group",      "--host",         "--limit",
                               "--realtime",     "--scan-hours", "--missing-days", "--expire-days", "--expires",
                               "--max-uses",     "--version",   "--from",       "--to",           "--key",
                               "--console-listen", "--role", "--console-threads",
                               "--enrol-rate",   "--enrol-rate-secret", "--format", "--events", "--secret",
                               "--syslog",       "--smtp",      "--mail-from",  "--mail-to", "--note", "--heuristics",
                               "--mode"};
const char* const kFlags[] = {"--json", "--insecure-http", "--open-enrolment", "--force"};
// Options that take a value and may be given more than once.
const char* const kRepeatable[] = {"--console-origin"};
// Options that take every value up to the next option.
const char* const kValueLists[] = {"--check-clean"};

// Classifies each word from index `from` on. Options are looked up in the four tables, and
// anything else starting with "--" is an error. The first error returns with what was parsed so
// far.
Args parse_args(const std::vector<std::string>& in, std::size_t from) {
  Args a;
  for (std::size_t i = from; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (!s.starts_with("--")) {
      a.operands.push_back(s);
      continue;
    }
    bool known = false;
    for (const char* v : kValued) {
      if (s == v) {
        known = true;
        if (i + 1 >= in.size()) {
          a.error = s + " needs a value";
          return a;
        }
        // A valued option always takes the next word, even one that starts with "--": "--note
        // --json" gives a note of "--json".
        a.values[s] = in[++i];
      }
    }
    for (const char* f : kFlags) {
      if (s == f) {
        known = true;
        a.flags[s] = true;
      }
    }
    for (const char* r : kRepeatable) {
      if (s == r) {
        known = true;
        if (i + 1 >= in.size()) {
          a.error = s + " needs a value";
          return a;
        }
        a.lists[s].push_back(in[++i]);
      }
    }
    for (const char* r : kValueLists) {
      if (s == r) {
        known = true;
        const std::size_t before = a.lists[s].size();
        while (i + 1 < in.size() && !in[i + 1].starts_with("--")) a.lists[s].push_back(in[++i]);
        if (a.lists[s].size() == before) {
          a.error = s + " needs a value";
          return a;
        }
      }
    }
    if (!known) {
      a.error = "unknown option " + s;
      return a;
    }
  }
  return a;
}

int usage(const std::string& why) {
  // A blank reason prints only the usage text.
  if (!why.empty()) std::fprintf(stderr, "ruvuvaro-server: %s\n", why.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int fail(const std::string& why) {
  // Logged at error level. The command exits with 1.
  log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
  return 1;
}

// Zero or a negative time means the event never happened.
std::string time_text(std::int64_t t) { return t <= 0 ? "never" : utc_text(t); }

// Text from agents, made safe for a terminal: control bytes as \xNN.
std::string shown(const std::string& s) {
  // A byte 0x1b becomes the four characters \x1b. Bytes of 0x80 and above pass unchanged. Empty
  // text shows as "-".
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "-" : out;
}

// Prints rows under a header, each column as wide as its widest cell.
// Cells hold what agents sent (names, paths): each is made safe for a
// terminal first, as the agent does with names it prints.
void print_table(const std::vector<std::string>& header, std::vector<std::vector<std::string>> rows) {
  for (auto& r : rows) {
    // Cells are made safe first, so the widths measured below are those of the text actually
    // printed.
    for (std::string& cell : r) cell = terminal_text(cell);
  }
  std::vector<std::size_t> width(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& r : rows) {
    // Only the columns named in the header are measured.
    for (std::size_t c = 0; c < r.size() && c < width.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // Two spaces separate columns, and the last column is not padded. With a header of "ID" and
      // a cell of "123", "ID" is followed by three spaces.
      if (c + 1 < cells.size()) out += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    std::cout << out << "\n";
  };
  line(header);
  for (const auto& r : rows) line(r);
}

void print_json(const nlohmann::json& j) {
  // Two-space indentation. Bytes that are not valid UTF-8 are replaced instead of making dump
  // throw.
  std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

nlohmann::json extra_json(const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  // Parsed without exceptions. Empty or unparsable text gives an empty object, so the JSON output
  // always has an object under "extra".
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// The wording of a database failure, for messages to the administrator.
const char* db_error(DbStatus st) {
  switch (st) {
    case DbStatus::busy: return "the database is busy or cannot be reached";
    case DbStatus::constraint: return "the database refused the change";
    case DbStatus::invalid: return "the database refused a value";
    default: return "database error";
  }
}

// An operation that did not happen: the database's reason, or `why`.
int refused(const OpResult& r, const std::string& why) {
  // A database failure shows the database's reason. Any other outcome shows `why`.
  return fail(r.outcome == Outcome::db_failed ? db_error(r.db) : why);
}

// The database and the data directory of one command.
class Session {
 public:
  // Defaults to kDefaultDataDir. No --db means SQLite in the data directory.
  explicit Session(const Args& a) : data_(a.get("--data", kDefaultDataDir)), url_(a.get("--db")) {}

  // Opens the store with its schema brought up to date. A SQLite database
  // is made only by a command that may start an installation (`create`):
  // serving, migrating and adding the first records; any other command in
  // a directory without one (a mistyped --data, say) is refused rather
  // than shown an empty fleet. False after logging why.
  bool open(bool create = false) {
    if (url_.empty()) {
      struct stat st {};
      // The message names the error that stat reported, such as a missing file or a denied
      // directory.
      if (!create && stat((data_ + "/server.db").c_str(), &st) != 0) {
        fail("no database in " + data_ + " (" + std::strerror(errno) + "): is --data right? (`ruvuvaro-server migrate --data " +
             data_ + "` makes one)");
        return false;
      }
      // Reached also when create is set and server.db exists, so the directory's mode is set again
      // on every SQLite open.
      if (!make_data_dir()) return false;
      url_ = "sqlite:" + data_ + "/server.db";
    } else if (!db_url_is_postgres(url_)) {
      fail("--db wants a postgresql:// URL (SQLite lives in --data)");
      return false;
    }
    // Each open runs migrate, so every command sees the current schema, and the first command on
    // an empty database builds it.
    store_ = std::make_unique<Store>(url_, kConnections);
    std::string why;
    int applied = 0;
    if (store_->migrate(&applied, &why) != DbStatus::ok) {
      fail("cannot use the database: " + why);
      return false;
    }
    if (applied > 0) log_msg(LOG_LEVEL_INFO, "database schema brought to version %d", store_schema_version());
    return true;
  }

  bool make_data_dir() {
    // A directory that exists already is fine.
    if (make_dirs(data_.c_str()) != 0 && errno != EEXIST) {
      fail("cannot create the data directory " + data_ + ": " + std::strerror(errno));
      return false;
    }
    // The result of chmod is not checked.
    chmod(data_.c_str(), 0700);  // tokens' hashes and enrolment secrets' hashes live here
    return true;
  }

  // Notes a change this command made in the audit log.
  void audit(const std::string& action, const std::string& detail) { audit_command_line(*store_, action, detail); }
  // The operations, made by whoever ran the command.
  Ops ops() { return Ops(*store_); }
  // Every operation in one run is attributed to the same command-line actor.
  static Actor actor() { return {command_line_actor(), "", false}; }
  // The same for a command that works on files (publishing, keys): noted
  // in the installation's database when it has one (--db, or the SQLite
  // file in --data), so that a release machine that only signs gets none.
  void audit_files(const std::string& action, const std::string& detail) {
    // With no store yet, audit_files skips auditing if SQLite is chosen and the database file is
    // missing. Otherwise it opens the database without creating one. An open that fails has
    // already logged why and skips the audit.
    if (!store_) {
      struct stat st {};
      if (url_.empty() && stat((data_ + "/server.db").c_str(), &st) != 0) return;
      if (!open()) return;
    }
    audit(action, detail);
  }

  // Valid only after open returned true.
  Store& store() { return *store_; }
  const std::string& data_dir() const { return data_; }
  std::string updates_dir() const { return data_ + "/updates"; }

 private:
  std::string data_;
  std::string url_;
  std::unique_ptr<Store> store_;
};

// --- Commands -------------------------------------------------------------

int cmd_serve(const Args& a) {
  ServeOptions o;
  // Options that are absent keep ServeOptions' defaults.
  o.listen = a.get("--listen", o.listen);
  o.tls_cert = a.get("--tls-cert");
  o.tls_key = a.get("--tls-key");
  o.insecure_http = a.flag("--insecure-http");
  o.open_enrolment = a.flag("--open-enrolment");
  if (a.has("--flush-interval")) {
    std::optional<std::int64_t> n = whole_number(a.get("--flush-interval"));
    if (!n) return usage("--flush-interval wants a number of seconds");
    // The number from whole_number is narrowed to int.
    o.flush_interval_s = static_cast<int>(*n);
  }
  if (a.has("--threads")) {
    std::optional<std::int64_t> n = whole_number(a.get("--threads"));
    if (!n) return usage("--threads wants a number");
    o.threads = static_cast<int>(*n);
  }
  // The same check for both rates. Zero turns a limit off, and anything above a million is
  // refused.
  for (auto [name, field] : {std::pair{"--enrol-rate", &o.enrol_per_address},
                              std::pair{"--enrol-rate-secret", &o.enrol_per_secret}}) {
    if (!a.has(name)) continue;
    std::optional<std::int64_t> n = whole_number(a.get(name));
    if (!n || *n > 1000000) return usage(std::string(name) + " wants a number of enrolments a minute (0: no limit)");
    *field = *n;
  }
  o.console.listen = a.get("--console-listen", o.console.listen);
  if (a.has("--console-threads")) {
    std::optional<std::int64_t> n = whole_number(a.get("--console-threads"));
    if (!n) return usage("--console-threads wants a number");
    // Clamped to 100000 before narrowing to int.
    o.console.threads = static_cast<int>(std::min<std::int64_t>(*n, 100000));
  }
  // Given origins replace the default ones instead of adding to them.
  if (a.lists.count("--console-origin")) o.console.origins = a.lists.at("--console-origin");
  o.alerts.syslog = a.get("--syslog");
  o.alerts.smtp = a.get("--smtp");
  o.alerts.mail_from = a.get("--mail-from");
  // --mail-to is split on commas and empty pieces are dropped: "a@x,,b@y" gives two addresses, and
  // a trailing comma adds nothing.
  for (std::size_t at = 0, end; a.has("--mail-to") && at <= a.get("--mail-to").size(); at = end + 1) {
    const std::string to = a.get("--mail-to");
    end = std::min(to.find(',', at), to.size());
    if (end > at) o.alerts.mail_to.push_back(to.substr(at, end - at));
  }
  // The console uses the agents' port's certificate, key and --insecure-http setting.
  o.console.tls_cert = o.tls_cert;
  o.console.tls_key = o.tls_key;
  o.console.insecure_http = o.insecure_http;
  std::string why;
  // The options are checked before the database is opened, so a bad option leaves no database
  // behind.
  if (!check_serve_options(o, &why)) return fail(why);
  if (!check_console_options(o.console, &why)) return fail(why);
  Session s(a);
  // serve may create the SQLite database.
  if (!s.open(true)) return 1;
  o.updates_dir = s.updates_dir();
  // The result of make_dirs is not checked here.
  make_dirs(o.updates_dir.c_str());
  // The command's exit status is what serve_until_signalled returns.
  return serve_until_signalled(s.store(), o);
}

int cmd_migrate(const Args& a) {
  Session s(a);
  // open does the migration. This only reports the version reached.
  if (!s.open(true)) return 1;
  std::printf("database schema at version %d\n", store_schema_version());
  return 0;
}

int cmd_hosts(const Args& a) {
  Session s(a);
  if (!s.open()) return 1;
  HostQuery q;
  q.by_name = true;
  if (a.has("--group")) {
    q.group = a.get("--group");
    // A group that does not exist is a mistake, not a group without hosts.
    Group g;
    bool found = false;
    // The group is looked up only to tell a typo apart from an empty group.
    if (DbStatus st = s.store().group_by_name(q.group, &g, &found); st != DbStatus::ok) return fail(db_error(st));
    if (!found) return fail("no group " + q.group + " (ruvuvaro-server group list shows them)");
  }
  q.mode = a.get("--mode");
  // Only block and not-blocking are accepted.
  if (a.has("--mode") && q.mode != "block" && q.mode != "not-blocking")
    return usage("--mode is block or not-blocking");
  // One instant is used both for the query and for every host's status, so all rows are judged at
  // the same moment.
  const std::int64_t now = now_s();
  std::vector<Host> hosts;
  DbStatus st = s.store().hosts(q, now, &hosts);
  if (st != DbStatus::ok) return fail(db_error(st));
  if (a.flag("--json")) {
    nlohmann::json out = nlohmann::json::array();
    for (const Host& h : hosts) {
      out.push_back({{"install_id", h.install_id},     {"hostname", h.hostname},
                     {"group", h.group},               {"address", h.address},
                     {"version", h.version},           {"platform", h.platform},
                     {"sigs_version", h.sigs_version}, {"rules_version", h.rules_version},
                     {"scanned", h.scanned},           {"detected", h.detected},         {"last_quick", h.last_quick},
                     {"last_full", h.last_full},       {"reports_dropped", h.reports_dropped},
                     {"update_state", h.update_state}, {"first_seen", h.first_seen},
                     {"protection", h.protection}, {"protection_reason", h.protection_reason},
                     {"realtime_mode", h.mode()},      {"blocked", h.blocked},
                     {"allowed_on_timeout", h.allowed_on_timeout}, {"cached_decisions", h.cached_decisions},
                     {"last_seen", h.last_seen},       {"status", h.status(now)},
                     {"duplicate_of", h.duplicate_of}, {"extra", extra_json(h.extra)}});
    }
    print_json(out);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Host& h : hosts) {
    // Agent-supplied names go through shown. The install id and address are printed as stored.
    rows.push_back({h.install_id, shown(h.hostname), shown(h.group), h.address, shown(h.version),
                    std::to_string(h.sigs_version), shown(h.update_state), h.status(now), h.mode(),
                    time_text(h.last_seen),
                    std::to_string(h.detected), h.duplicate_of.empty() ? "" : "possible duplicate of " + h.duplicate_of});
  }
  print_table({"INSTALL_ID", "HOSTNAME", "GROUP", "ADDRESS", "VERSION", "SIGS", "UPDATE", "STATUS", "MODE",
               "LAST_SEEN (UTC)", "DETECTED", "NOTE"},
              rows);
  return 0;
}

int cmd_detections(const Args& a) {
  Session s(a);
  if (!s.open()) return 1;
  DetectionQuery q;
  q.install_id = a.get("--host");
  if (a.has("--limit")) {
    std::optional<std::int64_t> n = whole_number(a.get("--limit"));
    if (!n) return usage("--limit wants a number");
    // Without --limit, the query keeps DetectionQuery's default.
    q.limit = static_cast<std::size_t>(*n);
  }
  std::vector<Detection> ds;
  DbStatus st = s.store().detections(q, now_s(), &ds);
  if (st != DbStatus::ok) return fail(db_error(st));
  if (a.flag("--json")) {
    nlohmann::json out = nlohmann::json::array();
    for (const Detection& d : ds) {
      out.push_back({{"id", d.id},         {"install_id", d.install_id}, {"hostname", d.hostname},
                     {"address", d.address}, {"received_at", d.received_at}, {"threat", d.threat},
                     {"path", d.path},     {"sha256", d.sha256},         {"action", d.action},
                     {"extra", extra_json(d.extra)}});
    }
    print_json(out);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Detection& d : ds) {
    rows.push_back({std::to_string(d.id), time_text(d.received_at), shown(d.hostname), d.install_id, shown(d.threat),
                    shown(d.action), shown(d.path)});
  }
  print_table({"ID", "RECEIVED (UTC)", "HOSTNAME", "INSTALL_ID", "THREAT", "ACTION", "PATH"}, rows);
  return 0;
}

// The group settings given as options; false after reporting a bad one.
bool group_change(const Args& a, GroupChange* c, std::string* why) {
  if (a.has("--realtime")) {
    const std::string v = a.get("--realtime");
    if (v != "on" && v != "off") {
      *why = "--realtime wants on or off";
      return false;
    }
    c->realtime = v == "on";
  }
  if (a.has("--heuristics")) {
    const std::string v = a.get("--heuristics");
    // "local" is stored as the empty string, which the listing shows as local. An empty value is
    // refused.
    if (v != "local" && (v.empty() || !valid_heuristics(v))) {
      *why = "--heuristics wants arrivals, everywhere, report or local";
      return false;
    }
    c->heuristics = v == "local" ? "" : v;
  }
  // Each policy limit is read from its name with underscores turned into hyphens, so a limit named
  // missing_days comes from --missing-days. A value that does not parse or that set_policy_number
  // rejects is reported with its allowed range.
  for (const PolicyLimit& l : kPolicyLimits) {
    std::string option = std::string("--") + l.name;
    std::replace(option.begin(), option.end(), '_', '-');
    if (!a.has(option)) continue;
    std::optional<std::int64_t> v = whole_number(a.get(option));
    if (!v || !set_policy_number(l, *v, c)) {
      *why = option + " " + policy_range_text(l);
      return false;
    }
  }
  return true;
}

int cmd_group(const Args& a) {
  const std::string verb = a.operands.empty() ? "" : a.operands[0];
  if (verb == "list") {
    Session s(a);
    if (!s.open()) return 1;
    std::vector<Group> groups;
    DbStatus st = s.store().groups(&groups);
    if (st != DbStatus::ok) return fail(db_error(st));
    if (a.flag("--json")) {
      nlohmann::json out = nlohmann::json::array();
      for (const Group& g : groups) {
        out.push_back({{"name", g.name}, {"realtime", g.realtime}, {"scan_hours", g.scan_hours},
                       {"missing_days", g.missing_days}, {"expire_days", g.expire_days},
                       {"heuristics", g.heuristics.empty() ? "local" : g.heuristics},
                       {"policy_version", fleet_policy_version(g.id, g.policy_version)}});
      }
      print_json(out);
      return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Group& g : groups) {
      rows.push_back({g.name, g.realtime ? "on" : "off", std::to_string(g.scan_hours), std::to_string(g.missing_days),
                      g.expire_days ? std::to_string(g.expire_days) : "never",
                      g.heuristics.empty() ? "local" : g.heuristics});
    }
    print_table({"GROUP", "REALTIME", "SCAN_HOURS", "MISSING_DAYS", "EXPIRE_DAYS", "HEURISTICS"}, rows);
    return 0;
  }
  // add and set both take exactly one name. Any other verb gets the usage.
  if ((verb != "add" && verb != "set") || a.operands.size() != 2) return usage("group add|set NAME [options]");
  const std::string name = a.operands[1];
  if (!valid_name(name)) return usage("a group name is 1 to 64 characters without blanks");
  GroupChange c;
  std::string why;
  // The settings are checked before the database is opened.
  if (!group_change(a, &c, &why)) return usage(why);
  Session s(a);
  // Only add may create the database.
  if (!s.open(verb == "add")) return 1;
  if (verb == "add") {
    const OpResult r = s.ops().add_group(Session::actor(), name, c, now_s());
    // A failed add that is not a database failure is reported as a name already taken.
    if (!r.ok()) return refused(r, "group " + name + " exists already");
    std::printf("group %s added\n", name.c_str());
    return 0;
  }
  const OpResult r = s.ops().change_group(Session::actor(), name, c, now_s());
  if (!r.ok()) return refused(r, "no group " + name);
  std::printf("group %s changed\n", name.c_str());
  return 0;
}

// The refusal of a fleet policy change in words.
std::string fleet_refusal(const OpResult& r, const std::string& group, const std::string& what,
                          const std::string& why) {
  // Turns each outcome that fleet lists share into words. Any other outcome keeps the reason the
  // operation gave.
  switch (r.outcome) {
    case Outcome::no_group: return "no group " + group + " (ruvuvaro-server group list shows them)";
    case Outcome::exists: return what + " is listed already";
    case Outcome::full: return "the list is full";
    case Outcome::no_entry: return what + " is not listed";
    default: return why;
  }
}

// allow and exclude: one list each, per group and for every group.
int fleet_list_command(const Args& a, bool allow) {
  const char* name = allow ? "allow" : "exclude";
  const std::string verb = a.operands.empty() ? "" : a.operands[0];
  const std::string group = a.get("--group");
  // With no --group, the list for every group is used: group stays empty.
  if (a.has("--group") && !valid_name(group)) return usage("a group name is 1 to 64 characters without blanks");
  if (verb == "list" && a.operands.size() == 1) {
    Session s(a);
    if (!s.open()) return 1;
    // Stays empty without --group.
    std::optional<std::int64_t> id;
    if (a.has("--group")) {
      Group g;
      bool found = false;
      if (DbStatus st = s.store().group_by_name(group, &g, &found); st != DbStatus::ok) return fail(db_error(st));
      if (!found) return fail("no group " + group + " (ruvuvaro-server group list shows them)");
      id = g.id;
    }
    std::vector<FleetAllowEntry> entries;
    std::vector<FleetExclusion> paths;
    // Only the vector for this list is filled. The other stays empty, so its loops print nothing.
    const DbStatus st = allow ? s.store().fleet_allow_list(id, true, &entries)
                              : s.store().fleet_exclusion_list(id, true, &paths);
    if (st != DbStatus::ok) return fail(db_error(st));
    const auto scope = [](const std::string& g) { return g.empty() ? std::string("(every group)") : g; };
    if (a.flag("--json")) {
      nlohmann::json out = nlohmann::json::array();
      for (const FleetAllowEntry& e : entries) {
        // Entries for every group carry a JSON null as their group.
        out.push_back({{"sha256", e.sha256}, {"note", e.note}, {"group", e.group.empty() ? nullptr : nlohmann::json(e.group)},
                       {"added_by", e.added_by}, {"added_at", e.added_at}});
      }
      for (const FleetExclusion& e : paths) {
        out.push_back({{"path", e.path}, {"group", e.group.empty() ? nullptr : nlohmann::json(e.group)},
                       {"added_by", e.added_by}, {"added_at", e.added_at}});
      }
      print_json(out);
      return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const FleetAllowEntry& e : entries) rows.push_back({e.sha256, scope(e.group), shown(e.note), shown(e.added_by)});
    for (const FleetExclusion& e : paths) rows.push_back({shown(e.path), scope(e.group), shown(e.added_by)});
    if (allow) print_table({"SHA256", "GROUP", "NOTE", "ADDED_BY"}, rows);
    else print_table({"PATH", "GROUP", "ADDED_BY"}, rows);
    return 0;
  }
  const std::string what_usage = allow ? "allow add SHA256 [--note TEXT] [--group NAME] | allow remove SHA256 [--group NAME] | allow list"
                                       : "exclude add PATH [--group NAME] | exclude remove PATH [--group NAME] | exclude list";
  if ((verb != "add" && verb != "remove") || a.operands.size() != 2) return usage(what_usage);
  if (!allow && a.has("--note")) return usage("exclude takes no --note");
  const std::string& value = a.operands[1];
  Session s(a);
  if (!s.open()) return 1;
  std::string why;
  const std::int64_t now = now_s();
  OpResult r;
  if (allow) {
    // The command line acts with the admin role.
    r = verb == "add" ? s.ops().allow_add(Session::actor(), Role::admin, group, value, a.get("--note"), now, &why)
                      : s.ops().allow_remove(Session::actor(), Role::admin, group, value, now, &why);
  } else {
    r = verb == "add" ? s.ops().exclude_add(Session::actor(), Role::admin, group, value, now, &why)
                      : s.ops().exclude_remove(Session::actor(), Role::admin, group, value, now, &why);
  }
  // A refused SHA-256 or path is a usage mistake, reported with the operation's own reason.
  if (r.outcome == Outcome::bad_value) return usage(why);
  if (!r.ok()) return refused(r, fleet_refusal(r, group, value, why));
  std::printf("%s %s %s for %s\n", name, verb == "add" ? "added:" : "removed:", value.c_str(),
              group.empty() ? "every group" : ("group " + group).c_str());
  return 0;
}

int cmd_allow(const Args& a) { return fleet_list_command(a, true); }
int cmd_exclude(const Args& a) { return fleet_list_command(a, false); }

int cmd_enrol(const Args& a) {
  const std::string verb = a.operands.empty() ? "" : a.operands[0];
  if (verb == "add") {
    if (!a.has("--group")) return usage("enrol add wants --group NAME");
    // A secret lasts a week unless told otherwise ("never" for no end).
    std::int64_t expires_in = 7 * 86400, max_uses = 0;
    if (a.has("--expires")) {
      std::optional<std::int64_t> d = duration_seconds(a.get("--expires"));
      if (!d) return usage("--expires wants a duration such as 7d, 12h, 30m, or never");
      expires_in = *d;
    }
    if (a.has("--max-uses")) {
      std::optional<std::int64_t> n = whole_number(a.get("--max-uses"));
      if (!n) return usage("--max-uses wants a number (0: no limit)");
      max_uses = *n;
    }
    Session s(a);
    // Adding an enrolment may create the database.
    if (!s.open(true)) return 1;
    NewEnrolment e;
    const OpResult r = s.ops().add_enrolment(Session::actor(), a.get("--group"), expires_in, max_uses, now_s(), &e);
    if (!r.ok())
      return refused(r, r.outcome == Outcome::no_group ? "no group " + a.get("--group")
                                                       : "the random generator failed");
    // The secret is shown this once; the server keeps only its hash.
    log_msg(LOG_LEVEL_INFO, "enrolment %lld for group %s: append the line below to the server's base URL",
            static_cast<long long>(e.id), e.group.c_str());
    // Only this line goes to standard output.
    std::printf("/e/%s\n", e.secret.c_str());
    return 0;
  }
  if (verb == "list") {
    Session s(a);
    if (!s.open()) return 1;
    std::vector<Enrolment> es;
    DbStatus st = s.store().enrolments(&es);
    if (st != DbStatus::ok) return fail(db_error(st));
    const std::int64_t now = now_s();
    auto state = [now](const Enrolment& e) { return enrolment_state(e, now); };
    if (a.flag("--json")) {
      nlohmann::json out = nlohmann::json::array();
      for (const Enrolment& e : es) {
        out.push_back({{"id", e.id}, {"hint", e.hint}, {"group", e.group}, {"created_at", e.created_at},
                       {"expires_at", e.expires_at}, {"max_uses", e.max_uses}, {"uses", e.uses},
                       {"state", state(e)}});
      }
      print_json(out);
      return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Enrolment& e : es) {
      rows.push_back({std::to_string(e.id), "/e/" + e.hint + "...", e.group, std::to_string(e.uses),
                      e.max_uses ? std::to_string(e.max_uses) : "-", time_text(e.expires_at), state(e)});
    }
    print_table({"ID", "SECRET", "GROUP", "USES", "MAX_USES", "EXPIRES (UTC)", "STATE"}, rows);
    return 0;
  }
  if (verb == "revoke" && a.operands.size() == 2) {
    // The id is checked before the database is opened.
    std::optional<std::int64_t> id = whole_number(a.operands[1]);
    if (!id) return usage("enrol revoke wants an enrolment id");
    Session s(a);
    if (!s.open()) return 1;
    const OpResult r = s.ops().revoke_enrolment(Session::actor(), *id, now_s());
    if (!r.ok()) return refused(r, "no enrolment " + a.operands[1]);
    std::printf("enrolment %s revoked\n", a.operands[1].c_str());
    return 0;
  }
  return usage("enrol add|list|revoke");
}

int cmd_host(const Args& a) {
  const std::string verb = a.operands.empty() ? "" : a.operands[0];
  // move and merge take two operands after the verb, forget takes one.
  const bool two = verb == "move" || verb == "merge";
  if (!(two || verb == "forget") || a.operands.size() != (two ? 3u : 2u))
    return usage("host move INSTALL_ID GROUP | host forget INSTALL_ID | host merge OLD_ID NEW_ID");
  Session s(a);
  if (!s.open()) return 1;
  const std::string& id = a.operands[1];
  Ops ops = s.ops();
  const OpResult r = verb == "move"     ? ops.move_host(Session::actor(), id, a.operands[2], now_s())
                     : verb == "forget" ? ops.forget_host(Session::actor(), id, now_s())
                                        : ops.merge_hosts(Session::actor(), id, a.operands[2], now_s());
  if (!r.ok()) {
    // Only move can lack a group, and only merge can fail as not_merged. Every other refusal names
    // the first host.
    return refused(r, r.outcome == Outcome::no_group     ? "no group " + a.operands[2]
                      : r.outcome == Outcome::not_merged ? "merge wants two different known hosts"
                                                         : "no host " + id);
  }
  if (verb == "move") std::printf("host %s moved to %s\n", id.c_str(), a.operands[2].c_str());
  if (verb == "forget") std::printf("host %s forgotten\n", id.c_str());
  if (verb == "merge") std::printf("host %s merged into %s\n", id.c_str(), a.operands[2].c_str());
  return 0;
}

int cmd_hook(const Args& a) {
  const std::string verb = a.operands.empty() ? "" : a.operands[0];
  if (verb == "add" && a.operands.size() == 2) {
    if (!a.has("--events")) return usage("hook add URL --events EVENT[,EVENT...] [--secret S]");
    Session s(a);
    // Adding a hook may create the database.
    if (!s.open(true)) return 1;
    std::int64_t id = 0;
    std::string why;
    const OpResult r =
        s.ops().add_hook(Session::actor(), a.operands[1], a.get("--events"), a.get("--secret"), now_s(), &id, &why);
    // A bad URL or event list is a usage mistake. Its reason comes from add_hook.
    if (r.outcome == Outcome::bad_hook) return usage(why);
    if (!r.ok()) return refused(r, why);
    std::printf("hook %lld added\n", static_cast<long long>(id));
    return 0;
  }
  if (verb == "list" && a.operands.size() == 1) {
    Session s(a);
    if (!s.open()) return 1;
    std::vector<AlertHook> hooks;
    if (DbStatus st = AlertStore(s.store()).hooks(&hooks); st != DbStatus::ok) return fail(db_error(st));
    if (a.flag("--json")) {
      nlohmann::json out = nlohmann::json::array();
      for (const AlertHook& h : hooks) out.push_back(hook_json(h));
      print_json(out);
      return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const AlertHook& h : hooks) {
      std::string events;
      for (const std::string& e : h.events) events += (events.empty() ? "" : ",") + e;
      const AlertTargetState& t = h.target;
      // The state columns come from the hook's outbox target: its queue, last success, when it
      // started failing and its last error.
      rows.push_back({std::to_string(h.id), shown(h.url), events, h.has_secret ? "yes" : "no", t.state(),
                      std::to_string(t.queued), time_text(t.last_success),
                      t.failing_since ? time_text(t.failing_since) : "-", shown(t.last_error)});
    }
    print_table({"ID", "URL", "EVENTS", "SIGNED", "STATE", "QUEUED", "LAST SUCCESS (UTC)", "FAILING SINCE (UTC)",
                 "LAST ERROR"},
                rows);
    return 0;
  }
  if (verb == "remove" && a.operands.size() == 2) {
    std::optional<std::int64_t> id = whole_number(a.operands[1]);
    if (!id) return usage("hook remove wants a hook id");
    Session s(a);
    if (!s.open()) return 1;
    const OpResult r = s.ops().remove_hook(Session::actor(), *id, now_s());
    if (!r.ok()) return refused(r, "no hook " + a.operands[1]);
    std::printf("hook %s removed\n", a.operands[1].c_str());
    return 0;
  }
  return usage("hook add URL --events EVENT[,EVENT...] [--secret S] | hook list [--json] | hook remove ID");
}

int cmd_command(const Args& a) {
  const std::string type = a.operands.empty() ? "" : a.operands[0];
  const std::string arg = a.operands.size() > 1 ? a.operands[1] : "";
  // Exactly one of --host and --group is required: giving both or neither gets the usage.
  if (type.empty() || a.operands.size() > 2 || a.has("--host") == a.has("--group"))
    return usage("command TYPE [PATH|ID] --host INSTALL_ID | --group NAME [--expires DURATION]");
  std::string why;
  // The type and its argument are checked before the database is opened.
  if (!check_command(type, arg, &why)) return usage(why);
  std::int64_t expires_in = kDefaultCommandExpiry;
  if (a.has("--expires")) {
    const std::optional<std::int64_t> d = duration_seconds(a.get("--expires"));
    // A zero duration is refused, like one that does not parse.
    if (!d || *d == 0) return usage("--expires wants a duration (30m, 12h, 7d)");
    expires_in = *d;
  }
  Session s(a);
  if (!s.open()) return 1;
  std::vector<std::string> ids;
  if (a.has("--host")) {
    ids.push_back(a.get("--host"));
  } else {
    Group g;
    bool found = false;
    if (DbStatus st = s.store().group_by_name(a.get("--group"), &g, &found); st != DbStatus::ok)
      return fail(db_error(st));
    if (!found) return fail("no group " + a.get("--group") + " (ruvuvaro-server group list shows them)");
    HostQuery q;
    q.group = g.name;
    std::vector<Host> hosts;
    if (DbStatus st = s.store().hosts(q, now_s(), &hosts); st != DbStatus::ok) return fail(db_error(st));
    for (const Host& h : hosts) ids.push_back(h.install_id);
    // A group with no hosts is refused, so nothing is queued.
    if (ids.empty()) return fail("no host in group " + g.name);
  }
  std::vector<std::int64_t> queued;
  // The command line is the server's own administrator.
  const OpResult r =
      s.ops().queue_command(Session::actor(), Role::admin, type, arg, expires_in, ids, false, now_s(), &queued, &why);
  if (!r.ok()) return refused(r, r.outcome == Outcome::no_host ? "no host " + a.get("--host") : why);
  // One id is printed for each command queued, one per host.
  for (std::int64_t id : queued) std::printf("command %lld queued\n", static_cast<long long>(id));
  return 0;
}

int cmd_commands(const Args& a) {
  Session s(a);
  if (!s.open()) return 1;
  CommandQuery q;
  q.install_id = a.get("--host");
  if (a.has("--limit")) {
    std::optional<std::int64_t> n = whole_number(a.get("--limit"));
    if (!n) return usage("--limit wants a number");
    q.limit = static_cast<std::size_t>(*n);
  }
  std::vector<AgentCommand> cs;
  if (DbStatus st = CommandStore(s.store()).list(q, &cs); st != DbStatus::ok) return fail(db_error(st));
  const std::int64_t now = now_s();
  if (a.flag("--json")) {
    nlohmann::json out = nlohmann::json::array();
    for (const AgentCommand& c : cs) {
      out.push_back({{"id", c.id},
                     {"install_id", c.install_id},
                     {"hostname", c.hostname},
                     {"type", c.type},
                     {"args", c.args},
                     {"state", command_state_text(c, now)},
                     {"created_by", c.created_by},
                     {"created_at", c.created_at},
                     {"expires_at", c.expires_at},
                     {"delivered_at", c.delivered_at},
                     {"result_at", c.result_at},
                     {"received_at", c.received_at},
                     {"output", c.output}});
    }
    print_json(out);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const AgentCommand& c : cs) {
    std::string output = c.output;
    // Only the first line of the output is kept. "a\nb" becomes "a ...", and "a\n" becomes "a".
    if (const std::size_t nl = output.find('\n'); nl != std::string::npos && nl + 1 < output.size())
      output = output.substr(0, nl) + " ...";
    else if (nl != std::string::npos)
      output.resize(nl);
    rows.push_back({std::to_string(c.id), time_text(c.created_at), shown(c.hostname), c.install_id,
                    c.type + (c.args.empty() ? "" : " " + c.args), command_state_text(c, now), shown(c.created_by),
                    shown(output)});
  }
  print_table({"ID", "CREATED (UTC)", "HOSTNAME", "INSTALL_ID", "COMMAND", "STATE", "BY", "OUTPUT"}, rows);
  return 0;
}

int cmd_user(const Args& a) {
  UserCommand u;
  std::string why;
  // The verb, operands and role are checked first.
  if (!user_command_from(a.operands, a.get("--role"), &u, &why)) return usage(why);
  // The password is read before the database is opened.
  if ((u.verb == "add" || u.verb == "passwd") && !read_new_password(&u.password, &why)) return fail(why);
  Session s(a);
  // Only user add may create the database.
  if (!s.open(u.verb == "add")) return 1;
  return run_user_command(u, s.store(), a.flag("--json"));
}

// The signing key of a publishing command (none: unsigned). False after
// reporting why the options or the key are not usable.
bool signing_options(const Args& a, const Session& s, KeyChoice* c, std::string* why) {
  c->data_dir = s.data_dir();
  c->key_file = a.get("--key");
  // The key file was opened before the identity changed, in take_data_dir_identity, and is passed
  // on as that open file.
  c->key = a.key ? &*a.key : nullptr;
  if (a.has("--expires")) {
    // Years ahead would leave a frozen feed unnoticed for as long.
    std::optional<std::int64_t> d = duration_seconds(a.get("--expires"));
    // Zero, values that do not parse and values above kMaxValiditySeconds are refused.
    if (!d || *d == 0 || *d > kMaxValiditySeconds) {
      *why = "--expires wants how long a signed manifest stays valid, such as 14d or 36h (at most 366d)";
      return false;
    }
    c->validity_s = *d;
  }
  return true;
}

// A publication with the command's signing options: `publish` puts it in
// the updates directory and names what it published ("signatures v3"),
// which is audited and printed.
int publish_command(const Args& a, const char* action,
                    const std::function<int(const std::string& updates_dir, const Signer* signer, std::string* what,
                                            std::string* why)>& publish) {
  Session s(a);
  KeyChoice keys;
  std::string why;
  if (!signing_options(a, s, &keys, &why)) return usage(why);
  // Only the data directory is made here, not a database: a machine that only signs needs none.
  if (!s.make_data_dir()) return 1;
  std::optional<Signer> signer;
  // signer_for may leave no signer, and the publication is then unsigned.
  if (!signer_for(keys, &signer, &why)) return fail(why);
  std::string what;
  if (publish(s.updates_dir(), signer ? &*signer : nullptr, &what, &why) != 0) return fail(why);
  // Audited only after a successful publication, with a note of whether it was signed.
  s.audit_files(action, what + (signer ? ", signed" : ", unsigned"));
  std::printf("published %s\n", what.c_str());
  return 0;
}

int cmd_publish_sigs(const Args& a) {
  if (a.operands.size() != 1) return usage("publish-sigs FILE [--key FILE] [--expires DURATION]");
  // a.input was opened in take_data_dir_identity, which did so only because there is exactly one
  // operand, as checked above.
  return publish_command(a, "updates.publish-sigs",
                         [&a](const std::string& dir, const Signer* signer, std::string* what, std::string* why) {
                           std::int64_t version = 0;
                           const int rc = publish_signatures(dir, *a.input, &version, why, signer);
                           *what = "signatures v" + std::to_string(version);
                           return rc;
                         });
}

int cmd_publish_engine(const Args& a) {
  if (a.operands.size() != 1 || !a.has("--version"))
    return usage("publish-engine PACKAGE --version X.Y.Z [--key FILE] [--expires DURATION]");
  return publish_command(a, "updates.publish-engine",
                         [&a](const std::string& dir, const Signer* signer, std::string* what, std::string* why) {
                           *what = "engine " + a.get("--version");
                           return publish_engine(dir, *a.input, a.get("--version"), why, signer);
                         });
}

int cmd_publish_rules(const Args& a) {
  if (a.operands.empty())
    return usage("publish-rules FILE_OR_DIR... [--key FILE] [--expires DURATION] [--check-clean DIR...]");
  std::vector<std::string> clean;
  if (auto it = a.lists.find("--check-clean"); it != a.lists.end()) clean = it->second;
  return publish_command(a, "updates.publish-rules",
                         [&](const std::string& dir, const Signer* signer, std::string* what, std::string* why) {
                           std::int64_t version = 0;
                           std::vector<std::string> faults;
                           const int rc = publish_rules(dir, a.inputs, clean, &version, &faults, why, signer);
                           // Each fault found in the rules goes to standard error on its own line,
                           // escaped for the terminal.
                           for (const std::string& f : faults) std::fprintf(stderr, "%s\n", shown(f).c_str());
                           *what = "rules v" + std::to_string(version);
                           return rc;
                         });
}

// Signature lines from a hash feed, on standard output; each refused line
// on standard error with its number and why.
int cmd_import_sigs(const Args& a) {
  constexpr const char* kSyntax = "import-sigs --format hsb|csv FILE";
  const std::optional<FeedFormat> format = feed_format_from(a.get("--format"));
  if (a.operands.size() != 1 || !format) return usage(kSyntax);
  const NamedFile& in = *a.input;
  // The file's error is stored negated, so it is turned back into an errno value for strerror.
  if (in.error != 0) return fail("cannot read " + in.path + ": " + std::strerror(-in.error));
  // The descriptor is duplicated so that closing the stream does not close the one the NamedFile
  // holds.
  UniqueFile f(::fdopen(::dup(in.fd.get()), "r"));
  if (!f) return fail("cannot read " + in.path + ": " + std::strerror(errno));
  FeedReader reader(*format);
  constexpr std::size_t kLineMax = 65536;
  long number = 0, imported = 0, refused = 0;
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  std::string sig, why;
  while ((n = ::getline(&buf, &cap, f.get())) >= 0) {
    ++number;
    std::string_view line(buf, static_cast<std::size_t>(n));
    // Only the newline is removed. A carriage return stays in the line for the reader to judge.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    FeedReader::Line r = FeedReader::Line::refused;
    // A line longer than 64 KiB is refused without being parsed.
    if (line.size() > kLineMax) {
      why = "longer than " + std::to_string(kLineMax) + " bytes";
    } else {
      r = reader.read(line, &sig, &why);
    }
    // Lines that the reader neither imports nor refuses are counted as neither.
    if (r == FeedReader::Line::signature) {
      std::printf("%s\n", sig.c_str());
      ++imported;
    } else if (r == FeedReader::Line::refused) {
      std::fprintf(stderr, "%s:%ld: %s\n", shown(in.path).c_str(), number, why.c_str());
      ++refused;
    }
  }
  std::free(buf);
  // The read error is noted before finish, which may report a fault of its own first.
  const bool read_error = std::ferror(f.get()) != 0;
  if (!reader.finish(&why)) return fail(in.path + ": " + why);
  if (read_error) return fail("cannot read " + in.path + ": " + std::strerror(errno));
  // Standard output is flushed before the summary, so all signature lines come before it when both
  // streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "imported %ld signatures from %s, %ld lines refused\n", imported, shown(in.path).c_str(),
               refused);
  // Any refused line makes the exit status 1, even though the good lines were printed.
  return refused == 0 ? 0 : 1;
}

int cmd_resign(const Args& a) {
  if (!a.operands.empty()) return usage("resign [--key FILE] [--expires DURATION]");
  Session s(a);
  KeyChoice keys;
  std::string why;
  if (!signing_options(a, s, &keys, &why)) return usage(why);
  const int status = resign_command(keys, s.updates_dir());
  // Audited only when the manifest was signed again.
  if (status == 0) s.audit_files("updates.resign", "manifest signed again");
  return status;
}

int cmd_keygen(const Args& a) {
  if (!a.operands.empty()) return usage("keygen [--key FILE] [--force]");
  Session s(a);
  KeyChoice keys;
  keys.data_dir = s.data_dir();
  keys.key_file = a.get("--key");
  // With --key naming a file, the data directory is not made.
  if (keys.key_file.empty() && !s.make_data_dir()) return 1;
  const int status = keygen_command(keys, a.flag("--force"));
  if (status == 0)
    s.audit_files("updates.keygen",
                  keys.key_file.empty() ? "new key in the data directory" : "new key at " + keys.key_file);
  return status;
}

int cmd_copy_db(const Args& a) {
  if (!a.has("--from") || !a.has("--to")) return usage("copy-db --from sqlite:PATH --to postgresql://...");
  std::string why;
  CopyCounts counts;
  // Neither database goes through a Session. Both URLs go straight to copy_database.
  if (copy_database(a.get("--from"), a.get("--to"), &counts, &why) != 0) return fail(why);
  auto n = [](std::int64_t v) { return std::to_string(v); };
  const std::string copied = "copied " + n(counts.groups) + " groups, " + n(counts.enrolments) + " enrolments, " +
                             n(counts.hosts) + " hosts, " + n(counts.detections) + " detections, " + n(counts.users) +
                             " users, " + n(counts.tokens) + " API tokens, " + n(counts.audit) + " audit log entries" +
                             (counts.fleet_policy ? ", " + n(counts.fleet_policy) + " fleet policy entries" : "") +
                             (counts.cleaned ? "; cleaned " + n(counts.cleaned) + " rows with text that is not UTF-8 "
                                               "or counters out of range" : "");
  // The new database's log goes on with the move itself.
  Store target(a.get("--to"), 1);
  // The outcome of this audit is not checked, and the counts are printed either way.
  audit_command_line(target, "database.copy", copied);
  std::printf("%s\n", copied.c_str());
  return 0;
}

// Opens what the command reads from where the administrator says; then,
// run by root on a data directory that belongs to another user, becomes
// that user (server/data_owner.h). copy-db and keygen --key never touch the
// data directory and keep the identity they were started with.
bool take_data_dir_identity(const std::string& cmd, Args& a) {
  // The input files are opened under the identity the command was started with, so files only that
  // identity can read can still be published.
  const bool publishes = cmd == "publish-sigs" || cmd == "publish-engine";
  if (publishes && a.operands.size() == 1) a.input = open_named(a.operands[0]);
  if (cmd == "publish-rules") {
    for (const std::string& path : a.operands) a.inputs.push_back(open_named(path));
  }
  // --key is opened this way only for the commands that sign a manifest.
  if ((publishes || cmd == "publish-rules" || cmd == "resign") && a.has("--key")) a.key = open_named(a.get("--key"));
  if (cmd == "import-sigs" && a.operands.size() == 1) a.input = open_named(a.operands[0]);
  // These commands neither read nor write the data directory, so they keep the starting identity.
  if (cmd == "copy-db" || cmd == "import-sigs" || (cmd == "keygen" && a.has("--key"))) return true;
  command_line_actor();  // the audit log names who ran the command, fixed before the identity changes
  std::string why;
  // A failure here stops the command before it runs.
  if (!become_data_dir_owner(a.get("--data", kDefaultDataDir), &why)) {
    fail(why);
    return false;
  }
  return true;
}

}  // namespace

int server_main(const std::vector<std::string>& args) {
  // Marks the process as running in the foreground and sets the tag it logs under.
  g_foreground = 1;
  g_logTag = "ruvuvaro-server";
  // No command at all prints only the usage and exits with 2.
  if (args.empty()) return usage("");
  const std::string& cmd = args[0];
  // --version and help are answered before any option is parsed, so they need no data directory.
  if (cmd == "--version") {
    std::printf("ruvuvaro-server %s\n", kServerVersion);
    return 0;
  }
  if (cmd == "--help" || cmd == "help") {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  // Built once. Each command function receives only the parsed Args.
  static const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"serve", cmd_serve},           {"migrate", cmd_migrate},
      {"hosts", cmd_hosts},           {"detections", cmd_detections},
      {"group", cmd_group},           {"enrol", cmd_enrol},
      {"host", cmd_host},             {"publish-sigs", cmd_publish_sigs},
      {"publish-engine", cmd_publish_engine}, {"copy-db", cmd_copy_db},
      {"publish-rules", cmd_publish_rules},
      {"resign", cmd_resign},                 {"keygen", cmd_keygen},
      {"user", cmd_user},                     {"import-sigs", cmd_import_sigs},
      {"allow", cmd_allow},                   {"exclude", cmd_exclude},
      {"command", cmd_command},               {"commands", cmd_commands},
      {"hook", cmd_hook},
  };
  auto it = commands.find(cmd);
  if (it == commands.end()) return usage("unknown command " + cmd);
  // Parsing starts after the command word.
  Args a = parse_args(args, 1);
  if (!a.error.empty()) return usage(a.error);
  // Runs before the command, so the command works under the data directory owner's identity when
  // it has to.
  if (!take_data_dir_identity(cmd, a)) return 1;
  return it->second(a);
}
