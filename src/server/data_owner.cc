/*
 * Opens files named on the command line with the caller's own rights, and, when run as root, gives
 * up root for the uid that owns the data directory, setting groups before gid before uid.
 */
#include "server/data_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

NamedFile open_named(const std::string& path) {
  NamedFile f;
  f.path = path;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd) f.error = -errno;
  return f;
}

bool become_data_dir_owner(const std::string& dir, std::string* why) {
  // Only root can change identity; any other user keeps its own and succeeds.
  if (::geteuid() != 0) return true;
  struct stat st;
  // Not there yet: this command makes it, and it is root's.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return true;
  const uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  int rc = 0;
  // With an account, the primary and supplementary groups come from it; without one, the
  // supplementary list is emptied and the directory's group is kept.
  if (const passwd* pw = ::getpwuid(uid)) {
    gid = pw->pw_gid;
    rc = ::initgroups(pw->pw_name, gid);
  } else {
    rc = ::setgroups(0, nullptr);
  }
  // Groups and gid go first: once the uid is no longer root, setgroups and setresgid would be
  // refused.
  if (rc == 0) rc = ::setresgid(gid, gid, gid);
  if (rc == 0) rc = ::setresuid(uid, uid, uid);
  if (rc != 0) {
    *why = "cannot run as uid " + std::to_string(uid) + ", the owner of " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
