// The command line of the built executable: texts, exit statuses, start-up.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agent.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::run_agent;
using testutil::TempDir;

namespace {

std::string usage_text(const std::string& prog) {
  return "Halvern 1.14.0 for Linux\n"
         "usage: " + prog + " [command]\n"
         "  --daemon                 run as background daemon\n"
         "  --foreground             run in foreground (systemd / debugging)\n"
         "  --version                print version\n"
         "  --status                 show protection status\n"
         "  --scan-quick             scan temp + downloads + desktop now\n"
         "  --scan-full              scan home dirs + common locations now\n"
         "  --scan <path>            scan one file or directory\n"
         "  --register               register / re-register with the server\n"
         "  --heartbeat              send one heartbeat now\n"
         "  --check-update           check for engine + signature updates\n"
         "  --set-server <url>       set the server URL\n"
         "  --quarantine-list        list quarantined files\n"
         "  --quarantine-restore <id>\n"
         "  --quarantine-delete <id>\n"
         "  --quarantine-allow <id>\n";
}

}  // namespace

// Every case is a command line the agent cannot act on: no argument, an unknown command, a command
// differing only in case, a known command with a suffix, or a command that needs an operand and
// got none. Each must exit 1 and print the usage on stdout. The base directories must still be
// created, which shows that start-up runs before the command line is rejected.
TEST(Cli, UsageForNoArgumentUnknownCommandOrMissingArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus"},
      {"--VERSION"},          // commands are case-sensitive
      {"--version-x"},        // and compared whole
      {"--scan"},
      {"--set-server"},
      {"--quarantine-restore"},
      {"--quarantine-delete"},
      {"--quarantine-allow"},
  };
  for (const auto& args : cases) {
    // The empty argument list is labelled "(none)" so that args[0] is never read on an empty
    // vector.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // Each case gets a fresh base, so the directory checks below cannot pass on directories left
    // behind by an earlier case.
    TempDir base;
    auto r = run_agent(args, {.base = base.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(usage_text(testutil::agent_exe()), r.out);
    // Start-up ran all the same: the directories exist.
    EXPECT_TRUE(fs::is_directory(base.path() / "etc"));
    EXPECT_TRUE(fs::is_directory(base.path() / "var/quarantine"));
  }
}

// Only the first argument picks the command; words after --version are not checked, and nothing
// goes to stderr.
TEST(Cli, VersionIgnoresFurtherArguments) {
  auto r = run_agent({"--version", "--status", "x"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Halvern 1.14.0 (linux)\n", r.out);
  EXPECT_EQ("", r.err);
}

// Every field shows its unset form here. Signatures still report v0 with one loaded, and the
// command exits 0 even though protection is inactive.
TEST(Cli, StatusOnFreshInstallation) {
  auto r = run_agent({"--status"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Halvern 1.14.0 (linux)\n"
            "Server:    (not set)\n"
            "Install:   (not registered)\n"
            "Signatures: v0 (1 loaded)\n"
            "Scanned:   0 files   Detected: 0 threats\n"
            "Last quick: never   Last full: never\n"
            "Protection: INACTIVE (daemon not running)\n"
            "Daemon:    not running\n"
            "Realtime:  unknown\n"
            "Heartbeat: unknown\n"
            "Reports waiting: 0\n"
            "Update:    never checked\n"
            "Allow-list: 0 entries\n"
            "Exclusions: 0 paths\n"
            "Heuristics: arrivals\n"
            "Fleet policy: none received\n"
            "Rules:     0 files\n",
            r.out);
}

// Stored values longer than a status field are cut rather than refused. A 600-byte URL shows as
// its first 511 bytes, an 80-byte install id as 63, and a 40-digit signature version as 31. An
// empty last_full prints as "never".
TEST(Cli, StatusShowsStoredStateWithinItsBounds) {
  TempDir base;
  base.write("etc/config", "server_url=" + std::string(600, 'u') + "\ninstall_id=" + std::string(80, 'i') +
                               "\nsigs_version=" + std::string(40, '7') + "\n");
  base.write("var/stats", "scanned=12\ndetected=3\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n");
  auto r = run_agent({"--status"}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Server:    " + std::string(511, 'u') + "\n"));
  EXPECT_NE(std::string::npos, r.out.find("Install:   " + std::string(63, 'i') + "\n"));
  EXPECT_NE(std::string::npos, r.out.find("Signatures: v" + std::string(31, '7') + " (1 loaded)\n"));
  EXPECT_NE(std::string::npos, r.out.find("Scanned:   12 files   Detected: 3 threats\n"));
  EXPECT_NE(std::string::npos, r.out.find("Last quick: 2026-12-06T03:00:00Z   Last full: never\n"));
}

// The trailing "extra" is ignored. The URL is stored exactly as typed, trailing slash included, in
// a file with mode 0600, and a later --status reads it back unchanged.
TEST(Cli, SetServerStoresTheUrlAsGiven) {
  TempDir base;
  auto r = run_agent({"--set-server", "https://mgmt.example.invalid/agent/", "extra"}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("server URL set to https://mgmt.example.invalid/agent/\n", r.out);
  fs::path cfg = base.path() / "etc/config";
  EXPECT_EQ("server_url=https://mgmt.example.invalid/agent/\n", testutil::read_file(cfg));
  struct stat st;
  ASSERT_EQ(0, ::stat(cfg.c_str(), &st));
  // Masking with 0777 keeps only the permission bits, so the file-type bits in st_mode do not
  // affect the comparison.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  auto s = run_agent({"--status"}, {.base = base.str()});
  EXPECT_NE(std::string::npos, s.out.find("Server:    https://mgmt.example.invalid/agent/\n"));
}

TEST(Cli, SetServerRefusesWhatItCouldOnlyStoreCut) {
  TempDir base;
  base.write("etc/config", "server_url=https://old.invalid\n");
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"https://a.invalid\ninstall_id=evil", "the URL holds a line break"},
      {"https://a.invalid\r", "the URL holds a line break"},
      {"https://a.invalid/" + std::string(1024 - 18, 'p'), "the URL is longer than 1023 bytes"},
  };
  for (const Case& c : cases) {
    // The trace uses the size because the URLs hold line breaks or run to a kilobyte.
    SCOPED_TRACE(c.url.size());
    auto r = run_agent({"--set-server", c.url}, {.base = base.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("could not store server URL: " + c.reason + "\n", r.out);
    EXPECT_EQ("server_url=https://old.invalid\n", testutil::read_file(base.path() / "etc/config"));
  }
  // The longest URL the agent uses whole is stored whole.
  const std::string longest = "https://a.invalid/" + std::string(1023 - 18, 'p');
  // The accepted URL replaces the old server_url instead of being added beside it.
  auto r = run_agent({"--set-server", longest}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("server_url=" + longest + "\n", testutil::read_file(base.path() / "etc/config"));
}

// The refused list covers a misspelt or one-slash scheme, no scheme, a non-http scheme, an empty
// host (bare, port only, or userinfo only), port 0 or above 65535, an empty or non-numeric port, a
// space in the host, an unclosed IPv6 bracket and the empty string. All of them give the same
// message.
TEST(Cli, SetServerTakesOnlyAnHttpOrHttpsUrlWithAHost) {
  TempDir base;
  base.write("etc/config", "server_url=https://old.invalid\n");
  const char* refused[] = {"htp:/oops", "http:/one-slash", "server.example:8443", "ftp://server.example/",
                           "http://", "https://:8443/", "http://user@/", "http://host:0/", "http://host:65536/",
                           "http://host:/", "http://host:80x/", "http://ho st/", "http://[::1/", ""};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto r = run_agent({"--set-server", url}, {.base = base.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("could not store server URL: not an http:// or https:// URL with a host (such as "
              "http://server.example:8443)\n",
              r.out);
    EXPECT_EQ("server_url=https://old.invalid\n", testutil::read_file(base.path() / "etc/config"));
  }
  // The accepted list shows that the scheme matches regardless of case, that bracketed IPv6 with a
  // query and fragment passes, and that userinfo with port 65535 passes.
  const char* taken[] = {"http://127.0.0.1:9/", "HTTPS://Server.Example", "https://[::1]:8443/agents?x#y",
                         "http://user:pw@host:65535/path"};
  for (const char* url : taken) {
    SCOPED_TRACE(url);
    auto r = run_agent({"--set-server", url}, {.base = base.str()});
    EXPECT_EQ(0, r.status) << r.out;
    // An accepted URL is stored as given, with no case folding or normalisation.
    EXPECT_EQ(std::string("server_url=") + url + "\n", testutil::read_file(base.path() / "etc/config"));
  }
}

// mount(2) needs root. The error text is the config path followed by the system error string.
// After each failure the old URL stays in effect.
TEST(Cli, SetServerOnAReadOnlyOrFullFileSystemFailsAndKeepsTheOldUrl) {
  SKIP_UNLESS_ROOT();
  TempDir base;
  const std::string etc = base.str() + "/etc";
  base.write("etc/config", "server_url=https://old.invalid\ninstall_id=abc\n");
  testutil::run_in_sandbox([&] {
    // Read-only: the directory bound onto itself, then made read-only.
    ASSERT_EQ(0, ::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr));
    // Read-only cannot be set in the same call that creates a bind mount, so the bind is remounted
    // with MS_RDONLY as a second step.
    ASSERT_EQ(0, ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    auto r = run_agent({"--set-server", "https://new.invalid"}, {.base = base.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("could not store server URL: " + etc + "/config: Read-only file system\n", r.out);
    EXPECT_NE(std::string::npos, run_agent({"--status"}, {.base = base.str()}).out.find("Server:    https://old.invalid\n"));
    // Unmounting makes the directory writable again before the tmpfs step.
    ASSERT_EQ(0, ::umount(etc.c_str()));

    // Full: a small file system holding the configuration and a filler.
    const std::string config = testutil::read_file(etc + "/config");
    ASSERT_EQ(0, ::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k"));
    testutil::write_file(etc + "/config", config);
    // cat runs until the 64k tmpfs is full. Its error is discarded and its status is not checked,
    // because it is meant to fail.
    testutil::run_sh("cat /dev/zero > '" + etc + "/filler' 2>/dev/null");
    r = run_agent({"--set-server", "https://new.invalid"}, {.base = base.str()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("could not store server URL: " + etc + "/config: No space left on device\n", r.out);
    EXPECT_EQ(config, testutil::read_file(etc + "/config"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(etc)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // After the failed write, only "config" and "filler" remain in the directory.
    EXPECT_EQ((std::vector<std::string>{"config", "filler"}), left);  // no temporary file stays
    ::unlink((etc + "/filler").c_str());
    // With the filler removed, the same command succeeds.
    r = run_agent({"--set-server", "https://new.invalid"}, {.base = base.str()});
    EXPECT_EQ(0, r.status);
    // The rewritten file keeps install_id but lists it ahead of server_url, so the key order of
    // the file is not preserved.
    EXPECT_EQ("install_id=abc\nserver_url=https://new.invalid\n", testutil::read_file(etc + "/config"));
  });
}

// Temporary files are named <name>.tmp.<pid>.<n>. Files tagged with a pid that no longer runs are
// deleted at start-up, even by --version. The file tagged with pid 1 names a live process, so it
// is kept.
TEST(Cli, StaleTemporaryFilesAreSweptAtStart) {
  TempDir base;
  pid_t dead = ::fork();
  // The child exits at once through _exit, which skips the test framework's exit handlers. waitpid
  // then reaps it, so its pid is known not to be running.
  if (dead == 0) ::_exit(0);
  int st;
  ::waitpid(dead, &st, 0);
  const std::string d = std::to_string(dead);
  const std::string stale[] = {"etc/config.tmp." + d + ".0", "var/stats.tmp." + d + ".3",
                                "var/signatures.idx.tmp." + d + ".1", "var/allow.db.tmp." + d + ".2",
                                "var/scan.cache.tmp." + d + ".7"};
  for (const std::string& name : stale) base.write(name, "half written");
  base.write("etc/config.tmp.1.0", "init still runs");
  ASSERT_EQ(0, run_agent({"--version"}, {.base = base.str()}).status);
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(base.path() / name)) << name;
  EXPECT_TRUE(fs::exists(base.path() / "etc/config.tmp.1.0"));
}

// When HLV_BASE is unset or empty, the system locations are used. Otherwise etc and var are joined
// under the base with "/" and no normalisation, so a trailing slash gives "//". A relative base is
// made absolute against the working directory at the moment from_environment runs. Each file path
// is the etc or data directory plus a fixed name.
TEST(Cli, HlvBaseRelocatesEveryPath) {
  struct Case {
    const char* base;  // nullptr: unset
    std::string etc;
    std::string data;
  };
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {nullptr, "/etc/halvern", "/var/lib/halvern"},
      {"", "/etc/halvern", "/var/lib/halvern"},
      {"/opt/x", "/opt/x/etc", "/opt/x/var"},
      {"/opt/x/", "/opt/x//etc", "/opt/x//var"},  // taken as it stands
      // Fixed against the working directory of the start, which --daemon
      // leaves for "/" before it touches any of its files.
      {"rel/x", cwd + "/rel/x/etc", cwd + "/rel/x/var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(unset)");
    // The overwrite flag of 1 replaces the previous case's value. The variable is unset after the
    // loop so that later tests in this process do not inherit it.
    if (c.base) ::setenv("HLV_BASE", c.base, 1);
    else ::unsetenv("HLV_BASE");
    const AgentPaths p = AgentPaths::from_environment();
    EXPECT_EQ(c.etc, p.etc);
    EXPECT_EQ(c.data, p.data);
    EXPECT_EQ(c.etc + "/config", p.config);
    EXPECT_EQ(c.etc + "/exclude", p.exclude);
    EXPECT_EQ(c.data + "/signatures.db", p.signatures);
    EXPECT_EQ(c.data + "/allow.db", p.allow);
    EXPECT_EQ(c.data + "/quarantine", p.quarantine);
    EXPECT_EQ(c.data + "/stats", p.stats);
  }
  ::unsetenv("HLV_BASE");
}

// If the directories were made through a shell, the embedded $(touch pwned) would create "pwned"
// in the agent's working directory. That directory is set to dir, where the check below looks.
TEST(Cli, DirectoriesCreatedWithoutAShell) {
  // A base holding quotes and shell syntax is just a name.
  TempDir dir;
  std::string base = dir.str() + "/it's $(touch pwned); a \"base\"/deeper";
  ::umask(022);
  auto r = run_agent({"--version"}, {.base = base, .cwd = dir.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(fs::is_directory(base + "/etc"));
  EXPECT_TRUE(fs::is_directory(base + "/var/quarantine"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  struct stat st;
  ASSERT_EQ(0, ::stat((base + "/etc").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);  // 0777 less the umask
  ASSERT_EQ(0, ::stat((base + "/var/quarantine").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);  // quarantine is private
  // Existing directories are accepted; a file in the way is no failure.
  r = run_agent({"--version"}, {.base = base});
  EXPECT_EQ(0, r.status);
  TempDir blocked;
  // A regular file where etc should be does not stop start-up: --status still exits 0.
  blocked.write("etc", "not a directory");
  r = run_agent({"--status"}, {.base = blocked.str()});
  EXPECT_EQ(0, r.status);
}
