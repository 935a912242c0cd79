// What the server answers for the manifest and its signature.
//
// Agents fetch the manifest, then its `.sig`, in two requests. A
// publication falling between the two would hand an agent a manifest and
// the signature of another, which it refuses ("signature invalid") until
// its next check. So the server serves both from one snapshot
// (server/release.h) held in memory and swapped whole when `.current` names
// another, and remembers, for each client address, the snapshot whose
// manifest it served last: a `.sig` asked for by that address within
// kPinSeconds is the signature of that snapshot, whatever was published
// meanwhile. Only agents sharing one address (behind a NAT) whose fetches
// straddle the same publication in the same moment can still get a
// mismatched pair; each refuses it and takes the new pair at its next check.
//
// A directory without a snapshot (nothing published, or the older layout
// with a plain manifest file) is served as files, as before.
//
// Threads: serve() is called by every HTTP worker at once. `mu_` guards the
// current snapshot and the pins; `load_mu_` makes one thread at a time read
// a new snapshot from disk, so that a slower read never replaces a newer
// snapshot with an older one. Snapshots are immutable and shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/release.h"

class ManifestCache {
 public:
  static constexpr int kPinSeconds = 120;
  static constexpr std::size_t kMaxPins = 65536;

  enum class Kind { manifest, signature };
  struct Answer {
    enum What { files, missing, found } what = files;
    std::string body;
  };

  explicit ManifestCache(std::string updates_dir);

  // The answer to `peer`'s request for `kind`. `files`: no snapshot, serve
  // the directory's file as any other; `missing`: a snapshot without a
  // signature (404).
  Answer serve(Kind kind, const std::string& peer);

 private:
  using Clock = std::chrono::steady_clock;
  using Snapshot = std::shared_ptr<const ManifestSnapshot>;
  struct Pin {
    Snapshot snapshot;
    Clock::time_point at;
  };

  // The snapshot `.current` names now, read when it changed; the last one
  // read while `.current` cannot be read (being replaced by a copy).
  Snapshot current();
  void pin(const std::string& peer, const Snapshot& s, Clock::time_point now);

  const std::string dir_;
  std::mutex load_mu_;
  std::mutex mu_;
  Snapshot snapshot_;
  std::unordered_map<std::string, Pin> pins_;
  std::size_t pins_since_sweep_ = 0;
};
