/*
 * Checks the pure helpers with built-in inputs, then runs real gates on /tmp as root inside
 * testutil::run_in_sandbox. The first two tests give parse_mountinfo and gate_marks_fs_type a
 * mixed mountinfo text, and give fanotify_for_each hand-built records. The last two start a gate
 * with judge as the decide callback and check what child_errno reports. The test process writes
 * the files itself, and the gate lets its opens through at once.
 */
#include "realtime/block.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/fileutil.h"
#include "test_util.h"

namespace {

using testutil::child_errno;

TEST(GateMounts, MountinfoLinesAndTypes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "24 22 0:5 / /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
      "25 22 0:6 / /mnt/bad\\09 rw - xfs /dev/sdc1 rw\n"  // cut escape
      "26 22 0:7 / relative rw - ext4 /dev/sdd1 rw\n"
      "no separator at all\n"
      "27 22 0:8 / /home/u/remote rw - fuse.sshfs u@h: rw\n"
      "28 22 0:9 / /srv rw - tmpfs tmpfs rw";
  std::vector<MountEntry> m = parse_mountinfo(text);
  // Five lines survive. The cut escape, the relative mount point and the line without a separator
  // are dropped, while the proc and fuse.sshfs lines are still parsed, since filtering types is
  // gate_marks_fs_type's job.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].mount_point, "/");
  // "\040" is octal for 32, a space.
  EXPECT_EQ(m[2].mount_point, "/mnt/my disk");
  EXPECT_EQ(m[2].fs_type, "xfs");
  EXPECT_EQ(m[4].mount_point, "/srv");

  struct Case {
    const char* type;
    bool marked;
  } cases[] = {{"ext4", true},  {"xfs", true},     {"btrfs", true},  {"tmpfs", true},      {"overlay", true},
               {"proc", false}, {"nfs4", false},   {"cifs", false},  {"fuse.sshfs", false}, {"fuse", false},
               {"", false},     {"devtmpfs", false}, {"cgroup2", false}};
  // "overlay" is marked only because it is absent from the list; "fuse.sshfs" is refused by its
  // prefix.
  for (const Case& c : cases) EXPECT_EQ(gate_marks_fs_type(c.type), c.marked) << c.type;
}

TEST(GateMounts, FanotifyRecordsStopAtAnythingMalformed) {
  fanotify_event_metadata m{};
  m.event_len = sizeof m;
  m.vers = FANOTIFY_METADATA_VERSION;
  m.metadata_len = sizeof m;
  m.mask = FAN_OPEN_PERM;
  m.fd = 7;
  m.pid = 42;
  std::string two(reinterpret_cast<const char*>(&m), sizeof m);
  // Two copies of one record back to back: event_len steps from the first to the second.
  two += two;
  std::size_t seen = fanotify_for_each(std::span(reinterpret_cast<const unsigned char*>(two.data()), two.size()),
                                       [](const FanotifyRecord& r) { EXPECT_EQ(r.pid, 42); });
  EXPECT_EQ(seen, 2u);
  // A length past the end of the batch ends the walk before fn is called, so not even this one
  // record is counted.
  m.event_len = 1000;  // longer than the batch
  std::string bad(reinterpret_cast<const char*>(&m), sizeof m);
  EXPECT_EQ(fanotify_for_each(std::span(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()),
                              [](const FanotifyRecord&) {}),
            0u);
}

void write_file(const char* path, const std::string& text, mode_t mode) {
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

constexpr char kMarker[] = "bad-content-marker";

// Denies files holding the marker; a file named "slow" takes three seconds.
GateDecision judge(int fd, const std::string& path, bool) {
  // Three seconds is far longer than the first test's 300 ms deadline, so that event has to be
  // settled by expire.
  if (path.ends_with("/slow")) std::this_thread::sleep_for(std::chrono::seconds(3));
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  bool bad = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(kMarker) != std::string_view::npos;
  // clean is always the opposite of deny here, so every allowed file goes into the ignore mask.
  return GateDecision{bad, !bad};
}

TEST(Gate, RefusesBadFilesAndAnswersEveryEventInTime) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    write_file("/tmp/bad", std::string("#!/bin/sh\n# ") + kMarker + "\n", 0755);
    write_file("/tmp/clean", "#!/bin/sh\nexit 0\n", 0755);
    write_file("/tmp/slow", "#!/bin/sh\nexit 0\n", 0755);
    GateOptions options;
    options.threads = 2;
    options.timeout = std::chrono::milliseconds(300);
    std::string why;
    std::unique_ptr<Gate> gate = Gate::start(options, judge, {}, &why);
    ASSERT_TRUE(gate) << why;
    Fd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(gate->mark_directory(tmp.get()));
    // Marks opens of the files in /tmp, and execs on the file system holding /tmp.
    ASSERT_TRUE(gate->mark_exec_filesystem(tmp.get()));

    // Each file is tried with both values of child_errno's flag. The two refusals of the bad file
    // are what the blocked count below includes.
    EXPECT_EQ(child_errno("/tmp/bad", false), EPERM);
    EXPECT_EQ(child_errno("/tmp/bad", true), EPERM);
    EXPECT_EQ(child_errno("/tmp/clean", false), 0);
    EXPECT_EQ(child_errno("/tmp/clean", true), 0);
    // The agent's own opens go through at once.
    EXPECT_TRUE(Fd(::open("/tmp/bad", O_RDONLY | O_CLOEXEC)));
    // Undecided at the deadline: let through.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(child_errno("/tmp/slow", false), 0);
    // Bounded at 2.5 s: the answer must come from the deadline, not from the three-second
    // judgment.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    GateCounts c = gate->counts();
    EXPECT_GE(c.blocked, 2u);
    EXPECT_EQ(c.allowed_on_timeout, 1u);

    // A clean file is ignored until it changes; a change is judged again.
    const std::uint64_t decided = gate->counts().decided;
    // The unchanged clean file is answered without a decider, through the ignore mark or the
    // cache, so decided stays the same.
    EXPECT_EQ(child_errno("/tmp/clean", false), 0);
    EXPECT_EQ(gate->counts().decided, decided);
    // The rewrite changes size and times, so the cache key misses and the modification drops the
    // ignore mark. The new content is judged again and refused.
    write_file("/tmp/clean", std::string("#!/bin/sh\n# ") + kMarker + "\n", 0755);
    EXPECT_EQ(child_errno("/tmp/clean", false), EPERM);
  });
}

TEST(Gate, NothingIsLeftWaitingWhenTheGateGoes) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    write_file("/tmp/slow", "x", 0644);
    GateOptions options;
    options.threads = 1;
    // With a 60-second timeout, the event is settled by shutdown, not by expire.
    options.timeout = std::chrono::seconds(60);
    std::string why;
    std::unique_ptr<Gate> gate = Gate::start(options, judge, {}, &why);
    ASSERT_TRUE(gate) << why;
    Fd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(gate->mark_directory(tmp.get()));
    std::atomic<int> result{-2};
    std::thread opener([&result] { result = child_errno("/tmp/slow", false); });
    // 200 ms gives the single decider time to take the event and start its three-second sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.reset();  // the decider is still busy with it
    opener.join();
    // The open succeeded once the gate was gone, long before the sixty-second deadline.
    EXPECT_EQ(result.load(), 0);
  });
}

}  // namespace
