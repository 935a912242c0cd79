/*
 * Builds the list of arrival directories, listing /home afresh on each call, and tests whether a
 * path made canonical as text lies at or below one of them. Since in_arrival_place rebuilds the
 * list every time, a home directory created later counts without any reload.
 */
#include "engine/places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "core/agent.h"
#include "core/fileutil.h"
#include "engine/scan_driver.h"

std::vector<std::string> arrival_roots() {
  std::vector<std::string> roots = {"/tmp", "/var/tmp", "/root/Downloads", "/root/Desktop"};
  UniqueDir home(::opendir("/home"));
  // If /home cannot be opened, only the four fixed roots are returned.
  if (!home) return roots;
  std::string user;
  while (const dirent* e = ::readdir(home.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is examined itself, not its target, so it fails S_ISDIR and
    // is skipped.
    if (::fstatat(::dirfd(home.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    user = "/home/";
    user += name;
    // sizeof counts the NUL; "/Downloads" is the longer suffix, so this check also bounds the
    // Desktop path.
    if (user.size() + sizeof "/Downloads" > AGENT_PATH_MAX) continue;
    roots.push_back(user + "/Downloads");
    roots.push_back(user + "/Desktop");
  }
  return roots;
}

bool in_arrival_place(const char* path) {
  const std::string p = canonical_path(path);
  // An empty canonical form is treated as outside every place.
  if (p.empty()) return false;
  for (const std::string& root : arrival_roots()) {
    if (path_at_or_below(p, root)) return true;
  }
  return false;
}
