#include "realtime/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "app/response.h"
#include "core/agent.h"
#include "engine/exclusions.h"
#include "state/config.h"
#include "state/stats.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// One kernel event record: header, then `len` bytes holding `name` and NULs.
std::string record(int wd, std::uint32_t mask, std::string_view name, std::uint32_t len) {
  inotify_event ev{};
  ev.wd = wd;
  ev.mask = mask;
  ev.cookie = 7;
  ev.len = len;
  std::string out(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string body(name.substr(0, len));
  body.resize(len, '\0');
  return out + body;
}

struct Seen {
  int wd;
  std::uint32_t mask;
  std::string name;
};

std::vector<Seen> parse(std::string_view batch) {
  std::vector<Seen> seen;
  std::size_t n = inotify_for_each(std::span<const char>(batch.data(), batch.size()), [&](const InotifyRecord& r) {
    seen.push_back({r.wd, r.mask, std::string(r.name)});
  });
  EXPECT_EQ(n, seen.size());
  return seen;
}

TEST(InotifyRecords, Parsing) {
  struct Case {
    const char* what;
    std::string batch;
    std::vector<std::string> names;  // of the records handed out, in order
  };
  const std::string a = record(1, IN_CLOSE_WRITE, "a.txt", 16);
  const std::string self = record(2, IN_DELETE_SELF, "", 0);
  std::string huge_len_header = record(1, IN_CREATE, "", 0);
  const std::uint32_t huge = 0xffffffff;
  huge_len_header.replace(offsetof(inotify_event, len), sizeof huge, reinterpret_cast<const char*>(&huge), sizeof huge);
  const Case cases[] = {
      {"empty batch", "", {}},
      {"header cut short", a.substr(0, 15), {}},
      {"record about the directory itself", self, {""}},
      {"name padded with NULs", a, {"a.txt"}},
      {"name filling its length exactly", record(1, IN_MOVED_TO, "exactly-16-bytes", 16), {"exactly-16-bytes"}},
      {"two records in order", a + self, {"a.txt", ""}},
      {"second record's name cut short", a + record(3, IN_CREATE, "b", 16).substr(0, 20), {"a.txt"}},
      {"length claims more than the batch", huge_len_header + "x\0\0\0", {}},
      {"NUL inside the name ends it", record(1, IN_CREATE, std::string("ab\0cd", 5), 8), {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen = parse(c.batch);
    ASSERT_EQ(c.names.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(c.names[i], seen[i].name);
  }
  std::vector<Seen> seen = parse(a + self);
  EXPECT_EQ(1, seen[0].wd);
  EXPECT_EQ(IN_CLOSE_WRITE, seen[0].mask);
  EXPECT_EQ(2, seen[1].wd);
}

// Every prefix of a batch yields exactly its whole records, from any start
// alignment (the buffer handed in need not be aligned).
TEST(InotifyRecords, EveryTruncationAndAlignment) {
  const std::string recs[] = {record(5, IN_CREATE | IN_ISDIR, "dir", 16), record(6, IN_IGNORED, "", 0),
                              record(7, IN_MOVED_TO, "file-with-longer-name", 32)};
  std::string batch;
  std::vector<std::size_t> ends;
  for (const auto& r : recs) {
    batch += r;
    ends.push_back(batch.size());
  }
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string buf(shift, 'x');
    buf += batch;
    for (std::size_t n = 0; n <= batch.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << " n " << n);
      std::size_t whole = 0;
      while (whole < ends.size() && ends[whole] <= n) ++whole;
      std::vector<Seen> seen = parse(std::string_view(buf).substr(shift, n));
      ASSERT_EQ(whole, seen.size());
      if (whole == 3) {
        EXPECT_EQ("file-with-longer-name", seen[2].name);
      }
    }
  }
}

// In-process monitor over the sandbox's /tmp with a real inotify instance.
class WatchSandbox {
 public:
  WatchSandbox() {
    cfg_set("server_url", "http://127.0.0.1:1");  // reports fail at once, locally
    g_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(g_inotifyFd, 0);
  }
  // Handles events until none arrives for 100 ms.
  void drain() {
    for (;;) {
      pollfd p{g_inotifyFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return;
      DetectionResponse response;
      process_inotify(response);
    }
  }
  static void write(const std::string& path, std::string_view content = "data") {
    testutil::write_file(path, content);
  }
  static void mkdirs(const std::string& path) { fs::create_directories(path); }

 private:
  testutil::AgentBase base_;
};

// Writes a file and reports whether the monitor scanned it.
bool scanned_after_write(WatchSandbox& w, const std::string& path) {
  std::int64_t before = agent_stats().scanned();
  w.write(path);
  w.drain();
  return agent_stats().scanned() == before + 1;
}

TEST(WatchTable, NewDirectoriesAreWatchedAndTheirFilesScanned) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    watch_add_recursive("/tmp");
    EXPECT_EQ(1, g_watchCount);
    EXPECT_TRUE(scanned_after_write(w, "/tmp/top"));

    // A tree that appears at once (an unpacked archive) is watched down to
    // the bottom, and the files it already holds are scanned.
    w.mkdirs("/tmp/d/e/f");
    w.write("/tmp/d/e/early1");
    w.write("/tmp/d/e/f/early2");
    std::int64_t before = agent_stats().scanned();
    w.drain();
    EXPECT_GE(agent_stats().scanned(), before + 2);
    for (const char* p : {"/tmp/d", "/tmp/d/e", "/tmp/d/e/f"}) EXPECT_GE(watch_find(p), 0) << p;
    EXPECT_EQ(4, g_watchCount);
    EXPECT_TRUE(scanned_after_write(w, "/tmp/d/e/f/later"));

    // Links are neither followed nor scanned.
    w.mkdirs("/srv/outside");
    w.write("/srv/outside/f");
    ASSERT_EQ(0, ::symlink("/srv/outside", "/tmp/dirlink"));
    ASSERT_EQ(0, ::symlink("/srv/outside/f", "/tmp/filelink"));
    ASSERT_EQ(0, ::rename("/tmp/filelink", "/tmp/d/moved-link"));
    before = agent_stats().scanned();
    w.drain();
    EXPECT_EQ(before, agent_stats().scanned());
    EXPECT_EQ(-1, watch_find("/tmp/dirlink"));
    EXPECT_FALSE(scanned_after_write(w, "/srv/outside/g"));

    // A removed directory gives its watch back.
    fs::remove_all("/tmp/d");
    w.drain();
    EXPECT_EQ(1, g_watchCount);
  });
}

TEST(WatchTable, RenamedDirectoryStaysWatchedMovedOutDoesNot) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    w.mkdirs("/tmp/w/a/sub");
    w.mkdirs("/tmp/away");
    watch_add_recursive("/tmp/w");
    EXPECT_EQ(3, g_watchCount);

    ASSERT_EQ(0, ::rename("/tmp/w/a", "/tmp/w/b"));
    w.drain();
    EXPECT_EQ(-1, watch_find("/tmp/w/a"));
    EXPECT_GE(watch_find("/tmp/w/b"), 0);
    EXPECT_GE(watch_find("/tmp/w/b/sub"), 0);
    EXPECT_EQ(3, g_watchCount);
    EXPECT_TRUE(scanned_after_write(w, "/tmp/w/b/f"));
    EXPECT_TRUE(scanned_after_write(w, "/tmp/w/b/sub/f"));

    // Out of the watched tree (same file system): the watches go with it.
    ASSERT_EQ(0, ::rename("/tmp/w/b", "/tmp/away/b"));
    w.drain();
    EXPECT_EQ(1, g_watchCount);
    EXPECT_FALSE(scanned_after_write(w, "/tmp/away/b/sub/g"));
    // A new directory in the old place is watched afresh.
    w.mkdirs("/tmp/w/b/sub");
    w.drain();
    EXPECT_EQ(3, g_watchCount);
    EXPECT_TRUE(scanned_after_write(w, "/tmp/w/b/sub/h"));
  });
}

TEST(WatchTable, DeepChainIsWalkedWithoutRecursionAndLongPathsSkipped) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    // "/tmp" + k * "/d" fits 4095 bytes up to k = 2045; go past it.
    constexpr int kDepth = 2100;
    int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(0, ::mkdirat(fd, "d", 0755));
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    ::close(fd);
    watch_add_recursive("/tmp");
    EXPECT_EQ(1 + 2045, g_watchCount);
    std::string deepest = "/tmp";
    for (int i = 0; i < 2045; ++i) deepest += "/d";
    EXPECT_GE(watch_find(deepest.c_str()), 0);
  });
}

TEST(WatchTable, ManyDirectoriesComeAndGoWithoutExhaustingTheTable) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    watch_add_recursive("/tmp");
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < 1000; ++i) w.mkdirs("/tmp/x" + std::to_string(i));
      w.drain();
      for (int i = 0; i < 1000; ++i) fs::remove("/tmp/x" + std::to_string(i));
      w.drain();
    }
    EXPECT_EQ(1, g_watchCount);
    w.mkdirs("/tmp/late");
    w.drain();
    EXPECT_GE(watch_find("/tmp/late"), 4096);  // descriptors only grow
    EXPECT_TRUE(scanned_after_write(w, "/tmp/late/f"));
  });
}

TEST(WatchTable, ExclusionsAreNeitherWatchedNorScanned) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    testutil::write_file(agent_paths().exclude, "/tmp/build\n/tmp/later\n/tmp/skip.bin\n");
    exclusions_load();
    w.mkdirs("/tmp/build/sub");
    w.mkdirs("/tmp/ok");
    watch_add_recursive("/tmp");
    EXPECT_EQ(2, g_watchCount);  // /tmp and /tmp/ok
    EXPECT_EQ(-1, watch_find("/tmp/build"));
    EXPECT_EQ(-1, watch_find("/tmp/build/sub"));
    EXPECT_TRUE(scanned_after_write(w, "/tmp/ok/f"));
    // An event about an excluded path in a watched directory is ignored.
    EXPECT_FALSE(scanned_after_write(w, "/tmp/skip.bin"));
    EXPECT_TRUE(scanned_after_write(w, "/tmp/skip.bin2"));
    // A directory that arrives under an excluded name is not watched, and the
    // files it brings are not scanned.
    w.mkdirs("/tmp/build/arriving/x");  // excluded, so not scanned on the way either
    w.write("/tmp/build/arriving/x/f");
    ASSERT_EQ(0, ::rename("/tmp/build/arriving", "/tmp/later"));
    std::int64_t before = agent_stats().scanned();
    w.drain();
    EXPECT_EQ(before, agent_stats().scanned());
    EXPECT_EQ(-1, watch_find("/tmp/later"));
    EXPECT_EQ(2, g_watchCount);
  });
}

TEST(WatchTable, QueueOverflowRewatchesAndRescansEveryRoot) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    w.mkdirs("/root/Downloads");
    watch_add_roots();
    // Fill the kernel's queue (16384 events by default) without reading it.
    int max_events = std::stoi(testutil::read_file("/proc/sys/fs/inotify/max_queued_events"));
    for (int i = 0; i < max_events / 2 + 100; ++i) w.write("/tmp/f" + std::to_string(i), "");
    w.mkdirs("/tmp/lost/deeper");  // its event is lost in the overflow
    w.write("/root/Downloads/unseen", "x");
    std::int64_t before = agent_stats().scanned();
    w.drain();
    EXPECT_GE(watch_find("/tmp/lost/deeper"), 0);
    // About max/2 files were scanned from their events before the overflow;
    // the rescan of every root then scans all of /tmp and /root/Downloads.
    EXPECT_GT(agent_stats().scanned(), before + max_events);
    EXPECT_TRUE(scanned_after_write(w, "/tmp/lost/deeper/f"));
  });
}

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(WatchTable, FilesArrivingThroughLinksAreScannedOnce) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    w.mkdirs("/tmp/w");
    w.mkdirs("/tmp/unwatched");
    watch_add_recursive("/tmp/w");
    w.write("/tmp/unwatched/a", kEicar);
    w.drain();

    // A hard link made from a directory nobody watches.
    std::int64_t scanned = agent_stats().scanned(), detected = agent_stats().detected();
    ASSERT_EQ(0, ::link("/tmp/unwatched/a", "/tmp/w/a"));
    w.drain();
    EXPECT_EQ(scanned + 1, agent_stats().scanned());
    EXPECT_EQ(detected + 1, agent_stats().detected());

    // A file written unnamed (O_TMPFILE) and then named with linkat, its
    // descriptor still open; closing it names no entry.
    scanned = agent_stats().scanned();
    detected = agent_stats().detected();
    int fd = ::open("/tmp/w", O_TMPFILE | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof kEicar - 1), ::write(fd, kEicar, sizeof kEicar - 1));
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(0, ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, "/tmp/w/b", AT_SYMLINK_FOLLOW));
    ::close(fd);
    w.drain();
    EXPECT_EQ(scanned + 1, agent_stats().scanned());
    EXPECT_EQ(detected + 1, agent_stats().detected());

    // Written unnamed where no watch sees its descriptor closed, then
    // named in a watched directory: scanned once it has been left alone.
    scanned = agent_stats().scanned();
    detected = agent_stats().detected();
    fd = ::open("/tmp/unwatched", O_TMPFILE | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof kEicar - 1), ::write(fd, kEicar, sizeof kEicar - 1));
    proc = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(0, ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, "/tmp/w/e", AT_SYMLINK_FOLLOW));
    ::close(fd);
    w.drain();
    DetectionResponse response;
    watch_tick(response);
    EXPECT_EQ(scanned, agent_stats().scanned());  // not before it has been left alone
    std::this_thread::sleep_for(std::chrono::milliseconds(4100));
    watch_tick(response);
    EXPECT_EQ(scanned + 1, agent_stats().scanned());
    EXPECT_EQ(detected + 1, agent_stats().detected());

    // A file written the usual way is still scanned once, at its close, also
    // when its creation is handled while it is being written; an empty one
    // created and left open is not scanned until then.
    scanned = agent_stats().scanned();
    fd = ::open("/tmp/w/slow", O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(4, ::write(fd, "part", 4));
    w.drain();
    ASSERT_EQ(4, ::write(fd, "more", 4));
    ::close(fd);
    w.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    watch_tick(response);
    EXPECT_EQ(scanned + 1, agent_stats().scanned());
    EXPECT_TRUE(scanned_after_write(w, "/tmp/w/c"));
    scanned = agent_stats().scanned();
    fd = ::open("/tmp/w/d", O_CREAT | O_WRONLY, 0644);
    w.drain();
    EXPECT_EQ(scanned, agent_stats().scanned());
    ::close(fd);
    w.drain();
    EXPECT_EQ(scanned + 1, agent_stats().scanned());
  });
}

TEST(WatchTable, EventInADirectorySwappedForALinkReadsNothingOutside) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    WatchSandbox w;
    w.mkdirs("/tmp/w/sub");
    w.mkdirs("/tmp/outside");
    watch_add_recursive("/tmp/w");
    w.write("/tmp/outside/f", kEicar);
    w.drain();
    std::int64_t detected = agent_stats().detected();
    w.write("/tmp/w/sub/f", "harmless");
    // Before the event is handled, the directory is swapped for a link to
    // one holding a file of the same name.
    ASSERT_EQ(0, ::rename("/tmp/w/sub", "/tmp/w/sub.old"));
    ASSERT_EQ(0, ::symlink("/tmp/outside", "/tmp/w/sub"));
    w.drain();
    EXPECT_EQ(detected, agent_stats().detected());
    EXPECT_TRUE(fs::exists("/tmp/outside/f"));
  });
}

}  // namespace
