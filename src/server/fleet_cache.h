// Each server process's copy of what answers a heartbeat: every host's
// identity (install id, token digest, group, name) and every group's policy,
// so that an agent's token is checked and its policy given without the
// database.
//
// The copy is only used while it is "live": loaded whole, and kept current
// by the changes the operations announce (server/fleet_listener.h). While it
// is not, every question goes to the database, as it would without a cache.
// A host it does not hold is read from the database and kept; a host the
// database does not know is never remembered as unknown, so a host enrolled
// through another process is found at once.
//
// A change and a read from the database may cross: a reader takes a ticket
// before it reads, and what it read is kept only if nothing was dropped since
// that ticket, so a drop is never undone by an answer read before it.
//
// Threads: any number of HTTP threads ask and fill at once, the listener
// thread drops and reloads; shards of the host table and the group table
// have a lock each.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// A group's policy as a heartbeat reply gives it: the row the cache keeps
// per group, dropped and read again whole when the group changes.
struct GroupPolicy {
  std::int64_t id = 0;
  bool realtime = true;
  std::int64_t scan_hours = 6;
  std::int64_t policy_version = 0;  // of the group's fleet policy (allow-list, exclusions, heuristics)
};

// Identity check and policy for one heartbeat or detection.
struct HostAuth {
  std::string token_hash;  // SHA-256 hex of the token
  std::string hostname;
  GroupPolicy group;
  // Commands may wait for the host (false only when none does).
  bool commands = true;
};

// What a change names: one host, one group, or everything.
struct FleetChange {
  enum class Kind { host, group, all } kind = Kind::all;
  std::string install_id;
  std::int64_t group_id = 0;
};
// "host:ID", "group:N", "all" as announced between processes.
std::string fleet_change_text(const FleetChange& c);
// The change a text names; nullopt for anything else.
std::optional<FleetChange> parse_fleet_change(std::string_view text);

class FleetCache {
 public:
  FleetCache();
  ~FleetCache();
  FleetCache(const FleetCache&) = delete;
  FleetCache& operator=(const FleetCache&) = delete;

  bool live() const { return live_.load(std::memory_order_acquire); }

  // The host's identity and its group's policy, when both are held.
  bool find(const std::string& install_id, HostAuth* out) const;
  // Taken before reading the database for a miss; given back to fill().
  std::uint64_t ticket() const { return generation_.load(std::memory_order_acquire); }
  // Keeps what the database answered, unless something was dropped since
  // `ticket` or the cache is not live.
  void fill(const std::string& install_id, const HostAuth& a, std::uint64_t ticket);
  // The name a heartbeat brought, for the detections that follow.
  void rename(const std::string& install_id, const std::string& hostname);
  // No command waits for the host, as read after `ticket` was taken (a
  // command queued since drops the host, and the ticket with it).
  void no_commands(const std::string& install_id, std::uint64_t ticket);

  // Drops what `c` names (all: everything, and the cache is no longer live).
  void apply(const FleetChange& c);

  // Whole reload: dark() drops everything and stops answering; load_*()
  // add what the database holds; go_live() answers again.
  void dark();
  void load_group(const GroupPolicy& g);
  // False when the digest is not 64 hex digits (the host is then left to
  // the database).
  bool load_host(const std::string& install_id, std::string_view token_hash, std::int64_t group_id,
                 const std::string& hostname, bool commands);
  void go_live();

  std::size_t host_count() const;

 private:
  struct Entry {
    std::array<unsigned char, 32> token;
    std::int64_t group_id;
    std::string hostname;
    bool commands;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> hosts;
  };
  static constexpr std::size_t kShards = 64;
  Shard& shard(const std::string& install_id) const;
  void drop_host(const std::string& install_id);
  void drop_group(std::int64_t id);

  std::unique_ptr<Shard[]> shards_;
  mutable std::shared_mutex groups_mu_;
  std::unordered_map<std::int64_t, GroupPolicy> groups_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> live_{false};
};
