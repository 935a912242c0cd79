/*
 * Publishes update files into an updates directory: the signature database, engine packages and
 * rules archives. It then rewrites the signed manifest that names them. Each publish checks its
 * input first, then takes a lock file in the directory and loads the current manifest. It writes
 * the new file atomically under a versioned name, then releases a manifest copied from the old one
 * with only that file's members changed. Rules are compiled and may be run against clean trees
 * before any file is written, and an engine package is unpacked and asked for --version the way
 * the agent would. publish_resign re-signs the manifest with its content unchanged.
 */
#include "server/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/json.h"
#include "cloud/rules_update.h"
#include "cloud/signing.h"
#include "cloud/update_manifest.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/archive.h"
#include "engine/rules.h"
#include "engine/scan_driver.h"
#include "engine/sha256.h"
#include "engine/signatures_internal.h"
#include "engine/trust.h"
#include "package/unpack.h"
#include "server/clock.h"
#include "server/release.h"

namespace {

// Read caps: read_small_fd returns -EFBIG past them, which the callers turn into the size named in
// their messages.
constexpr std::size_t kMaxSignatureBytes = std::size_t{1} << 30;  // 1 GiB
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;  // 512 MiB
// One minute; if another publication holds the lock longer, this one fails with "cannot lock".
constexpr int kLockWaitMs = 60000;
constexpr char kLockName[] = ".publish.lock";

// The updates directory, created when missing, and the publication lock.
struct Publication {
  // The lock is taken before the manifest is read, so the version numbers derived from current
  // cannot be changed by another publisher meanwhile.
  std::string dir;
  Fd lock;
  Published current;
};

std::optional<Publication> begin_publication(const std::string& updates_dir, std::string* why) {
  int rc = make_dirs(updates_dir.c_str());
  if (rc != 0) {
    *why = "cannot create " + updates_dir + ": " + errno_text(rc);
    return std::nullopt;
  }
  Publication p;
  p.dir = updates_dir;
  p.lock = lock_file((updates_dir + "/" + kLockName).c_str(), kLockWaitMs);
  if (!p.lock) {
    *why = "cannot lock " + updates_dir + " for publishing";
    return std::nullopt;
  }
  // A missing manifest is not an error: current stays empty, so the first publication of each file
  // becomes version 1.
  rc = published_load(updates_dir, &p.current);
  if (rc != 0 && rc != -ENOENT) {
    *why = "cannot read the published manifest in " + updates_dir + ": " + errno_text(rc);
    return std::nullopt;
  }
  return p;
}

// Puts `data` in place as `name` in the updates directory, then the
// manifest `next`.
int commit_publication(const Publication& p, const std::string& name, std::string_view data, const Published& next,
                       const Signer* signer, std::string* why) {
  // The file is in place before the manifest is released, so a published manifest never names a
  // file that is not yet written.
  const std::string path = p.dir + "/" + name;
  int rc = atomic_replace(path.c_str(), data, 0644, false);
  if (rc != 0) {
    *why = "cannot write to " + p.dir + ": " + errno_text(rc);
    return -1;
  }
  Released released;
  // The release time is taken now; its return value, 0 or nonzero with why set, is the
  // publication's result.
  return release_manifest(p.dir, p.current, next, signer, now_s(), &released, why);
}

std::string digest_of(std::string_view data) {
  // 64 hex digits plus the terminating NUL.
  char hex[65];
  sha256_buf(data.data(), data.size(), hex);
  return hex;
}

// The members of a file the manifest names by number (the signature
// database, the rules), and its published name "<stem><n><ext>".
struct NumberedFile {
  // Pointers to Published members, so one routine serves both the signature database and the
  // rules.
  std::int64_t Published::*version;
  std::string Published::*url;
  std::string Published::*sha256;
  std::int64_t Published::*size;
  const char* stem;
  const char* ext;
};
constexpr NumberedFile kSignatureFile{&Published::sigs_version, &Published::sigs_url, &Published::sigs_sha256,
                                      &Published::sigs_size, "sigs-", ".db"};
constexpr NumberedFile kRulesFile{&Published::rules_version, &Published::rules_url, &Published::rules_sha256,
                                  &Published::rules_size, "rules-", ".tar.gz"};

// Publishes `data` as the next version of the file `f`. 0, or -1 with `why`.
int publish_numbered(const std::string& updates_dir, const NumberedFile& f, std::string_view data,
                     const Signer* signer, std::int64_t* version, std::string* why) {
  // For example, sigs_version 4 becomes 5, stored as "sigs-5.db" and listed as
  // "/updates/sigs-5.db"; *version is set only once the commit succeeded.
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  Published next = pub->current;
  next.*f.version = pub->current.*f.version + 1;
  const std::string name = f.stem + std::to_string(next.*f.version) + f.ext;
  next.*f.url = "/updates/" + name;
  next.*f.sha256 = digest_of(data);
  next.*f.size = static_cast<std::int64_t>(data.size());
  if (commit_publication(*pub, name, data, next, signer, why) != 0) return -1;
  *version = next.*f.version;
  return 0;
}

// A scratch directory beside the published files, removed with everything
// in it when it goes.
class Scratch {
 public:
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and no fd is opened, so the
  // object tests false and the destructor removes nothing.
  explicit Scratch(const std::string& dir) {
    std::string tmpl = dir + "/.check-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    // O_NOFOLLOW and the directory fd make the later removal work on the directory just made, not
    // on something put at its path.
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

// Clears out first, so any failure leaves an empty Published. Sizes, serial, issued and expires
// are clamped to zero or more. key_id stays empty without a signature and is "unknown" when the
// signature cannot be parsed.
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
  p.rules_version = m.rules_version;
  p.rules_url = m.rules_url;
  p.rules_sha256 = m.rules_sha256;
  const SignedMembers sm = update_read_signed(text.c_str(), m);
  p.platform = sm.platform;
  p.serial = std::max<std::int64_t>(sm.serial, 0);
  p.issued = std::max<std::int64_t>(json_get_long(text.c_str(), "issued"), 0);
  p.expires = std::max<std::int64_t>(sm.expires, 0);
  p.sigs_size = std::max<std::int64_t>(sm.sigs_size, 0);
  p.exe_size = std::max<std::int64_t>(sm.exe_size, 0);
  p.rules_size = std::max<std::int64_t>(sm.rules_size, 0);
  if (!snap.signature.empty()) {
    std::string err;
    std::optional<Signature> sig = sign_parse_signature(snap.signature, &err);
    p.key_id = sig ? sig->key_id : "unknown";
  }
  return 0;
}

// Any error, a missing manifest included, gives an empty Published.
Published published_read(const std::string& updates_dir) {
  Published p;
  if (published_load(updates_dir, &p) != 0) p = {};
  return p;
}

// Validates a signature database without keeping it. Pieces come from sig_split_pieces, which
// bounds them at SIG_PIECE_MAX bytes. A line is too long when a full-size piece ends without a
// newline and is not the last piece of the text, or when a piece follows one that ended mid-line.
// Blank and '#' lines are skipped, each other line must parse, and a file with no entry fails.
bool check_signatures(std::string_view text, std::size_t* entries, std::string* why) {
  *entries = 0;
  std::size_t line = 1;
  bool ok = true;
  bool continued = false;  // the piece before ended inside its line
  sig_split_pieces(text, true, [&](std::string_view piece) {
    // After the first fault the remaining pieces are ignored, so why names the first bad line.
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
  // When the file could not be opened, its stored error stands in for the read result.
  const int rc = file.fd ? read_small_fd(file.fd.get(), kMaxSignatureBytes, data) : file.error;
  if (rc != 0) {
    *why = "cannot read " + file.path + ": " + (rc == -EFBIG ? "larger than 1 GiB" : errno_text(rc));
    return -1;
  }
  std::size_t entries = 0;
  std::string fault;
  // Checked before the lock is taken, so a bad file never waits on another publisher.
  if (!check_signatures(data, &entries, &fault)) {
    *why = file.path + ": " + fault;
    return -1;
  }
  return publish_numbered(updates_dir, kSignatureFile, data, signer, version, why);
}

int publish_engine(const std::string& updates_dir, const NamedFile& file, const std::string& version,
                   std::string* why, const Signer* signer) {
  if (!check_engine_version(version, why)) return -1;
  const std::string& package = file.path;
  std::string data;
  const int rc = file.fd ? read_small_fd(file.fd.get(), kMaxPackageBytes, data) : file.error;
  if (rc != 0) {
    *why = "cannot read " + package + ": " + (rc == -EFBIG ? "larger than 512 MiB" : errno_text(rc));
    return -1;
  }
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  // An equal or older version is refused; the first engine publication, with no current version,
  // always passes.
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
  // For example, version "1.4.0" is stored as "ruvuvaro-1.4.0-linux.tar.gz".
  const std::string name = "ruvuvaro-" + version + "-linux.tar.gz";
  next.version = version;
  next.exe_url = "/updates/" + name;
  next.exe_sha256 = digest_of(data);
  next.exe_size = static_cast<std::int64_t>(data.size());
  return commit_publication(*pub, name, data, next, signer, why);
}

namespace {

constexpr std::size_t kMaxRuleFileBytes = RULES_ARCHIVE_MAX_FILE_BYTES;

std::string base_name(const std::string& path) {
  // Trailing slashes are dropped but a lone "/" is kept: "rules/a.yar/" gives "a.yar".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Adds the rule file named `name`, read from `fd`, to `out`. False with `why`.
bool add_rule_file(int fd, const std::string& name, const std::string& origin, std::vector<RuleSource>* out,
                   std::string* why) {
  // Names must be unique across every input, whether named directly or found in a directory; the
  // refusal reports both origins.
  for (const RuleSource& s : *out) {
    if (s.name == name) {
      *why = origin + ": a rule file named " + name + " is given twice (" + s.origin + ")";
      return false;
    }
  }
  RuleSource s;
  const int rc = read_small_fd(fd, kMaxRuleFileBytes, s.text);
  if (rc != 0) {
    *why = "cannot read " + origin + ": " + (rc == -EFBIG ? "larger than 16 MiB" : errno_text(rc));
    return false;
  }
  s.name = name;
  s.origin = origin;
  // Every published rule file is marked required.
  s.required = true;
  out->push_back(std::move(s));
  return true;
}

// The rule files the administrator named: files as they are, directories
// by their own rule files (sorted, links skipped).
bool gather_rule_files(const std::vector<NamedFile>& inputs, std::vector<RuleSource>* out, std::string* why) {
  // Each input must already be open: a regular file must have a rule name, a directory gives its
  // matching regular files, and anything else is refused.
  for (const NamedFile& in : inputs) {
    if (!in.fd) {
      *why = "cannot read " + in.path + ": " + errno_text(in.error);
      return false;
    }
    struct stat st;
    if (fstat(in.fd.get(), &st) != 0) {
      *why = "cannot read " + in.path + ": " + errno_text(errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      const std::string name = base_name(in.path);
      if (!rules_source_name(name)) {
        *why = in.path + " is not a rule file (*.yar or *.yara)";
        return false;
      }
      if (!add_rule_file(in.fd.get(), name, in.path, out, why)) return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      *why = in.path + " is neither a file nor a directory";
      return false;
    }
    // Listing through a fresh fd for "." keeps closedir from closing in.fd. Once fdopendir owns
    // that fd, listing lets go of it; if fdopendir fails, listing still closes it.
    Fd listing(openat(in.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueDir d(listing ? fdopendir(listing.get()) : nullptr);
    if (!d) {
      *why = "cannot list " + in.path + ": " + errno_text(errno);
      return false;
    }
    listing.release();
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
      if (rules_source_name(e->d_name)) names.emplace_back(e->d_name);
    }
    // readdir order is unspecified; sorting makes the order of the gathered files repeatable.
    std::sort(names.begin(), names.end());
    const std::string prefix = in.path.ends_with("/") ? in.path : in.path + "/";
    for (const std::string& n : names) {
      // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW makes a symlink fail with
      // ELOOP, and such links are skipped.
      Fd f(openat(in.fd.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!f && errno == ELOOP) continue;  // a link: not one of the directory's own files
      if (!f || fstat(f.get(), &st) != 0) {
        *why = "cannot read " + prefix + n + ": " + errno_text(errno);
        return false;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!add_rule_file(f.get(), n, prefix + n, out, why)) return false;
    }
  }
  // Reached when, for example, only directories without rule files were named.
  if (out->empty()) {
    *why = "no rule file (*.yar or *.yara) given";
    return false;
  }
  return true;
}

// Collects which rule matched which file of a clean tree.
class CleanCheck : public ScanSink {
 public:
  // Only rule verdicts count; each match is recorded as "THREAT matched PATH", with the archive
  // member appended after the separator. Unreadable files are logged and not counted as faults.
  explicit CleanCheck(std::vector<std::string>* faults) : faults_(faults) {}
  void file_scanned() override {}
  void detected(const char* path, const Verdict& v) override {
    if (v.kind != VerdictKind::rule) return;
    std::string where = path;
    if (!v.member.empty()) where += std::string(ARCHIVE_MEMBER_SEPARATOR) + v.member;
    faults_->push_back(std::string(v.threat) + " matched " + where);
  }
  void unreadable(const char* path, int error) override {
    log_msg(LOG_LEVEL_WARN, "cannot read %s: %s (not checked)", path, std::strerror(error));
  }

 private:
  std::vector<std::string>* faults_;
};

}  // namespace

// Steps run in order: gather the files, compile them (compiler messages go to faults), scan the
// clean trees if any were given, pack the archive, and publish. A failure at any step writes
// nothing.
int publish_rules(const std::string& updates_dir, const std::vector<NamedFile>& inputs,
                  const std::vector<std::string>& clean, std::int64_t* version, std::vector<std::string>* faults,
                  std::string* why, const Signer* signer) {
  std::vector<RuleSource> sources;
  if (!gather_rule_files(inputs, &sources, why)) return -1;
  std::shared_ptr<const RuleSet> set = rules_compile(sources, faults);
  if (!set) {
    *why = "the rules do not compile: nothing published";
    return -1;
  }
  if (!clean.empty()) {
    // Any match counts, packaged file or not: the package database of this
    // machine is not the agents'.
    make_dirs(updates_dir.c_str());  // the scratch directory goes there
    Scratch no_packages(updates_dir);
    if (!no_packages) {
      *why = "cannot examine the clean trees";
      return -1;
    }
    const std::string admindir = trust_admindir();
    // Restored right after the scan loop, which has no early exit, so later code sees the admindir
    // unchanged.
    trust_set_admindir(no_packages.path().c_str());
    ScanSession session;
    session.rules = set;
    ScanTally tally;
    CleanCheck check(faults);
    for (const std::string& dir : clean) scan_tree(dir.c_str(), tally, check, session);
    trust_set_admindir(admindir.c_str());
    log_msg(LOG_LEVEL_INFO, "%d files of the clean trees checked, %d could not be read", tally.files, tally.errors);
    // A single match anywhere in the clean trees refuses the publication; faults lists every
    // match.
    if (!faults->empty()) {
      *why = "rules matched files of the clean trees: nothing published";
      return -1;
    }
  }
  std::string data;
  if (!rules_archive_pack(sources, &data, why)) return -1;
  if (publish_numbered(updates_dir, kRulesFile, data, signer, version, why) != 0) return -1;
  log_msg(LOG_LEVEL_INFO, "%d rules from %d files", set->rule_count(), set->source_count());
  return 0;
}

// Re-releases the current manifest unchanged, as both old and new content, with the given signer
// and time. The new serial and expiry come back through the out-parameters.
int publish_resign(const std::string& updates_dir, const Signer& signer, std::int64_t now, std::int64_t* serial,
                   std::int64_t* expires, std::string* why) {
  std::optional<Publication> pub = begin_publication(updates_dir, why);
  if (!pub) return -1;
  // With no file of any kind in the manifest there is nothing to sign.
  if (pub->current.sigs_url.empty() && pub->current.exe_url.empty() && pub->current.rules_url.empty()) {
    *why = "nothing is published in " + updates_dir + " yet";
    return -1;
  }
  Released released;
  if (release_manifest(updates_dir, pub->current, pub->current, &signer, now, &released, why) != 0) return -1;
  *serial = released.serial;
  *expires = released.expires;
  return 0;
}
