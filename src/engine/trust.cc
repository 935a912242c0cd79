#include "engine/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/agent.h"
#include "core/hex.h"
#include "engine/md5.h"
#include "engine/limits.h"
#include "engine/sha256.h"

namespace {

using Md5 = std::array<unsigned char, 16>;

// The database in memory: every recorded path once, in an arena of fixed
// chunks (it never moves or doubles while it grows), a record per path sorted
// by path text, and the set of every recorded digest.
struct Record {
  std::uint32_t off;  // chunk << kChunkBits | offset in the chunk
  std::uint32_t len;
  Md5 md5;
};

constexpr std::uint32_t kChunkBits = 20;
constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;  // holds any path (< 4096 bytes)
constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - kChunkBits);

struct PackageDb {
  std::vector<std::unique_ptr<char[]>> chunks;
  std::size_t fill = kChunk;  // bytes used in the last chunk
  std::vector<Record> by_path;
  std::vector<Md5> contents;  // sorted, unique
  FileStamp stamp;            // of the info directory, taken before it was read
  bool racy = false;          // the stamp may not show a change made since

  std::string_view path_of(const Record& r) const {
    return std::string_view(chunks[r.off >> kChunkBits].get() + (r.off & (kChunk - 1)), r.len);
  }
  // Stores one record; false when the arena is full or memory ran out.
  bool add(std::string_view path, const unsigned char md5[16]) {
    if (fill + path.size() > kChunk) {
      if (chunks.size() == kMaxChunks) return false;
      std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunk]);
      if (!chunk) return false;
      chunks.push_back(std::move(chunk));
      fill = 0;
    }
    Record r{static_cast<std::uint32_t>((chunks.size() - 1) << kChunkBits | fill),
             static_cast<std::uint32_t>(path.size()), {}};
    std::memcpy(r.md5.data(), md5, 16);
    std::memcpy(chunks.back().get() + fill, path.data(), path.size());
    fill += path.size();
    by_path.push_back(r);
    return true;
  }
};

// Directories that a merged /usr makes reachable under two names.
constexpr std::string_view kMerged[] = {"bin/", "sbin/", "lib/", "lib32/", "lib64/", "libx32/"};

// An md5sums line takes about this many bytes on a Debian system: enough to
// size the records once instead of doubling them.
constexpr std::size_t kBytesPerLine = 96;
constexpr std::size_t kReadPiece = 256 * 1024;

std::mutex g_mu;
std::string g_admindir = TRUST_DEFAULT_ADMINDIR;
std::shared_ptr<const PackageDb> g_db;

std::string info_dir(const std::string& admindir) { return admindir + "/info"; }

bool is_md5sums(std::string_view name) { return name.size() > 8 && name.ends_with(".md5sums"); }

// Reads the open file `fd` in pieces through `buf`, at most `max` bytes,
// and hands whole lines to fn (several at a time). A line longer than the
// buffer is dropped whole.
template <typename Fn>
void for_each_line(int fd, std::string& buf, std::uint64_t max, Fn&& fn) {
  std::size_t have = 0;  // bytes held at the start of buf
  std::uint64_t total = 0;
  bool dropping = false;  // the held bytes go on with a line too long to hold
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    bool end = n <= 0;
    if (!end) {
      total += static_cast<std::uint64_t>(n);
      if (total > max) {
        end = true;
      } else {
        have += static_cast<std::size_t>(n);
      }
    }
    std::size_t start = 0;
    if (dropping) {
      const std::size_t nl = std::string_view(buf.data(), have).find('\n');
      if (nl == std::string_view::npos) {
        if (end) return;
        have = 0;
        continue;
      }
      start = nl + 1;
      dropping = false;
    }
    const std::string_view data(buf.data() + start, have - start);
    const std::size_t last_nl = data.rfind('\n');
    const std::size_t whole = end ? data.size() : last_nl == std::string_view::npos ? 0 : last_nl + 1;
    if (whole > 0) fn(data.substr(0, whole));
    if (end) return;
    const std::size_t used = start + whole;
    if (used == 0 && have == buf.size()) {
      dropping = true;
      have = 0;
      continue;
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
}

std::shared_ptr<const PackageDb> read_db(const std::string& admindir, const FileStamp& stamp, std::int64_t taken) {
  auto db = std::make_shared<PackageDb>();
  db->stamp = stamp;
  db->racy = !stamp_settled(stamp, taken);
  Fd fd(::open(info_dir(admindir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir dir(fd ? ::fdopendir(fd.get()) : nullptr);
  if (!dir) return db;
  fd.release();
  const int dfd = ::dirfd(dir.get());
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    struct stat st;
    if (!is_md5sums(e->d_name) || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.emplace_back(e->d_name);
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  db->by_path.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes / kBytesPerLine + 1024, 1u << 24)));
  std::string buf(kReadPiece, '\0');
  bool full = false;
  for (const std::string& name : names) {
    if (full) break;
    Fd f(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > TRUST_MD5SUMS_MAX) {
      continue;
    }
    for_each_line(f.get(), buf, TRUST_MD5SUMS_MAX, [&db, &full](std::string_view lines) {
      md5sums_for_each(lines, [&db, &full](std::string_view path, const unsigned char md5[16]) {
        if (!full && !db->add(path, md5)) full = true;
      });
    });
  }
  std::sort(db->by_path.begin(), db->by_path.end(),
            [&db](const Record& a, const Record& b) { return db->path_of(a) < db->path_of(b); });
  db->contents.reserve(db->by_path.size());
  for (const Record& r : db->by_path) db->contents.push_back(r.md5);
  std::sort(db->contents.begin(), db->contents.end());
  db->contents.erase(std::unique(db->contents.begin(), db->contents.end()), db->contents.end());
  db->contents.shrink_to_fit();
  return db;
}

// The database as it stands: read at the first call, again after a change.
std::shared_ptr<const PackageDb> current_db() {
  std::lock_guard<std::mutex> lock(g_mu);
  const std::int64_t taken = wall_clock_ns();
  const FileStamp now = path_stamp(info_dir(g_admindir).c_str());
  if (!g_db || g_db->racy || g_db->stamp != now) g_db = read_db(g_admindir, now, taken);
  return g_db;
}

bool recorded_at(const PackageDb& db, std::string_view path, const unsigned char md5[16]) {
  auto less = [&db](const Record& r, std::string_view p) { return db.path_of(r) < p; };
  for (auto it = std::lower_bound(db.by_path.begin(), db.by_path.end(), path, less);
       it != db.by_path.end() && db.path_of(*it) == path; ++it) {
    if (std::memcmp(it->md5.data(), md5, 16) == 0) return true;
  }
  return false;
}

}  // namespace

void trust_set_admindir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string want = dir != nullptr && dir[0] != '\0' ? dir : TRUST_DEFAULT_ADMINDIR;
  if (want == g_admindir) return;
  g_admindir = std::move(want);
  g_db.reset();
}

std::string trust_admindir() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_admindir;
}

FileStamp trust_stamp() { return path_stamp(info_dir(trust_admindir()).c_str()); }

bool PackageTrust::take_md5() {
  if (state_ != 0) return state_ > 0;
  state_ = -1;
  constexpr std::size_t kChunk = 65536;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk]);
  if (!buf) return false;
  md5_context md5;
  sha256_context sha;
  md5_init(&md5);
  sha256_init(&sha);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.get(), kChunk, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    off += n;
    if (static_cast<std::uint64_t>(off) > SCAN_MAX_BYTES) return false;
    md5_update(&md5, buf.get(), static_cast<std::uint64_t>(n));
    sha256_update(&sha, buf.get(), static_cast<std::uint64_t>(n));
  }
  unsigned char again[32];
  sha256_final(&sha, again);
  md5_final(&md5, md5_);
  // Trust goes only to the very content that was judged.
  if (std::memcmp(again, sha256_, sizeof again) != 0) return false;
  state_ = 1;
  return true;
}

bool PackageTrust::listed_at(const char* path) {
  if (!take_md5()) return false;
  std::string key = canonical_path(path);
  if (key.size() < 2) return false;
  key.erase(0, 1);  // the database records paths relative to the root
  std::string alias;
  std::string_view rest = std::string_view(key).starts_with("usr/") ? std::string_view(key).substr(4) : key;
  for (std::string_view dir : kMerged) {
    if (!rest.starts_with(dir)) continue;
    alias = rest.size() == key.size() ? "usr/" + key : std::string(rest);
    break;
  }
  const std::shared_ptr<const PackageDb> db = current_db();
  return recorded_at(*db, key, md5_) || (!alias.empty() && recorded_at(*db, alias, md5_));
}

bool PackageTrust::known_content() {
  if (!take_md5()) return false;
  const std::shared_ptr<const PackageDb> db = current_db();
  Md5 m;
  std::memcpy(m.data(), md5_, m.size());
  return std::binary_search(db->contents.begin(), db->contents.end(), m);
}

bool md5sums_parse_line(std::string_view line, std::string& path, unsigned char md5[16]) {
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) return false;
  for (int i = 0; i < 16; ++i) {
    const int hi = hex_digit_value(line[2 * i]), lo = hex_digit_value(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    md5[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::string_view name = line.substr(34);
  if (name.starts_with("./")) name.remove_prefix(2);
  while (name.starts_with('/')) name.remove_prefix(1);
  path.clear();
  if (!escaped) {
    path.assign(name);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
        path += name[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        path += name[i];
      }
    }
  }
  // No file's path holds a NUL or fits no path buffer.
  return !path.empty() && path.size() < AGENT_PATH_MAX && path.find('\0') == std::string::npos;
}
