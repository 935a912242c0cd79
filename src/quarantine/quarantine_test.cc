#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include "agent_process.h"
#include "core/agent.h"
#include "core/log.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "quarantine/metadata.h"
#include "quarantine/store.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;

const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Content the scanner detects, told apart by `tail`.
std::string eicar(std::string_view tail = "") { return kEicar + std::string(tail); }

// The verdict a scan gives for the file at `p` (with its identity).
Verdict scanned(const fs::path& p) {
  Verdict v = scan_file(*sig_current(), p.c_str());
  EXPECT_TRUE(v.detected()) << p;
  return v;
}

std::string sha256_of(std::string_view data) {
  char hex[65];
  sha256_buf(data.data(), data.size(), hex);
  return hex;
}

// Writes `content` at `p`, creating its parent directories.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  testutil::write_file(p, content);
}

FileId id_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
  return FileId{st.st_dev, st.st_ino, true};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Quarantine : public ::testing::Test {
 protected:
  Quarantine() {
    g_quarSeq = 0;
    g_foreground = 1;  // log lines to stderr, where the tests read them
  }

  fs::path qdir() const { return agent_paths().quarantine; }

  // Names in the store, sorted.
  std::vector<std::string> store() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(qdir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string meta(long n) const { return read_file(qdir() / (std::to_string(n) + ".meta")); }

  testutil::RunResult agent(const std::vector<std::string>& args, const std::string& cwd = "") const {
    testutil::RunOptions o;
    o.base = base_.str();
    o.cwd = cwd;
    return testutil::run_agent(args, o);
  }

  // Quarantines in this process and returns the number (-1 when not moved),
  // with the log in `log`. Without `id` the verdict names no identity and
  // carries no digest, as for a file scanned elsewhere.
  long quarantine(const std::string& path, const FileId* id = nullptr, std::string* log = nullptr,
                  QuarantineResult* out = nullptr) {
    Verdict v;
    std::snprintf(v.threat, sizeof v.threat, "EICAR-Test-File");
    if (id != nullptr) v.id = *id;
    return run_quarantine(path, v, log, out);
  }
  long quarantine(const std::string& path, const Verdict& v, std::string* log = nullptr,
                  QuarantineResult* out = nullptr) {
    return run_quarantine(path, v, log, out);
  }

  // Names in the store whose payload and metadata agree, by number.
  std::map<long, std::string> whole_entries() const {
    std::map<long, std::string> out;
    for (const std::string& name : store()) {
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string payload = read_file(qdir() / name);
      QuarantineMeta m = quarantine_meta_parse(meta(std::stol(name)));
      if (m.size == std::to_string(payload.size()) && m.sha256 == sha256_of(payload)) out[std::stol(name)] = payload;
    }
    return out;
  }

  // Runs an in-process command and returns what it printed.
  template <typename Fn>
  static std::string printed(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  testutil::AgentBase base_;
  testutil::TempDir files_;  // same filesystem as the store

 private:
  long run_quarantine(const std::string& path, const Verdict& v, std::string* log, QuarantineResult* out) {
    testing::internal::CaptureStderr();
    QuarantineResult r = quarantine_file(path.c_str(), v);
    std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    if (out) *out = r;
    return r.action == QuarantineAction::moved ? r.entry : -1;
  }
};

// ---- quarantining ----

TEST_F(Quarantine, MovesTheFileAndRecordsWhatARestoreNeeds) {
  fs::path f = files_.write("dl/evil.exe", eicar("payload"));
  ::chmod(f.c_str(), 0755);
  struct timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, f.c_str(), times, 0));
  struct stat orig;
  ASSERT_EQ(0, ::stat(f.c_str(), &orig));
  std::string log;
  ASSERT_EQ(1, quarantine(f, nullptr, &log));
  EXPECT_EQ("[halvern:WARN] quarantine: " + f.string() + " -> #1 (EICAR-Test-File)\n", log);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(eicar("payload"), read_file(qdir() / "1"));
  struct stat st;
  ASSERT_EQ(0, ::stat((qdir() / "1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(orig.st_ino, st.st_ino);  // moved, not copied
  std::vector<std::string> m = lines_of(meta(1));
  ASSERT_EQ(10u, m.size());
  // The three lines every reader knows, then the new ones.
  EXPECT_EQ("original_path=" + f.string(), m[0]);
  EXPECT_TRUE(std::regex_match(m[1], std::regex("date=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << m[1];
  EXPECT_EQ("threat=EICAR-Test-File", m[2]);
  EXPECT_EQ("size=" + std::to_string(eicar("payload").size()), m[3]);
  EXPECT_EQ("sha256=" + sha256_of(eicar("payload")), m[4]);
  EXPECT_EQ("mode=0755", m[5]);
  EXPECT_EQ("uid=" + std::to_string(orig.st_uid), m[6]);
  EXPECT_EQ("gid=" + std::to_string(orig.st_gid), m[7]);
  EXPECT_EQ("atime=1700000000.123456789", m[8]);
  EXPECT_EQ("mtime=1600000000.987654321", m[9]);
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());
  EXPECT_EQ(2, quarantine(files_.write("dl/second", eicar("2"))));
}

TEST_F(Quarantine, NumbersFollowTheHighestEntryAndSkipTakenNames) {
  for (const char* name : {"3", "3.meta", "7", "7.meta", "notes"}) put(qdir() / name, "old");
  EXPECT_EQ(8, quarantine(files_.write("a", eicar("a"))));
  // Another process took 9 (payload only) and 10 (metadata only) meanwhile.
  put(qdir() / "9", "other");
  put(qdir() / "10.meta", "other");
  EXPECT_EQ(11, quarantine(files_.write("b", eicar("b"))));
  EXPECT_EQ("other", read_file(qdir() / "9"));
  EXPECT_EQ("other", read_file(qdir() / "10.meta"));
  EXPECT_FALSE(fs::exists(qdir() / "9.meta"));
  EXPECT_FALSE(fs::exists(qdir() / "10"));
  EXPECT_EQ(eicar("b"), read_file(qdir() / "11"));
}

TEST_F(Quarantine, FailedMoveLeavesNothingAndTakesNoNumber) {
  std::string log;
  fs::path missing = files_.path() / "gone";
  EXPECT_EQ(-1, quarantine(missing, nullptr, &log));
  EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + missing.string() + ": No such file or directory\n", log);
  EXPECT_TRUE(store().empty());
  EXPECT_EQ(1, quarantine(files_.write("real", eicar())));
}

TEST_F(Quarantine, RelativePathIsRecordedAbsolute) {
  fs::path f = files_.write("sub/dir/rel.bin", eicar("r"));
  fs::path old = fs::current_path();
  fs::current_path(files_.path() / "sub");
  long n = quarantine("dir/rel.bin");
  fs::current_path(old);
  ASSERT_EQ(1, n);
  EXPECT_EQ("original_path=" + f.string(), lines_of(meta(1))[0]);
  // A restore from anywhere puts it back where it came from.
  auto r = agent({"--quarantine-restore", "1"}, "/");
  EXPECT_EQ("restored to " + f.string() + "\n", r.out);
  EXPECT_EQ(eicar("r"), read_file(f));
}

TEST_F(Quarantine, ActsOnlyOnTheScannedFile) {
  // Replaced by another file after the scan: the new file stays where it is.
  fs::path f = files_.write("race/x", eicar("scanned"));
  FileId id = id_of(f);
  fs::rename(f, files_.path() / "race/kept");
  put(f, eicar("planted"));
  std::string log;
  EXPECT_EQ(-1, quarantine(f, &id, &log));
  EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + f.string() + ": Stale file handle\n", log);
  EXPECT_EQ(eicar("planted"), read_file(f));

  // Changed in place since its scan into something no scan detects: it stays.
  fs::path changed = files_.write("race/changed", eicar());
  Verdict v = scanned(changed);
  put(changed, "harmless now");
  EXPECT_EQ(-1, quarantine(changed, v, &log));
  EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + changed.string() + ": Stale file handle\n", log);
  EXPECT_EQ("harmless now", read_file(changed));

  // Links are never followed, neither the final name nor a directory.
  fs::path target = files_.write("target/x", eicar("target"));
  fs::create_directory_symlink(files_.path() / "target", files_.path() / "dirlink");
  fs::create_symlink(target, files_.path() / "filelink");
  for (fs::path p : {files_.path() / "dirlink/x", files_.path() / "filelink"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(-1, quarantine(p, nullptr, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + p.string() + ": Too many levels of symbolic links\n", log);
  }
  EXPECT_EQ(eicar("target"), read_file(target));
  EXPECT_TRUE(fs::is_symlink(files_.path() / "filelink"));
  EXPECT_TRUE(store().empty());
  // The same file, unchanged, is moved.
  fs::path ok = files_.write("race/ok", eicar("ok"));
  FileId ok_id = id_of(ok);
  EXPECT_EQ(1, quarantine(ok, &ok_id));
}

TEST_F(Quarantine, LongPathIsListedAndRestoredWhole) {
  fs::path p = files_.path();
  while (p.string().size() + 201 < 2990) p /= std::string(200, 'd');
  fs::path f = p / std::string(3000 - p.string().size() - 1, 'f');
  ASSERT_EQ(3000u, f.string().size());
  put(f, eicar("deep"));
  ASSERT_EQ(1, quarantine(f));
  auto list = lines_of(agent({"--quarantine-list"}).out);
  ASSERT_EQ(2u, list.size());
  EXPECT_TRUE(list[1].ends_with(" EICAR-Test-File <- " + f.string())) << list[1];
  auto r = agent({"--quarantine-restore", "1"});
  EXPECT_EQ("restored to " + f.string() + "\n", r.out);
  EXPECT_EQ(eicar("deep"), read_file(f));
  EXPECT_TRUE(store().empty());
}

// ---- the commands ----

TEST_F(Quarantine, ListShowsMetaEntriesAsWritten) {
  put(qdir() / "12.meta", "original_path=/tmp/a b.exe\ndate=2026-01-02T03:04:05Z\nthreat=EICAR-Test-File\n");
  put(qdir() / "12", "x");
  put(qdir() / "4.meta", "threat=Heuristic.DoubleExtension\r\noriginal_path=/srv/x\n");  // no date
  put(qdir() / "5.meta", "");
  put(qdir() / "6.meta", "original_path=/tmp/x\\x0aoriginal_path=/etc/y\ndate=D\nthreat=T\n");
  put(qdir() / (std::string(40, 'a') + ".meta"), "threat=L\n");
  put(qdir() / "abc.def.meta", "threat=Dots\n");
  fs::create_directory(qdir() / "7.meta");  // not a file: fields stay "?"
  for (const char* skipped : {".meta", "8", "notes.txt", "9.meta.bak"}) put(qdir() / skipped, "original_path=/no\n");

  auto r = agent({"--quarantine-list"});
  EXPECT_EQ(0, r.status);
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("ID     DATE                 THREAT  <- ORIGINAL PATH", lines[0]);
  std::multiset<std::string> got(lines.begin() + 1, lines.end());
  std::multiset<std::string> want{
      "12     2026-01-02T03:04:05Z EICAR-Test-File <- /tmp/a b.exe",
      "4      ?                    Heuristic.DoubleExtension <- /srv/x",
      "5      ?                    ? <- ?",
      "6      D                    T <- /tmp/x\\x0aoriginal_path=/etc/y",
      std::string(31, 'a') + " ?                    L <- ?",
      "abc.def ?                    Dots <- ?",
      "7      ?                    ? <- ?",
  };
  EXPECT_EQ(want, got);
}

TEST_F(Quarantine, ListLeavesOutAndReportsEntriesThatAreNotWhole) {
  ASSERT_EQ(1, quarantine(files_.write("a", eicar("one"))));
  ASSERT_EQ(2, quarantine(files_.write("b", eicar("two"))));
  ASSERT_EQ(3, quarantine(files_.write("c", eicar("three"))));
  ::truncate((qdir() / "2").c_str(), 10);  // cut short
  fs::remove(qdir() / "3");                 // gone
  auto r = agent({"--quarantine-list"});
  auto lines = lines_of(r.out);
  ASSERT_EQ(2u, lines.size()) << r.out;
  EXPECT_TRUE(lines[1].starts_with("1      ")) << lines[1];
  EXPECT_NE(std::string::npos, r.err.find("[halvern:WARN] quarantine: entry 2 does not match its metadata (payload of 10 bytes)\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("[halvern:WARN] quarantine: entry 3 has no payload\n")) << r.err;
}

TEST_F(Quarantine, ListOfEmptyMissingOrUnreadableStore) {
  EXPECT_EQ("ID     DATE                 THREAT  <- ORIGINAL PATH\n", agent({"--quarantine-list"}).out);
  if (::geteuid() == 0) {
    // A user who may not read the store is told so, not that it is empty.
    ASSERT_EQ(0, ::chmod(base_.str().c_str(), 0755));
    ASSERT_EQ(0, ::chmod((base_.dir().path() / "var").c_str(), 0755));
    auto r = testutil::run({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", RUVUVARO_EXE,
                            "--quarantine-list"},
                           {.base = base_.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("cannot read the quarantine " + qdir().string() + ": Permission denied (this command needs root)\n",
              r.err);
  }
  fs::remove(qdir());
  put(qdir(), "a file where the directory should be");
  auto r = agent({"--quarantine-list"});
  EXPECT_EQ("", r.out);
  EXPECT_EQ("cannot read the quarantine " + qdir().string() + ": Not a directory\n", r.err);
  EXPECT_EQ(1, r.status);
}

TEST_F(Quarantine, RestoreOutcomes) {
  fs::path f = files_.write("home/doc.pdf", eicar("mine"));
  ASSERT_EQ(1, quarantine(f));

  // A file created at the original path since is never replaced.
  put(f, "newer");
  EXPECT_EQ("restore failed: File exists\n", agent({"--quarantine-restore", "1"}).out);
  EXPECT_EQ("newer", read_file(f));
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());

  // The original directory is gone: the entry stays.
  fs::remove_all(files_.path() / "home");
  EXPECT_EQ("original directory " + (files_.path() / "home").string() + " no longer exists — cannot restore\n",
            agent({"--quarantine-restore", "1"}).out);
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());

  // The original directory's name now holds a file: the directory is there
  // to be found, the move into it is what fails.
  put(files_.path() / "home", "a file");
  EXPECT_EQ("restore failed: Not a directory\n", agent({"--quarantine-restore", "1"}).out);
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());
  fs::remove(files_.path() / "home");

  fs::create_directory(files_.path() / "home");
  auto r = agent({"--quarantine-restore", "1"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("restored to " + f.string() + "\n", r.out);
  EXPECT_EQ(eicar("mine"), read_file(f));
  EXPECT_TRUE(store().empty());
  EXPECT_EQ("no metadata for id 1\n", agent({"--quarantine-restore", "1"}).out);

  // Metadata without a usable path, and metadata whose payload is gone.
  put(qdir() / "2.meta", "date=x\nthreat=y\n");
  put(qdir() / "3.meta", "original_path=\n");
  put(qdir() / "4.meta", "original_path=" + (files_.path() / "home/four").string() + "\n");
  EXPECT_EQ("no metadata for id 2\n", agent({"--quarantine-restore", "2"}).out);
  EXPECT_EQ("no metadata for id 3\n", agent({"--quarantine-restore", "3"}).out);
  EXPECT_EQ("restore failed: No such file or directory\n", agent({"--quarantine-restore", "4"}).out);
  EXPECT_TRUE(fs::exists(qdir() / "4.meta"));
  // A file directly under "/" has "/" as its directory (here it exists).
  put(qdir() / "5", "x");
  put(qdir() / "5.meta", "original_path=/tmp\n");
  EXPECT_EQ("restore failed: File exists\n", agent({"--quarantine-restore", "5"}).out);
  // A relative path (written by an older agent) is taken from the working directory.
  put(qdir() / "6", "six");
  put(qdir() / "6.meta", "original_path=rel/six\n");
  fs::create_directories(files_.path() / "cwd/rel");
  EXPECT_EQ("restored to rel/six\n", agent({"--quarantine-restore", "6"}, files_.path() / "cwd").out);
  EXPECT_EQ("six", read_file(files_.path() / "cwd/rel/six"));
}

TEST_F(Quarantine, RestoreRefusesAPayloadThatNoLongerMatches) {
  fs::path f = files_.write("d/x", eicar("abc"));
  ASSERT_EQ(1, quarantine(f));
  ASSERT_EQ(2, quarantine(files_.write("d/y", eicar("def"))));
  // Same size, one byte changed; and cut short.
  std::string changed = eicar("abd");
  put(qdir() / "1", changed);
  ::truncate((qdir() / "2").c_str(), 5);
  for (const char* id : {"1", "2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ("restore failed: payload does not match its metadata\n", agent({"--quarantine-restore", id}).out);
  }
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta", "2", "2.meta"}), store());
  // Put right, it is restored; the result carries the digest.
  put(qdir() / "1", eicar("abc"));
  RestoreResult r = quarantine_restore_entry("1", false);
  EXPECT_EQ(RestoreOutcome::restored, r.outcome);
  EXPECT_EQ(sha256_of(eicar("abc")), r.sha256);
  EXPECT_EQ(eicar("abc"), read_file(f));
}

TEST_F(Quarantine, RestorePutsBackModeOwnerAndTimes) {
  fs::path f = files_.write("bin/tool", eicar("#!/bin/sh\n"));
  ::chmod(f.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(f.c_str(), 1234, 5678));
  }
  struct timespec times[2] = {{1650000000, 5}, {1500000000, 999999999}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, f.c_str(), times, 0));
  ASSERT_EQ(1, quarantine(f));
  EXPECT_EQ("restored to " + f.string() + "\n", agent({"--quarantine-restore", "1"}).out);
  struct stat st;
  ASSERT_EQ(0, ::stat(f.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  if (::geteuid() == 0) {
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
  }
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
  EXPECT_EQ(999999999, st.st_mtim.tv_nsec);
  EXPECT_EQ(1650000000, st.st_atim.tv_sec);
}

TEST_F(Quarantine, DeleteOutcomes) {
  ASSERT_EQ(1, quarantine(files_.write("x", eicar())));
  auto r = agent({"--quarantine-delete", "1"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("deleted quarantine entry 1\n", r.out);
  EXPECT_TRUE(store().empty());
  EXPECT_EQ("no quarantine entry 1\n", agent({"--quarantine-delete", "1"}).out);
  put(qdir() / "2.meta", "original_path=/x\n");  // metadata alone is no entry
  EXPECT_EQ("no quarantine entry 2\n", agent({"--quarantine-delete", "2"}).out);
  EXPECT_TRUE(fs::exists(qdir() / "2.meta"));
}
TEST_F(Quarantine, IdsOtherThanDigitsTouchNothing) {
  // Decoys outside the store that a joined id would reach, and entry 1 that
  // a strtol-style reading of " 1" or "+1" would reach.
  fs::path var = fs::path(agent_paths().data);
  fs::path back = files_.path() / "victim-home/v";
  put(var / "victim", "keep");
  put(var / "victim.meta", "original_path=" + back.string() + "\n");
  fs::create_directories(back.parent_path());
  put(qdir() / "1", "one");
  put(qdir() / "1.meta", "original_path=" + back.string() + "\n");
  for (const char* id : {"", "../victim", "/x", "..", ".", "-1", "+1", " 1", "1 ", "1a", "0x1", "1.meta"}) {
    SCOPED_TRACE(std::string("id=") + id);
    auto r = agent({"--quarantine-restore", id});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("no metadata for id ") + id + "\n", r.out);
    r = agent({"--quarantine-delete", id});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("no quarantine entry ") + id + "\n", r.out);
  }
  EXPECT_EQ("keep", read_file(var / "victim"));
  EXPECT_TRUE(fs::exists(var / "victim.meta"));
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());
  EXPECT_FALSE(fs::exists(back));
  for (const char* cmd : {"--quarantine-restore", "--quarantine-delete"}) {
    auto r = agent({cmd});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.out.starts_with("Halvern 1.14.0 for Linux\n")) << cmd;
  }
}

TEST_F(Quarantine, StoreIsPrivateAfterStartUp) {
  ::chmod(agent_paths().quarantine.c_str(), 0755);
  ASSERT_EQ(0, agent({"--version"}).status);
  struct stat st;
  ASSERT_EQ(0, ::stat(agent_paths().quarantine.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  testutil::TempDir fresh;
  testutil::RunOptions o;
  o.base = fresh.str();
  ASSERT_EQ(0, testutil::run_agent({"--version"}, o).status);
  ASSERT_EQ(0, ::stat((fresh.path() / "var/quarantine").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// ---- in the sandbox: /tmp is a tmpfs, another filesystem than the store ----

// Mounts a tmpfs of `size` on the store (inside a sandbox).
void small_store(const char* size) {
  ASSERT_EQ(0, ::mount("tmpfs", agent_paths().quarantine.c_str(), "tmpfs", 0,
                       (std::string("mode=0700,size=") + size).c_str()));
}

// A file of `size` bytes at `p` holding `head` at its start and nothing
// else: all but its first block is a hole.
void sparse_file(const fs::path& p, std::string_view head, off_t size) {
  put(p, head);
  ASSERT_EQ(0, ::truncate(p.c_str(), size));
}

TEST_F(Quarantine, AcrossFilesystemsBothWaysKeepingOwnerModeAndTimes) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    fs::path f = "/tmp/dl/evil.exe";
    put(f, eicar("across"));
    ASSERT_EQ(0, ::chown(f.c_str(), 1234, 5678));
    ::chmod(f.c_str(), 0755);
    struct timespec times[2] = {{1650000000, 1}, {1500000000, 2}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, f.c_str(), times, 0));
    ASSERT_EQ(1, quarantine(f));
    EXPECT_FALSE(fs::exists(f));
    struct stat st;
    ASSERT_EQ(0, ::stat((qdir() / "1").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(eicar("across"), read_file(qdir() / "1"));
    EXPECT_EQ("original_path=/tmp/dl/evil.exe", lines_of(meta(1))[0]);

    put(f, "newer");  // the copy back refuses to replace it too
    EXPECT_EQ("restore failed: File exists\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ("newer", read_file(f));
    fs::remove(f);
    EXPECT_EQ((std::vector<std::string>{"dl"}), [] {
      std::vector<std::string> n;
      for (const auto& e : fs::directory_iterator("/tmp")) n.push_back(e.path().filename());
      return n;
    }());

    EXPECT_EQ("restored to /tmp/dl/evil.exe\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ(eicar("across"), read_file(f));
    ASSERT_EQ(0, ::stat(f.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);  // an executable comes back executable
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
    EXPECT_EQ(2, st.st_mtim.tv_nsec);
    EXPECT_TRUE(store().empty());
    EXPECT_EQ(std::vector<std::string>{"evil.exe"}, [] {
      std::vector<std::string> n;
      for (const auto& e : fs::directory_iterator("/tmp/dl")) n.push_back(e.path().filename());
      return n;
    }());
  });
}

TEST_F(Quarantine, CopyWhoseOriginalCannotBeUnlinkedIsUndone) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/ro/f", eicar("stuck"));
    ASSERT_EQ(0, ::mount("/tmp/ro", "/tmp/ro", nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, ::mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    std::string log;
    EXPECT_EQ(-1, quarantine("/tmp/ro/f", nullptr, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move /tmp/ro/f: Read-only file system\n", log);
    EXPECT_EQ(eicar("stuck"), read_file("/tmp/ro/f"));
    EXPECT_TRUE(store().empty());  // neither the copy nor the metadata stays
    put("/tmp/ok", eicar("ok"));
    EXPECT_EQ(1, quarantine("/tmp/ok"));  // the number was given back
  });
}

TEST_F(Quarantine, SparseFilesKeepTheirHolesInASmallStore) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    small_store("4m");
    // Four files of 16 MiB each, all hole but their first bytes: at no cost
    // to whoever made them, and at none to the store either.
    for (int i = 1; i <= 4; ++i) {
      fs::path f = "/tmp/sparse" + std::to_string(i);
      sparse_file(f, eicar(std::to_string(i)), 16 << 20);
      ASSERT_EQ(i, quarantine(f, scanned(f))) << i;
      EXPECT_FALSE(fs::exists(f));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat((qdir() / "4").c_str(), &st));
    EXPECT_EQ(16 << 20, st.st_size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(4u, whole_entries().size());
    // And they come back just as sparse.
    EXPECT_EQ("restored to /tmp/sparse4\n", agent({"--quarantine-restore", "4"}).out);
    ASSERT_EQ(0, ::stat("/tmp/sparse4", &st));
    EXPECT_EQ(16 << 20, st.st_size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
  });
}

TEST_F(Quarantine, AFileGrownAfterItsScanIsCopiedOnlyAsFarAsItWasScanned) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    small_store("8m");
    // Grown to 1 TiB right after its scan: too large to scan again, so the
    // part that was scanned is what is kept, checked to be unchanged.
    fs::path f = "/tmp/grows";
    put(f, eicar());
    Verdict v = scanned(f);
    ASSERT_EQ(0, ::truncate(f.c_str(), off_t{1} << 40));
    std::string log;
    ASSERT_EQ(1, quarantine(f, v, &log)) << log;
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(eicar(), read_file(qdir() / "1"));
    EXPECT_EQ(1u, whole_entries().size());

    // Grown by data that a scan still finds: the new size is copied.
    fs::path g = "/tmp/grows2";
    put(g, eicar());
    v = scanned(g);
    {
      std::ofstream out(g, std::ios::app);
      out << std::string(100000, 'x');
    }
    ASSERT_EQ(2, quarantine(g, v, &log)) << log;
    EXPECT_EQ(eicar() + std::string(100000, 'x'), read_file(qdir() / "2"));

    // Grown past the size that was scanned, and the scanned part changed
    // too: nothing a scan found is left to keep; the file stays.
    fs::path h = "/tmp/grows3";
    put(h, eicar());
    v = scanned(h);
    put(h, std::string(200, 'y'));
    ASSERT_EQ(0, ::truncate(h.c_str(), off_t{1} << 40));
    EXPECT_EQ(-1, quarantine(h, v, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move /tmp/grows3: Stale file handle\n", log);
    EXPECT_TRUE(fs::exists(h));
    EXPECT_EQ((std::vector<std::string>{"1", "1.meta", "2", "2.meta"}), store());
  });
}

TEST_F(Quarantine, BeyondTheBudgetTheFileStaysAndTheRefusalIsTold) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    small_store("16m");
    // 10 % of 16 MiB by default: a file of 2 MiB of data does not fit.
    fs::path big = "/tmp/big";
    put(big, eicar(std::string(2 << 20, 'z')));
    QuarantineResult r;
    std::string log;
    EXPECT_EQ(-1, quarantine(big, scanned(big), &log, &r));
    EXPECT_EQ(QuarantineAction::no_space, r.action);
    EXPECT_STREQ("quarantine refused: no space", quarantine_action_text(r.action));
    EXPECT_EQ("[halvern:ERR] quarantine: no room for /tmp/big in " + agent_paths().quarantine + "\n", log);
    EXPECT_TRUE(fs::exists(big));
    EXPECT_TRUE(store().empty());

    // The budget is a setting; the last 5 % of the file system stay free
    // whatever it says.
    testutil::write_file(agent_paths().config, "quarantine_max_mb=100\n");
    testutil::RunOptions o;
    o.base = base_.str();
    auto scan = testutil::run_agent({"--scan", "/tmp/big"}, o);
    EXPECT_EQ("scanned 1, threats 1\n", scan.out);
    EXPECT_FALSE(fs::exists(big)) << scan.err;
    put("/tmp/huge", eicar(std::string(15 << 20, 'z')));
    scan = testutil::run_agent({"--scan", "/tmp/huge"}, o);
    EXPECT_EQ("scanned 1, threats 1\n", scan.out);
    EXPECT_NE(std::string::npos, scan.err.find("[halvern:ERR] quarantine refused: no space for /tmp/huge\n")) << scan.err;
    EXPECT_TRUE(fs::exists("/tmp/huge"));
    EXPECT_NE(std::string::npos, read_file(agent_paths().stats).find("detected=2\n"));  // counted all the same
    EXPECT_EQ(1u, whole_entries().size());
  });
}

TEST_F(Quarantine, KilledAtAnyPointOfACopyLeavesTheFileOrAWholeEntry) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    small_store("256m");
    testutil::write_file(agent_paths().config, "quarantine_max_mb=200\n");
    // 6 MiB of data that is no hole, with the test string in front.
    std::string content = eicar();
    content.reserve(6 << 20);
    std::uint32_t x = 12345;
    while (content.size() < (6u << 20)) {
      x = x * 1664525u + 1013904223u;
      content += static_cast<char>('a' + (x >> 24) % 26);
    }
    const fs::path f = "/tmp/victim";
    auto scan_killed_after = [&](int delay_us) {
      testutil::AgentProcess p;
      EXPECT_TRUE(p.start({"--scan", f.string()}, {.base = base_.str()}));
      if (delay_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        p.signal(SIGKILL);
      }
      return p.wait_exit(60000);
    };

    // How long one whole run takes, to spread the kills over it.
    put(f, content);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, scan_killed_after(-1));
    const auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(fs::exists(f));
    ASSERT_EQ(1u, whole_entries().size());
    fs::remove(qdir() / "1");
    fs::remove(qdir() / "1.meta");

    // Kills spread over a whole run, then more of them between the last
    // that left the file in place and the first that found it quarantined:
    // there the copy, the flush and the renames happen.
    int in_place = 0, quarantined = 0;
    long last_in_place = 0, first_quarantined = whole_us;
    auto kill_at = [&](long delay_us) {
      SCOPED_TRACE(delay_us);
      put(f, content);
      scan_killed_after(static_cast<int>(delay_us));
      // Whatever the moment: the file whole in its place, or a whole entry
      // holding it, and never a part of it anywhere.
      std::map<long, std::string> whole = whole_entries();
      for (const auto& [n, payload] : whole) EXPECT_EQ(content, payload) << n;
      if (fs::exists(f)) {
        EXPECT_EQ(content, read_file(f));
        ++in_place;
        last_in_place = std::max(last_in_place, delay_us);
      } else {
        EXPECT_EQ(1u, whole.size());
        ++quarantined;
        first_quarantined = std::min(first_quarantined, delay_us);
      }
      auto list = lines_of(agent({"--quarantine-list"}).out);
      EXPECT_EQ(whole.size() + 1, list.size());  // only whole entries are listed
      for (const auto& [n, payload] : whole) {
        fs::remove(qdir() / std::to_string(n));
        fs::remove(qdir() / (std::to_string(n) + ".meta"));
      }
      fs::remove(f);
    };
    constexpr int kCoarse = 8, kFine = 10;
    for (int i = 0; i < kCoarse; ++i) kill_at(whole_us * i / kCoarse);
    const long lo = last_in_place, hi = std::max(first_quarantined, last_in_place);
    for (int j = 1; j < kFine; ++j) kill_at(lo + (hi - lo) * j / kFine);
    EXPECT_GT(in_place, 0);
    EXPECT_GT(quarantined, 0);

    // What the killed runs left (temporary files) goes with the next
    // quarantine.
    put("/tmp/last", eicar("last"));
    long n = quarantine("/tmp/last");
    ASSERT_GT(n, 0);
    EXPECT_EQ((std::vector<std::string>{std::to_string(n), std::to_string(n) + ".meta"}), store());
  });
}

TEST_F(Quarantine, LeftoversOfDeadWritersGoWithTheNextQuarantine) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int st;
  ::waitpid(dead, &st, 0);
  const std::string d = std::to_string(dead);
  put(qdir() / (".tmp." + d + ".0"), "half a payload");
  put(qdir() / (".tmp." + d + ".1"), "original_path=/x\nsize=3\n");
  put(qdir() / "5.meta", "original_path=/x\nsize=3\n");  // its payload never arrived
  put(qdir() / "6.meta", "original_path=/y\n");           // an older agent's: left alone
  put(qdir() / (".tmp." + std::to_string(::getpid()) + ".99"), "ours, being written");
  ASSERT_EQ(7, quarantine(files_.write("a", eicar())));
  EXPECT_EQ((std::vector<std::string>{".tmp." + std::to_string(::getpid()) + ".99", "6.meta", "7", "7.meta"}), store());
}

TEST_F(Quarantine, DirectorySwappedForALinkAfterTheScan) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/a/passwd", eicar("scanned"));
    put("/tmp/etc/passwd", "system");
    FileId id = id_of("/tmp/a/passwd");
    fs::rename("/tmp/a", "/tmp/a.old");
    fs::create_directory_symlink("/tmp/etc", "/tmp/a");
    std::string log;
    EXPECT_EQ(-1, quarantine("/tmp/a/passwd", &id, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move /tmp/a/passwd: Too many levels of symbolic links\n", log);
    EXPECT_EQ("system", read_file("/tmp/etc/passwd"));
    EXPECT_EQ(eicar("scanned"), read_file("/tmp/a.old/passwd"));
    EXPECT_TRUE(store().empty());
  });
}

TEST_F(Quarantine, RestoreRefusesALinkInTheOriginalDirectory) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/d/sub/f", eicar("f"));
    fs::create_directories("/tmp/elsewhere/sub");
    ASSERT_EQ(1, quarantine("/tmp/d/sub/f"));
    fs::rename("/tmp/d", "/tmp/d.old");
    fs::create_directory_symlink("/tmp/elsewhere", "/tmp/d");
    EXPECT_EQ("restore failed: Too many levels of symbolic links\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_FALSE(fs::exists("/tmp/elsewhere/sub/f"));
    EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());
  });
}

TEST_F(Quarantine, NameWithLineFeedCannotRedirectARestore) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    const std::string f = "/tmp/n/x\noriginal_path=/tmp/evil/job";
    const std::string written = "/tmp/n/x\\x0aoriginal_path=/tmp/evil/job";
    put(f, eicar("named"));
    fs::create_directories("/tmp/evil");
    ASSERT_EQ(1, quarantine(f));
    auto m = lines_of(meta(1));
    ASSERT_EQ(10u, m.size());
    EXPECT_EQ("original_path=" + written, m[0]);
    for (std::size_t i = 1; i < m.size(); ++i) EXPECT_FALSE(m[i].starts_with("original_path=")) << m[i];
    auto list = lines_of(agent({"--quarantine-list"}).out);
    ASSERT_EQ(2u, list.size());
    EXPECT_TRUE(list[1].ends_with("EICAR-Test-File <- " + written)) << list[1];
    EXPECT_EQ("restored to " + written + "\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ(eicar("named"), read_file(f));
    EXPECT_FALSE(fs::exists("/tmp/evil/job"));
  });
}

TEST_F(Quarantine, FileDirectlyUnderTheRoot) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    // A private root holding only the store, at the same path.
    const std::string root = "/tmp/root";
    const std::string base = base_.str();
    fs::create_directories(root + base);
    fs::create_directories(root + "/tmp");  // for the captured output
    ASSERT_EQ(0, ::mount(base.c_str(), (root + base).c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, ::chroot(root.c_str()));
    ASSERT_EQ(0, ::chdir("/"));
    put("/victim", eicar("v"));
    put("/victim2", eicar("v2"));
    ASSERT_EQ(1, quarantine("/victim"));
    ASSERT_EQ(2, quarantine("victim2"));  // relative to the working directory "/"
    EXPECT_EQ("original_path=/victim", lines_of(meta(1))[0]);
    EXPECT_EQ("original_path=/victim2", lines_of(meta(2))[0]);
    EXPECT_EQ("restored to /victim\n", printed([] { quarantine_restore("1"); }));
    EXPECT_EQ(eicar("v"), read_file("/victim"));
  });
}

TEST_F(Quarantine, ProcessesAndThreadsQuarantiningAtOnceGetDistinctNumbers) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    // Half the files cross filesystems (copied), half are renamed; each
    // process quarantines two at once on two threads.
    constexpr int kChildren = 6;
    std::vector<std::string> paths;
    for (int i = 0; i < 2 * kChildren; ++i) {
      fs::path p = i % 2 ? fs::path("/tmp/c") / std::to_string(i) : files_.path() / "c" / std::to_string(i);
      put(p, eicar(std::to_string(i)));
      paths.push_back(p);
    }
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        Verdict v;
        std::snprintf(v.threat, sizeof v.threat, "T");
        long n[2] = {0, 0};
        std::thread other([&] { n[1] = quarantine_file(paths[2 * i + 1].c_str(), v).entry; });
        n[0] = quarantine_file(paths[2 * i].c_str(), v).entry;
        other.join();
        ::_exit(n[0] > 0 && n[1] > 0 ? 0 : 1);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all start together
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<long, std::string> whole = whole_entries();
    EXPECT_EQ(static_cast<std::size_t>(2 * kChildren), whole.size());
    std::set<std::string> contents;
    for (const auto& [n, payload] : whole) contents.insert(payload);
    for (int i = 0; i < 2 * kChildren; ++i) {
      EXPECT_TRUE(contents.count(eicar(std::to_string(i)))) << i;
      EXPECT_FALSE(fs::exists(paths[i]));
    }
    EXPECT_EQ(4u * kChildren, store().size());
  });
}

}  // namespace
