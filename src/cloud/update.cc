#include "cloud/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "cloud/rules_update.h"
#include "cloud/server_link.h"
#include "cloud/signing.h"
#include "cloud/update_install.h"
#include "cloud/update_manifest.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/sha256.h"
#include "state/config.h"

namespace {

constexpr long kManifestTimeoutS = 60;            // whole manifest transfer
constexpr std::size_t kUrlMax = 1024;             // download URLs, with the NUL
constexpr std::size_t kManifestUrlMax = 4160;     // base URL plus the manifest path

// ---------------------------------------------------------------------------
// The two stages, each in two halves: fetching (download and checks, here)
// and installing (cloud/update_install.h). Unsigned manifests run each stage
// whole, one after the other; signed ones fetch and check both before
// installing either.

// How a fetch ended.
enum class Fetched { nothing, ready, failed, size, hash };

// Downloads to `path`, bounded by `size` when it is stated (>= 0), which the
// file must then match exactly.
Fetched download_checked(const char* url, const char* path, std::int64_t size) {
  const Download got = http_download(url, path, size >= 0 ? size : HTTP_DOWNLOAD_MAX);
  if (got == Download::too_large && size >= 0) return Fetched::size;
  if (got != Download::complete) return Fetched::failed;
  struct stat st;
  if (size >= 0 && (lstat(path, &st) != 0 || st.st_size != size)) {
    unlink(path);
    return Fetched::size;
  }
  return Fetched::ready;
}

// A newer database to fetch, by the manifest and the stored version.
bool sigs_offered(const UpdateManifest& m) {
  const std::int64_t current = std::strtoll(cfg_get("sigs_version"), nullptr, 10);
  return m.sigs_version > current && m.sigs_url[0] != '\0' && m.sigs_sha256[0] != '\0';
}

// Fetches the database to "<data>/signatures.db.new" (held by `staged`).
Fetched fetch_sigs(const UpdateManifest& m, const char* base, std::int64_t size, StagedFile* staged) {
  if (!sigs_offered(m)) return Fetched::nothing;
  char url[kUrlMax];
  update_download_url(base, m.sigs_url, url, sizeof url);
  char path[AGENT_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/signatures.db.new", agent_paths().data.c_str());
  log_msg(LOG_LEVEL_INFO, "cloud: downloading signatures v%" PRId64, m.sigs_version);
  const Fetched got = download_checked(url, path, size);
  if (got != Fetched::ready) return got;
  staged->hold(path);
  char digest[65];
  if (sha256_file(path, digest) != 0 || !update_digest_matches(digest, m.sigs_sha256)) return Fetched::hash;
  return Fetched::ready;
}

bool engine_offered(const UpdateManifest& m) {
  return m.version[0] != '\0' && m.exe_url[0] != '\0' && m.exe_sha256[0] != '\0' &&
         update_version_cmp(m.version, AGENT_VERSION) > 0;
}

// Downloads `url` into a fresh scratch file, `file`, within `size` when it
// is stated (which the file must then match) and `max` otherwise, and
// checks it against `sha256`.
Fetched fetch_to_scratch(const char* url, std::int64_t size, std::int64_t max, const char* sha256,
                         std::optional<UpdateScratch>* file) {
  std::optional<UpdateScratch> scratch = UpdateScratch::file();
  if (!scratch) return Fetched::failed;
  file->emplace(std::move(*scratch));
  const Download got = http_download(url, (*file)->path().c_str(), size >= 0 ? size : max);
  if (got == Download::too_large) return Fetched::size;
  if (got != Download::complete) return Fetched::failed;
  // From here on the digest and the reader (tar, the rules' unpacking) both
  // read the one descriptor, so what is used is exactly what was verified.
  char digest[65];
  struct stat st;
  if (!(*file)->reopen()) return Fetched::hash;
  if (size >= 0 && (fstat((*file)->fd(), &st) != 0 || st.st_size != size)) return Fetched::size;
  if (sha256_fd((*file)->fd(), digest) != 0 || !update_digest_matches(digest, sha256)) return Fetched::hash;
  return Fetched::ready;
}

// Fetches the package into a fresh scratch file, `pkg`.
Fetched fetch_engine(const UpdateManifest& m, const char* base, std::int64_t size, std::optional<UpdateScratch>* pkg) {
  if (!engine_offered(m)) return Fetched::nothing;
  char url[kUrlMax];
  update_download_url(base, m.exe_url, url, sizeof url);
  log_msg(LOG_LEVEL_INFO, "cloud: downloading engine update v%s", m.version);
  return fetch_to_scratch(url, size, HTTP_DOWNLOAD_MAX, m.exe_sha256, pkg);
}

// A newer rule set to fetch, by the manifest and the stored version.
bool rules_offered(const UpdateManifest& m) {
  const std::int64_t current = std::strtoll(cfg_get("rules_version"), nullptr, 10);
  return m.rules_version > current && m.rules_url[0] != '\0' && m.rules_sha256[0] != '\0';
}

// Fetches the rule archive into a fresh scratch file, `file`, within the
// stated size (when stated) and RULES_ARCHIVE_MAX_BYTES.
Fetched fetch_rules(const UpdateManifest& m, const char* base, std::int64_t size, std::optional<UpdateScratch>* file) {
  if (!rules_offered(m)) return Fetched::nothing;
  if (size > RULES_ARCHIVE_MAX_BYTES) return Fetched::size;
  char url[kUrlMax];
  update_download_url(base, m.rules_url, url, sizeof url);
  log_msg(LOG_LEVEL_INFO, "cloud: downloading rules v%" PRId64, m.rules_version);
  return fetch_to_scratch(url, size, RULES_ARCHIVE_MAX_BYTES, m.rules_sha256, file);
}

// Installs a fetched rule archive; a set that is refused leaves the rules
// in force and is the state the next heartbeat reports.
void install_rules(const UpdateManifest& m, UpdateScratch& file) {
  std::string why;
  if (update_install_rules(file.fd(), m.rules_version, &why) != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: update refused: rules refused (v%" PRId64 ": %s)", m.rules_version, why.c_str());
    cfg_set(UPDATE_STATE_KEY, "rules refused");
  }
}

// An unsigned manifest: each stage fetches and installs on its own, and a
// failed signature stage does not stop the engine stage.
int unsigned_update(const UpdateManifest& m, const char* base) {
  StagedFile sigs;
  switch (fetch_sigs(m, base, -1, &sigs)) {
    case Fetched::ready: update_install_sigs(&sigs, m.sigs_version); break;
    case Fetched::hash: log_msg(LOG_LEVEL_ERR, "cloud: signature DB hash mismatch"); break;
    default: break;  // a failed download says no more
  }
  std::optional<UpdateScratch> rules;
  switch (fetch_rules(m, base, -1, &rules)) {
    case Fetched::ready: install_rules(m, *rules); break;
    case Fetched::hash: log_msg(LOG_LEVEL_ERR, "cloud: rules archive hash mismatch"); break;
    case Fetched::size: log_msg(LOG_LEVEL_ERR, "cloud: rules archive larger than 64 MiB"); break;
    default: break;
  }
  std::optional<UpdateScratch> pkg;
  switch (fetch_engine(m, base, -1, &pkg)) {
    case Fetched::ready: return update_install_engine(m.version, *pkg);
    case Fetched::hash: log_msg(LOG_LEVEL_ERR, "cloud: engine package hash mismatch"); return 0;
    default: return 0;
  }
}

// Stores the state the next heartbeat reports, when it changed.
void set_update_state(const char* state) {
  if (std::strcmp(cfg_get(UPDATE_STATE_KEY), state) != 0) cfg_set(UPDATE_STATE_KEY, state);
}

// Refuses the update: one error naming the check that failed, and the state.
int refuse(const char* state, const std::string& detail = "") {
  if (detail.empty()) log_msg(LOG_LEVEL_ERR, "cloud: update refused: %s", state);
  else log_msg(LOG_LEVEL_ERR, "cloud: update refused: %s (%s)", state, detail.c_str());
  set_update_state(state);
  return 0;
}

std::string serial_key(const std::string& key_id) { return "update_serial_" + key_id; }

// A manifest under a signature: verified before any member is read, then
// bound to this platform, to its time and to the serials seen before; both
// files are fetched and checked before either is installed.
int signed_update(const std::string& manifest, long status, const char* base, const char* manifest_url,
                  const std::vector<SignPublicKey>& keys) {
  if (status != 200) return refuse("manifest missing", "status " + std::to_string(status));
  char sig_url[kManifestUrlMax + 8];
  std::snprintf(sig_url, sizeof sig_url, "%s.sig", manifest_url);
  long sig_status = 0;
  std::optional<std::string> sig_text = http_get(sig_url, kManifestTimeoutS, &sig_status);
  if (!sig_text || sig_status != 200) {
    if (!sig_text && http_aborted()) return 0;
    return refuse("signature missing", sig_text ? "status " + std::to_string(sig_status) : "no reply");
  }
  std::string why;
  std::optional<Signature> sig = sign_parse_signature(*sig_text, &why);
  if (!sig) return refuse("signature malformed", why);
  const SignPublicKey* key = nullptr;
  for (const SignPublicKey& k : keys) {
    if (k.id == sig->key_id) key = &k;
  }
  if (key == nullptr) return refuse("unknown key", sig->key_id);
  switch (sign_verify(*key, manifest, *sig)) {
    case SignVerdict::valid: break;
    case SignVerdict::invalid: return refuse("signature invalid", "key " + key->id);
    case SignVerdict::unavailable: return refuse("signature unverifiable", "libcrypto.so.3 unavailable");
  }

  // The text is the one signed; a NUL inside would hide what follows it
  // from the readers below.
  if (manifest.find('\0') != std::string::npos) return refuse("manifest invalid", "NUL byte");
  const UpdateManifest m = update_read_manifest(manifest.c_str());
  if (m.invalid != nullptr) return refuse("manifest invalid", std::string(m.invalid) + " out of range");
  const SignedMembers sm = update_read_signed(manifest.c_str(), m);
  if (sm.fault != nullptr) return refuse("manifest invalid", sm.fault);
  if (std::strcmp(sm.platform, AGENT_PLATFORM) != 0) return refuse("wrong platform", sm.platform);
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  if (sm.expires < now - UPDATE_CLOCK_SKEW_S) return refuse("expired", "at " + std::to_string(sm.expires));
  const std::string serial_name = serial_key(key->id);
  const std::int64_t seen = std::strtoll(cfg_get(serial_name.c_str()), nullptr, 10);
  if (sm.serial < seen)
    return refuse("rollback", "serial " + std::to_string(sm.serial) + " below " + std::to_string(seen));
  if (sm.serial > seen) cfg_set(serial_name.c_str(), std::to_string(sm.serial).c_str());

  // A fetch that did not end ready or with nothing offered ends the check,
  // said so.
  const auto failed = [](Fetched got, const char* what) {
    if (got == Fetched::size) refuse("size mismatch", what);
    if (got == Fetched::hash) refuse("hash mismatch", what);
    if (got == Fetched::failed && !http_aborted()) set_update_state("download failed");  // a stopping agent says nothing
    return got == Fetched::size || got == Fetched::hash || got == Fetched::failed;
  };
  StagedFile sigs;
  const Fetched got_sigs = fetch_sigs(m, base, sm.sigs_size, &sigs);
  if (failed(got_sigs, "signature database")) return 0;
  std::optional<UpdateScratch> rules;
  const Fetched got_rules = fetch_rules(m, base, sm.rules_size, &rules);
  if (failed(got_rules, "rules archive")) return 0;
  std::optional<UpdateScratch> pkg;
  const Fetched got_engine = fetch_engine(m, base, sm.exe_size, &pkg);
  if (failed(got_engine, "engine package")) return 0;
  set_update_state("ok");
  if (got_sigs == Fetched::ready) update_install_sigs(&sigs, m.sigs_version);
  if (got_rules == Fetched::ready) install_rules(m, *rules);
  return got_engine == Fetched::ready ? update_install_engine(m.version, *pkg) : 0;
}

}  // namespace

int cloud_check_updates() {
  char base[AGENT_PATH_MAX];
  server_url(base, sizeof base);
  char url[kManifestUrlMax];
  std::snprintf(url, sizeof url, "%s/updates/manifest-linux.json", base);
  long status = 0;
  std::optional<std::string> body = http_get(url, kManifestTimeoutS, &status);
  if (!body) {
    cloud_log_unreachable();
    return 0;
  }
  std::vector<SignPublicKey> keys;
  std::string why;
  if (update_load_keys(&keys, &why) != 0) return refuse("keys invalid", why);
  if (!keys.empty()) return signed_update(*body, status, base, url, keys);

  // Without a key, as before: the status is not consulted (a body without
  // the members does nothing).
  log_msg(LOG_LEVEL_WARN, "cloud: updates are not signed (no key in %s/%s)", agent_paths().etc.c_str(),
          UPDATE_KEYS_NAME);
  UpdateManifest m = update_read_manifest(body->c_str());
  body.reset();
  if (m.invalid != nullptr) {
    log_msg(LOG_LEVEL_ERR, "cloud: update manifest invalid (%s out of range)", m.invalid);
    set_update_state("manifest invalid");
    return 0;
  }
  set_update_state("unsigned");
  return unsigned_update(m, base);
}

int update_load_keys(std::vector<SignPublicKey>* keys, std::string* why) {
  keys->clear();
  char path[AGENT_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/%s", agent_paths().etc.c_str(), UPDATE_KEYS_NAME);
  Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    *why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *why = "not owned by root";
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by others";
    return -1;
  }
  if (st.st_size > 65536) {
    *why = "too large";
    return -1;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  const ssize_t n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) {
    *why = std::strerror(static_cast<int>(-n));
    return -1;
  }
  text.resize(static_cast<std::size_t>(n));
  std::size_t line_no = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string err;
    std::optional<SignPublicKey> key = sign_parse_key_line(line, &err);
    if (!key) {
      *why = "line " + std::to_string(line_no) + ": " + err;
      keys->clear();
      return -1;
    }
    if (keys->size() == UPDATE_KEYS_MAX) {
      *why = "more than " + std::to_string(UPDATE_KEYS_MAX) + " keys";
      keys->clear();
      return -1;
    }
    keys->push_back(std::move(*key));
  }
  return 0;
}
