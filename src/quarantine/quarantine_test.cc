#include "quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/agent.h"
#include "core/log.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;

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

  fs::path qdir() const { return g_quarDir; }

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

  // Quarantines in this process and returns the number, with the log in `log`.
  long quarantine(const std::string& path, const FileId* id = nullptr, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    long n = quarantine_file(path.c_str(), "EICAR-Test-File", id);
    std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return n;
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
};

// ---- metadata text: escaping and parsing (pure) ----

TEST(QuarantineMeta, EscapeAndDecode) {
  struct Case {
    std::string raw, written;
  };
  const Case cases[] = {
      {"/tmp/plain name.exe", "/tmp/plain name.exe"},      // unchanged without control bytes
      {"x\noriginal_path=/etc/cron.d/job", "x\\x0aoriginal_path=/etc/cron.d/job"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {"back\\slash", "back\\x5cslash"},                 // so a written \x0a stays literal
      {"caf\xc3\xa9", "caf\xc3\xa9"},                    // UTF-8 stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.written, quarantine_meta_escape(c.raw));
    EXPECT_EQ(c.raw, quarantine_meta_decode(c.written));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string written = quarantine_meta_escape(all);
  EXPECT_EQ(std::string::npos, written.find_first_of("\r\n"));
  EXPECT_EQ(all, quarantine_meta_decode(written));
  // Malformed escapes from a hand-edited file stay as they stand.
  EXPECT_EQ("\\x4", quarantine_meta_decode("\\x4"));
  EXPECT_EQ("\\xzz", quarantine_meta_decode("\\xzz"));
  EXPECT_EQ("A", quarantine_meta_decode("\\x41"));
}

TEST(QuarantineMeta, Parse) {
  QuarantineMeta m = quarantine_meta_parse(
      "original_path=/a\ndate=D1\nnoise=1\noriginal_path=/b\r\nthreat=T\rjunk\ndate=D2");
  EXPECT_EQ("/b", m.original_path.value_or("-"));  // last wins, CR ends the value
  EXPECT_EQ("D2", m.date.value_or("-"));           // no final newline needed
  EXPECT_EQ("T", m.threat.value_or("-"));
  QuarantineMeta none = quarantine_meta_parse(" original_path=/x\nDATE=x\n");
  EXPECT_FALSE(none.original_path || none.date || none.threat);
  EXPECT_EQ("", quarantine_meta_parse("original_path=\n").original_path.value_or("-"));
}

// ---- quarantining ----

TEST_F(Quarantine, MovesTheFileAndWritesThreeLinesOfMetadata) {
  fs::path f = files_.write("dl/evil.exe", "payload");
  ::chmod(f.c_str(), 0755);
  std::string log;
  ASSERT_EQ(1, quarantine(f, nullptr, &log));
  EXPECT_EQ("[halvern:WARN] quarantine: " + f.string() + " -> #1 (EICAR-Test-File)\n", log);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ("payload", read_file(qdir() / "1"));
  struct stat st;
  ASSERT_EQ(0, ::stat((qdir() / "1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::vector<std::string> m = lines_of(meta(1));
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ("original_path=" + f.string(), m[0]);
  EXPECT_TRUE(std::regex_match(m[1], std::regex("date=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << m[1];
  EXPECT_EQ("threat=EICAR-Test-File", m[2]);
  EXPECT_EQ((std::vector<std::string>{"1", "1.meta"}), store());
  EXPECT_EQ(2, quarantine(files_.write("dl/second", "x")));
}

TEST_F(Quarantine, NumbersFollowTheHighestEntryAndSkipTakenNames) {
  for (const char* name : {"3", "3.meta", "7", "7.meta", "notes"}) put(qdir() / name, "old");
  EXPECT_EQ(8, quarantine(files_.write("a", "a")));
  // Another process took 9 (payload only) and 10 (metadata only) meanwhile.
  put(qdir() / "9", "other");
  put(qdir() / "10.meta", "other");
  EXPECT_EQ(11, quarantine(files_.write("b", "b")));
  EXPECT_EQ("other", read_file(qdir() / "9"));
  EXPECT_EQ("other", read_file(qdir() / "10.meta"));
  EXPECT_FALSE(fs::exists(qdir() / "9.meta"));
  EXPECT_FALSE(fs::exists(qdir() / "10"));
  EXPECT_EQ("b", read_file(qdir() / "11"));
}

TEST_F(Quarantine, FailedMoveLeavesNothingAndTakesNoNumber) {
  std::string log;
  fs::path missing = files_.path() / "gone";
  EXPECT_EQ(-1, quarantine(missing, nullptr, &log));
  EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + missing.string() + ": No such file or directory\n", log);
  EXPECT_TRUE(store().empty());
  EXPECT_EQ(1, quarantine(files_.write("real", "x")));
}

TEST_F(Quarantine, RelativePathIsRecordedAbsolute) {
  fs::path f = files_.write("sub/dir/rel.bin", "r");
  fs::path old = fs::current_path();
  fs::current_path(files_.path() / "sub");
  long n = quarantine("dir/rel.bin");
  fs::current_path(old);
  ASSERT_EQ(1, n);
  EXPECT_EQ("original_path=" + f.string(), lines_of(meta(1))[0]);
  // A restore from anywhere puts it back where it came from.
  auto r = agent({"--quarantine-restore", "1"}, "/");
  EXPECT_EQ("restored to " + f.string() + "\n", r.out);
  EXPECT_EQ("r", read_file(f));
}

TEST_F(Quarantine, ActsOnlyOnTheScannedFile) {
  // Replaced by another file after the scan: the new file stays where it is.
  fs::path f = files_.write("race/x", "scanned");
  FileId id = id_of(f);
  fs::rename(f, files_.path() / "race/kept");
  put(f, "planted");
  std::string log;
  EXPECT_EQ(-1, quarantine(f, &id, &log));
  EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + f.string() + ": Stale file handle\n", log);
  EXPECT_EQ("planted", read_file(f));

  // Links are never followed, neither the final name nor a directory.
  fs::path target = files_.write("target/x", "target");
  fs::create_directory_symlink(files_.path() / "target", files_.path() / "dirlink");
  fs::create_symlink(target, files_.path() / "filelink");
  for (fs::path p : {files_.path() / "dirlink/x", files_.path() / "filelink"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(-1, quarantine(p, nullptr, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move " + p.string() + ": Too many levels of symbolic links\n", log);
  }
  EXPECT_EQ("target", read_file(target));
  EXPECT_TRUE(fs::is_symlink(files_.path() / "filelink"));
  EXPECT_TRUE(store().empty());
  // The same file, unchanged, is moved.
  fs::path ok = files_.write("race/ok", "ok");
  FileId ok_id = id_of(ok);
  EXPECT_EQ(1, quarantine(ok, &ok_id));
}

TEST_F(Quarantine, LongPathIsListedAndRestoredWhole) {
  fs::path p = files_.path();
  while (p.string().size() + 201 < 2990) p /= std::string(200, 'd');
  fs::path f = p / std::string(3000 - p.string().size() - 1, 'f');
  ASSERT_EQ(3000u, f.string().size());
  put(f, "deep");
  ASSERT_EQ(1, quarantine(f));
  auto list = lines_of(agent({"--quarantine-list"}).out);
  ASSERT_EQ(2u, list.size());
  EXPECT_TRUE(list[1].ends_with(" EICAR-Test-File <- " + f.string())) << list[1];
  auto r = agent({"--quarantine-restore", "1"});
  EXPECT_EQ("restored to " + f.string() + "\n", r.out);
  EXPECT_EQ("deep", read_file(f));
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

TEST_F(Quarantine, ListOfEmptyOrMissingStore) {
  EXPECT_EQ("ID     DATE                 THREAT  <- ORIGINAL PATH\n", agent({"--quarantine-list"}).out);
  fs::remove(qdir());
  put(qdir(), "a file where the directory should be");
  auto r = agent({"--quarantine-list"});
  EXPECT_EQ("quarantine is empty\n", r.out);
  EXPECT_EQ(0, r.status);
}

TEST_F(Quarantine, RestoreOutcomes) {
  fs::path f = files_.write("home/doc.pdf", "mine");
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
  EXPECT_EQ("mine", read_file(f));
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

TEST_F(Quarantine, DeleteOutcomes) {
  ASSERT_EQ(1, quarantine(files_.write("x", "x")));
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
  fs::path var = fs::path(g_dataDir);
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
  ::chmod(g_quarDir, 0755);
  ASSERT_EQ(0, agent({"--version"}).status);
  struct stat st;
  ASSERT_EQ(0, ::stat(g_quarDir, &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  testutil::TempDir fresh;
  testutil::RunOptions o;
  o.base = fresh.str();
  ASSERT_EQ(0, testutil::run_agent({"--version"}, o).status);
  ASSERT_EQ(0, ::stat((fresh.path() / "var/quarantine").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// ---- in the sandbox: /tmp is a tmpfs, another filesystem than the store ----

TEST_F(Quarantine, AcrossFilesystemsBothWaysKeepingOwner) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    fs::path f = "/tmp/dl/evil.exe";
    put(f, "across");
    ASSERT_EQ(0, ::chown(f.c_str(), 1234, 5678));
    ::chmod(f.c_str(), 0644);
    ASSERT_EQ(1, quarantine(f));
    EXPECT_FALSE(fs::exists(f));
    struct stat st;
    ASSERT_EQ(0, ::stat((qdir() / "1").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ("across", read_file(qdir() / "1"));
    EXPECT_EQ("original_path=/tmp/dl/evil.exe", lines_of(meta(1))[0]);

    put(f, "newer");  // the copy back refuses to replace it too
    EXPECT_EQ("restore failed: File exists\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ("newer", read_file(f));
    fs::remove(f);

    EXPECT_EQ("restored to /tmp/dl/evil.exe\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ("across", read_file(f));
    ASSERT_EQ(0, ::stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_TRUE(store().empty());
  });
}

TEST_F(Quarantine, CopyWhoseOriginalCannotBeUnlinkedIsUndone) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/ro/f", "stuck");
    ASSERT_EQ(0, ::mount("/tmp/ro", "/tmp/ro", nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, ::mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    std::string log;
    EXPECT_EQ(-1, quarantine("/tmp/ro/f", nullptr, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move /tmp/ro/f: Read-only file system\n", log);
    EXPECT_EQ("stuck", read_file("/tmp/ro/f"));
    EXPECT_TRUE(store().empty());  // neither the copy nor the metadata stays
    put("/tmp/ok", "ok");
    EXPECT_EQ(1, quarantine("/tmp/ok"));  // the number was given back
  });
}

TEST_F(Quarantine, DirectorySwappedForALinkAfterTheScan) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/a/passwd", "scanned");
    put("/tmp/etc/passwd", "system");
    FileId id = id_of("/tmp/a/passwd");
    fs::rename("/tmp/a", "/tmp/a.old");
    fs::create_directory_symlink("/tmp/etc", "/tmp/a");
    std::string log;
    EXPECT_EQ(-1, quarantine("/tmp/a/passwd", &id, &log));
    EXPECT_EQ("[halvern:ERR] quarantine: cannot move /tmp/a/passwd: Too many levels of symbolic links\n", log);
    EXPECT_EQ("system", read_file("/tmp/etc/passwd"));
    EXPECT_EQ("scanned", read_file("/tmp/a.old/passwd"));
    EXPECT_TRUE(store().empty());
  });
}

TEST_F(Quarantine, RestoreRefusesALinkInTheOriginalDirectory) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    put("/tmp/d/sub/f", "f");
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
    put(f, "named");
    fs::create_directories("/tmp/evil");
    ASSERT_EQ(1, quarantine(f));
    auto m = lines_of(meta(1));
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("original_path=" + written, m[0]);
    auto list = lines_of(agent({"--quarantine-list"}).out);
    ASSERT_EQ(2u, list.size());
    EXPECT_TRUE(list[1].ends_with("EICAR-Test-File <- " + written)) << list[1];
    EXPECT_EQ("restored to " + written + "\n", agent({"--quarantine-restore", "1"}).out);
    EXPECT_EQ("named", read_file(f));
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
    put("/victim", "v");
    put("/victim2", "v2");
    ASSERT_EQ(1, quarantine("/victim"));
    ASSERT_EQ(2, quarantine("victim2"));  // relative to the working directory "/"
    EXPECT_EQ("original_path=/victim", lines_of(meta(1))[0]);
    EXPECT_EQ("original_path=/victim2", lines_of(meta(2))[0]);
    EXPECT_EQ("restored to /victim\n", printed([] { quarantine_restore("1"); }));
    EXPECT_EQ("v", read_file("/victim"));
  });
}

TEST_F(Quarantine, ProcessesQuarantiningAtOnceGetDistinctNumbers) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([&] {
    // Half the files cross filesystems (copied), half are renamed.
    constexpr int kChildren = 8;
    std::vector<std::string> paths;
    for (int i = 0; i < kChildren; ++i) {
      fs::path p = i % 2 ? fs::path("/tmp/c") / std::to_string(i) : files_.path() / "c" / std::to_string(i);
      put(p, "content " + std::to_string(i));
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
        long n = quarantine_file(paths[i].c_str(), "T", nullptr);
        ::_exit(n > 0 && n < 256 ? static_cast<int>(n) : 0);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all start together
    std::set<int> numbers;
    for (int i = 0; i < kChildren; ++i) {
      int status = 0;
      ASSERT_EQ(pids[i], ::waitpid(pids[i], &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      int n = WEXITSTATUS(status);
      SCOPED_TRACE(paths[i]);
      ASSERT_GT(n, 0);
      numbers.insert(n);
      EXPECT_EQ("content " + std::to_string(i), read_file(qdir() / std::to_string(n)));
      EXPECT_EQ("original_path=" + paths[i], lines_of(meta(n))[0]);
      EXPECT_FALSE(fs::exists(paths[i]));
    }
    EXPECT_EQ(static_cast<std::size_t>(kChildren), numbers.size());
    EXPECT_EQ(2u * kChildren, store().size());
  });
}

}  // namespace
