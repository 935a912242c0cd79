// The alerts' outbox: each event a webhook, syslog or mail should carry is
// written as one row per target into alert_outbox, inside the transaction
// of the fact it tells (the detection's insert, the heartbeat state that
// shows a refused update or a host left unprotected, the mark that a host
// was reported missing). Whatever commits the fact commits its alerts: a
// server killed at any moment loses none, and the delivery (server/alerts.h)
// takes them from there, at least once, in order per target.
//
// Targets are named "hook:ID" (a row of alert_hooks, which says the events
// it wants), "syslog" and "mail" (the serving process's options, which want
// every event).
//
// Threads: the functions work on the caller's connection, in its
// transaction; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/db.h"

// The events, as hooks name them.
inline constexpr const char* kAlertEvents[] = {"detection", "host-missing", "update-refused", "unprotected"};
bool alert_event_known(std::string_view name);

// One event. Members an event has not are left empty.
struct AlertEvent {
  std::string type;  // one of kAlertEvents
  std::int64_t at = 0;
  std::string host_id, host_name, host_address;
  std::string file_path, file_sha256, rule_name, action;  // of a detection
  std::string reason;  // the update state, the protection's reason, the last sighting
};

// The event as the JSON object every target carries, under the names
// SIEMs map (ECS): "id", "event", "@timestamp", "event.kind",
// "event.action", "host.id", "host.name", "host.ip", and for a detection
// "file.path", "file.hash.sha256", "rule.name"; "message" says it in words.
std::string alert_body(const AlertEvent& e, const std::string& id);

// The targets of this process beside the hooks ("syslog", "mail"), set
// once before the server serves.
struct AlertTargets {
  std::vector<std::string> local;
};

// Writes `e` for every hook that wants it and every local target, under one
// new event id, on `db` (inside the caller's transaction).
DbStatus outbox_add(Db& db, const AlertEvent& e, const AlertTargets& targets, std::string* error = nullptr);

// A host's update state that tells of a refused or failed update (anything
// but "", "ok" and "unsigned").
bool update_state_refused(std::string_view state);
