#include "core/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/fileutil.h"

char g_etcDir[AGENT_PATH_MAX];
char g_dataDir[AGENT_PATH_MAX];
char g_cfgFile[AGENT_PATH_MAX];
char g_sigFile[AGENT_PATH_MAX];
char g_quarDir[AGENT_PATH_MAX];
char g_statsFile[AGENT_PATH_MAX];
char g_allowFile[AGENT_PATH_MAX];
char g_excludeFile[AGENT_PATH_MAX];

void agent_paths_init() {
  const char* base = std::getenv("HLV_BASE");
  // The base is taken as it stands: "/opt/x/" gives "/opt/x//etc". A
  // relative base is fixed against the working directory of the start, so
  // the detached daemon, which moves to "/", still uses the same files.
  if (base != nullptr && base[0] != '\0') {
    char cwd[AGENT_PATH_MAX];
    const char* dir = "";
    const char* sep = "";
    if (base[0] != '/' && ::getcwd(cwd, sizeof cwd) != nullptr) {
      dir = cwd;
      sep = std::strcmp(cwd, "/") == 0 ? "" : "/";
    }
    std::snprintf(g_etcDir, sizeof g_etcDir, "%s%s%s/etc", dir, sep, base);
    std::snprintf(g_dataDir, sizeof g_dataDir, "%s%s%s/var", dir, sep, base);
  } else {
    std::snprintf(g_etcDir, sizeof g_etcDir, "%s", "/etc/halvern");
    std::snprintf(g_dataDir, sizeof g_dataDir, "%s", "/var/lib/halvern");
  }
  std::snprintf(g_cfgFile, sizeof g_cfgFile, "%s/config", g_etcDir);
  std::snprintf(g_sigFile, sizeof g_sigFile, "%s/signatures.db", g_dataDir);
  std::snprintf(g_quarDir, sizeof g_quarDir, "%s/quarantine", g_dataDir);
  std::snprintf(g_statsFile, sizeof g_statsFile, "%s/stats", g_dataDir);
  std::snprintf(g_allowFile, sizeof g_allowFile, "%s/allow.db", g_dataDir);
  std::snprintf(g_excludeFile, sizeof g_excludeFile, "%s/exclude", g_etcDir);
}

void mkdirs() {
  make_dirs(g_etcDir);
  make_dirs(g_dataDir);
  make_dirs(g_quarDir);
  // Quarantined payloads and their original paths are nobody else's business.
  Fd q(::open(g_quarDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (q) ::fchmod(q.get(), 0700);
}

void utc_timestamp(char* out, std::size_t size) {
  std::time_t now = std::time(nullptr);
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc) == nullptr || std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0) {
    if (size > 0) out[0] = '\0';
  }
}
