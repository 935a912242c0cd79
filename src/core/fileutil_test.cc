/*
 * Exercises the primitives of fileutil.h on real files inside a testutil::TempDir: resolving paths
 * with no link and no way out, sweeping temporary files of ended processes, atomic replacement,
 * and sparse copying. The helpers give a directory descriptor, the pid of a process that has
 * surely ended, and the set of names in a directory, which tests compare against exactly what
 * should remain. The CopySparse fixture reuses the names "src" and "dst" in one directory,
 * remaking "dst" for each copy.
 */
#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;

Fd open_dir(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The pid of a process that has just ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no atexit handlers and flushes no stdio buffers it
  // shares with the test.
  if (pid == 0) ::_exit(0);
  int st;
  ::waitpid(pid, &st, 0);
  // Reaped by waitpid, this pid has no process, so temporary names built on it count as stale.
  return pid;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

TEST(OpenBeneath, NoLinkAnywhereAndNeverAbove) {
  testutil::TempDir t;
  t.write("a/b/file", "inside");
  t.write("outside/file", "outside");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "a/dirlink");
  fs::create_directory_symlink("b", t.path() / "a/rellink");
  fs::create_symlink(t.path() / "a/b/file", t.path() / "a/b/filelink");
  Fd root = open_dir(t.path() / "a");
  ASSERT_TRUE(root);
  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens
  };
  // errno is compared exactly, so open_beneath_walk must give the same error as openat2 for each
  // case; any ".." gives EXDEV even where the path would stay inside.
  const Case cases[] = {
      {"b/file", O_RDONLY, 0},
      {"./b//file", O_RDONLY, 0},
      {"b", O_RDONLY | O_DIRECTORY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"b/file", O_PATH, 0},
      {"dirlink/file", O_RDONLY, ELOOP},   // a link on the way
      {"rellink/file", O_RDONLY, ELOOP},   // even one that stays inside
      {"b/filelink", O_RDONLY, ELOOP},     // the last component
      {"b/filelink", O_PATH, ELOOP},       // also where O_PATH would open a link itself
      {"dirlink", O_PATH | O_DIRECTORY, ELOOP},
      {"b/file/x", O_RDONLY, ENOTDIR},
      {"b/missing", O_RDONLY, ENOENT},
      {"../a/b/file", O_RDONLY, EXDEV},
      {"b/../b/file", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
  };
  // Both functions share one signature, so they fit one list of function pointers; comparing with
  // open_beneath picks the trace label and the name to create.
  for (auto open_fn : {open_beneath, open_beneath_walk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(open_fn == open_beneath ? "openat2: " : "walk: ") + c.rel);
      // Cleared so that the errno checked belongs to this call alone.
      errno = 0;
      Fd fd = open_fn(root.get(), c.rel, c.flags, 0);
      if (c.err == 0) {
        EXPECT_TRUE(fd) << std::strerror(errno);
      } else {
        EXPECT_FALSE(fd);
        EXPECT_EQ(c.err, errno) << std::strerror(errno);
      }
    }
    Fd f = open_fn(root.get(), "b/file", O_RDONLY, 0);
    char buf[16] = {};
    ASSERT_EQ(6, ::read(f.get(), buf, sizeof buf));
    EXPECT_STREQ("inside", buf);
    // Creation below the directory.
    Fd made = open_fn(root.get(), open_fn == open_beneath ? "b/new1" : "b/new2", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(made);
  }
  // Each pass created its own name (new1, new2), since O_EXCL refuses a name already there.
  EXPECT_TRUE(fs::exists(t.path() / "a/b/new1"));
  EXPECT_TRUE(fs::exists(t.path() / "a/b/new2"));
  // open_no_links resolves the absolute path from "/", so this opens only when no component of the
  // temporary directory's own path is a link.
  EXPECT_TRUE(open_no_links((t.path() / "a/b/file").string(), O_RDONLY));
  errno = 0;
  EXPECT_FALSE(open_no_links((t.path() / "a/dirlink/file").string(), O_RDONLY));
  EXPECT_EQ(ELOOP, errno);
}

TEST(SweepTempFiles, RemovesOnlyFilesOfEndedProcesses) {
  testutil::TempDir t;
  const std::string dead = std::to_string(dead_pid());
  const std::string mine = std::to_string(::getpid());
  const std::string stale[] = {"config.tmp." + dead + ".0", "config.tmp." + dead + ".17"};
  const std::string kept[] = {
      "config",                                   // the file itself
      "config.tmp." + mine + ".3",                // this process is writing it
      "config.tmp.1.0",                           // init runs
      "stats.tmp." + dead + ".0",                 // another base
      "config.tmp." + dead,                       // not the pattern
      "config.tmp." + dead + ".x",
      "config.tmp.." + dead,
      "xconfig.tmp." + dead + ".0",
  };
  for (const auto& n : stale) t.write(n, "x");
  for (const auto& n : kept) t.write(n, "x");
  fs::create_directory(t.path() / ("config.tmp." + dead + ".9"));  // not a regular file
  sweep_temp_files_beside((t.path() / "config").c_str());
  std::set<std::string> want(std::begin(kept), std::end(kept));
  // The directory with a stale name stays beside the kept names; only the two stale regular files
  // go.
  want.insert("config.tmp." + dead + ".9");
  EXPECT_EQ(want, names_in(t.path()));

  // An empty base: the quarantine's own temporary entries ".tmp.<pid>.<n>".
  t.write(".tmp." + dead + ".4", "x");
  t.write(".tmp." + mine + ".5", "x");
  Fd d = open_dir(t.path());
  sweep_temp_files(d.get(), "");
  // With an empty base the dead process's entry matches and goes, while this process's entry
  // stays.
  EXPECT_FALSE(fs::exists(t.path() / (".tmp." + dead + ".4")));
  EXPECT_TRUE(fs::exists(t.path() / (".tmp." + mine + ".5")));
}

TEST(AtomicReplace, ReplacesWholeAndLeavesNoTemporaryFile) {
  testutil::TempDir t;
  fs::path p = t.write("state", "old");
  // With apply_umask false the mode 0640 is set as given, which the st_mode check relies on.
  ASSERT_EQ(0, atomic_replace(p.c_str(), "new content", 0640, false));
  EXPECT_EQ("new content", read_file(p));
  struct stat st;
  ASSERT_EQ(0, ::stat(p.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  // Only "state" is left: the temporary file was renamed over it.
  EXPECT_EQ(std::set<std::string>{"state"}, names_in(t.path()));
  // A directory that cannot take the new file: the error, and the old file.
  fs::path missing = t.path() / "no/such/state";
  // No temporary file can be created in a missing directory, and its -ENOENT is what
  // atomic_replace returns.
  EXPECT_EQ(-ENOENT, atomic_replace(missing.c_str(), "x", 0600, false));

  // Only the file name of temp_name_for is kept, so the file lies in the same directory as
  // "state", as commit_replace needs.
  fs::path tmp = t.write(fs::path(temp_name_for(p.string())).filename().string(), "committed");
  ASSERT_EQ(0, commit_replace(tmp.c_str(), p.c_str()));
  EXPECT_EQ("committed", read_file(p));
  EXPECT_EQ(std::set<std::string>{"state"}, names_in(t.path()));
}

class CopySparse : public ::testing::Test {
 protected:
  // A source of `size` bytes with data only at the given offsets.
  Fd make_source(off_t size, std::initializer_list<std::pair<off_t, std::string>> data) {
    // ftruncate extends the new, empty file to `size` as a hole, and pwrite then places the data
    // at its offsets.
    Fd fd(::open((t_.path() / "src").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(0, ::ftruncate(fd.get(), size));
    for (const auto& [off, text] : data) EXPECT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(fd.get(), text.data(), text.size(), off));
    return fd;
  }
  Fd make_dest() {
    ::unlink((t_.path() / "dst").c_str());
    return Fd(::open((t_.path() / "dst").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  std::string dest() const { return read_file(t_.path() / "dst"); }
  testutil::TempDir t_;
};

TEST_F(CopySparse, KeepsHolesAndSeesEveryByte) {
  constexpr off_t kSize = 64 << 20;
  // 64 MiB holding ten data bytes: "head" at 0 and "middle" at 20 MiB.
  Fd src = make_source(kSize, {{0, "head"}, {20 << 20, "middle"}});
  Fd dst = make_dest();
  std::string seen;
  std::uint64_t seen_len = 0;
  // Only nonzero bytes are kept, so holes given as zeros count in seen_len but add nothing to
  // seen, leaving "headmiddle".
  auto sink = [&](const unsigned char* p, std::size_t n) {
    seen_len += n;
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != 0) seen += static_cast<char>(p[i]);
    }
  };
  ASSERT_EQ(kSize, copy_sparse(src.get(), dst.get(), kSize, kSize, sink));
  EXPECT_EQ(static_cast<std::uint64_t>(kSize), seen_len);
  EXPECT_EQ("headmiddle", seen);
  struct stat st;
  ASSERT_EQ(0, ::fstat(dst.get(), &st));
  EXPECT_EQ(kSize, st.st_size);
  // st_blocks counts 512-byte units; under 1 MiB allocated for a 64 MiB file shows the holes were
  // not written as zeros.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes were filled";
  std::string out = dest();
  EXPECT_EQ("head", out.substr(0, 4));
  EXPECT_EQ("middle", out.substr(20 << 20, 6));
}

TEST_F(CopySparse, StopsAtTheLimitTheEndAndTheDataBound) {
  // A 1 MiB (1048576-byte) source: 300000 bytes of 'a' from offset 0 and "tail" at 600000.
  Fd src = make_source(1 << 20, {{0, std::string(300000, 'a')}, {600000, "tail"}});
  Fd dst = make_dest();
  // The limit of 1000 falls inside the first data region, so exactly 1000 'a' are copied.
  EXPECT_EQ(1000, copy_sparse(src.get(), dst.get(), 1000, 1 << 20, nullptr));  // the limit
  EXPECT_EQ(std::string(1000, 'a'), dest());
  dst = make_dest();
  // A limit of 5 MiB lies past the end, so the copy stops at the source length, 1048576.
  EXPECT_EQ(1 << 20, copy_sparse(src.get(), dst.get(), 5 << 20, 1 << 20, nullptr));  // the end
  EXPECT_EQ("tail", dest().substr(600000, 4));
  dst = make_dest();
  // A bound of 100000 is below the 300000-byte first region alone, so the copy stops with -ENOSPC.
  EXPECT_EQ(-ENOSPC, copy_sparse(src.get(), dst.get(), 1 << 20, 100000, nullptr));  // too much data
}

}  // namespace
