#include "state/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/agent.h"
#include "core/fileutil.h"

namespace {

constexpr std::size_t kImageMax = 8192;    // file bytes loaded, with the NUL
constexpr std::size_t kValueMax = 1024;    // value returned, with the NUL
constexpr std::size_t kKeptLineMax = 1099; // characters of a line kept by a rewrite

// The image is shared by every thread and guarded by g_cfgMutex; each thread
// has its own rotation of lookup results, so a result stays valid through
// that thread's next three lookups whatever other threads look up.
std::mutex g_cfgMutex;
char g_cfg[kImageMax];                   // image of the file as last loaded, NUL-terminated
thread_local char vals[4][kValueMax];    // lookup results, handed out in rotation
thread_local int slot = 0;               // next entry of `vals` to hand out

// 0 when this process may write the file (or it does not exist yet), else
// -errno: a file the process may not write is not replaced either, though
// its directory would allow a rename over it.
int check_writable() {
  Fd fd(::open(agent_paths().config.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd || errno == ENOENT ? 0 : -errno;
}

// Reads at most 8191 bytes of the file into `image`, zero-filled behind
// them. Returns false when the file is there but could not be read; `image`
// then holds an empty store.
bool read_image(char (&image)[kImageMax]) {
  std::memset(image, 0, sizeof image);
  Fd fd(::open(agent_paths().config.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  ssize_t n = read_full(fd.get(), image, sizeof image - 1);
  if (n < 0) {
    image[0] = '\0';
    return false;
  }
  image[n] = '\0';
  return true;
}

}  // namespace

void cfg_load() {
  std::lock_guard lock(g_cfgMutex);
  (void)read_image(g_cfg);
}

const char* cfg_get(const char* key) {
  char* out = vals[slot];
  slot = (slot + 1) % 4;
  out[0] = '\0';
  std::lock_guard lock(g_cfgMutex);

  const std::size_t klen = std::strlen(key);
  const char* p = std::strstr(g_cfg, key);
  while (p != nullptr) {
    bool at_line_start = (p == g_cfg || p[-1] == '\n');
    if (at_line_start && p[klen] == '=') break;
    p = std::strstr(p + klen, key);
  }
  if (p == nullptr) return "";

  const char* v = p + klen + 1;
  std::size_t i = 0;
  while (i < kValueMax - 1 && v[i] != '\0' && v[i] != '\n' && v[i] != '\r') {
    out[i] = v[i];
    ++i;
  }
  out[i] = '\0';
  return out;
}

int cfg_set(const char* key, const char* value) {
  // A value is one line, and is stored only when it can be read back whole.
  const std::size_t vlen = std::strlen(value);
  if (std::strcspn(value, "\r\n") != vlen) return -EINVAL;
  if (vlen > CFG_VALUE_MAX) return -EOVERFLOW;

  // Every writer of the configuration holds the lock on its directory, so
  // two processes never interleave their load-change-write; threads of this
  // process are kept apart by the image's lock.
  std::lock_guard guard(g_cfgMutex);
  DirLock lock(agent_paths().etc.c_str());
  // Work from the file as it is now, not from what this process loaded at
  // its start, so another process's change is kept. When the file is there
  // but cannot be read now, the image held is the best knowledge of it:
  // rewriting from an empty store would drop every other setting.
  static char fresh[kImageMax];
  if (read_image(fresh)) std::memcpy(g_cfg, fresh, sizeof g_cfg);

  const std::size_t klen = std::strlen(key);
  std::string out;
  out.reserve(kImageMax);
  if (g_cfg[0] != '\0') {
    const char* p = g_cfg;
    while (true) {
      const char* nl = std::strchr(p, '\n');
      std::size_t len = nl ? static_cast<std::size_t>(nl - p) : std::strlen(p);
      std::size_t kept = len < kKeptLineMax ? len : kKeptLineMax;
      bool assigns_key = kept > klen && std::strncmp(p, key, klen) == 0 && p[klen] == '=';
      if (!assigns_key) {
        std::size_t room = out.size() < kImageMax - 2 ? kImageMax - 2 - out.size() : 0;
        out.append(p, kept < room ? kept : room);
        if (out.size() < kImageMax - 1) out.push_back('\n');
      }
      if (nl == nullptr || nl[1] == '\0') break;
      p = nl + 1;
    }
  }

  std::string line = std::string(key) + "=" + std::string(value, vlen) + "\n";
  // The file is loaded up to kImageMax - 1 bytes: a line that would not fit
  // whole would be read back cut, so it is not written at all.
  if (out.size() + line.size() > kImageMax - 1) return -EOVERFLOW;
  out += line;

  int rc = check_writable();
  if (rc == 0) rc = atomic_replace(agent_paths().config.c_str(), out, 0600, /*apply_umask=*/false);
  (void)read_image(g_cfg);
  return rc;
}

void cfg_sweep() {
  DirLock lock(agent_paths().etc.c_str());
  sweep_temp_files_beside(agent_paths().config.c_str());
}
