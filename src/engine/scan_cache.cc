#include "engine/scan_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "core/agent.h"
#include "engine/allowlist.h"
#include "engine/sha256.h"

namespace {

constexpr char kMagic[8] = {'R', 'U', 'V', 'S', 'C', 'A', 'C', 'H'};
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr int kLockWaitMs = 10000;

// The file: this header, then `count` records. Numbers in the host's byte
// order, which the header states.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t byte_order;
  std::uint64_t count;
  unsigned char rules[32];
  unsigned char checksum[32];  // SHA-256 of the bytes above and of every record
};
static_assert(sizeof(Header) == 88, "no padding: every byte is checksummed");
static_assert(sizeof(ScanCache::Record) == 80, "no padding: every byte is checksummed");
static_assert(std::is_trivially_copyable_v<ScanCache::Record>);

void checksum(const Header& h, const ScanCache::Record* records, std::size_t n, unsigned char out[32]) {
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, &h, offsetof(Header, checksum));
  sha256_update(&ctx, records, n * sizeof(ScanCache::Record));
  sha256_final(&ctx, out);
}

// File systems whose change time moves with every change of a file, as the
// kernel keeps it for local disks and memory. Others (FAT and exFAT, which
// keep no change time; network file systems, whose attributes are cached
// without the revalidation an open brings; FUSE) are always read.
bool change_time_is_kept(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case 0xca451a4e:  // bcachefs
      return true;
    default:
      return false;
  }
}

std::uint32_t day_of(std::int64_t ns) { return static_cast<std::uint32_t>(ns / 1'000'000'000 / 86400); }

std::uint64_t g_hashKey[2];  // per process: inode numbers cannot be lined up

std::uint64_t slot_hash(std::uint64_t dev, std::uint64_t ino) {
  const unsigned __int128 p = static_cast<unsigned __int128>(ino ^ g_hashKey[0]) * (dev ^ g_hashKey[1] ^ 0x9e3779b97f4a7c15ULL);
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

// ---------------------------------------------------------------------------
// ScanRules

ScanRules::ScanRules() = default;

void ScanRules::fold(std::string_view label, std::string_view bytes) {
  const std::uint64_t sizes[2] = {label.size(), bytes.size()};
  folded_.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
  folded_.append(label);
  folded_.append(bytes);
}

void ScanRules::fold_file(std::string_view label, const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == ENOENT) {
      fold(label, "absent");
    } else {
      mark_unstable();
    }
    return;
  }
  const FileStamp s = file_stamp(st);
  if (!stamp_settled(s, wall_clock_ns())) mark_unstable();
  fold(label, std::string_view(reinterpret_cast<const char*>(&s), sizeof s));
}

std::array<unsigned char, 32> ScanRules::value() const {
  std::array<unsigned char, 32> out;
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, folded_.data(), folded_.size());
  sha256_final(&ctx, out.data());
  return out;
}

ScanRules scan_rules(const SignatureDb& db, const RuleSet* rules) {
  ScanRules r;
  const std::uint32_t format = kFormat;
  r.fold("cache format", std::string_view(reinterpret_cast<const char*>(&format), sizeof format));
  r.fold("engine", AGENT_VERSION);
  // The program itself: a new build may judge files otherwise, whatever
  // version it says it is.
  r.fold_file("executable", "/proc/self/exe");
  const SigSource& sigs = db.source();
  if (!sigs.stable) r.mark_unstable();
  if (sigs.present) {
    r.fold("signatures", std::string_view(reinterpret_cast<const char*>(&sigs.stamp), sizeof sigs.stamp));
  } else {
    r.fold("signatures", "absent");
  }
  // The pattern rules: their key names every source's name and bytes.
  if (rules != nullptr) {
    r.fold("rules", std::string_view(reinterpret_cast<const char*>(rules->digest()), 32));
  } else {
    r.fold("rules", "absent");
  }
  // Digests allowed for every layer. A remembered file is one on which
  // nothing fired, which no allow-list changes; folded in all the same, as
  // the list is the administrator's word on what is clean.
  const FileStamp allow = allow_stamp();
  if (allow == FileStamp{}) {
    r.fold("allow-list", "absent");
  } else {
    if (!stamp_settled(allow, wall_clock_ns())) r.mark_unstable();
    r.fold("allow-list", std::string_view(reinterpret_cast<const char*>(&allow), sizeof allow));
  }
  // The digests the server allows, as they are now.
  std::string fleet;
  for (const Sha256Digest& d : allow_fleet()) fleet.append(reinterpret_cast<const char*>(d.data()), d.size());
  r.fold("fleet allow-list", fleet);
  // Not the package database: it only voids heuristic verdicts, and a
  // remembered file had none (its name test runs at every scan, and a scan
  // that it fires reads the file). Folding it in would throw every verdict
  // away at each package upgrade.
  return r;
}

// ---------------------------------------------------------------------------
// ScanCache

ScanCache::ScanCache(std::string path, const ScanRules& rules, std::size_t max_entries)
    : path_(std::move(path)),
      max_entries_(std::min(max_entries, SCAN_CACHE_MAX_ENTRIES)),
      rules_(rules.value()), enabled_(rules.stable()), today_(day_of(wall_clock_ns())) {
  if (!enabled_) return;
  static const bool keyed = [] {
    if (::getrandom(g_hashKey, sizeof g_hashKey, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g_hashKey)) {
      g_hashKey[0] = 0x243f6a8885a308d3ULL;
      g_hashKey[1] = 0x13198a2e03707344ULL;
    }
    return true;
  }();
  (void)keyed;
  rehash(1024);
  for (const Record& r : read_file()) insert(r);
}

std::vector<ScanCache::Record> ScanCache::read_file() const {
  std::vector<Record> out;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // Only this user's or root's cache says which files need no reading.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return out;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size < sizeof(Header) || (size - sizeof(Header)) % sizeof(Record) != 0 ||
      (size - sizeof(Header)) / sizeof(Record) > SCAN_CACHE_MAX_ENTRIES) {
    return out;
  }
  Header h;
  if (read_full(fd.get(), &h, sizeof h) != static_cast<ssize_t>(sizeof h)) return out;
  const std::size_t n = static_cast<std::size_t>((size - sizeof(Header)) / sizeof(Record));
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.format != kFormat || h.byte_order != kByteOrder ||
      h.count != n || std::memcmp(h.rules, rules_.data(), sizeof h.rules) != 0) {
    return out;
  }
  out.resize(n);
  const ssize_t want = static_cast<ssize_t>(n * sizeof(Record));
  unsigned char sum[32];
  if (read_full(fd.get(), out.data(), n * sizeof(Record)) != want ||
      (checksum(h, out.data(), n, sum), std::memcmp(sum, h.checksum, sizeof sum) != 0)) {
    out.clear();
  }
  return out;
}

void ScanCache::rehash(std::size_t want) {
  slots_.assign(want, 0);
  const std::size_t mask = want - 1;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t pos = slot_hash(records_[i].dev, records_[i].ino) & mask;
    while (slots_[pos] != 0) pos = (pos + 1) & mask;
    slots_[pos] = i + 1;
  }
}

std::size_t* ScanCache::slot_of(std::uint64_t dev, std::uint64_t ino) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = slot_hash(dev, ino) & mask;; pos = (pos + 1) & mask) {
    std::size_t& s = slots_[pos];
    if (s == 0 || (records_[s - 1].dev == dev && records_[s - 1].ino == ino)) return &s;
  }
}

void ScanCache::insert(const Record& r) {
  if ((records_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
  std::size_t* s = slot_of(r.dev, r.ino);
  if (*s != 0) {
    records_[*s - 1] = r;  // the file's newer stamp replaces its older one
    return;
  }
  if (records_.size() >= max_entries_) return;
  records_.push_back(r);
  *s = records_.size();
}

bool ScanCache::trusts(dev_t dev, int dirfd) {
  if (!enabled_) return false;
  for (const auto& [d, ok] : devices_) {
    if (d == dev) return ok;
  }
  struct statfs fs;
  const bool ok = ::fstatfs(dirfd, &fs) == 0 && change_time_is_kept(fs.f_type);
  devices_.emplace_back(dev, ok);
  return ok;
}

bool ScanCache::find(const FileStamp& s, unsigned char digest[32]) {
  if (!enabled_) return false;
  const std::size_t* slot = slot_of(s.dev, s.ino);
  if (*slot == 0) return false;
  Record& r = records_[*slot - 1];
  if (r.size != s.size || r.mtime_ns != s.mtime_ns || r.ctime_ns != s.ctime_ns) return false;
  std::memcpy(digest, r.digest, sizeof r.digest);
  ++hits_;
  if (r.seen_day != today_) {
    r.seen_day = today_;
    dirty_ = true;
  }
  return true;
}

void ScanCache::add(const FileStamp& before, const FileStamp& after, std::int64_t taken_ns,
                    const unsigned char digest[32]) {
  if (!enabled_ || !(before == after) || !stamp_settled(before, taken_ns)) return;
  Record r{};
  r.dev = before.dev, r.ino = before.ino, r.size = before.size;
  r.mtime_ns = before.mtime_ns, r.ctime_ns = before.ctime_ns;
  std::memcpy(r.digest, digest, sizeof r.digest);
  r.seen_day = today_;
  insert(r);
  dirty_ = true;
}

void ScanCache::save() {
  if (!enabled_ || !dirty_) return;
  const Fd lock = lock_file((path_ + ".lock").c_str(), kLockWaitMs);
  if (!lock) return;
  sweep_temp_files_beside(path_.c_str());  // left by a scan that died while saving
  // What another scan saved since this one loaded: kept, unless this scan
  // met the same file (its record is the newer).
  for (const Record& r : read_file()) {
    if (*slot_of(r.dev, r.ino) == 0) insert(r);
  }
  std::vector<Record> keep;
  keep.reserve(records_.size());
  for (const Record& r : records_) {
    if (r.seen_day + SCAN_CACHE_KEEP_DAYS >= today_) keep.push_back(r);
  }
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = kFormat;
  h.byte_order = kByteOrder;
  h.count = keep.size();
  std::memcpy(h.rules, rules_.data(), sizeof h.rules);
  checksum(h, keep.data(), keep.size(), h.checksum);

  TempFile tmp(path_, 0600, false);
  if (!tmp || write_all(tmp.fd(), &h, sizeof h) != 0 ||
      write_all(tmp.fd(), keep.data(), keep.size() * sizeof(Record)) != 0 || tmp.commit() != 0) {
    return;
  }
  dirty_ = false;
}

std::string scan_cache_path() { return agent_paths().data + "/" + SCAN_CACHE_NAME; }
