#include "server/heartbeats.h"

#include <utility>
#include <vector>

#include "core/log.h"

void HeartbeatBuffer::merge(HostState& older, HostState newer) {
  const std::int64_t dropped = add_counters(older.reports_dropped, newer.reports_dropped);
  if (newer.order_us < older.order_us) std::swap(older, newer);
  // `newer` is the later state now: what it does not say, the earlier does.
  if (!newer.hostname) newer.hostname = std::move(older.hostname);
  if (!newer.version) newer.version = std::move(older.version);
  if (!newer.platform) newer.platform = std::move(older.platform);
  newer.reports_dropped = dropped;
  older = std::move(newer);
}

void HeartbeatBuffer::put(HostState s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = pending_.try_emplace(s.install_id);
  if (fresh) it->second = std::move(s);
  else merge(it->second, std::move(s));
}

DbStatus HeartbeatBuffer::flush(Store& store, std::size_t* written) {
  std::unordered_map<std::string, HostState> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(pending_);
  }
  if (written) *written = 0;
  if (batch.empty()) return DbStatus::ok;
  std::vector<HostState> states;
  states.reserve(batch.size());
  for (auto& [id, s] : batch) states.push_back(std::move(s));
  std::vector<Store::Refused> refused;
  const DbStatus st = store.write_states(states, &refused);
  if (st == DbStatus::ok) {
    // The database refused these states for what they hold: trying again
    // would fail again and hold up every other host's.
    for (const Store::Refused& r : refused) {
      log_msg(LOG_LEVEL_WARN, "dropped the heartbeat of %s: the database refused it (%s)",
              states[r.index].install_id.c_str(), r.error.c_str());
    }
    if (written) *written = states.size() - refused.size();
    return st;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (HostState& s : states) {
    auto [it, fresh] = pending_.try_emplace(s.install_id);
    if (fresh) {
      it->second = std::move(s);
    } else {
      // A newer heartbeat arrived meanwhile: it wins, the drops add up.
      HostState newer = std::move(it->second);
      it->second = std::move(s);
      merge(it->second, std::move(newer));
    }
  }
  return st;
}

std::size_t HeartbeatBuffer::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}
