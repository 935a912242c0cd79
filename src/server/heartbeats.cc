#include "server/heartbeats.h"

#include <vector>

void HeartbeatBuffer::merge(HostState& older, HostState newer) {
  newer.reports_dropped += older.reports_dropped;
  if (newer.order_us < older.order_us) {
    older.reports_dropped = newer.reports_dropped;
    return;
  }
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
  const DbStatus st = store.write_states(states);
  if (st == DbStatus::ok) {
    if (written) *written = states.size();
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
