// Write-behind of heartbeat state: a heartbeat's counters, versions and
// time are kept here and written to the database in one batch per flush, at
// most one flush interval (30 s at the most) later. A host's latest state
// replaces the one before (but for the values it does not send); the
// reports it dropped add up, saturating.
//
// Threads: put() is called by every HTTP worker thread; flush() by the
// flusher thread (and once more at the end, by the thread stopping the
// server). One mutex guards the pending states; the database write runs
// outside it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/store.h"

class HeartbeatBuffer {
 public:
  void put(HostState s);
  // Writes every pending state in one transaction. States the database
  // refuses for their values are logged and dropped; when the write fails
  // otherwise the states go back, unless a newer one for the host arrived
  // meanwhile. `written` counts the states written.
  DbStatus flush(Store& store, std::size_t* written = nullptr);
  std::size_t pending() const;

 private:
  static void merge(HostState& older, HostState newer);
  mutable std::mutex mu_;
  std::unordered_map<std::string, HostState> pending_;
};
