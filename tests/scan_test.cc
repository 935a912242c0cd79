// Scans of trees through the built executable, inside the mount sandbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "engine/scan_driver.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The standard antivirus test string, which the scans below expect reported as EICAR-Test-File; it
// is joined from two literals at run time, so neither literal alone holds the whole string.
const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Creates any missing parent directories first, so a caller can name a deep path such as sub/one
// in one call; the default content is a line the scans below count as clean.
void put(const fs::path& p, std::string_view content = "harmless\n") {
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

// The paths of the "DETECTED" lines, in the order they were logged.
std::vector<std::string> detected_paths(const std::string& log) {
  // Collects the path of each detection in log order: from each "] DETECTED " it takes the text
  // between the next " in " and the next newline, so "[halvern:WARN] DETECTED EICAR-Test-File in
  // /t/a\n" gives "/t/a".
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = log.find("] DETECTED ", pos)) != std::string::npos) {
    std::size_t in = log.find(" in ", pos);
    std::size_t nl = log.find('\n', in);
    out.push_back(log.substr(in + 4, nl - in - 4));
    // Searching on from the newline counts each detection once; when no newline follows, substr
    // takes the rest and the next find from npos ends the loop.
    pos = nl;
  }
  return out;
}

}  // namespace

TEST(ShouldSkipPath, ExclusionsAreTextPrefixes) {
  // Kept alive for the whole test, since the case table reads agent_paths().
  testutil::AgentBase base;
  struct Case {
    std::string path;
    bool want;
  };
  // /proc, /sys and /dev are matched on whole names (/procfs, /device and /system are not
  // skipped), while the quarantine directory is matched as a plain text prefix, so
  // quarantine-old/x is skipped too.
  const Case cases[] = {
      {"/proc", true}, {"/proc/1/status", true}, {"/sys", true}, {"/sys/kernel", true},
      {"/dev/null", true}, {"/dev", true}, {"/procfs", false}, {"/device", false},
      {"/system", false}, {"/", false}, {"/tmp/proc", false},
      {agent_paths().quarantine, true}, {agent_paths().quarantine + "/7", true},
      {agent_paths().quarantine + "-old/x", true},  // a plain prefix, as the exclusion always was
      {agent_paths().data, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, should_skip_path(c.path.c_str()));
  }
}

TEST(CanonicalPath, AbsoluteWithSingleSlashesAndNoDots) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* in;
    std::string want;
  };
  // Duplicate and trailing slashes and "." go, ".." is resolved as text ("/tmp/a/../b" gives
  // "/tmp/b", "/.." stays "/"), and a relative input is joined to the working directory.
  const Case cases[] = {
      {"/", "/"}, {"//", "/"}, {"/tmp/", "/tmp"}, {"/tmp//a/./b/", "/tmp/a/b"},
      {"/tmp/a/../b", "/tmp/b"}, {"/..", "/"}, {".", cwd}, {"./x", cwd + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, canonical_path(c.in));
  }

  // A working directory that cannot be named (removed, or deeper than a
  // path can be) gives no path at all, never one relative to "/".
  TempDir tmp;
  fs::create_directory(tmp.path() / "gone");
  // The process now sits in a removed directory, so a relative input has no base; an absolute
  // input such as "/tmp/" still resolves.
  ASSERT_EQ(0, ::chdir((tmp.path() / "gone").c_str()));
  ASSERT_EQ(0, ::rmdir((tmp.path() / "gone").c_str()));
  EXPECT_EQ("", canonical_path("."));
  EXPECT_EQ("", canonical_path("x/.."));
  EXPECT_EQ("/tmp", canonical_path("/tmp/"));
  // chdir affects the whole test process, so the working directory is restored before any later
  // test runs.
  ASSERT_EQ(0, ::chdir(cwd.c_str()));
}

TEST(ScanCommand, CountsRegularFilesOnlyAndFollowsNoLink) {
  TempDir base, tree;
  // Four regular files in all: file, .hidden, sub/one and .cache/two.
  put(tree.path() / "file");
  put(tree.path() / ".hidden");                 // hidden files are scanned
  put(tree.path() / "sub/one");
  put(tree.path() / ".cache/two");
  TempDir outside;
  put(outside.path() / "a");
  put(outside.path() / "b");
  // Neither link is followed, so the files a and b outside the tree are never counted; 4 rather
  // than 6 shows it.
  fs::create_symlink(outside.path() / "a", tree.path() / "link-to-file");
  fs::create_directory_symlink(outside.path(), tree.path() / "link-to-dir");
  // Opening a fifo for reading without O_NONBLOCK waits for a writer, so a walk that read it would
  // hang; the timeout turns that into a failure.
  ASSERT_EQ(0, ::mkfifo((tree.str() + "/fifo").c_str(), 0644));

  auto r = run_agent({"--scan", tree.str()}, {.base = base.str(), .timeout_ms = 20000});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("scanned 4, threats 0\n", r.out);

}

// What the scan was asked to look at and could not is a failure, never a
// clean result: said on standard error, counted as an error, exit status 2.
TEST(ScanCommand, WhatCannotBeScannedIsAnErrorNotAcleanResult) {
  TempDir base, tree;
  put(tree.path() / "dir/file");
  fs::create_directory_symlink(tree.path() / "dir", tree.path() / "link-to-dir");
  ASSERT_EQ(0, ::mkfifo((tree.str() + "/fifo").c_str(), 0644));
  struct Case {
    std::string name;
    std::string reason;
  };
  // The first two reasons are the system's error texts: a missing name, and a path that runs
  // through the regular file dir/file.
  const Case cases[] = {
      {"missing", "No such file or directory"},
      {"dir/file/below-a-file", "Not a directory"},
      {"link-to-dir", "it is a symbolic link, which is not followed (scan what it points to)"},
      {"fifo", "not a regular file or a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.str() + "/" + c.name;
    auto r = run_agent({"--scan", path}, {.base = base.str()});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("scanned 0, threats 0, errors 1\n", r.out);
    EXPECT_EQ("cannot scan " + path + ": " + c.reason + "\n", r.err);
    // The same root with --json: still status 2, and the summary object counts the error.
    r = run_agent({"--json", "--scan", path}, {.base = base.str()});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\"files\":0,\"threats\":0,\"errors\":1}")) << r.out;
  }
}

// Run as a user who cannot read everything: each file and directory the walk
// could not open is logged once and counted; the rest is scanned. Nothing
// found makes the status 2; a threat found keeps it 0.
TEST(ScanCommand, UnreadableEntriesOfAWalkAreCountedAndLogged) {
  // Switching to uid and gid 65534 through setpriv needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to scan as another user";
  TempDir base, tree;
  put(tree.path() / "readable");
  put(tree.path() / "closed-dir/inside");
  put(tree.path() / "closed-file");
  put(tree.path() / "open-dir/deeper");
  // The tree root and open-dir are opened to everyone so the other user can list them, while
  // closed-dir and closed-file stay owner-only; base is opened so the agent, run as that user, can
  // create its files under it.
  for (const char* dir : {"", "/open-dir"}) ASSERT_EQ(0, ::chmod((tree.str() + dir).c_str(), 0777));
  ASSERT_EQ(0, ::chmod((tree.str() + "/closed-dir").c_str(), 0700));
  ASSERT_EQ(0, ::chmod((tree.str() + "/closed-file").c_str(), 0600));
  ASSERT_EQ(0, ::chmod(base.str().c_str(), 0777));
  const auto as_nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                     RUVUVARO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, {.base = base.str()});
  };
  auto r = as_nobody({"--scan", tree.str()});
  EXPECT_EQ(2, r.status) << r.err;
  // The two files read are readable and open-dir/deeper; the two errors are closed-dir and
  // closed-file.
  EXPECT_EQ("scanned 2, threats 0, errors 2\n", r.out);
  for (const char* name : {"closed-dir", "closed-file"}) {
    const std::string line = "cannot scan " + tree.str() + "/" + name + ": Permission denied\n";
    const std::size_t at = r.err.find(line);
    EXPECT_NE(std::string::npos, at) << r.err;
    // Searching again past the first hit proves each refusal is logged once.
    EXPECT_EQ(std::string::npos, r.err.find(line, at + 1)) << "logged twice: " << r.err;
  }
  r = as_nobody({"--json", "--scan", tree.str()});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"files\":2,\"threats\":0,\"errors\":2}")) << r.out;
  // A directory the user cannot open is not scanned at all.
  r = as_nobody({"--scan", tree.str() + "/closed-dir"});
  EXPECT_EQ(2, r.status);
  // Here the unopenable directory is the root itself, so standard error holds only this one line.
  EXPECT_EQ("cannot scan " + tree.str() + "/closed-dir: Permission denied\n", r.err);

  // Made readable to the other user explicitly; with a threat found the status is 0 even though
  // the two errors remain.
  put(tree.path() / "open-dir/eicar.com", kEicar);
  ASSERT_EQ(0, ::chmod((tree.str() + "/open-dir/eicar.com").c_str(), 0644));
  r = as_nobody({"--scan", tree.str()});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("scanned 3, threats 1, errors 2\n", r.out);
}

TEST(ScanCommand, TwoDetectionsAreCountedSavedAndQuarantined) {
  TempDir base, tree;
  put(tree.path() / "a/eicar.com", kEicar);
  // A copy with a trailing newline is still found, so two of the three files are threats.
  put(tree.path() / "b/c/eicar2.txt", kEicar + "\n");
  put(tree.path() / "clean.txt");
  auto r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("scanned 3, threats 2\n", r.out);
  EXPECT_EQ(2u, detected_paths(r.err).size()) << r.err;
  EXPECT_FALSE(fs::exists(tree.path() / "a/eicar.com"));
  EXPECT_FALSE(fs::exists(tree.path() / "b/c/eicar2.txt"));
  // The last save came from the second detection: every file counted so far.
  std::string stats = read_file(base.path() / "var/stats");
  EXPECT_NE(std::string::npos, stats.find("detected=2\n")) << stats;
  auto list = run_agent({"--quarantine-list"}, {.base = base.str()});
  // Each quarantine entry is listed as the threat, "<-" and the path it was taken from.
  EXPECT_NE(std::string::npos, list.out.find("EICAR-Test-File <- " + tree.str() + "/a/eicar.com\n"));
}

TEST(ScanCommand, FailedQuarantineIsLoggedAfterTheDetection) {
  TempDir base, tree;
  // A regular file where the quarantine directory belongs makes moving the threat fail.
  put(base.path() / "var/quarantine", "a file where the directory should be");
  put(tree.path() / "eicar", kEicar);
  auto r = run_agent({"--scan", (tree.path() / "eicar").string()}, {.base = base.str()});
  EXPECT_EQ("scanned 1, threats 1\n", r.out);
  std::size_t det = r.err.find("[halvern:WARN] DETECTED EICAR-Test-File in " + tree.str() + "/eicar\n");
  std::size_t fail = r.err.find("[halvern:ERR] quarantine failed for " + tree.str() + "/eicar\n");
  ASSERT_NE(std::string::npos, det) << r.err;
  ASSERT_NE(std::string::npos, fail) << r.err;
  EXPECT_LT(det, fail);
  // The failed move leaves the file where it was, yet the detection is still counted in the stats.
  EXPECT_TRUE(fs::exists(tree.path() / "eicar"));
  EXPECT_NE(std::string::npos, read_file(base.path() / "var/stats").find("detected=1\n"));
}

TEST(ScanCommand, NeverEntersTheQuarantineWhateverTheRootsSpelling) {
  TempDir base;
  put(base.path() / "var/inbox/eicar", kEicar);
  // Fills quarantine entry 1, which every later root contains.
  auto r = run_agent({"--scan", (base.path() / "var/inbox/eicar").string()}, {.base = base.str()});
  ASSERT_EQ("scanned 1, threats 1\n", r.out);
  ASSERT_TRUE(fs::exists(base.path() / "var/quarantine/1"));
  // Each root, read from the given working directory, names var or a directory above the
  // quarantine: "quarantine/.." from var resolves to var itself.
  const std::vector<std::pair<std::string, std::string>> roots = {
      {base.str() + "/var", ""},
      {base.str() + "//var/", ""},
      {base.str() + "/var/inbox/../.", ""},
      {"./", base.str() + "/var"},
      {"quarantine/..", base.str() + "/var"},
  };
  for (const auto& [root, cwd] : roots) {
    SCOPED_TRACE(root + " from " + cwd);
    r = run_agent({"--scan", root}, {.base = base.str(), .cwd = cwd});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(", threats 0\n")) << r.out << r.err;
  }
  // Entry 1 untouched and no entry 2 show that no scan reached the quarantined file again.
  EXPECT_TRUE(fs::exists(base.path() / "var/quarantine/1"));
  EXPECT_FALSE(fs::exists(base.path() / "var/quarantine/2"));
}

TEST(ScanCommand, DeepTreeEndsAndSkipsPathsTooLongToName) {
  TempDir base, tree;
  // A chain of 5000 directories, built with descriptors since its paths are
  // longer than any path the kernel takes.
  int fd = ::open(tree.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 1; depth <= 5000; ++depth) {
    ASSERT_EQ(0, ::mkdirat(fd, "d", 0755));
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    // At depth 100 the chain adds about 200 characters, a nameable path; at depth 3000 it adds
    // about 6000, past the 4096 bytes Linux takes in a path, so only the shallow copy is scanned.
    if (depth == 100 || depth == 3000) {
      int f = ::openat(fd, "eicar", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(static_cast<ssize_t>(kEicar.size()), ::write(f, kEicar.data(), kEicar.size()));
      ::close(f);
    }
  }
  ::close(fd);
  auto r = run_agent({"--scan", tree.str()}, {.base = base.str(), .timeout_ms = 60000});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
  // Only the shallow file has a nameable path.
  EXPECT_EQ("scanned 1, threats 1\n", r.out);
  testutil::run({"/bin/rm", "-rf", tree.str()}, {});  // too deep for path-based removal
}

// A second scan of an unchanged tree opens none of the files the first
// found clean: the scan cache answers from what a directory listing and a
// stat show. strace counts the opens of the tree's files in both runs.
TEST(ScanCommand, SecondScanOpensNoFileFoundClean) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace (scripts/deps installs it)";
  TempDir base, tree;
  // Thirty clean files spread over d0 to d3 by i % 4, plus one threat in d1.
  for (int i = 0; i < 30; ++i) put(tree.path() / ("d" + std::to_string(i % 4)) / ("clean-" + std::to_string(i)));
  put(tree.path() / "d1/eicar", kEicar);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the racy window
  // Runs the agent under strace following child processes and tracing only the open calls; each
  // traced open of a clean file shows its quoted name, so counting "\"clean-" in the log counts
  // those opens.
  auto opens_of_tree_files = [&](const std::string& expect_out) {
    const std::string log = (base.path() / "strace.log").string();
    auto r = testutil::run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                            testutil::agent_exe(), "--scan", tree.str()},
                           {.base = base.str(), .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}, .timeout_ms = 60000});
    EXPECT_EQ(expect_out, r.out) << r.err;  // (the leak checker cannot run under strace)
    int opens = 0;
    for (std::size_t at = 0; (at = read_file(log).find("\"clean-", at)) != std::string::npos; ++at) ++opens;
    return opens;
  };
  // First run: each clean file opened once, and the threat quarantined, so the tree holds 30 files
  // afterwards.
  EXPECT_EQ(30, opens_of_tree_files("scanned 31, threats 1\n"));
  // Second run: the 30 files remain, all answered by the cache without an open.
  EXPECT_EQ(0, opens_of_tree_files("scanned 30, threats 0\n"));
  EXPECT_TRUE(fs::exists(base.path() / "var/scan.cache"));
}

TEST(QuickScan, VisitsTheArrivalPlacesOnly) {
  SKIP_UNLESS_ROOT();
  TempDir base;
  testutil::run_in_sandbox([&] {
    put("/tmp/x/t.com", kEicar);
    put("/var/tmp/v.com", kEicar);
    put("/home/alice/Downloads/a.com", kEicar);
    put("/home/alice/Desktop/b.com", kEicar);
    put("/home/alice/Documents/not-visited.com", kEicar);
    put("/home/.shared/Downloads/hidden-user.com", kEicar);   // a home may have any name
    put("/srv/bob/Downloads/linked-user.com", kEicar);
    fs::create_directory_symlink("/srv/bob", "/home/bob");     // a link in /home is no user
    // Chosen hits are /tmp, /var/tmp, both places of root, both of alice, the Downloads of .shared
    // and of carol; Documents, the link bob, /srv and the link dave/Downloads give nothing.
    put("/home/carol/Downloads/c.com", kEicar);                // no Desktop: passed over
    put("/srv/elsewhere/e.com", kEicar);
    fs::create_directories("/home/dave");
    fs::create_directory_symlink("/srv", "/home/dave/Downloads");  // never walked through
    put("/root/Downloads/r.com", kEicar);
    put("/root/Desktop/d.com", kEicar);

    auto r = run_agent({"--scan-quick"}, {.base = base.str()});
    EXPECT_EQ(0, r.status);
    // A scheduled scan writes nothing to standard output; its results go to the log.
    EXPECT_EQ("", r.out);
    std::vector<std::string> got = detected_paths(r.err);
    // The order of the realtime monitor: the fixed places, then the users
    // in directory order (compared as a set).
    std::vector<std::string> want = {"/tmp/x/t.com", "/var/tmp/v.com", "/root/Downloads/r.com",
                                     "/root/Desktop/d.com", "/home/alice/Downloads/a.com",
                                     "/home/alice/Desktop/b.com", "/home/.shared/Downloads/hidden-user.com",
                                     "/home/carol/Downloads/c.com"};
    ASSERT_EQ(want.size(), got.size()) << r.err;
    EXPECT_EQ(0u, r.err.find("[halvern:INF] quick scan started\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("[halvern:INF] quick scan done: 8 files, 8 threats\n")) << r.err;
    // The first four, the fixed places, must keep their order; the users that follow are compared
    // only as a set.
    EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + 4),
              std::vector<std::string>(got.begin(), got.begin() + 4));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
    std::string stats = read_file(base.path() / "var/stats");
    EXPECT_NE(std::string::npos, stats.find("last_quick=20")) << stats;
    // A quick scan records its time under last_quick and leaves last_full empty.
    EXPECT_NE(std::string::npos, stats.find("last_full=\n")) << stats;
  });
}

TEST(FullScan, WalksTheRootsInOrderAndStoresItsStartTime) {
  SKIP_UNLESS_ROOT();
  TempDir base;
  testutil::run_in_sandbox([&] {
    for (const char* root : {"/srv", "/opt", "/var/tmp", "/tmp", "/root", "/home"}) {
      put(std::string(root) + "/deep/er/eicar", kEicar);
    }
    char before[64];
    utc_timestamp(before, sizeof before);
    auto r = run_agent({"--scan-full"}, {.base = base.str()});
    EXPECT_EQ(0, r.status);
    // The roots are created in one order but must be walked in this one.
    std::vector<std::string> want = {"/home/deep/er/eicar", "/root/deep/er/eicar", "/tmp/deep/er/eicar",
                                     "/var/tmp/deep/er/eicar", "/opt/deep/er/eicar", "/srv/deep/er/eicar"};
    EXPECT_EQ(want, detected_paths(r.err)) << r.err;
    EXPECT_EQ(0u, r.err.find("[halvern:INF] full scan started\n"));
    EXPECT_NE(std::string::npos, r.err.find("[halvern:INF] full scan done: 6 files, 6 threats\n"));
    std::string stats = read_file(base.path() / "var/stats");
    std::size_t at = stats.find("last_full=");
    ASSERT_NE(std::string::npos, at);
    // Takes the text after "last_full=", ten characters, up to the newline.
    std::string stamp = stats.substr(at + 10, stats.find('\n', at) - at - 10);
    EXPECT_EQ(20u, stamp.size());
    // Comparing as text relies on both stamps coming from utc_timestamp at the same 20-character
    // width; the stored time is not earlier than the one taken before the run.
    EXPECT_LE(std::string(before), stamp);
  });
}

namespace {

// Swaps `dir` for a link to `elsewhere` before the first file of the walk is
// scanned, and records what the walk reports.
class SwappingSink : public ScanSink {
 public:
  SwappingSink(fs::path dir, fs::path elsewhere) : dir_(std::move(dir)), elsewhere_(std::move(elsewhere)) {}
  // Called after each file; only the first call swaps, renaming the directory aside and putting a
  // link to the other directory under its name.
  void file_scanned() override {
    if (swapped_) return;
    swapped_ = true;
    fs::rename(dir_, dir_.string() + ".old");
    fs::create_directory_symlink(elsewhere_, dir_);
  }
  // Keeps one "path threat" line per reported detection.
  void detected(const char* path, const Verdict& v) override { reports.push_back(std::string(path) + " " + v.threat); }
  std::vector<std::string> reports;

 private:
  fs::path dir_, elsewhere_;
  bool swapped_ = false;
};

}  // namespace

TEST(ScanTree, DirectorySwappedForALinkDuringTheWalkYieldsNoReport) {
  testutil::AgentBase base;
  TempDir tree, outside;
  put(tree.path() / "sub/a", "harmless a\n");
  put(tree.path() / "sub/b", "harmless b\n");
  put(outside.path() / "a", kEicar);
  put(outside.path() / "b", kEicar);
  SwappingSink sink(tree.path() / "sub", outside.path());
  ScanTally tally;
  // With the link in place, a walk that reopened sub by its path would read the two test-string
  // copies outside and report them; the empty report list and zero threats show it keeps reading
  // the directory it listed.
  scan_tree(tree.str().c_str(), tally, sink, ScanSession());
  EXPECT_EQ(2, tally.files);  // both files of the listed directory, read there
  EXPECT_EQ(0, tally.threats);
  EXPECT_EQ(std::vector<std::string>{}, sink.reports);
}
