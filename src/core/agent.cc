#include "core/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/fileutil.h"

namespace {

// Cut like the fixed buffers the paths once lived in.
std::string fit(std::string path) {
  if (path.size() > AGENT_PATH_MAX - 1) path.resize(AGENT_PATH_MAX - 1);
  return path;
}

}  // namespace

AgentPaths AgentPaths::under(const char* base) {
  AgentPaths p;
  // The base is taken as it stands: "/opt/x/" gives "/opt/x//etc". A
  // relative base is fixed against the working directory of the start, so
  // the detached daemon, which moves to "/", still uses the same files.
  if (base != nullptr && base[0] != '\0') {
    std::string dir;
    if (base[0] != '/') {
      char cwd[AGENT_PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) dir = std::strcmp(cwd, "/") == 0 ? "/" : std::string(cwd) + "/";
    }
    p.etc = fit(dir + base + "/etc");
    p.data = fit(dir + base + "/var");
  } else {
    p.etc = "/etc/halvern";
    p.data = "/var/lib/halvern";
  }
  p.config = fit(p.etc + "/config");
  p.exclude = fit(p.etc + "/exclude");
  p.signatures = fit(p.data + "/signatures.db");
  p.allow = fit(p.data + "/allow.db");
  p.quarantine = fit(p.data + "/quarantine");
  p.stats = fit(p.data + "/stats");
  p.daemon_pid = fit(p.data + "/daemon.pid");
  p.daemon_state = fit(p.data + "/daemon.state");
  p.commands = fit(p.data + "/commands");
  p.fleet_policy = fit(p.data + "/fleet-policy");
  return p;
}

AgentPaths AgentPaths::from_environment() { return under(std::getenv("HLV_BASE")); }

namespace {

// Never destroyed: a thread still running at exit may read it.
AgentPaths& paths_in_force() {
  static AgentPaths& paths = *new AgentPaths;
  return paths;
}

}  // namespace

const AgentPaths& agent_paths() { return paths_in_force(); }

void agent_paths_use(AgentPaths paths) { paths_in_force() = std::move(paths); }

void make_agent_dirs(const AgentPaths& paths) {
  make_dirs(paths.etc.c_str());
  make_dirs(paths.data.c_str());
  make_dirs(paths.quarantine.c_str());
  // Quarantined payloads and their original paths are nobody else's business.
  Fd q(::open(paths.quarantine.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (q) ::fchmod(q.get(), 0700);
}

void utc_timestamp(char* out, std::size_t size) {
  std::time_t now = std::time(nullptr);
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc) == nullptr || std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0) {
    if (size > 0) out[0] = '\0';
  }
}
