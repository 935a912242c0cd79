#include "state/config.h"

#include <fcntl.h>
#include <sys/file.h>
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

// Holds an exclusive lock on the configuration directory for the life of the
// object. Every writer of the configuration takes it, so two processes never
// interleave their load-change-write.
class ConfigLock {
 public:
  ConfigLock() : fd_(::open(g_etcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  Fd fd_;  // closing it releases the lock
};

// True when the file exists but this process may not write it: a set must
// then change nothing, as an in-place rewrite would have failed.
bool existing_file_not_writable() {
  Fd fd(::open(g_cfgFile, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return !fd && errno != ENOENT;
}

// Reads at most 8191 bytes of the file into `image`, zero-filled behind
// them. Returns false when the file is there but could not be read; `image`
// then holds an empty store.
bool read_image(char (&image)[kImageMax]) {
  std::memset(image, 0, sizeof image);
  Fd fd(::open(g_cfgFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

void cfg_set(const char* key, const char* value) {
  std::lock_guard guard(g_cfgMutex);
  ConfigLock lock;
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

  // A value ends at its first line break: one set writes exactly one line.
  std::size_t vlen = std::strcspn(value, "\r\n");
  std::string line = std::string(key) + "=" + std::string(value, vlen) + "\n";
  std::size_t room = kImageMax - 1 - out.size();
  out.append(line, 0, line.size() < room ? line.size() : room);

  if (!existing_file_not_writable()) {
    atomic_replace(g_cfgFile, out, 0600, /*apply_umask=*/false);
  }
  (void)read_image(g_cfg);
}
