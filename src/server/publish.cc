#include "server/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "cloud/json.h"
#include "cloud/signing.h"
#include "cloud/update_manifest.h"
#include "core/fileutil.h"
#include "engine/sha256.h"
#include "engine/signatures_internal.h"
#include "package/unpack.h"
#include "server/clock.h"
#include "server/release.h"

namespace {

constexpr std::size_t kMaxSignatureBytes = std::size_t{1} << 30;  // 1 GiB
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;  // 512 MiB
constexpr int kLockWaitMs = 60000;
constexpr char kLockName[] = ".publish.lock";

std::string error_text(int err) { return std::strerror(err < 0 ? -err : err); }

// The updates directory, created when missing, and the publication lock.
struct Publication {
  std::string dir;
  Fd lock;
  Published current;
};

std::optional<Publication> begin_publication(const std::string& updates_dir, std::string* why) {
  int rc = make_dirs(updates_dir.c_str());
  if (rc != 0) {
    *why = "cannot create " + updates_dir + ": " + error_text(rc);
    return std::nullopt;
  }
  Publication p;
  p.dir = updates_dir;
  p.lock = lock_file((updates_dir + "/" + kLockName).c_str(), kLockWaitMs);
  if (!p.lock) {
    *why = "cannot lock " + updates_dir + " for publishing";
    return std::nullopt;
  }
  rc = published_load(updates_dir, &p.current);
  if (rc != 0 && rc != -ENOENT) {
    *why = "cannot read the published manifest in " + updates_dir + ": " + error_text(rc);
    return std::nullopt;
  }
  return p;
}

// Puts `data` in place as `name` in the updates directory, then the
// manifest `next`.
int commit_publication(const Publication& p, const std::string& name, std::string_view data, const Published& next,
                       const Signer* signer, std::string* why) {
  const std::string path = p.dir + "/" + name;
  int rc = atomic_replace(path.c_str(), data, 0644, false);
  if (rc != 0) {
    *why = "cannot write to " + p.dir + ": " + error_text(rc);
    return -1;
  }
  Released released;
  return release_manifest(p.dir, p.current, next, signer, now_s(), &released, why);
}

std::string digest_of(std::string_view data) {
  char hex[65];
  sha256_buf(data.data(), data.size(), hex);
  return hex;
}

// A scratch directory beside the published files, removed with everything
// in it when it goes.
class Scratch {
 public:
  explicit Scratch(const std::string& dir) {
    std::string tmpl = dir + "/.check-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    fd_.reset(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  ~Scratch() {
    if (fd_) package_remove_tree(path_, fd_.get());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd fd_;
};

}  // namespace

int published_load(const std::string& updates_dir, Published* out) {
  *out = {};
  Fd dir(open(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -errno;
  ManifestSnapshot snap;
  const int rc = snapshot_read(dir.get(), &snap);
  if (rc != 0) return rc;
  const std::string& text = snap.manifest;
  const UpdateManifest m = update_read_manifest(text.c_str());
  Published& p = *out;
  p.sigs_version = m.sigs_version;
  p.sigs_url = m.sigs_url;
  p.sigs_sha256 = m.sigs_sha256;
  p.version = m.version;
  p.exe_url = m.exe_url;
  p.exe_sha256 = m.exe_sha256;
  const SignedMembers sm = update_read_signed(text.c_str(), m);
  p.platform = sm.platform;
  p.serial = std::max<std::int64_t>(sm.serial, 0);
  p.issued = std::max<std::int64_t>(json_get_long(text.c_str(), "issued"), 0);
  p.expires = std::max<std::int64_t>(sm.expires, 0);
  p.sigs_size = std::max<std::int64_t>(sm.sigs_size, 0);
  p.exe_size = std::max<std::int64_t>(sm.exe_size, 0);
  if (!snap.signature.empty()) {
    std::string err;
    std::optional<Signature> sig = sign_parse_signature(snap.signature, &err);
    p.key_id = sig ? sig->key_id : "unknown";
  }
  return 0;
}

Published published_read(const std::string& updates_dir) {
  Published p;
  if (published_load(updates_dir, &p) != 0) p = {};
  return p;
}

bool check_signatures(std::string_view text, std::size_t* entries, std::string* why) {
  *entries = 0;
  std::size_t line = 1;
  bool ok = true;
  bool continued = false;  // the piece before ended inside its line
  sig_split_pieces(text, true, [&](std::string_view piece) {
    if (!ok) return;
    const bool ends_line = piece.back() == '\n';
    if (continued || (!ends_line && piece.size() == SIG_PIECE_MAX && piece.data() + piece.size() != text.end())) {
      ok = false;
      *why = "line " + std::to_string(line) + " is longer than " + std::to_string(SIG_PIECE_MAX - 1) + " bytes";
      return;
    }
    std::string_view body = piece;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (body.find('\0') != std::string_view::npos) {
      ok = false;
      *why = "line " + std::to_string(line) + " holds a NUL byte";
      return;
    }
    const bool blank = body.find_first_not_of(" \t") == std::string_view::npos;
    SigLine parsed;
    if (!blank && body[0] != '#') {
      if (!sig_parse_line(piece, &parsed)) {
        ok = false;
        *why = "line " + std::to_string(line) +
               " is not a signature (64 hex digits, then a threat name), a comment or blank";
        return;
      }
      ++*entries;
    }
    continued = !ends_line;
    if (ends_line) ++line;
  });
  if (ok && *entries == 0) {
    *why = "no signature in the file";
    return false;
  }
  return ok;
}

bool check_engine_version(std::string_view version, std::string* why) {
  std::size_t parts = 0;
  std::size_t i = 0;
  while (i <= version.size()) {
    std::size_t j = i;
    while (j < version.size() && version[j] >= '0' && version[j] <= '9') ++j;
    if (j == i || j - i > 9) break;  // nine digits always fit an int
    ++parts;
    if (j == version.size()) {
      if (parts >= 3 && parts <= 4) return true;
      break;
    }
    if (version[j] != '.') break;
    i = j + 1;
  }
  *why = "the version must be three or four dotted numbers (X.Y.Z)";
  return false;
}

int publish_signatures(const std::string& updates_dir, const NamedFile& file, std::int64_t* version,
                       std::string* why, const Signer* signer) {
  std::string data;
  const int rc = file.fd ? read_small_fd(file.fd.get(), kMaxSignatureBytes, data) : file.error;
  if (rc != 0) {
    *why = "cannot read " + file.path + ": " + (rc == -EFBIG ? "larger than 1 GiB" : error_text(rc));
    return -1;
  }
  std::size_t entries = 0;
  std::string fault;
  if (!check_signatures(data, &entries, &fault)) {
    *why = file.path + ": " + fault;
    return -1;
  }
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  Published next = pub->current;
  next.sigs_version = pub->current.sigs_version + 1;
  const std::string name = "sigs-" + std::to_string(next.sigs_version) + ".db";
  next.sigs_url = "/updates/" + name;
  next.sigs_sha256 = digest_of(data);
  next.sigs_size = static_cast<std::int64_t>(data.size());
  if (commit_publication(*pub, name, data, next, signer, why) != 0) return -1;
  *version = next.sigs_version;
  return 0;
}

int publish_engine(const std::string& updates_dir, const NamedFile& file, const std::string& version,
                   std::string* why, const Signer* signer) {
  if (!check_engine_version(version, why)) return -1;
  const std::string& package = file.path;
  std::string data;
  const int rc = file.fd ? read_small_fd(file.fd.get(), kMaxPackageBytes, data) : file.error;
  if (rc != 0) {
    *why = "cannot read " + package + ": " + (rc == -EFBIG ? "larger than 512 MiB" : error_text(rc));
    return -1;
  }
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  if (!pub->current.version.empty() &&
      update_version_cmp(version.c_str(), pub->current.version.c_str()) <= 0) {
    *why = "version " + version + " is not newer than the published " + pub->current.version;
    return -1;
  }
  {
    // The package as the agent will take it: unpacked by the same steps,
    // searched by the same rules, its program asked for its version.
    Scratch scratch(updates_dir), probe(updates_dir);
    if (!scratch || !probe) {
      *why = "cannot examine " + package;
      return -1;
    }
    std::string refused;
    if (!package_unpack(file.fd.get(), scratch.fd(), package_default_unpack_limit(data.size()), &refused)) {
      *why = package + " is not a gzip-compressed tar archive the agent can unpack" +
             (refused.empty() ? std::string() : " (" + refused + ")");
      return -1;
    }
    const std::string exe = package_find_engine(scratch.fd());
    if (exe.empty()) {
      *why = package + " holds no executable file named ruvuvaro";
      return -1;
    }
    if (!package_answers_version(scratch.path() + "/" + exe, probe.path())) {
      *why = "the program " + exe + " in " + package + " does not answer --version";
      return -1;
    }
  }
  Published next = pub->current;
  const std::string name = "ruvuvaro-" + version + "-linux.tar.gz";
  next.version = version;
  next.exe_url = "/updates/" + name;
  next.exe_sha256 = digest_of(data);
  next.exe_size = static_cast<std::int64_t>(data.size());
  return commit_publication(*pub, name, data, next, signer, why);
}

int publish_resign(const std::string& updates_dir, const Signer& signer, std::int64_t now, std::int64_t* serial,
                   std::int64_t* expires, std::string* why) {
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  if (pub->current.sigs_url.empty() && pub->current.exe_url.empty()) {
    *why = "nothing is published in " + updates_dir + " yet";
    return -1;
  }
  Released released;
  if (release_manifest(updates_dir, pub->current, pub->current, &signer, now, &released, why) != 0) return -1;
  *serial = released.serial;
  *expires = released.expires;
  return 0;
}
