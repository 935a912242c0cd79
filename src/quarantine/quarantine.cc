#include "quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/fileutil.h"
#include "core/log.h"
#include "engine/allowlist.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "core/hex.h"

std::atomic<long> g_quarSeq{0};
std::atomic<std::uint64_t> g_quarBudget{0};

namespace {

constexpr std::size_t ORIGINAL_PATH_MAX = AGENT_PATH_MAX - 1;
constexpr std::size_t DATE_MAX = 63;
constexpr std::size_t THREAT_MAX = 127;
constexpr std::size_t LISTED_ID_MAX = 31;
// Our own metadata stays under 20 KiB; anything larger was not written by us.
constexpr std::size_t META_READ_MAX = 1 << 20;
// Clashes only come from processes that number without the lock (older
// agents); the bound keeps a directory full of planted names from looping
// for ever.
constexpr int CLAIM_ATTEMPTS = 100000;
// Errors of our own, told apart from the system's by their texts.
constexpr int ERR_CHANGED = -ESTALE;  // the file is not what was scanned

Fd open_quarantine_dir() {
  return Fd(::open(g_quarDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Entry ids are entry numbers: decimal digits and nothing else, so no id
// can name a file outside the store.
bool valid_id(const char* id) { return all_digits(id); }

std::string hex_of(const unsigned char digest[32]) { return hex_encode(digest, 32); }

// Moves `from_dir`/`from` to `to_dir`/`to` without ever replacing an
// existing `to`. Returns 0 or -errno (EXDEV across filesystems).
int move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // A filesystem without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    int err = errno;
    ::unlinkat(to_dir, to, 0);
    return -err;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Metadata

std::string time_text(const struct timespec& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
  return buf;
}

// The metadata of a new entry: the three lines older readers know, then
// the payload's size and digest and what a restore puts back.
std::string meta_text(const std::string& path, const char* date, const char* threat, std::uint64_t size,
                      const unsigned char digest[32], const struct stat& st) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "original_path=" + quarantine_meta_escape(path) + "\ndate=" + quarantine_meta_escape(date) +
         "\nthreat=" + quarantine_meta_escape(threat) + "\nsize=" + std::to_string(size) + "\nsha256=" +
         hex_of(digest) + "\nmode=" + mode + "\nuid=" + std::to_string(st.st_uid) + "\ngid=" +
         std::to_string(st.st_gid) + "\natime=" + time_text(st.st_atim) + "\nmtime=" + time_text(st.st_mtim) + "\n";
}

// Reads the metadata file `name` of directory `q` into `text`. False when it
// is missing, not a regular file or unreadable.
bool read_meta_text(int q, const char* name, std::string& text) {
  Fd fd(::openat(q, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One byte past the size shows a file that grew meanwhile; no more is read.
  text.resize(std::min(static_cast<std::size_t>(st.st_size) + 1, META_READ_MAX));
  ssize_t n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) return false;
  text.resize(static_cast<std::size_t>(n));
  return true;
}

std::optional<std::uint64_t> parse_u64(const std::optional<std::string>& v) {
  if (!v || !all_digits(*v) || v->size() > 19) return std::nullopt;
  return std::strtoull(v->c_str(), nullptr, 10);
}

std::optional<struct timespec> parse_time(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::size_t dot = v->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string sec = v->substr(0, dot), nsec = v->substr(dot + 1);
  bool neg = sec.starts_with('-');
  if (!all_digits(neg ? sec.substr(1) : sec) || sec.size() > 19 || !all_digits(nsec) || nsec.size() != 9) {
    return std::nullopt;
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(std::strtoll(sec.c_str(), nullptr, 10));
  t.tv_nsec = std::strtol(nsec.c_str(), nullptr, 10);
  return t;
}

// What an entry's metadata says a restore needs, read strictly.
struct EntryRecord {
  std::string original;                 // decoded; "" when none
  std::string threat;                   // as written; "" when none
  std::optional<std::uint64_t> size;    // absent for entries of older agents
  std::optional<std::string> sha256;
  std::optional<mode_t> mode;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<struct timespec> atime, mtime;
  bool whole_format = false;  // written with a size line: ours, made whole
};

EntryRecord read_record(int q, const std::string& meta_name) {
  EntryRecord r;
  std::string text;
  if (!read_meta_text(q, meta_name.c_str(), text)) return r;
  QuarantineMeta m = quarantine_meta_parse(text);
  if (m.original_path) r.original = quarantine_meta_decode(*m.original_path);
  if (m.threat) r.threat = *m.threat;
  r.original = r.original.substr(0, r.original.find('\0'));
  r.original.resize(std::min(r.original.size(), ORIGINAL_PATH_MAX));
  r.whole_format = m.size.has_value();
  r.size = parse_u64(m.size);
  if (m.sha256 && m.sha256->size() == 64 &&
      m.sha256->find_first_not_of("0123456789abcdef") == std::string::npos) {
    r.sha256 = m.sha256;
  }
  if (m.mode && m.mode->size() <= 6 && m.mode->find_first_not_of("01234567") == std::string::npos &&
      !m.mode->empty()) {
    r.mode = static_cast<mode_t>(std::strtoul(m.mode->c_str(), nullptr, 8) & 07777);
  }
  if (auto u = parse_u64(m.uid); u && *u <= UINT32_MAX) r.uid = static_cast<uid_t>(*u);
  if (auto g = parse_u64(m.gid); g && *g <= UINT32_MAX) r.gid = static_cast<gid_t>(*g);
  r.atime = parse_time(m.atime);
  r.mtime = parse_time(m.mtime);
  return r;
}

// ---------------------------------------------------------------------------
// The store under its lock: numbering, sweeping, space

// Sweeps what writers that died left in the store (temporary files, and
// metadata of ours whose payload never arrived) and returns the highest
// entry number in use. Call under the store's lock: no other writer is then
// between its two renames.
long sweep_and_number(int q) {
  long highest = 0;
  std::vector<std::string> names;
  {
    Fd again(::openat(q, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueDir d(again ? ::fdopendir(again.get()) : nullptr);
    if (!d) return 0;
    again.release();
    while (const dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    if (stale_temp_name(name, "") && ::fstatat(q, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(q, name.c_str(), 0);
      continue;
    }
    // Read the way strtol reads them: ".", ".." and ".meta" files count too.
    long v = std::strtol(name.c_str(), nullptr, 10);
    if (v > highest) highest = v;
    if (!name.ends_with(".meta") || !all_digits(std::string_view(name).substr(0, name.size() - 5))) continue;
    if (std::binary_search(names.begin(), names.end(), name.substr(0, name.size() - 5))) continue;
    if (read_record(q, name).whole_format) ::unlinkat(q, name.c_str(), 0);
  }
  return highest;
}

// What the store's entries take on disk, as last counted by this process,
// with the directory's identity and modification time then: while they are
// unchanged (no entry came or went since), the count stands, and each
// quarantine of this process adds its own entry to it.
struct StoreUsage {
  std::mutex mutex;
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  std::uint64_t used = 0;
};
StoreUsage g_usage;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Bytes the entries of the store open as `q` take on disk.
std::uint64_t store_usage(int q) {
  struct stat qst;
  if (::fstat(q, &qst) != 0) return UINT64_MAX;
  std::lock_guard<std::mutex> guard(g_usage.mutex);
  if (g_usage.known && g_usage.dev == qst.st_dev && g_usage.ino == qst.st_ino && same_time(g_usage.mtime, qst.st_mtim)) {
    return g_usage.used;
  }
  std::uint64_t used = 0;
  Fd again(::openat(q, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir d(again ? ::fdopendir(again.get()) : nullptr);
  if (!d) return UINT64_MAX;
  again.release();
  while (const dirent* e = ::readdir(d.get())) {
    struct stat st;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(q, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) used += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  g_usage.known = true;
  g_usage.dev = qst.st_dev;
  g_usage.ino = qst.st_ino;
  g_usage.mtime = qst.st_mtim;
  g_usage.used = used;
  return used;
}

// Adds entry `n`, just published in the store open as `q`, to the count.
void count_new_entry(int q, long n) {
  struct stat qst;
  if (::fstat(q, &qst) != 0) return;
  std::lock_guard<std::mutex> guard(g_usage.mutex);
  if (!g_usage.known || g_usage.dev != qst.st_dev || g_usage.ino != qst.st_ino) return;
  for (const std::string& name : {std::to_string(n), std::to_string(n) + ".meta"}) {
    struct stat st;
    if (::fstatat(q, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) g_usage.used += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  g_usage.mtime = qst.st_mtim;
}

// Bytes the store may still take in: the least of what its budget leaves
// and what the file system has free above its floor.
std::uint64_t store_room(int q) {
  struct statvfs vfs;
  if (::fstatvfs(q, &vfs) != 0) return 0;
  const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const std::uint64_t avail = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::uint64_t budget = g_quarBudget.load();
  if (budget == 0) budget = total / 100 * QUARANTINE_DEFAULT_BUDGET_PERCENT;
  const std::uint64_t floor = total / 100 * QUARANTINE_MIN_FREE_PERCENT;
  const std::uint64_t used = store_usage(q);
  const std::uint64_t by_budget = budget > used ? budget - used : 0;
  const std::uint64_t by_free = avail > floor ? avail - floor : 0;
  return std::min(by_budget, by_free);
}

// Publishes the complete payload `tmp_payload` (or, with `src_dir`, moves
// `src_dir`/`src_name` itself) and the complete metadata `tmp_meta` under
// the next free number above `highest` (sweep_and_number): the metadata is renamed first, then the payload,
// neither over an existing name, and the directory is flushed. Under the
// store's lock. Returns 0 with the number in `n`, or -errno (EXDEV: the
// source is on another file system after all).
int publish(int q, const std::string& tmp_meta, const std::string& tmp_payload, int src_dir, const char* src_name,
            long highest, long& n) {
  long next = std::max(g_quarSeq.load(), highest);
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    if (next == LONG_MAX) return -EOVERFLOW;
    long cand = ++next;
    std::string entry = std::to_string(cand);
    std::string meta_name = entry + ".meta";
    int rc = move_noreplace(q, tmp_meta.c_str(), q, meta_name.c_str());
    if (rc == -EEXIST) continue;
    if (rc != 0) return rc;
    rc = src_dir >= 0 ? move_noreplace(src_dir, src_name, q, entry.c_str())
                      : move_noreplace(q, tmp_payload.c_str(), q, entry.c_str());
    if (rc != 0) {
      ::renameat(q, meta_name.c_str(), q, tmp_meta.c_str());  // the number is given back
      if (rc == -EEXIST) continue;  // payload name taken by a writer without the lock
      return rc;
    }
    if (int frc = fsync_dir(q); frc != 0) {
      // Not known to be on disk: the entry is taken back, the file stays.
      if (src_dir >= 0) move_noreplace(q, entry.c_str(), src_dir, src_name);
      ::unlinkat(q, entry.c_str(), 0);
      ::unlinkat(q, meta_name.c_str(), 0);
      return frc;
    }
    long seen = g_quarSeq.load();
    while (seen < cand && !g_quarSeq.compare_exchange_weak(seen, cand)) {
    }
    count_new_entry(q, cand);
    n = cand;
    return 0;
  }
  return -EEXIST;
}

// Writes `text` to a new temporary file of the store, flushed. Its name, or
// "" with `rc` set.
std::string write_temp_meta(int q, const std::string& text, int& rc) {
  std::string name = temp_name_for("");
  Fd fd(::openat(q, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    rc = -errno;
    return "";
  }
  rc = write_all(fd.get(), text.data(), text.size());
  if (rc == 0 && ::fsync(fd.get()) != 0) rc = -errno;
  if (rc == 0 && ::close(fd.release()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlinkat(q, name.c_str(), 0);
    return "";
  }
  return name;
}

// A temporary file of ours in the store, removed unless published.
class StoreTemp {
 public:
  StoreTemp(int q, std::string name) : q_(q), name_(std::move(name)) {}
  ~StoreTemp() {
    if (!name_.empty()) ::unlinkat(q_, name_.c_str(), 0);
  }
  StoreTemp(const StoreTemp&) = delete;
  StoreTemp& operator=(const StoreTemp&) = delete;
  const std::string& name() const { return name_; }
  void published() { name_.clear(); }

 private:
  int q_;
  std::string name_;
};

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
  const long highest = sweep_and_number(q);
  int rc = 0;
  std::string meta = write_temp_meta(q, meta_text(c.path, date, c.threat, now.size, now.digest, c.st), rc);
  if (meta.empty()) return rc;
  StoreTemp meta_tmp(q, meta);
  rc = publish(q, meta, "", c.dir, c.name.c_str(), highest, n);
  if (rc != 0) return rc;
  meta_tmp.published();
  // The entry could have been swapped between our open and the rename;
  // what arrived must be the file we opened, or it goes back.
  struct stat arrived;
  std::string entry = std::to_string(n);
  if (::fstatat(q, entry.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(arrived, c.st)) {
    move_noreplace(q, entry.c_str(), c.dir, c.name.c_str());
    ::unlinkat(q, (entry + ".meta").c_str(), 0);
    return ERR_CHANGED;
  }
  // One rename took the name from its directory and gave it to the store,
  // whose flush (in publish) made it last.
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
      return ERR_CHANGED;
    }
  }
  DirLock lock(q);
  const long highest = sweep_and_number(q);  // what dead writers left goes first
  const std::uint64_t room = store_room(q);
  const std::uint64_t need = std::min<std::uint64_t>(static_cast<std::uint64_t>(c.st.st_blocks) * 512, expect.size);
  if (need > room) {
    no_space = true;
    return -ENOSPC;
  }
  std::string payload_name = temp_name_for("");
  Fd out(::openat(q, payload_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return -errno;
  StoreTemp payload(q, payload_name);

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
    if (!copy.detected() || !copy.digest_taken || copy.size != size) return ERR_CHANGED;
    std::memcpy(digest, copy.digest, sizeof digest);
  }
  // Owner first: a change of owner clears set-id bits, the mode is set after.
  if (::fchown(out.get(), c.st.st_uid, c.st.st_gid) != 0 || ::fchmod(out.get(), 0600) != 0) return -errno;
  if (::fsync(out.get()) != 0) return errno == ENOSPC || errno == EDQUOT ? (no_space = true, -ENOSPC) : -errno;
  out.reset();

  int rc = 0;
  std::string meta = write_temp_meta(q, meta_text(c.path, date, c.threat, size, digest, c.st), rc);
  if (meta.empty()) {
    if (rc == -ENOSPC || rc == -EDQUOT) no_space = true;
    return rc;
  }
  StoreTemp meta_tmp(q, meta);
  rc = publish(q, meta, payload.name(), -1, nullptr, highest, n);
  if (rc != 0) return rc;
  payload.published();
  meta_tmp.published();

  // The entry is whole on disk; now the original goes, if it is still the
  // file that was copied.
  struct stat now;
  rc = 0;
  if (::fstatat(c.dir, c.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, c.st)) rc = ERR_CHANGED;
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
  if (abs.size() > ORIGINAL_PATH_MAX) return -ENAMETOOLONG;
  SplitPath sp = split_path(abs);
  if (sp.name.empty() || sp.name == "." || sp.name == "..") return -EINVAL;

  Fd dir = open_no_links(sp.dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return -errno;
  struct stat st;
  if (::fstatat(dir.get(), sp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  const FileId& id = verdict.id;
  if (id.valid && (st.st_dev != id.dev || st.st_ino != id.ino)) return ERR_CHANGED;
  Fd src(::openat(dir.get(), sp.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return -errno;
  Candidate c;
  if (::fstat(src.get(), &c.st) != 0) return -errno;
  if (!same_file(c.st, st)) return ERR_CHANGED;
  c.dir = dir.get();
  c.name = sp.name;
  c.fd = src.get();
  c.path = abs;
  c.threat = verdict.threat;

  Fd q = open_quarantine_dir();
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

std::string bounded(const std::optional<std::string>& v, std::size_t max) {
  return v ? v->substr(0, max) : std::string("?");
}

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
    int rc = move_noreplace(q, id, dir, name);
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
  if (rc == 0) rc = move_noreplace(dir, tmp.c_str(), dir, name);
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
    log_msg(LOG_LEVEL_ERR, "quarantine: no room for %s in %s", path, g_quarDir);
  } else if ((rc == -EACCES || rc == -EPERM) && ::geteuid() != 0) {
    // Most often the store, which is root's alone, not the file.
    log_msg(LOG_LEVEL_ERR, "quarantine: cannot move %s into %s: %s (quarantining needs root)", path, g_quarDir,
            std::strerror(-rc));
  } else {
    log_msg(LOG_LEVEL_ERR, "quarantine: cannot move %s: %s", path, std::strerror(-rc));
  }
  return r;
}

std::optional<std::vector<ListedEntry>> quarantine_entries() {
  Fd q = open_quarantine_dir();
  UniqueDir d;
  if (q) {
    Fd again(::openat(q.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (again) d.reset(::fdopendir(again.get()));
    if (d) again.release();
  }
  if (!d) return std::nullopt;
  DirLock lock(q.get());  // no entry is half published while we look
  std::vector<ListedEntry> out;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() < 6 || !name.ends_with(".meta")) continue;
    std::string text;
    QuarantineMeta m;
    if (read_meta_text(q.get(), e->d_name, text)) m = quarantine_meta_parse(text);
    if (m.size) {
      // An entry made whole records its payload's size: one that does not
      // have it is not shown as an entry.
      std::string shown_id(name.substr(0, LISTED_ID_MAX));
      if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
      std::string payload(name.substr(0, name.size() - 5));
      struct stat st;
      std::optional<std::uint64_t> want = parse_u64(m.size);
      if (::fstatat(q.get(), payload.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        log_msg(LOG_LEVEL_WARN, "quarantine: entry %s has no payload", shown_id.c_str());
        continue;
      }
      if (!want || static_cast<std::uint64_t>(st.st_size) != *want) {
        log_msg(LOG_LEVEL_WARN, "quarantine: entry %s does not match its metadata (payload of %" PRIu64 " bytes)",
                shown_id.c_str(), static_cast<std::uint64_t>(st.st_size));
        continue;
      }
    }
    out.push_back({std::string(name), std::move(m)});
  }
  return out;
}

bool quarantine_list() {
  errno = 0;
  const std::optional<std::vector<ListedEntry>> entries = quarantine_entries();
  if (!entries) {
    const int error = errno;
    if (error == ENOENT || error == 0) {  // no store yet: nothing was ever quarantined
      std::printf("quarantine is empty\n");
      return true;
    }
    const bool denied = (error == EACCES || error == EPERM) && ::geteuid() != 0;
    std::fprintf(stderr, "cannot read the quarantine %s: %s%s\n", g_quarDir, std::strerror(error),
                 denied ? " (this command needs root)" : "");
    return false;
  }
  std::printf("%-6s %-20s %s\n", "ID", "DATE", "THREAT  <- ORIGINAL PATH");
  for (const ListedEntry& e : *entries) {
    std::string shown_id = e.meta_name.substr(0, LISTED_ID_MAX);
    if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
    // Values are shown as written: escaped, so one entry is one line.
    const QuarantineMeta& m = e.meta;
    std::printf("%-6s %-20s %s <- %s\n", shown_id.c_str(), bounded(m.date, DATE_MAX).c_str(),
                bounded(m.threat, THREAT_MAX).c_str(), bounded(m.original_path, ORIGINAL_PATH_MAX).c_str());
  }
  return true;
}

RestoreResult quarantine_restore_entry(const char* id, bool allow) {
  RestoreResult res;
  if (!valid_id(id)) return res;
  Fd q = open_quarantine_dir();
  if (!q) return res;
  DirLock lock(q.get());
  const std::string meta_name = std::string(id) + ".meta";
  EntryRecord r = read_record(q.get(), meta_name);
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
    note = (r.threat.empty() ? std::string("?") : r.threat.substr(0, THREAT_MAX)) + " (quarantine entry " + id + ")";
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

void quarantine_delete(const char* id) {
  Fd q;
  struct stat st;
  if (valid_id(id)) q = open_quarantine_dir();
  std::unique_ptr<DirLock> lock;
  if (q) lock = std::make_unique<DirLock>(q.get());
  if (!q || ::fstatat(q.get(), id, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::printf("no quarantine entry %s\n", id);
    return;
  }
  std::string meta_name = std::string(id) + ".meta";
  ::unlinkat(q.get(), id, 0);
  ::unlinkat(q.get(), meta_name.c_str(), 0);
  fsync_dir(q.get());
  std::printf("deleted quarantine entry %s\n", id);
}

QuarantineMeta quarantine_meta_parse(std::string_view text) {
  QuarantineMeta m;
  struct Field {
    std::string_view prefix;
    std::optional<std::string> QuarantineMeta::*member;
  };
  static constexpr Field kFields[] = {
      {"original_path=", &QuarantineMeta::original_path},
      {"date=", &QuarantineMeta::date},
      {"threat=", &QuarantineMeta::threat},
      {"size=", &QuarantineMeta::size},
      {"sha256=", &QuarantineMeta::sha256},
      {"mode=", &QuarantineMeta::mode},
      {"uid=", &QuarantineMeta::uid},
      {"gid=", &QuarantineMeta::gid},
      {"atime=", &QuarantineMeta::atime},
      {"mtime=", &QuarantineMeta::mtime},
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (const Field& f : kFields) {
      if (!line.starts_with(f.prefix)) continue;
      std::string_view v = line.substr(f.prefix.size());
      m.*(f.member) = std::string(v.substr(0, v.find('\r')));
      break;
    }
  }
  return m;
}

std::string quarantine_meta_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quarantine_meta_decode(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && hex(value[i + 2]) >= 0 &&
        hex(value[i + 3]) >= 0) {
      out += static_cast<char>(hex(value[i + 2]) * 16 + hex(value[i + 3]));
      i += 3;
    } else {
      out += value[i];
    }
  }
  return out;
}
