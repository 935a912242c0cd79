#include "quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fileutil.h"
#include "core/log.h"
#include "engine/allowlist.h"
#include "engine/sha256.h"

long g_quarSeq = 0;

namespace {

constexpr std::size_t ORIGINAL_PATH_MAX = AGENT_PATH_MAX - 1;
constexpr std::size_t DATE_MAX = 63;
constexpr std::size_t THREAT_MAX = 127;
constexpr std::size_t LISTED_ID_MAX = 31;
// Our own metadata stays under 20 KiB; anything larger was not written by us.
constexpr std::size_t META_READ_MAX = 1 << 20;
// Clashes only come from other processes numbering at the same moment; the
// bound keeps a directory full of planted names from looping for ever.
constexpr int CLAIM_ATTEMPTS = 100000;

Fd open_quarantine_dir() {
  return Fd(::open(g_quarDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens `dir` one component at a time without following any symbolic link
// (ELOOP when one is met). A relative `dir` starts at the working directory.
// Returns 0 or -errno; `last_not_dir`, when given, tells an ENOTDIR met on the
// final component (the name is there, it is just no directory) from one met
// on the way to it.
int open_dir_nofollow(const std::string& dir, Fd& out, bool* last_not_dir = nullptr) {
  Fd cur(::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return -errno;
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) {
      std::string part = dir.substr(i, j - i);
      // Without O_DIRECTORY a link opens as itself, so fstat tells a link
      // (ELOOP) from a file (ENOTDIR) on the very entry that was opened.
      Fd next(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return -errno;
      struct stat st;
      if (::fstat(next.get(), &st) != 0) return -errno;
      if (S_ISLNK(st.st_mode)) return -ELOOP;
      if (!S_ISDIR(st.st_mode)) {
        if (last_not_dir != nullptr) *last_not_dir = j == dir.size();
        return -ENOTDIR;
      }
      cur = std::move(next);
    }
    i = j + 1;
  }
  out = std::move(cur);
  return 0;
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

// Copies `src` into the new file `dst`, gives it the owner and group of the
// source and mode 0600, and flushes it to disk. Returns 0 or -errno.
int copy_file(int src, int dst, const struct stat& st) {
  if (::lseek(src, 0, SEEK_SET) < 0) return -errno;
  if (int rc = copy_contents(src, dst); rc != 0) return rc;
  // Owner first: a change of owner clears set-id bits, the mode is set after.
  if (::fchown(dst, st.st_uid, st.st_gid) != 0) return -errno;
  if (::fchmod(dst, 0600) != 0) return -errno;
  if (::fsync(dst) != 0) return -errno;
  return 0;
}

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

// Moves the opened regular file `src` (entry `name` of `src_dir`, status
// `st`) to the new entry `entry` of the quarantine directory `q`: by rename,
// or across filesystems by an exclusive copy. Returns 0 or -errno; EEXIST
// means the entry name is taken.
int move_into_store(int src_dir, const char* name, int src, const struct stat& st, int q, const char* entry) {
  int rc = move_noreplace(src_dir, name, q, entry);
  if (rc == 0) {
    // The entry could have been swapped between our open and the rename;
    // what arrived must be the file we opened, or it goes back.
    struct stat now;
    if (::fstatat(q, entry, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) {
      move_noreplace(q, entry, src_dir, name);
      return -ESTALE;
    }
    ::fchmod(src, 0600);
    return 0;
  }
  if (rc != -EXDEV) return rc;

  Fd dst(::openat(q, entry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return -errno;
  rc = copy_file(src, dst.get(), st);
  struct stat now;
  if (rc == 0 && (::fstatat(src_dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st))) rc = -ESTALE;
  if (rc == 0 && ::unlinkat(src_dir, name, 0) != 0) rc = -errno;
  if (rc != 0) ::unlinkat(q, entry, 0);
  return rc;
}

// Raises g_quarSeq to the highest leading number among the entry names
// (".", ".." and ".meta" files included), read the way strtol reads them.
void find_highest_number(int q) {
  Fd again(::openat(q, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) return;
  UniqueDir d(::fdopendir(again.get()));
  if (!d) return;
  again.release();
  while (const dirent* e = ::readdir(d.get())) {
    long v = std::strtol(e->d_name, nullptr, 10);
    if (v > g_quarSeq) g_quarSeq = v;
  }
}

// The whole of quarantine_file but the log lines. Returns 0 with the entry
// number in `n`, or -errno.
int quarantine_move(const char* path, const char* threat, const FileId* id, const char* date, long& n) {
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

  Fd dir;
  if (int rc = open_dir_nofollow(sp.dir, dir); rc != 0) return rc;
  struct stat st;
  if (::fstatat(dir.get(), sp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (id != nullptr && id->valid && (st.st_dev != id->dev || st.st_ino != id->ino)) return -ESTALE;
  Fd src(::openat(dir.get(), sp.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return -errno;
  struct stat opened;
  if (::fstat(src.get(), &opened) != 0) return -errno;
  if (!same_file(opened, st)) return -ESTALE;

  Fd q = open_quarantine_dir();
  if (!q) return -errno;
  if (g_quarSeq == 0) find_highest_number(q.get());

  std::string meta = "original_path=" + quarantine_meta_escape(abs) + "\ndate=" + quarantine_meta_escape(date) +
                     "\nthreat=" + quarantine_meta_escape(threat) + "\n";
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    if (g_quarSeq == LONG_MAX) return -EOVERFLOW;
    long cand = ++g_quarSeq;
    std::string entry = std::to_string(cand);
    std::string meta_name = entry + ".meta";
    // The metadata goes first and exclusively, so a payload never sits in
    // the store without it and no entry of another process is replaced.
    Fd m(::openat(q.get(), meta_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!m) {
      if (errno == EEXIST) continue;
      int err = errno;
      --g_quarSeq;
      return -err;
    }
    int rc = write_all(m.get(), meta.data(), meta.size());
    if (rc == 0 && ::close(m.release()) != 0) rc = -errno;
    if (rc == 0) rc = move_into_store(dir.get(), sp.name.c_str(), src.get(), st, q.get(), entry.c_str());
    if (rc == 0) {
      n = cand;
      return 0;
    }
    ::unlinkat(q.get(), meta_name.c_str(), 0);
    if (rc == -EEXIST) continue;  // payload name taken by another process
    --g_quarSeq;                  // the number is given back
    return rc;
  }
  return -EEXIST;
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

// Entry ids are entry numbers: decimal digits and nothing else, so no id
// can name a file outside the store.
bool valid_id(const char* id) {
  if (id[0] == '\0') return false;
  for (const char* p = id; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

std::string bounded(const std::optional<std::string>& v, std::size_t max) {
  return v ? v->substr(0, max) : std::string("?");
}

// Moves payload `id` of the store `q` to `name` in the directory `dir`,
// never replacing a file there. Returns 0 or -errno.
int move_out_of_store(int q, const char* id, int dir, const char* name) {
  struct stat st;
  if (::fstatat(q, id, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  int rc = move_noreplace(q, id, dir, name);
  if (rc != -EXDEV) return rc;

  Fd src(::openat(q, id, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return -errno;
  if (::fstat(src.get(), &st) != 0) return -errno;
  Fd dst(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return -errno;
  rc = copy_file(src.get(), dst.get(), st);
  if (rc == 0 && ::unlinkat(q, id, 0) != 0) rc = -errno;
  if (rc != 0) ::unlinkat(dir, name, 0);
  return rc;
}

}  // namespace

long quarantine_file(const char* path, const char* threat, const FileId* id) {
  char date[64];
  utc_timestamp(date, sizeof date);
  long n = 0;
  int rc = quarantine_move(path, threat, id, date, n);
  if (rc != 0) {
    log_msg(LOG_LEVEL_ERR, "quarantine: cannot move %s: %s", path, std::strerror(-rc));
    return -1;
  }
  log_msg(LOG_LEVEL_WARN, "quarantine: %s -> #%ld (%s)", path, n, threat);
  return n;
}

void quarantine_list() {
  Fd q = open_quarantine_dir();
  UniqueDir d(q ? ::fdopendir(q.get()) : nullptr);
  if (!d) {
    std::printf("quarantine is empty\n");
    return;
  }
  q.release();
  std::printf("%-6s %-20s %s\n", "ID", "DATE", "THREAT  <- ORIGINAL PATH");
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() < 6 || !name.ends_with(".meta")) continue;
    std::string text;
    QuarantineMeta m;
    if (read_meta_text(::dirfd(d.get()), e->d_name, text)) m = quarantine_meta_parse(text);
    std::string shown_id(name.substr(0, LISTED_ID_MAX));
    if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
    // Values are shown as written: escaped, so one entry is one line.
    std::printf("%-6s %-20s %s <- %s\n", shown_id.c_str(), bounded(m.date, DATE_MAX).c_str(),
                bounded(m.threat, THREAT_MAX).c_str(), bounded(m.original_path, ORIGINAL_PATH_MAX).c_str());
  }
}

namespace {

// The extra step of --quarantine-allow: the payload's digest joins the
// allow-list once every check of the restore has passed, just before the
// move (so a daemon that sees the file arrive already finds it allowed), and
// leaves it again when the move fails.
struct AllowStep {
  char hex[65] = "";
  std::string note;
  bool added = false;
};

// Restores entry `id`, with the allow-list step when `allow` is given;
// prints the one outcome line.
void restore_entry(const char* id, AllowStep* allow) {
  if (!valid_id(id)) {
    std::printf("no metadata for id %s\n", id);
    return;
  }
  Fd q = open_quarantine_dir();
  std::string meta_name = std::string(id) + ".meta";
  std::string text;
  std::string original;
  QuarantineMeta m;
  if (q && read_meta_text(q.get(), meta_name.c_str(), text)) {
    m = quarantine_meta_parse(text);
    if (m.original_path) original = quarantine_meta_decode(*m.original_path);
  }
  original = original.substr(0, original.find('\0'));
  original.resize(std::min(original.size(), ORIGINAL_PATH_MAX));
  if (original.empty()) {
    std::printf("no metadata for id %s\n", id);
    return;
  }
  SplitPath sp = split_path(original);
  Fd dir;
  bool last_not_dir = false;
  int rc = open_dir_nofollow(sp.dir, dir, &last_not_dir);
  // A directory name that now holds something else still exists; it is the
  // move into it that fails.
  if (rc == -ELOOP || (rc == -ENOTDIR && last_not_dir)) {
    std::printf("restore failed: %s\n", std::strerror(-rc));
    return;
  }
  if (rc != 0) {
    std::printf("original directory %s no longer exists — cannot restore\n",
                quarantine_meta_escape(sp.dir).c_str());
    return;
  }
  if (allow != nullptr) {
    Fd payload(::openat(q.get(), id, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!payload || ::fstat(payload.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::printf("restore failed: %s\n", std::strerror(payload ? EINVAL : errno));
      return;
    }
    if (sha256_fd(payload.get(), allow->hex) != 0) {
      std::printf("restore failed: %s\n", std::strerror(EIO));
      return;
    }
    allow->note = bounded(m.threat, THREAT_MAX) + " (quarantine entry " + id + ")";
    rc = allow_add(allow->hex, allow->note);
    if (rc < 0) {
      std::printf("allow failed: %s\n", std::strerror(-rc));
      return;
    }
    allow->added = rc == 1;
  }
  rc = move_out_of_store(q.get(), id, dir.get(), sp.name.c_str());
  if (rc != 0) {
    if (allow != nullptr && allow->added) allow_remove(allow->hex, allow->note);
    std::printf("restore failed: %s\n", std::strerror(-rc));
    return;
  }
  ::unlinkat(q.get(), meta_name.c_str(), 0);
  // Shown as the metadata holds it, so a name cannot forge output lines.
  if (allow != nullptr) std::printf("allowed %s; ", allow->hex);
  std::printf("restored to %s\n", quarantine_meta_escape(original).c_str());
}

}  // namespace

void quarantine_restore(const char* id) { restore_entry(id, nullptr); }

void quarantine_allow(const char* id) {
  AllowStep allow;
  restore_entry(id, &allow);
}

void quarantine_delete(const char* id) {
  Fd q;
  struct stat st;
  if (valid_id(id)) q = open_quarantine_dir();
  if (!q || ::fstatat(q.get(), id, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::printf("no quarantine entry %s\n", id);
    return;
  }
  std::string meta_name = std::string(id) + ".meta";
  ::unlinkat(q.get(), id, 0);
  ::unlinkat(q.get(), meta_name.c_str(), 0);
  std::printf("deleted quarantine entry %s\n", id);
}

QuarantineMeta quarantine_meta_parse(std::string_view text) {
  QuarantineMeta m;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto value = [line](std::size_t skip) {
      std::string_view v = line.substr(skip);
      return std::string(v.substr(0, v.find('\r')));
    };
    if (line.starts_with("original_path=")) {
      m.original_path = value(sizeof "original_path=" - 1);
    } else if (line.starts_with("date=")) {
      m.date = value(sizeof "date=" - 1);
    } else if (line.starts_with("threat=")) {
      m.threat = value(sizeof "threat=" - 1);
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
