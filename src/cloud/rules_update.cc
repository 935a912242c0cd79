#include "cloud/rules_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "core/fileutil.h"
#include "core/log.h"
#include "package/unpack.h"
#include "state/config.h"

namespace {

constexpr char kCandidatePrefix[] = ".published-";  // ".published-<pid>-XXXXXX"

struct ArchiveDeleter {
  void operator()(archive* a) const noexcept { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;
struct EntryDeleter {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// A member name the agent takes: a rule file's name and nothing more.
bool plain_rule_name(std::string_view name) {
  return name.size() <= 255 && name.find('/') == std::string_view::npos && rules_source_name(name);
}

std::string archive_fault(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : fallback;
}

// The process id in a candidate's name, 0 for any other name.
pid_t candidate_owner(std::string_view name) {
  if (!name.starts_with(kCandidatePrefix)) return 0;
  name.remove_prefix(sizeof kCandidatePrefix - 1);
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 1000000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the directory `name` below the directory open as `dirfd`, with
// everything in it, never following a link.
void remove_below(int dirfd, const std::string& dir_path, const char* name) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) package_remove_tree(dir_path + "/" + name, fd.get());
}

}  // namespace

bool rules_archive_pack(const std::vector<RuleSource>& files, std::string* out, std::string* why) {
  out->clear();
  ArchivePtr a(archive_write_new());
  if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) {
    *why = "cannot make a tar.gz archive";
    return false;
  }
  auto on_write = [](archive*, void* user, const void* buf, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a.get(), out, nullptr, on_write, nullptr, nullptr) != ARCHIVE_OK) {
    *why = archive_fault(a.get(), "cannot make a tar.gz archive");
    return false;
  }
  std::set<std::string> seen;
  for (const RuleSource& f : files) {
    if (!plain_rule_name(f.name) || !seen.insert(f.name).second || f.text.size() > RULES_ARCHIVE_MAX_FILE_BYTES) {
      *why = f.name + ": not a plain rule file name, named twice, or larger than 16 MiB";
      return false;
    }
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.text.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), f.text.data(), f.text.size()) != static_cast<la_ssize_t>(f.text.size())) {
      *why = archive_fault(a.get(), "cannot pack the rules");
      return false;
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    *why = archive_fault(a.get(), "cannot pack the rules");
    return false;
  }
  if (out->size() > static_cast<std::size_t>(RULES_ARCHIVE_MAX_BYTES)) {
    *why = "the packed rules are larger than 64 MiB";
    return false;
  }
  return true;
}

bool rules_archive_unpack(int fd, int dir_fd, std::string* why) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  ArchivePtr a(archive_read_new());
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) {
    *why = a ? archive_fault(a.get(), "not a tar.gz archive") : "out of memory";
    return false;
  }
  std::size_t files = 0;
  std::uint64_t total = 0;
  std::string data;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      *why = archive_fault(a.get(), "damaged archive");
      return false;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    if (archive_entry_filetype(e) != AE_IFREG || !plain_rule_name(name)) {
      *why = "member \"" + name.substr(0, 200) + "\" is not a rule file with a plain name";
      return false;
    }
    if (++files > RULES_ARCHIVE_MAX_FILES) {
      *why = "more than " + std::to_string(RULES_ARCHIVE_MAX_FILES) + " files";
      return false;
    }
    // The stated size is a claim; the bytes read are what counts.
    data.clear();
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        *why = name + ": " + archive_fault(a.get(), "damaged archive");
        return false;
      }
      total += static_cast<std::uint64_t>(n);
      if (data.size() + static_cast<std::size_t>(n) > RULES_ARCHIVE_MAX_FILE_BYTES ||
          total > RULES_ARCHIVE_MAX_TOTAL_BYTES) {
        *why = name + ": more bytes than a rule set may hold";
        return false;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    Fd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
      *why = name + (errno == EEXIST ? ": named twice" : std::string(": ") + std::strerror(errno));
      return false;
    }
    int w = write_all(out.get(), data.data(), data.size());
    if (w == 0 && ::fsync(out.get()) != 0) w = -errno;
    if (w != 0) {
      *why = name + ": " + std::strerror(-w);
      return false;
    }
  }
  if (files == 0) {
    *why = "no rule file in the archive";
    return false;
  }
  const int rc = fsync_dir(dir_fd);
  if (rc != 0) {
    *why = std::strerror(-rc);
    return false;
  }
  return true;
}

void rules_update_sweep() {
  const std::string dir = rules_dir();
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return;
  Fd listing(::dup(dirfd.get()));
  UniqueDir d(listing ? ::fdopendir(listing.get()) : nullptr);
  if (!d) return;
  listing.release();
  std::vector<std::string> stale;
  while (dirent* de = ::readdir(d.get())) {
    const pid_t pid = candidate_owner(de->d_name);
    if (pid != 0 && !process_runs(pid)) stale.emplace_back(de->d_name);
  }
  for (const std::string& name : stale) remove_below(dirfd.get(), dir, name.c_str());
}

int update_install_rules(int fd, std::int64_t version, std::string* why) {
  const std::string dir = rules_dir();
  int rc = make_dirs(dir.c_str());
  if (rc != 0) {
    *why = "cannot create " + dir + ": " + std::strerror(-rc);
    return -1;
  }
  rules_update_sweep();
  std::string path = dir + "/" + kCandidatePrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    *why = "cannot create a directory in " + dir + ": " + std::strerror(errno);
    return -1;
  }
  const std::string name = path.substr(dir.size() + 1);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd fresh(dirfd ? ::openat(dirfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!fresh) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    if (dirfd) ::unlinkat(dirfd.get(), name.c_str(), AT_REMOVEDIR);
    return -1;
  }
  if (!rules_archive_unpack(fd, fresh.get(), why)) {
    package_remove_tree(path, fresh.get());
    return -1;
  }
  fresh.reset();
  std::vector<std::string> errors;
  std::shared_ptr<const RuleSet> set = rules_publish_candidate(dir.c_str(), name.c_str(), &errors);
  // Whichever set the name holds now is the one out of force: the refused
  // one, or the one replaced.
  remove_below(dirfd.get(), dir, name.c_str());
  if (!set) {
    for (std::size_t i = 0; i < errors.size() && i < 20; ++i)
      log_msg(LOG_LEVEL_ERR, "cloud: rules v%" PRId64 ": %s", version, errors[i].c_str());
    *why = errors.empty() ? "the rules do not compile" : errors.front();
    return -1;
  }
  rules_install(set);
  cfg_set("rules_version", std::to_string(version).c_str());
  log_msg(LOG_LEVEL_INFO, "cloud: rules updated to v%" PRId64 " (%d rules from %d files)", version,
          set->rule_count(), set->source_count());
  return 0;
}
