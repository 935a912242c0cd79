// The reader of published rule archives over arbitrary bytes: it ends, and
// what it leaves in its directory keeps to its rules whether it took the
// archive or not: regular files with plain rule names, within the bounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/rules_update.h"
#include "core/fileutil.h"
#include "package/unpack.h"

namespace {

// A directory of this process's own, emptied after each input and removed
// at exit.
std::string g_workPath;

int work_dir() {
  static int fd = [] {
    const char* tmp = std::getenv("TMPDIR");
    g_workPath = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/rules-fuzz-XXXXXX";
    if (::mkdtemp(g_workPath.data()) == nullptr) std::abort();
    std::atexit([] { ::rmdir(g_workPath.c_str()); });
    return ::open(g_workPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fd fd(::memfd_create("rules", MFD_CLOEXEC));
  if (!fd || write_all(fd.get(), data, size) != 0) return 0;
  const int dir = work_dir();
  std::string why;
  const bool taken = rules_archive_unpack(fd.get(), dir, &why);
  if (!taken && why.empty()) std::abort();  // a refusal says why

  Fd again(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir d(again ? ::fdopendir(again.get()) : nullptr);
  if (!d) std::abort();
  again.release();
  std::size_t files = 0;
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) std::abort();
    if (!rules_source_name(name)) std::abort();
    if (static_cast<std::uint64_t>(st.st_size) > RULES_ARCHIVE_MAX_FILE_BYTES) std::abort();
    total += static_cast<std::uint64_t>(st.st_size);
    ++files;
  }
  if (files > RULES_ARCHIVE_MAX_FILES || total > RULES_ARCHIVE_MAX_TOTAL_BYTES) std::abort();
  if (taken && files == 0) std::abort();
  package_remove_contents(dir);
  return 0;
}
