/*
 * Encodes and parses the change texts passed between processes, and holds the host and group
 * tables that answer heartbeats. Hosts are spread over kShards maps by string hash, each behind
 * its own shared_mutex, while group policies share one map under groups_mu_. find() succeeds only
 * when both the host and its group are held. Every drop advances one shared generation counter
 * while holding the lock of what it drops, and fill() and no_commands() compare their ticket with
 * it under the same lock. The cache is rebuilt by calling dark(), then the load_* calls, then
 * go_live().
 */
#include "server/fleet_cache.h"

#include <charconv>
#include <functional>
#include <mutex>

#include "core/hex.h"

namespace {

// Turns 64 hex digits into the 32 bytes an entry keeps. Any other length, or a character for which
// hex_digit_value gives a negative value, returns false, possibly after part of `out` was written.
bool digest_of(std::string_view hex, std::array<unsigned char, 32>* out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte i comes from characters 2i (high nibble) and 2i+1 (low nibble), so "a5" becomes 0xa5.
    const int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string fleet_change_text(const FleetChange& c) {
  switch (c.kind) {
    case FleetChange::Kind::host: return "host:" + c.install_id;
    case FleetChange::Kind::group: return "group:" + std::to_string(c.group_id);
    case FleetChange::Kind::all: break;
  }
  return "all";
}

std::optional<FleetChange> parse_fleet_change(std::string_view text) {
  FleetChange c;
  if (text == "all") return c;
  // The id after "host:" must be 1 to 256 characters, so "host:" alone is refused.
  if (text.starts_with("host:") && text.size() > 5 && text.size() <= 5 + 256) {
    c.kind = FleetChange::Kind::host;
    c.install_id = std::string(text.substr(5));
    return c;
  }
  if (text.starts_with("group:")) {
    const std::string_view n = text.substr(6);
    // from_chars refuses "+" and values too large for int64, but it would take "-1"; the
    // first-digit test below refuses that.
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), c.group_id);
    // Digits only, without leading zeros: one text for each group.
    if (ec != std::errc() || end != n.data() + n.size() || n.empty() || n[0] < '0' || n[0] > '9' ||
        (n.size() > 1 && n[0] == '0'))
      return std::nullopt;
    c.kind = FleetChange::Kind::group;
    return c;
  }
  return std::nullopt;
}

FleetCache::FleetCache() : shards_(std::make_unique<Shard[]>(kShards)) {}
FleetCache::~FleetCache() = default;

FleetCache::Shard& FleetCache::shard(const std::string& install_id) const {
  // The same id always maps to the same shard within a process, and fill, rename and drop_host
  // rely on that to meet under one lock.
  return shards_[std::hash<std::string>{}(install_id) % kShards];
}

// Copies the host under its shard's read lock and releases it before taking the group lock, so the
// two locks are never held together. A host whose group was dropped gives false, and its caller
// then reads both from the database.
bool FleetCache::find(const std::string& install_id, HostAuth* out) const {
  if (!live()) return false;
  std::int64_t group_id = 0;
  {
    Shard& s = shard(install_id);
    std::shared_lock lock(s.mu);
    const auto it = s.hosts.find(install_id);
    if (it == s.hosts.end()) return false;
    out->token_hash = hex_encode(it->second.token.data(), it->second.token.size());
    out->hostname = it->second.hostname;
    group_id = it->second.group_id;
    out->commands = it->second.commands;
  }
  std::shared_lock lock(groups_mu_);
  const auto g = groups_.find(group_id);
  if (g == groups_.end()) return false;
  out->group = g->second;
  return true;
}

// A malformed digest keeps nothing. The group is stored first, then the host, each after
// rechecking the ticket under its own lock. try_emplace leaves an already held group policy as it
// is.
void FleetCache::fill(const std::string& install_id, const HostAuth& a, std::uint64_t ticket) {
  Entry e;
  if (!digest_of(a.token_hash, &e.token)) return;
  e.group_id = a.group.id;
  e.hostname = a.hostname;
  e.commands = a.commands;
  {
    std::unique_lock lock(groups_mu_);
    // Example: the ticket is 5 and drop_host raises the generation to 6, so this check sees 6 ≠ 5
    // and returns without storing.
    if (!live() || generation_.load() != ticket) return;
    groups_.try_emplace(a.group.id, a.group);
  }
  Shard& s = shard(install_id);
  std::unique_lock lock(s.mu);
  if (!live() || generation_.load() != ticket) return;
  s.hosts.insert_or_assign(install_id, std::move(e));
}

// Takes no ticket; it only renames an entry already held and ignores a host that is not held.
void FleetCache::rename(const std::string& install_id, const std::string& hostname) {
  Shard& s = shard(install_id);
  std::unique_lock lock(s.mu);
  const auto it = s.hosts.find(install_id);
  if (it != s.hosts.end()) it->second.hostname = hostname;
}

// Checks the ticket under the shard lock. If a command queued since the ticket dropped the host,
// the generation has moved and the stale false is not written.
void FleetCache::no_commands(const std::string& install_id, std::uint64_t ticket) {
  Shard& s = shard(install_id);
  std::unique_lock lock(s.mu);
  if (generation_.load() != ticket) return;
  const auto it = s.hosts.find(install_id);
  if (it != s.hosts.end()) it->second.commands = false;
}

// Each drop moves the generation under the lock of what it drops, so a fill
// that holds that lock either comes before the drop (and is dropped with it)
// or sees the new generation and keeps nothing.
void FleetCache::drop_host(const std::string& install_id) {
  Shard& s = shard(install_id);
  std::unique_lock lock(s.mu);
  generation_.fetch_add(1);
  s.hosts.erase(install_id);
}

// Hosts of the group stay, but find() fails for them until the group is filled or loaded again.
void FleetCache::drop_group(std::int64_t id) {
  std::unique_lock lock(groups_mu_);
  generation_.fetch_add(1);
  groups_.erase(id);
}

void FleetCache::apply(const FleetChange& c) {
  switch (c.kind) {
    case FleetChange::Kind::host: drop_host(c.install_id); return;
    case FleetChange::Kind::group: drop_group(c.group_id); return;
    case FleetChange::Kind::all: dark(); return;
  }
}

// Clearing live_ first stops find() before the tables empty. Each lock advances the generation, so
// a fill holding an older ticket keeps nothing anywhere, and the shards are taken one at a time.
void FleetCache::dark() {
  live_.store(false, std::memory_order_release);
  {
    std::unique_lock lock(groups_mu_);
    generation_.fetch_add(1);
    groups_.clear();
  }
  for (std::size_t i = 0; i < kShards; ++i) {
    std::unique_lock lock(shards_[i].mu);
    generation_.fetch_add(1);
    // Swapped out so that the memory goes back, not only the entries.
    std::unordered_map<std::string, Entry>().swap(shards_[i].hosts);
  }
}

void FleetCache::load_group(const GroupPolicy& g) {
  std::unique_lock lock(groups_mu_);
  groups_.insert_or_assign(g.id, g);
}

// Same digest check as fill(). It has no ticket or live check, and an existing entry is replaced.
bool FleetCache::load_host(const std::string& install_id, std::string_view token_hash, std::int64_t group_id,
                           const std::string& hostname, bool commands) {
  Entry e;
  if (!digest_of(token_hash, &e.token)) return false;
  e.group_id = group_id;
  e.hostname = hostname;
  e.commands = commands;
  Shard& s = shard(install_id);
  std::unique_lock lock(s.mu);
  s.hosts.insert_or_assign(install_id, std::move(e));
  return true;
}

void FleetCache::go_live() { live_.store(true, std::memory_order_release); }

// Sums the shards one lock at a time, so under concurrent changes the total is not a single
// instant.
std::size_t FleetCache::host_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].hosts.size();
  }
  return n;
}
