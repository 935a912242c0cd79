/*
 * Keeps the published manifest and its signature as one snapshot directory that the `.current`
 * link names, and loads or makes the signing key. release_manifest stamps the next manifest
 * (platform, serial, issued, expires, missing sizes), renders it with manifest_text, and signs it
 * and verifies the signature. snapshot_publish then writes a fresh .manifests/m<serial>.XXXXXX,
 * flushes it, swaps `.current` by rename, points the top names at it and prunes the snapshots
 * older than the one replaced. snapshot_read resolves `.current` once, so the manifest and
 * signature it returns belong together; with no link it reads the plain file.
 */
#include "server/release.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "server/clock.h"

namespace {

constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;
constexpr char kUpdatesUrlPrefix[] = "/updates/";

// The target of the link `name` in `dir`: 0, or -errno.
int read_link_at(int dir, const char* name, std::string* out) {
  char buf[512];
  const ssize_t n = readlinkat(dir, name, buf, sizeof buf);
  if (n < 0) return -errno;
  // readlinkat does not say that a target was cut short, so a result that fills the buffer counts
  // as too long.
  if (static_cast<std::size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  out->assign(buf, static_cast<std::size_t>(n));
  return 0;
}

// A snapshot directory's name as `.current` may name it: ".manifests/<one
// component>".
bool snapshot_target(const std::string& target) {
  // Example: ".manifests/m7.Ab12cd" passes; ".manifests/", ".manifests/.." and ".manifests/a/b"
  // fail, and snapshot_read refuses such a `.current` with -EINVAL.
  const std::string prefix = std::string(kSnapshotsDir) + "/";
  if (!target.starts_with(prefix)) return false;
  const std::string rest = target.substr(prefix.size());
  return !rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string::npos;
}

// Makes `name` in `dir` a link to `target`, replacing what is there in one
// rename. 0 or -errno.
int put_link(int dir, const char* name, const std::string& target) {
  std::string now;
  // Already right: nothing is rewritten, so the top links stay untouched on every publication
  // after the first.
  if (read_link_at(dir, name, &now) == 0 && now == target) return 0;
  const std::string tmp = temp_name_for(name);
  if (symlinkat(target.c_str(), dir, tmp.c_str()) != 0) return -errno;
  // rename replaces the name in one step, so a reader finds the old link or the new, never none;
  // on failure the temporary link goes.
  if (renameat(dir, tmp.c_str(), dir, name) != 0) {
    const int err = errno;
    unlinkat(dir, tmp.c_str(), 0);
    return -err;
  }
  return 0;
}

// Writes a new file `name` in `dir`, flushed. 0 or -errno.
int write_new_file(int dir, const char* name, std::string_view data) {
  // O_EXCL with O_NOFOLLOW: the file must be new, and no link may stand at the name.
  Fd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return -errno;
  int rc = fchmod(fd.get(), 0644);  // whatever the umask: a mirror serves it
  if (rc == 0) rc = write_all(fd.get(), data.data(), data.size());
  else rc = -errno;
  // Flushed before the caller switches `.current`, so the link never names data not yet on disk.
  if (rc == 0 && fsync(fd.get()) != 0) rc = -errno;
  return rc;
}

// Removes a snapshot directory and the files in it.
void remove_snapshot(int snapshots, const std::string& name) {
  Fd d(openat(snapshots, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d) {
    // Only the two names a snapshot can hold are removed; if anything else is inside, the rmdir
    // below fails and the directory stays.
    for (const char* f : {kManifestName, kSignatureName}) unlinkat(d.get(), f, 0);
  }
  unlinkat(snapshots, name.c_str(), AT_REMOVEDIR);
}

// Removes every snapshot but `keep` and `also_keep` (names below
// .manifests/), left-overs of publications that died included.
void prune_snapshots(int snapshots, const std::string& keep, const std::string& also_keep) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate, released only once
  // the DIR exists; `snapshots` stays open for remove_snapshot.
  Fd listing(dup(snapshots));
  UniqueDir d(listing ? fdopendir(listing.get()) : nullptr);
  if (!d) return;
  listing.release();
  std::vector<std::string> old;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    // Only names starting with "m" are taken as snapshots; other entries are left alone.
    if (name == "." || name == ".." || name == keep || name == also_keep || !name.starts_with("m")) continue;
    old.push_back(name);
  }
  for (const std::string& name : old) remove_snapshot(snapshots, name);
}

std::string basename_of(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// The size of the published file that `url` names, or -1.
std::int64_t published_size(int updates_fd, const std::string& url) {
  if (!url.starts_with(kUpdatesUrlPrefix)) return -1;
  // sizeof counts the terminating NUL, hence the -1: "/updates/sigs.db" gives "sigs.db".
  const std::string name = url.substr(sizeof kUpdatesUrlPrefix - 1);
  // Only a plain name directly in the directory; a leading dot keeps .current, .manifests and the
  // like out.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return -1;
  struct stat st;
  // A link, or anything but a regular file, counts as absent.
  if (fstatat(updates_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// Members go out in this fixed order; a file group is written only when its url is set, and
// counters only when positive, so an empty Published gives "{}\n".
std::string manifest_text(const Published& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.platform.empty()) j["platform"] = p.platform;
  if (p.serial > 0) j["serial"] = p.serial;
  if (p.issued > 0) j["issued"] = p.issued;
  if (p.expires > 0) j["expires"] = p.expires;
  if (!p.sigs_url.empty()) {
    j["sigs_version"] = p.sigs_version;
    j["sigs_url"] = p.sigs_url;
    j["sigs_sha256"] = p.sigs_sha256;
    if (p.sigs_size > 0) j["sigs_size"] = p.sigs_size;
  }
  if (!p.rules_url.empty()) {
    j["rules_version"] = p.rules_version;
    j["rules_url"] = p.rules_url;
    j["rules_sha256"] = p.rules_sha256;
    if (p.rules_size > 0) j["rules_size"] = p.rules_size;
  }
  if (!p.exe_url.empty()) {
    j["version"] = p.version;
    j["exe_url"] = p.exe_url;
    j["exe_sha256"] = p.exe_sha256;
    if (p.exe_size > 0) j["exe_size"] = p.exe_size;
  }
  // replace: invalid UTF-8 in a string becomes U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string utc_text(std::int64_t t) {
  return utc_format(t, "%Y-%m-%d %H:%M:%S");
}

int snapshot_read(int updates_fd, ManifestSnapshot* out) {
  *out = {};
  std::string target;
  int rc = read_link_at(updates_fd, kCurrentLink, &target);
  if (rc == -ENOENT) {
    // A directory that has no snapshot yet: the plain file, if any.
    return read_small_file_at(updates_fd, kManifestName, kMaxManifestBytes, out->manifest);
  }
  if (rc != 0) return rc;
  if (!snapshot_target(target)) return -EINVAL;
  Fd dir = open_beneath(updates_fd, target, O_RDONLY | O_DIRECTORY);
  if (!dir) return -errno;
  rc = read_small_file_at(dir.get(), kManifestName, kMaxManifestBytes, out->manifest);
  if (rc != 0) return rc;
  rc = read_small_file_at(dir.get(), kSignatureName, kMaxSigFileBytes, out->signature);
  // No .sig file is an unsigned publication, not a fault: `signature` stays empty.
  if (rc != 0 && rc != -ENOENT) return rc;
  out->name = target;
  return 0;
}

int snapshot_publish(const std::string& updates_dir, std::int64_t serial, std::string_view manifest,
                     std::string_view signature) {
  Fd top(open(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return -errno;
  // EEXIST is the usual case after the first publication.
  if (mkdirat(top.get(), kSnapshotsDir, 0755) != 0 && errno != EEXIST) return -errno;
  Fd snapshots = open_beneath(top.get(), kSnapshotsDir, O_RDONLY | O_DIRECTORY);
  if (!snapshots) return -errno;

  std::string path = updates_dir + "/" + kSnapshotsDir + "/m" + std::to_string(serial) + ".XXXXXX";
  // The unique suffix keeps two publications of one serial, or the left-over of one that died,
  // from colliding.
  if (mkdtemp(path.data()) == nullptr) return -errno;
  const std::string name = basename_of(path);
  bool switched = false;
  // Until `.current` names the new snapshot, any early return removes it; the references let it
  // see `switched` as it is at the end.
  struct Cleanup {
    int snapshots;
    const std::string& name;
    const bool& switched;
    ~Cleanup() {
      if (!switched) remove_snapshot(snapshots, name);
    }
  } cleanup{snapshots.get(), name, switched};

  Fd dir = open_beneath(snapshots.get(), name, O_RDONLY | O_DIRECTORY);
  if (!dir) return -errno;
  // mkdtemp makes the directory 0700; 0755 lets a mirror read it.
  if (fchmod(dir.get(), 0755) != 0) return -errno;
  int rc = write_new_file(dir.get(), kManifestName, manifest);
  // An empty signature writes no .sig, which snapshot_read reads back as unsigned.
  if (rc == 0 && !signature.empty()) rc = write_new_file(dir.get(), kSignatureName, signature);
  // The files and the new directory's entry are flushed before the switch, so after a crash
  // `.current` never names a missing snapshot.
  if (rc == 0) rc = fsync_dir(dir.get());
  if (rc == 0) rc = fsync_dir(snapshots.get());
  if (rc != 0) return rc;

  std::string previous;
  // Read before the switch so that the prune spares the snapshot being replaced: a reader that
  // resolved the old `.current` just before can still open its files. Anything that is not a
  // snapshot name counts as none.
  if (read_link_at(top.get(), kCurrentLink, &previous) != 0 || !snapshot_target(previous)) previous.clear();
  rc = put_link(top.get(), kCurrentLink, std::string(kSnapshotsDir) + "/" + name);
  if (rc != 0) return rc;
  // From here the snapshot is live: Cleanup no longer removes it, whatever follows.
  switched = true;
  // The names a plain copy of the directory serves; a plain manifest file of
  // the older layout is replaced by its link here.
  put_link(top.get(), kManifestName, std::string(kCurrentLink) + "/" + kManifestName);
  put_link(top.get(), kSignatureName, std::string(kCurrentLink) + "/" + kSignatureName);
  rc = fsync_dir(top.get());
  // With no previous snapshot, basename_of("") is "", which no snapshot name equals.
  prune_snapshots(snapshots.get(), name, basename_of(previous));
  return rc;
}

std::optional<Signer> signer_load(const NamedFile& file, std::string* why) {
  const std::string& path = file.path;
  if (!file.fd) {
    *why = "cannot read the signing key " + path + ": " + errno_text(file.error);
    return std::nullopt;
  }
  const int fd = file.fd.get();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the signing key " + path + " is not a regular file";
    return std::nullopt;
  }
  // Any group or other bit refuses the key: 0640 and 0604 fail, 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    *why = "the signing key " + path + " may be used by others than its owner: make it mode 0600";
    return std::nullopt;
  }
  // One byte beyond the limit: a read that fills it proves the file too large without a separate
  // size check.
  std::string pem(kMaxKeyFileBytes + 1, '\0');
  const ssize_t n = read_full(fd, pem.data(), pem.size());
  if (n < 0 || static_cast<std::size_t>(n) > kMaxKeyFileBytes) {
    *why = "cannot read the signing key " + path + (n < 0 ? ": " + errno_text(static_cast<int>(n)) : ": too large");
    return std::nullopt;
  }
  pem.resize(static_cast<std::size_t>(n));
  std::string err;
  std::optional<SignPrivateKey> key = sign_parse_private_key(pem, &err);
  if (!key) {
    *why = "the signing key " + path + " is not usable: " + err;
    return std::nullopt;
  }
  // A key that parses but whose public half cannot be derived is refused now, not at publication.
  std::optional<SignPublicKey> pub = sign_public_key(*key);
  if (!pub) {
    *why = "cannot sign: libcrypto.so.3 (OpenSSL 3) is not available";
    return std::nullopt;
  }
  return Signer{*key, *pub, path};
}

std::optional<Signer> signer_create(const std::string& path, bool force, std::string* why) {
  std::optional<SignPrivateKey> key = sign_generate_key();
  std::optional<SignPublicKey> pub = key ? sign_public_key(*key) : std::nullopt;
  if (!pub) {
    *why = "cannot make a key: libcrypto.so.3 (OpenSSL 3) is not available or its random source failed";
    return std::nullopt;
  }
  const std::string pem = sign_format_private_key(*key);
  const std::string tmp = temp_name_for(path);
  {
    // The whole key goes to a temporary name, mode 0600 and flushed, so `path` never holds part of
    // a key.
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int rc = fd ? 0 : -errno;
    if (rc == 0 && fchmod(fd.get(), 0600) != 0) rc = -errno;
    if (rc == 0) rc = write_all(fd.get(), pem.data(), pem.size());
    if (rc == 0 && fsync(fd.get()) != 0) rc = -errno;
    if (rc != 0) {
      // Unlinked only when this call created it: with O_EXCL a failed open means the name was not
      // ours.
      if (fd) unlink(tmp.c_str());
      *why = "cannot write " + path + ": " + errno_text(rc);
      return std::nullopt;
    }
  }
  if (force) {
    // commit_replace puts the new file in place of any that is there.
    const int rc = commit_replace(tmp.c_str(), path.c_str());
    if (rc != 0) {
      *why = "cannot write " + path + ": " + errno_text(rc);
      return std::nullopt;
    }
  } else {
    // A link fails where anything is at the name: an existing key stays.
    const int rc = link(tmp.c_str(), path.c_str()) == 0 ? 0 : -errno;
    // The temporary name goes either way; on success `path` is a second name of the same file.
    unlink(tmp.c_str());
    if (rc == -EEXIST) {
      *why = path + " exists: agents trust its public key. Give --force to replace it anyway";
      return std::nullopt;
    }
    if (rc != 0) {
      *why = "cannot write " + path + ": " + errno_text(rc);
      return std::nullopt;
    }
    // Flushes the parent directory so the new name survives a crash.
    sync_parent_dir(path.c_str());
  }
  return Signer{*key, *pub, path};
}

int release_manifest(const std::string& updates_dir, const Published& current, Published next,
                     const Signer* signer, std::int64_t now, Released* out, std::string* why) {
  // Checked before anything is touched: an unsigned manifest would replace a signed one.
  if (!current.key_id.empty() && signer == nullptr) {
    *why = "the published manifest is signed (key " + current.key_id +
           "): give the signing key with --key FILE, or keep it as " + kDefaultKeyName +
           " in the data directory";
    return -1;
  }
  Fd top(open(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    *why = "cannot open " + updates_dir + ": " + errno_text(errno);
    return -1;
  }
  next.platform = AGENT_PLATFORM;
  // Above the last serial and at least `now`: serial 5 at now 1000 gives 1000; serial 2000 at now
  // 1000 gives 2001.
  next.serial = std::max(current.serial + 1, now);
  next.issued = now;
  // Unsigned manifests carry no expiry; 0 leaves the member out.
  next.expires = signer != nullptr ? now + signer->validity_s : 0;
  // Sizes a manifest of the older layout did not state come from the files.
  struct {
    const std::string& url;
    std::int64_t* size;
  } files[] = {{next.sigs_url, &next.sigs_size}, {next.exe_url, &next.exe_size}, {next.rules_url, &next.rules_size}};
  for (auto& f : files) {
    // A stated size is kept; only missing ones are looked up, and a url naming no regular file in
    // updates_dir refuses the release.
    if (f.url.empty() || *f.size > 0) continue;
    *f.size = published_size(top.get(), f.url);
    if (*f.size < 0) {
      *why = "the manifest names " + f.url + ", which is not in " + updates_dir;
      return -1;
    }
  }
  const std::string text = manifest_text(next);
  std::string sig_text;
  if (signer != nullptr) {
    std::optional<Signature> sig = sign_message(signer->key, text);
    // Verified before anything is written, so no signature that fails against its own public key
    // is published.
    if (!sig || sign_verify(signer->public_key, text, *sig) != SignVerdict::valid) {
      *why = "cannot sign: libcrypto.so.3 (OpenSSL 3) is not available";
      return -1;
    }
    sig_text = sign_format_signature(*sig);
  }
  // The serial also names the snapshot directory, e.g. .manifests/m1000.XXXXXX.
  const int rc = snapshot_publish(updates_dir, next.serial, text, sig_text);
  if (rc != 0) {
    *why = "cannot write the manifest to " + updates_dir + ": " + errno_text(rc);
    return -1;
  }
  if (signer != nullptr)
    log_msg(LOG_LEVEL_INFO, "manifest serial %lld signed with key %s, valid until %lld (%s UTC)",
            static_cast<long long>(next.serial), signer->public_key.id.c_str(), static_cast<long long>(next.expires),
            utc_text(next.expires).c_str());
  else
    log_msg(LOG_LEVEL_INFO, "manifest serial %lld published unsigned (no signing key)",
            static_cast<long long>(next.serial));
  // `out` is filled only once the snapshot is switched.
  out->serial = next.serial;
  out->expires = next.expires;
  out->key_id = signer != nullptr ? signer->public_key.id : "";
  return 0;
}
