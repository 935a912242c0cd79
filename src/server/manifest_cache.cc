/*
 * Serves a manifest and its signature from one in-memory snapshot, loaded again whenever the
 * `.current` link names another. A manifest request pins its snapshot to the peer. A signature
 * request within kPinSeconds gets that pinned snapshot's signature. Other requests go through
 * current(), which checks again under load_mu_ so only one thread reads a snapshot from disk at a
 * time.
 */
#include "server/manifest_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fileutil.h"

namespace {

constexpr std::size_t kSweepEvery = 1024;  // pins between sweeps of stale ones

// What `.current` in `dir` names now; "" when it cannot be read.
std::string current_target(const std::string& dir) {
  // A failed readlink, or a target of 512 bytes or more, gives "", and current() then keeps the
  // snapshot it holds.
  char buf[512];
  const ssize_t n = readlink((dir + "/" + kCurrentLink).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

ManifestCache::ManifestCache(std::string updates_dir) : dir_(std::move(updates_dir)) {}

ManifestCache::Snapshot ManifestCache::current() {
  const std::string target = current_target(dir_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unreadable link returns the last snapshot, which is null before any load.
    if (target.empty() || (snapshot_ && snapshot_->name == target)) return snapshot_;
  }
  std::lock_guard<std::mutex> loading(load_mu_);
  {
    // Another thread may have read it meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    // Reads the link again after taking load_mu_, since another thread may have loaded the new
    // snapshot meanwhile.
    if (snapshot_ && snapshot_->name == current_target(dir_)) return snapshot_;
  }
  auto fresh = std::make_shared<ManifestSnapshot>();
  Fd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed open or read, or an empty name, leaves snapshot_ unchanged.
  const bool read = dir && snapshot_read(dir.get(), fresh.get()) == 0 && !fresh->name.empty();
  std::lock_guard<std::mutex> lock(mu_);
  if (read) snapshot_ = std::move(fresh);
  return snapshot_;
}

void ManifestCache::pin(const std::string& peer, const Snapshot& s, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops pins older than kPinSeconds every 1024 pins, or sooner when the map is full.
  if (++pins_since_sweep_ >= kSweepEvery || pins_.size() >= kMaxPins) {
    pins_since_sweep_ = 0;
    std::erase_if(pins_, [now](const auto& p) { return now - p.second.at > std::chrono::seconds(kPinSeconds); });
  }
  // A peer already pinned still replaces its own pin when the map is full.
  if (pins_.size() >= kMaxPins && pins_.find(peer) == pins_.end()) return;  // full of live pins: none
  pins_[peer] = Pin{s, now};
}

ManifestCache::Answer ManifestCache::serve(Kind kind, const std::string& peer) {
  const Clock::time_point now = Clock::now();
  Snapshot s;
  if (kind == Kind::signature) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pins_.find(peer);
    // An expired pin is ignored, so that peer gets the current snapshot.
    if (it != pins_.end() && now - it->second.at <= std::chrono::seconds(kPinSeconds)) s = it->second.snapshot;
  }
  if (!s) s = current();
  // Without a snapshot, the default Answer says: serve the files.
  if (!s) return {};
  if (kind == Kind::manifest) {
    // Only a manifest request pins, so a later signature request from the same peer matches it.
    pin(peer, s, now);
    return {Answer::found, s->manifest};
  }
  if (s->signature.empty()) return {Answer::missing, ""};
  return {Answer::found, s->signature};
}
