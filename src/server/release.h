// The published manifest and its signature, kept as one snapshot, and what
// the manifest offers (Published). Publication (server/publish.h) builds on
// this; nothing here depends on it.
//
// On disk, below the updates directory:
//   .manifests/m<serial>.XXXXXX/manifest-linux.json      the exact bytes served
//   .manifests/m<serial>.XXXXXX/manifest-linux.json.sig  absent when unsigned
//   .current                    -> .manifests/m<serial>.XXXXXX (a symbolic link)
//   manifest-linux.json         -> .current/manifest-linux.json
//   manifest-linux.json.sig     -> .current/manifest-linux.json.sig
// A snapshot directory is written whole and flushed before `.current` is
// switched to it by one rename, so whoever resolves `.current` once reads a
// manifest and the signature made for it, never one of each. The two links
// at the top serve a plain copy of the directory (a mirror); the server
// itself reads the snapshot (server/manifest_cache.h). Only the current and
// the previous snapshot are kept.
//
// A directory written by an older server holds `manifest-linux.json` as a
// plain file: it is read as an unsigned snapshot, and the next publication
// puts the link in its place.
//
// Signing: an Ed25519 private key (cloud/signing.h) in a PEM file only its
// owner may read. Every manifest gets `platform`, a `serial` above the one
// before and at least the time of signing (so that a directory rebuilt from
// an old backup still signs above what agents saw), `issued`, the sizes of
// the files it names, and when signed `expires`.
//
// Threads: none of its own. Writers are serialised by the caller (the
// publication lock of server/publish.h); readers need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/signing.h"
#include "server/data_owner.h"

inline constexpr char kManifestName[] = "manifest-linux.json";
inline constexpr char kSignatureName[] = "manifest-linux.json.sig";
inline constexpr char kCurrentLink[] = ".current";
inline constexpr char kSnapshotsDir[] = ".manifests";
inline constexpr char kDefaultKeyName[] = "update-key.pem";  // in the data directory
inline constexpr std::int64_t kDefaultValiditySeconds = 14 * 86400;
inline constexpr std::int64_t kMaxValiditySeconds = 366 * 86400;
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxSigFileBytes = 1024;

// What the manifest offers now.
struct Published {
  std::int64_t sigs_version = 0;
  std::string sigs_url, sigs_sha256;
  std::string version, exe_url, exe_sha256;
  std::int64_t rules_version = 0;
  std::string rules_url, rules_sha256;
  // The members signed agents require (below); 0 or "" when the manifest
  // has none.
  std::string platform;
  std::int64_t serial = 0, issued = 0, expires = 0;
  std::int64_t sigs_size = 0, exe_size = 0, rules_size = 0;
  std::string key_id;  // of the signature published with it; "" unsigned
};

// The manifest's text: a flat JSON object with the members that are set.
std::string manifest_text(const Published& p);

// A manifest as published: its bytes and the signature over them.
struct ManifestSnapshot {
  std::string name;       // ".manifests/<dir>" that `.current` names; "" for a plain file
  std::string manifest;   // the exact bytes served
  std::string signature;  // the .sig text; "" when unsigned
};

// The snapshot `.current` names in the updates directory open as
// `updates_fd`, else the plain manifest file of an older layout. 0, -ENOENT
// when nothing is published, or another -errno (a snapshot being removed,
// a file too large).
int snapshot_read(int updates_fd, ManifestSnapshot* out);

// Writes `manifest` and, when not empty, `signature` as a new snapshot,
// switches `.current` to it and removes snapshots older than the one it
// replaced. 0, or -errno (nothing switched).
int snapshot_publish(const std::string& updates_dir, std::int64_t serial, std::string_view manifest,
                     std::string_view signature);

// A private key ready to sign, with its public half.
struct Signer {
  SignPrivateKey key;
  SignPublicKey public_key;
  std::string path;                                   // where it was read
  std::int64_t validity_s = kDefaultValiditySeconds;  // `expires` after signing
};

// Reads the private key at `path`: a regular file, with no access for group
// or others, holding an Ed25519 PEM key. nullopt with the reason in `why`.
std::optional<Signer> signer_load(const NamedFile& file, std::string* why);
inline std::optional<Signer> signer_load(const std::string& path, std::string* why) {
  return signer_load(open_named(path), why);
}

// Writes a new private key to `path` with mode 0600, never replacing a file
// that is there unless `force` (then atomically). The key, or nullopt with
// `why`.
std::optional<Signer> signer_create(const std::string& path, bool force, std::string* why);

// What a publication of the manifest did.
struct Released {
  std::int64_t serial = 0;
  std::int64_t expires = 0;  // 0: unsigned
  std::string key_id;        // "" unsigned
};

// `t` (Unix seconds) as "YYYY-MM-DD HH:MM:SS", in UTC.
std::string utc_text(std::int64_t t);

// Publishes `next` (the members that name files) as the new manifest, in
// place of `current`: stamps it at `now` (platform, serial, issued, the
// sizes it lacks from the files in `updates_dir`, `expires` when signed),
// signs it with `signer` when given, checks the signature and switches the
// snapshot. Refused while `current` is signed and no signer is given, so
// that a forgotten --key never leaves signed agents without updates. 0, or
// -1 with `why`. The caller holds the publication lock.
int release_manifest(const std::string& updates_dir, const Published& current, Published next,
                     const Signer* signer, std::int64_t now, Released* out, std::string* why);
