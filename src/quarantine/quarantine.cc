#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/fileutil.h"
#include "core/log.h"
#include "engine/allowlist.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "quarantine/metadata.h"
#include "quarantine/store.h"

namespace {

// Errors of our own, told apart from the system's by their texts.
constexpr int kErrChanged = -ESTALE;  // the file is not what was scanned

// "/a/b" -> {"/a", "b"}; "/b" -> {"/", "b"}; "b" -> {".", "b"}.
struct SplitPath {
  std::string dir;
  std::string name;
};
SplitPath split_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// ---------------------------------------------------------------------------
// Quarantining

// The file as it is to enter the store, and what a scan of it found.
struct Candidate {
  int dir = -1;           // directory holding it
  std::string name;       // its name there
  int fd = -1;            // the file, open for reading
  struct stat st {};      // its status when opened
  std::string path;       // absolute, as recorded
  const char* threat = "";
};

// Moves the file by a rename into the store (same file system): what is
// recorded is a scan of it made now. Returns -EXDEV when the file is to be
// copied instead: the rename cannot be made, or the file as it is now is not
// what a scan finds (it changed since its scan; the copy then takes the part
// that was scanned, if that is unchanged).
int quarantine_by_rename(int q, const Candidate& c, const char* date, long& n) {
  Verdict now = scan_fd(*sig_current(), c.fd, c.path.c_str());
  if (!now.detected() || !now.digest_taken) return -EXDEV;
  DirLock lock(q);
  const long highest = qstore_sweep_and_number(q);
  int rc = 0;
  std::string meta = qstore_write_temp(q, meta_text(c.path, date, c.threat, now.size, now.digest, c.st), rc);
  if (meta.empty()) return rc;
  QuarantineTemp meta_tmp(q, meta);
  rc = qstore_publish(q, meta, "", c.dir, c.name.c_str(), highest, n);
  if (rc != 0) return rc;
  meta_tmp.published();
  // The entry could have been swapped between our open and the rename;
  // what arrived must be the file we opened, or it goes back.
  struct stat arrived;
  std::string entry = std::to_string(n);
  if (::fstatat(q, entry.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(arrived, c.st)) {
    qstore_move_noreplace(q, entry.c_str(), c.dir, c.name.c_str());
    ::unlinkat(q, (entry + ".meta").c_str(), 0);
    return kErrChanged;
  }
  // One rename took the name from its directory and gave it to the store,
  // whose flush (in qstore_publish) made it last.
  ::fchmod(c.fd, 0600);
  return 0;
}

// Copies the file into the store (another file system) and removes it from
// its place once the entry is whole on disk.
int quarantine_by_copy(int q, const Candidate& c, Verdict expect, const char* date, long& n, bool& no_space) {
  // A file that grew since its scan is scanned again; only the size a scan
  // read is ever copied. When the grown file cannot be scanned whole (past
  // the scanner's limit), what is copied is the part that was scanned,
  // provided it is still exactly what was scanned (its digest, below).
  if (!expect.digest_taken || static_cast<std::uint64_t>(c.st.st_size) > expect.size) {
    Verdict again = scan_fd(*sig_current(), c.fd, c.path.c_str());
    if (again.detected() && again.digest_taken) {
      expect = again;
    } else if (!expect.digest_taken) {
      return kErrChanged;
    }
  }
  DirLock lock(q);
  const long highest = qstore_sweep_and_number(q);  // what dead writers left goes first
  const std::uint64_t room = qstore_room(q);
  const std::uint64_t need = std::min<std::uint64_t>(static_cast<std::uint64_t>(c.st.st_blocks) * 512, expect.size);
  if (need > room) {
    no_space = true;
    return -ENOSPC;
  }
  std::string payload_name = temp_name_for("");
  Fd out(::openat(q, payload_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return -errno;
  QuarantineTemp payload(q, payload_name);

  sha256_context ctx;
  sha256_init(&ctx);
  std::int64_t copied = copy_sparse(c.fd, out.get(), expect.size, room,
                                    [&ctx](const unsigned char* p, std::size_t len) { sha256_update(&ctx, p, len); });
  if (copied == -ENOSPC || copied == -EDQUOT) {
    no_space = true;
    return -ENOSPC;
  }
  if (copied < 0) return static_cast<int>(copied);
  unsigned char digest[32];
  sha256_final(&ctx, digest);
  std::uint64_t size = static_cast<std::uint64_t>(copied);
  if (size != expect.size || std::memcmp(digest, expect.digest, sizeof digest) != 0) {
    // Changed in place since its scan: the copy is what would be kept, so
    // the copy is what must be detected.
    Verdict copy = scan_fd(*sig_current(), out.get(), c.path.c_str());
    if (!copy.detected() || !copy.digest_taken || copy.size != size) return kErrChanged;
    std::memcpy(digest, copy.digest, sizeof digest);
  }
  // Owner first: a change of owner clears set-id bits, the mode is set after.
  if (::fchown(out.get(), c.st.st_uid, c.st.st_gid) != 0 || ::fchmod(out.get(), 0600) != 0) return -errno;
  if (::fsync(out.get()) != 0) return errno == ENOSPC || errno == EDQUOT ? (no_space = true, -ENOSPC) : -errno;
  out.reset();

  int rc = 0;
  std::string meta = qstore_write_temp(q, meta_text(c.path, date, c.threat, size, digest, c.st), rc);
  if (meta.empty()) {
    if (rc == -ENOSPC || rc == -EDQUOT) no_space = true;
    return rc;
  }
  QuarantineTemp meta_tmp(q, meta);
  rc = qstore_publish(q, meta, payload.name(), -1, nullptr, highest, n);
  if (rc != 0) return rc;
  payload.published();
  meta_tmp.published();

  // The entry is whole on disk; now the original goes, if it is still the
  // file that was copied.
  struct stat now;
  rc = 0;
  if (::fstatat(c.dir, c.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, c.st)) rc = kErrChanged;
  if (rc == 0 && ::unlinkat(c.dir, c.name.c_str(), 0) != 0) rc = -errno;
  if (rc != 0) {
    std::string entry = std::to_string(n);
    ::unlinkat(q, entry.c_str(), 0);
    ::unlinkat(q, (entry + ".meta").c_str(), 0);
    long taken = n;
    g_quarSeq.compare_exchange_strong(taken, n - 1);  // the number is given back
    return rc;
  }
  fsync_dir(c.dir);
  return 0;
}

// The whole of quarantine_file but the log lines. Returns 0 with the entry
// number in `n`, or -errno (`no_space` set for a refusal for want of room).
int quarantine_move(const char* path, const Verdict& verdict, const char* date, long& n, bool& no_space) {
  if (path[0] == '\0') return -ENOENT;
  std::string abs;
  if (path[0] == '/') {
    abs = path;
  } else {
    // The entry must record where the file lived, whatever the working
    // directory of a later restore.
    char cwd[AGENT_PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return -errno;
    abs = cwd;
    if (abs != "/") abs += '/';
    abs += path;
  }
  if (abs.size() > QUARANTINE_ORIGINAL_PATH_MAX) return -ENAMETOOLONG;
  SplitPath sp = split_path(abs);
  if (sp.name.empty() || sp.name == "." || sp.name == "..") return -EINVAL;

  Fd dir = open_no_links(sp.dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return -errno;
  struct stat st;
  if (::fstatat(dir.get(), sp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  const FileId& id = verdict.id;
  if (id.valid && (st.st_dev != id.dev || st.st_ino != id.ino)) return kErrChanged;
  Fd src(::openat(dir.get(), sp.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return -errno;
  Candidate c;
  if (::fstat(src.get(), &c.st) != 0) return -errno;
  if (!same_file(c.st, st)) return kErrChanged;
  c.dir = dir.get();
  c.name = sp.name;
  c.fd = src.get();
  c.path = abs;
  c.threat = verdict.threat;

  Fd q = qstore_open();
  if (!q) return -errno;
  struct stat qst;
  if (::fstat(q.get(), &qst) != 0) return -errno;
  if (qst.st_dev == c.st.st_dev) {
    int rc = quarantine_by_rename(q.get(), c, date, n);
    if (rc != -EXDEV) return rc;  // a bind mount: same device, yet no rename
  }
  return quarantine_by_copy(q.get(), c, verdict, date, n, no_space);
}

// ---------------------------------------------------------------------------
// Restoring

// Reads the whole payload open as `fd`; true when it has the recorded size
// and digest (or, for an entry of an older agent, whatever it holds), with
// its digest in `hex`.
bool payload_matches(int fd, const EntryRecord& r, std::string& hex) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (r.size && static_cast<std::uint64_t>(st.st_size) != *r.size) return false;
  char digest[65];
  if (sha256_fd(fd, digest) != 0) return false;
  hex.assign(digest, 64);
  return !r.sha256 || *r.sha256 == hex;
}

// Gives the restored file open as `fd` the owner, mode and times its
// metadata records (entries of older agents keep what they have).
int put_back_attributes(int fd, const EntryRecord& r) {
  if (r.uid && r.gid && ::fchown(fd, *r.uid, *r.gid) != 0) return -errno;
  if (r.mode && ::fchmod(fd, *r.mode) != 0) return -errno;
  if (r.atime || r.mtime) {
    struct timespec times[2];
    times[0] = r.atime ? *r.atime : timespec{0, UTIME_OMIT};
    times[1] = r.mtime ? *r.mtime : timespec{0, UTIME_OMIT};
    if (::futimens(fd, times) != 0) return -errno;
  }
  return 0;
}

// Moves payload `id` (open as `payload`) of the store `q` to `name` in the
// directory `dir`, never replacing a file there, with its attributes put
// back. Returns 0 or -errno.
int move_out_of_store(int q, const char* id, int payload, int dir, const char* name, const EntryRecord& r) {
  struct stat st;
  if (::fstat(payload, &st) != 0) return -errno;
  struct stat dst;
  if (::fstat(dir, &dst) != 0) return -errno;
  if (dst.st_dev == st.st_dev) {
    // The attributes first, while the file is still out of everyone's
    // reach; taken back when the move fails.
    if (int rc = put_back_attributes(payload, r); rc != 0) return rc;
    int rc = qstore_move_noreplace(q, id, dir, name);
    if (rc == 0) {
      fsync_dir(dir);
      return 0;
    }
    ::fchmod(payload, 0600);
    if (rc != -EXDEV) return rc;
  }
  // Another file system: a whole copy under a temporary name beside the
  // original, renamed to it only when complete.
  std::string tmp = temp_name_for(name);
  Fd out(::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return -errno;
  std::int64_t copied = copy_sparse(payload, out.get(), static_cast<std::uint64_t>(st.st_size), UINT64_MAX, nullptr);
  int rc = copied < 0 ? static_cast<int>(copied) : copied != st.st_size ? -EIO : 0;
  if (rc == 0) rc = put_back_attributes(out.get(), r);
  if (rc == 0 && !r.uid && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) rc = -errno;
  if (rc == 0 && ::fsync(out.get()) != 0) rc = -errno;
  out.reset();
  if (rc == 0) rc = qstore_move_noreplace(dir, tmp.c_str(), dir, name);
  if (rc != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return rc;
  }
  fsync_dir(dir);
  ::unlinkat(q, id, 0);
  return 0;
}

}  // namespace

const char* quarantine_action_text(QuarantineAction action) {
  switch (action) {
    case QuarantineAction::moved:
      return "quarantined";
    case QuarantineAction::no_space:
      return "quarantine refused: no space";
    case QuarantineAction::failed:
      break;
  }
  return "quarantine failed";
}

QuarantineResult quarantine_file(const char* path, const Verdict& verdict) {
  char date[64];
  utc_timestamp(date, sizeof date);
  long n = 0;
  bool no_space = false;
  QuarantineResult r;
  int rc = quarantine_move(path, verdict, date, n, no_space);
  if (rc == 0) {
    log_msg(LOG_LEVEL_WARN, "quarantine: %s -> #%ld (%s)", path, n, verdict.threat);
    r.action = QuarantineAction::moved;
    r.entry = n;
    return r;
  }
  r.action = no_space ? QuarantineAction::no_space : QuarantineAction::failed;
  r.error = -rc;
  if (no_space) {
    log_msg(LOG_LEVEL_ERR, "quarantine: no room for %s in %s", path, agent_paths().quarantine.c_str());
  } else if ((rc == -EACCES || rc == -EPERM) && ::geteuid() != 0) {
    // Most often the store, which is root's alone, not the file.
    log_msg(LOG_LEVEL_ERR, "quarantine: cannot move %s into %s: %s (quarantining needs root)", path,
            agent_paths().quarantine.c_str(), std::strerror(-rc));
  } else {
    log_msg(LOG_LEVEL_ERR, "quarantine: cannot move %s: %s", path, std::strerror(-rc));
  }
  return r;
}

RestoreResult quarantine_restore_entry(const char* id, bool allow) {
  RestoreResult res;
  if (!qstore_valid_id(id)) return res;
  Fd q = qstore_open();
  if (!q) return res;
  DirLock lock(q.get());
  const std::string meta_name = std::string(id) + ".meta";
  EntryRecord r = meta_read_record(q.get(), meta_name);
  if (r.original.empty()) return res;
  res.path = quarantine_meta_escape(r.original);  // shown as written, so a name cannot forge output lines
  res.outcome = RestoreOutcome::failed;

  SplitPath sp = split_path(r.original);
  Fd dir = open_no_links(sp.dir, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    int err = errno;
    // A directory name that now holds something else still exists; it is
    // the move into it that fails.
    bool holds_other = err == ELOOP;
    if (err == ENOTDIR) holds_other = static_cast<bool>(open_no_links(split_path(sp.dir).dir, O_PATH | O_DIRECTORY));
    if (holds_other) {
      res.reason = std::strerror(err);
      return res;
    }
    res.outcome = RestoreOutcome::no_directory;
    res.path = quarantine_meta_escape(sp.dir);
    return res;
  }
  Fd payload(::openat(q.get(), id, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!payload) {
    res.reason = std::strerror(errno);
    return res;
  }
  if (!payload_matches(payload.get(), r, res.sha256)) {
    res.reason = "payload does not match its metadata";
    return res;
  }
  // --quarantine-allow: the digest joins the allow-list once every check
  // has passed, just before the move (so a daemon that sees the file arrive
  // already finds it allowed), and leaves it again when the move fails.
  std::string note;
  bool added = false;
  if (allow) {
    note = (r.threat.empty() ? std::string("?") : r.threat.substr(0, QUARANTINE_THREAT_MAX)) + " (quarantine entry " + id + ")";
    int rc = allow_add(res.sha256.c_str(), note);
    if (rc < 0) {
      res.outcome = RestoreOutcome::allow_failed;
      res.reason = std::strerror(-rc);
      return res;
    }
    added = rc == 1;
  }
  if (int rc = move_out_of_store(q.get(), id, payload.get(), dir.get(), sp.name.c_str(), r); rc != 0) {
    if (added) allow_remove(res.sha256.c_str(), note);
    res.reason = std::strerror(-rc);
    return res;
  }
  ::unlinkat(q.get(), meta_name.c_str(), 0);
  fsync_dir(q.get());
  res.outcome = RestoreOutcome::restored;
  res.allowed = allow;
  return res;
}

std::string quarantine_restore_message(const char* id, const RestoreResult& r) {
  switch (r.outcome) {
    case RestoreOutcome::restored:
      return (r.allowed ? "allowed " + r.sha256 + "; " : std::string()) + "restored to " + r.path + "\n";
    case RestoreOutcome::allow_failed:
      return "allow failed: " + r.reason + "\n";
    case RestoreOutcome::no_directory:
      return "original directory " + r.path + " no longer exists — cannot restore\n";
    case RestoreOutcome::failed:
      return "restore failed: " + r.reason + "\n";
    case RestoreOutcome::no_metadata:
      break;
  }
  return std::string("no metadata for id ") + id + "\n";
}

void quarantine_restore(const char* id) {
  std::fputs(quarantine_restore_message(id, quarantine_restore_entry(id, false)).c_str(), stdout);
}

void quarantine_allow(const char* id) {
  std::fputs(quarantine_restore_message(id, quarantine_restore_entry(id, true)).c_str(), stdout);
}

bool quarantine_delete_entry(const char* id, std::string* message) {
  Fd q;
  struct stat st;
  if (qstore_valid_id(id)) q = qstore_open();
  std::unique_ptr<DirLock> lock;
  if (q) lock = std::make_unique<DirLock>(q.get());
  if (!q || ::fstatat(q.get(), id, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *message = std::string("no quarantine entry ") + id + "\n";
    return false;
  }
  std::string meta_name = std::string(id) + ".meta";
  ::unlinkat(q.get(), id, 0);
  ::unlinkat(q.get(), meta_name.c_str(), 0);
  fsync_dir(q.get());
  *message = std::string("deleted quarantine entry ") + id + "\n";
  return true;
}

void quarantine_delete(const char* id) {
  std::string message;
  quarantine_delete_entry(id, &message);
  std::fputs(message.c_str(), stdout);
}

