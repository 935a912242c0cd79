#include "server/schema.h"

#include <iterator>

namespace {

// The console's users, sessions, API tokens and audit log.
constexpr char kConsoleSchema[] = R"SQL(
CREATE TABLE users (
  id {id},
  name TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at {int} NOT NULL
);
CREATE TABLE sessions (
  id_hash TEXT PRIMARY KEY,
  user_id {int} NOT NULL,
  csrf TEXT NOT NULL,
  created_at {int} NOT NULL,
  last_used {int} NOT NULL
);
CREATE INDEX sessions_user ON sessions (user_id);
CREATE TABLE api_tokens (
  id {id},
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  tail TEXT NOT NULL,
  role TEXT NOT NULL,
  user_id {int} NOT NULL,
  created_at {int} NOT NULL,
  expires_at {int} NOT NULL DEFAULT 0,
  last_used {int} NOT NULL DEFAULT 0,
  revoked {int} NOT NULL DEFAULT 0
);
CREATE TABLE login_throttle (
  throttle_key TEXT PRIMARY KEY,
  failures {int} NOT NULL,
  window_start {int} NOT NULL
);
CREATE TABLE audit_log (
  id {id},
  at {int} NOT NULL,
  actor TEXT NOT NULL,
  address TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX hosts_last_seen ON hosts (last_seen, install_id);
CREATE INDEX detections_threat ON detections (threat);
)SQL";

constexpr Migration kMigrations[] = {
    {1, "initial schema", R"SQL(
CREATE TABLE groups (
  id {id},
  name TEXT NOT NULL UNIQUE,
  realtime {int} NOT NULL DEFAULT 1,
  scan_hours {int} NOT NULL DEFAULT 6,
  missing_days {int} NOT NULL DEFAULT 30,
  expire_days {int} NOT NULL DEFAULT 0,
  created_at {int} NOT NULL
);
INSERT INTO groups (name, created_at) VALUES ('default', 0);
CREATE TABLE enrolments (
  id {id},
  secret_hash TEXT NOT NULL UNIQUE,
  hint TEXT NOT NULL,
  group_id {int} NOT NULL REFERENCES groups(id),
  created_at {int} NOT NULL,
  expires_at {int} NOT NULL DEFAULT 0,
  max_uses {int} NOT NULL DEFAULT 0,
  uses {int} NOT NULL DEFAULT 0,
  revoked {int} NOT NULL DEFAULT 0
);
CREATE TABLE hosts (
  install_id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  group_id {int} NOT NULL REFERENCES groups(id),
  enrolment_id {int},
  hostname TEXT NOT NULL,
  address TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  sigs_version {int} NOT NULL DEFAULT 0,
  scanned {int} NOT NULL DEFAULT 0,
  detected {int} NOT NULL DEFAULT 0,
  last_quick TEXT NOT NULL DEFAULT '',
  last_full TEXT NOT NULL DEFAULT '',
  reports_dropped {int} NOT NULL DEFAULT 0,
  update_state TEXT NOT NULL DEFAULT '',
  extra TEXT NOT NULL DEFAULT '',
  first_seen {int} NOT NULL,
  last_seen {int} NOT NULL,
  duplicate_of TEXT NOT NULL DEFAULT ''
);
CREATE INDEX hosts_name_address ON hosts (hostname, address);
CREATE INDEX hosts_group ON hosts (group_id);
CREATE TABLE detections (
  id {id},
  install_id TEXT NOT NULL,
  hostname TEXT NOT NULL,
  address TEXT NOT NULL,
  received_at {int} NOT NULL,
  threat TEXT NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT '',
  extra TEXT NOT NULL DEFAULT ''
);
CREATE INDEX detections_received ON detections (received_at);
CREATE INDEX detections_host ON detections (install_id);
)SQL"},
    // Heartbeat states of one host may reach the database from several
    // servers within one second: they are ordered by this finer stamp.
    {2, "heartbeat state order", R"SQL(
ALTER TABLE hosts ADD COLUMN state_at {int} NOT NULL DEFAULT 0;
)SQL"},
    {3, "console users, sessions, API tokens and audit log", kConsoleSchema},
    // Enrolment looks for the latest host of the same name and address:
    // found in the index, without sorting every earlier one.
    {4, "host name and address index by last sighting", R"SQL(
CREATE INDEX hosts_name_address_seen ON hosts (hostname, address, last_seen);
DROP INDEX hosts_name_address;
)SQL"},
    // Whether the agent says a daemon protects its host: "ACTIVE",
    // "INACTIVE", "UNKNOWN", or "" from an agent that does not say.
    {5, "host protection", R"SQL(
ALTER TABLE hosts ADD COLUMN protection TEXT NOT NULL DEFAULT '';
ALTER TABLE hosts ADD COLUMN protection_reason TEXT NOT NULL DEFAULT '';
)SQL"},
    // The days (Unix day numbers) on which each host was heard from, for the
    // trend of hosts reporting; kept for TREND_DAYS and a little more.
    {6, "days each host reported", R"SQL(
CREATE TABLE host_days (
  day {int} NOT NULL,
  install_id TEXT NOT NULL,
  PRIMARY KEY (day, install_id)
);
)SQL"},
    // Commands queued for agents, handed out with the heartbeat reply and
    // answered by the agent with its result.
    {7, "commands to agents", R"SQL(
CREATE TABLE commands (
  id {id},
  install_id TEXT NOT NULL,
  type TEXT NOT NULL,
  args TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  created_by TEXT NOT NULL,
  created_at {int} NOT NULL,
  expires_at {int} NOT NULL,
  delivered_at {int} NOT NULL DEFAULT 0,
  result_output TEXT NOT NULL DEFAULT '',
  result_at {int} NOT NULL DEFAULT 0,
  received_at {int} NOT NULL DEFAULT 0
);
CREATE INDEX commands_host_state ON commands (install_id, state, id);
)SQL"},
    // Each host's quarantine as its agent last reported it.
    {8, "hosts' quarantine entries", R"SQL(
CREATE TABLE host_quarantine (
  install_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  quarantined_at TEXT NOT NULL,
  threat TEXT NOT NULL,
  path TEXT NOT NULL,
  size {int} NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (install_id, entry_id)
);
CREATE INDEX host_quarantine_match ON host_quarantine (install_id, path, sha256);
)SQL"},
    // The version of the published rules each host's agent has in force
    // (0: none, or an agent that does not say).
    {9, "hosts' rules version", R"SQL(
ALTER TABLE hosts ADD COLUMN rules_version {int} NOT NULL DEFAULT 0;
)SQL"},
    // Alerts: the webhooks administrators add, the events waiting for each
    // target (a webhook, syslog, mail) written in the transaction of the
    // fact they tell, and each target's delivery state and lease (which
    // server process delivers it now). A host's last sighting when it was
    // last reported missing, so that one absence is reported once (hosts
    // already missing when this step runs are not all reported at once).
    {10, "alert hooks, outbox and delivery state", R"SQL(
CREATE TABLE alert_hooks (
  id {id},
  url TEXT NOT NULL,
  events TEXT NOT NULL,
  secret TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL,
  created_at {int} NOT NULL
);
CREATE TABLE alert_outbox (
  id {id},
  target TEXT NOT NULL,
  event_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at {int} NOT NULL
);
CREATE INDEX alert_outbox_target ON alert_outbox (target, id);
CREATE TABLE alert_targets (
  name TEXT PRIMARY KEY,
  lease_until {int} NOT NULL DEFAULT 0,
  lease_by TEXT NOT NULL DEFAULT '',
  attempts {int} NOT NULL DEFAULT 0,
  next_at {int} NOT NULL DEFAULT 0,
  last_success {int} NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  last_error_at {int} NOT NULL DEFAULT 0,
  failing_since {int} NOT NULL DEFAULT 0,
  delivered {int} NOT NULL DEFAULT 0,
  dropped {int} NOT NULL DEFAULT 0
);
ALTER TABLE hosts ADD COLUMN missing_alerted {int} NOT NULL DEFAULT -1;
UPDATE hosts SET missing_alerted = last_seen;
)SQL"},
    // The fleet's policy per group: digests allowed, paths excluded and the
    // heuristics rule, sent to the agents beside their own files. Entries of
    // group 0 hold for every group. policy_version grows with every change
    // of what a group's agents are sent, in the transaction that makes it.
    {11, "fleet policy per group", R"SQL(
ALTER TABLE groups ADD COLUMN heuristics TEXT NOT NULL DEFAULT '';
ALTER TABLE groups ADD COLUMN policy_version {int} NOT NULL DEFAULT 0;
CREATE TABLE fleet_allow (
  id {id},
  group_id {int} NOT NULL,
  sha256 TEXT NOT NULL,
  note TEXT NOT NULL,
  added_by TEXT NOT NULL,
  added_at {int} NOT NULL,
  UNIQUE (group_id, sha256)
);
CREATE TABLE fleet_exclusions (
  id {id},
  group_id {int} NOT NULL,
  path TEXT NOT NULL,
  added_by TEXT NOT NULL,
  added_at {int} NOT NULL,
  UNIQUE (group_id, path)
);
)SQL"},
    // Changes to hosts' identities and groups' policies, in the order they
    // were made, for the server's fleet cache (server/fleet_cache.h). Only
    // SQLite fills it; PostgreSQL announces them as notifications.
    {12, "fleet changes", R"SQL(
CREATE TABLE fleet_changes (
  seq {id},
  change TEXT NOT NULL,
  at {int} NOT NULL
);
)SQL"},
    // How each host's realtime protection works, as its agent last said:
    // "block", "notify", or "" (realtime off, no daemon, or an agent that
    // does not say); and what its blocking daemon decided since it started.
    {13, "hosts' realtime mode and blocking counts", R"SQL(
ALTER TABLE hosts ADD COLUMN realtime_mode TEXT NOT NULL DEFAULT '';
ALTER TABLE hosts ADD COLUMN blocked {int} NOT NULL DEFAULT 0;
ALTER TABLE hosts ADD COLUMN allowed_on_timeout {int} NOT NULL DEFAULT 0;
ALTER TABLE hosts ADD COLUMN cached_decisions {int} NOT NULL DEFAULT 0;
)SQL"},
    // Detections counted per hour as they are stored, in the transaction
    // that stores each (spread over slots by the detection's id, so that
    // concurrent reports do not queue on one row): the dashboard's counts
    // and trends add up at most 24 * kTrendDays hours' rows instead of
    // counting the detections. Hosts of one group in the hosts list's
    // order, for a group's page and its CSV.
    {14, "detections per hour; hosts by group in list order", R"SQL(
CREATE TABLE detection_hours (
  hour {int} NOT NULL,
  slot {int} NOT NULL,
  n {int} NOT NULL,
  PRIMARY KEY (hour, slot)
);
INSERT INTO detection_hours (hour, slot, n) SELECT received_at / 3600, 0, COUNT(*) FROM detections
  GROUP BY received_at / 3600;
CREATE INDEX hosts_group_seen ON hosts (group_id, last_seen, install_id);
DROP INDEX hosts_group;
)SQL"},
};

}  // namespace

std::span<const Migration> schema_migrations() { return kMigrations; }
