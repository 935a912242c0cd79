#include "state/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/agent.h"
#include "test_util.h"

using testutil::AgentBase;
using testutil::read_file;
using testutil::write_file;

TEST(CfgGet, KeyMatchingRules) {
  struct Case {
    std::string file;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"", "server_url", ""},                               // no file: empty store
      {"a=1\na=2\n", "a", "1"},                             // first line wins
      {"xtoken=1\ntoken=2\n", "token", "2"},                // not inside another key
      {"token_old=5\n", "token", ""},                       // not a prefix of a longer key
      {"token = 2\n", "token", ""},                         // no trimming around '='
      {" token=2\n", "token", ""},                          // key must start the line
      {"token=2\r\n", "token", "2"},                        // CR ends the value
      {"token=", "token", ""},                              // empty value, no LF
      {"a=1\ntoken=last", "token", "last"},                 // value ends with the image
      {"k=" + std::string(1500, 'v') + "\n", "k", std::string(1023, 'v')},
      {std::string(8191, '#') + "\nk=1\n", "k", ""},        // beyond the 8191 bytes loaded
      {std::string(8187, '#') + "\nk=12\n", "k", "1"},      // cut by the load limit
  };
  AgentBase base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 40));
    if (c.file.empty()) ::unlink(agent_paths().config.c_str());
    else write_file(agent_paths().config, c.file);
    cfg_load();
    EXPECT_EQ(c.want, cfg_get(c.key));
  }
}

TEST(CfgGet, ResultsLiveThroughThreeFurtherLookups) {
  AgentBase base;
  write_file(agent_paths().config, "a=1\nb=2\nc=3\nd=4\n");
  cfg_load();
  const char* first = cfg_get("a");
  cfg_get("b");
  cfg_get("c");
  cfg_get("d");
  EXPECT_STREQ("1", first);
  cfg_set("zzz", "9");  // loads and sets do not touch handed-out results
  EXPECT_STREQ("1", first);
  cfg_get("missing");  // the fifth lookup reuses the first one's buffer
  EXPECT_STREQ("", first);
}

TEST(CfgSet, RewritesTheWholeFile) {
  struct Case {
    std::string before;
    const char* key;
    const char* value;
    std::string after;
  };
  const Case cases[] = {
      {"", "server_url", "https://x", "server_url=https://x\n"},
      {"a=1\nb=2\n", "a", "3", "b=2\na=3\n"},                  // the key moves last
      {"a=1\na=2\n", "a", "3", "a=3\n"},                       // every line of the key goes
      {"token_old=5\n", "token", "1", "token_old=5\ntoken=1\n"},
      {"a=1", "b", "2", "a=1\nb=2\n"},                         // last line gains its LF
      {"a=1\n\nb=2\n", "c", "3", "a=1\n\nb=2\nc=3\n"},         // empty lines kept
      {"a=1\r\n# note\n", "b", "2", "a=1\r\n# note\nb=2\n"},   // CR and comments kept
      {"a=1\n", "a", "", "a=\n"},                              // empty value
      {"k=" + std::string(1200, 'v') + "\n", "b", "2",
       "k=" + std::string(1097, 'v') + "\nb=2\n"},             // kept lines cut at 1099
  };
  AgentBase base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 40) + " | " + c.key);
    if (c.before.empty()) ::unlink(agent_paths().config.c_str());
    else write_file(agent_paths().config, c.before);
    cfg_load();
    EXPECT_EQ(0, cfg_set(c.key, c.value));
    EXPECT_EQ(c.after, read_file(agent_paths().config));
    struct stat st;
    ASSERT_EQ(0, ::stat(agent_paths().config.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
}

TEST(CfgSet, RefusesWhatCouldOnlyBeStoredCut) {
  AgentBase base;
  std::string filler;
  while (filler.size() < 8180) filler += "# " + std::string(97, 'f') + "\n";  // 100-byte lines
  filler.resize(8180);
  filler.back() = '\n';
  write_file(agent_paths().config, filler);
  cfg_load();
  // "server_url=" and the value would not fit the 8191 bytes a load reads.
  EXPECT_EQ(-EOVERFLOW, cfg_set("server_url", "https://example.invalid/long/path"));
  EXPECT_EQ(filler, read_file(agent_paths().config));
  EXPECT_EQ(0, cfg_set("a", "1"));  // 4 bytes still fit: 8184 in all
  EXPECT_EQ(filler + "a=1\n", read_file(agent_paths().config));

  write_file(agent_paths().config, "a=1\n");
  cfg_load();
  EXPECT_EQ(-EOVERFLOW, cfg_set("b", std::string(1024, 'v').c_str()));
  EXPECT_EQ(-EINVAL, cfg_set("b", "x\ny=1"));  // a value is one line
  EXPECT_EQ(-EINVAL, cfg_set("b", "x\rz"));
  EXPECT_EQ("a=1\n", read_file(agent_paths().config));
  EXPECT_EQ(0, cfg_set("b", std::string(1023, 'v').c_str()));
  EXPECT_EQ(std::string(1023, 'v'), cfg_get("b"));
}

TEST(CfgSet, LeftoverTemporaryFileDoesNotDisturbTheStore) {
  // A crash between writing the new file and renaming it leaves only a
  // temporary beside "config"; the real file is whole.
  AgentBase base;
  write_file(agent_paths().config, "install_id=abc\ntoken=t0k\n");
  write_file(agent_paths().config + ".tmp.99999.0", "install_id=ab");
  cfg_load();
  EXPECT_STREQ("abc", cfg_get("install_id"));
  EXPECT_STREQ("t0k", cfg_get("token"));
  cfg_set("scan_hours", "6");
  EXPECT_EQ("install_id=abc\ntoken=t0k\nscan_hours=6\n", read_file(agent_paths().config));
}

TEST(CfgSet, KeepsAnotherProcesssChange) {
  // This process loaded the file before another one set server_url; its own
  // set of scan_hours must not undo that.
  AgentBase base;
  write_file(agent_paths().config, "install_id=abc\n");
  cfg_load();
  write_file(agent_paths().config, "install_id=abc\nserver_url=https://new.invalid\n");
  cfg_set("scan_hours", "6");
  EXPECT_EQ("install_id=abc\nserver_url=https://new.invalid\nscan_hours=6\n", read_file(agent_paths().config));
}

TEST(CfgSet, ConcurrentWritersLoseNothing) {
  AgentBase base;
  constexpr int kProcs = 6, kSets = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kSets; ++i) {
        cfg_load();
        cfg_set(("key" + std::to_string(p)).c_str(), std::to_string(i).c_str());
      }
      std::_Exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st;
    ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  }
  cfg_load();
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_EQ(std::to_string(kSets - 1), cfg_get(("key" + std::to_string(p)).c_str())) << p;
  }
}

TEST(CfgSet, UnwritableFileOrDirectoryChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AgentBase base;
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    bool file_exists;
    bool dir_writable;
  };
  const Case cases[] = {
      {"existing file not writable, directory writable", true, true},
      {"no file, directory not writable", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(agent_paths().config.c_str());
    if (c.file_exists) write_file(agent_paths().config, "a=1\n");
    ::chmod(agent_paths().config.c_str(), 0644);
    ASSERT_EQ(0, ::chown(agent_paths().etc.c_str(), c.dir_writable ? nobody : 0, 0));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresuid(nobody, nobody, nobody) != 0) std::_Exit(2);
      cfg_load();
      if (cfg_set("a", "2") != -EACCES) std::_Exit(3);  // the failure is told
      std::_Exit(cfg_get("a")[0] == (c.file_exists ? '1' : '\0') ? 0 : 1);
    }
    int st;
    ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));  // the image equals the unchanged file
    EXPECT_EQ(c.file_exists ? "a=1\n" : "", read_file(agent_paths().config));
    ::chown(agent_paths().etc.c_str(), 0, 0);
  }
}

TEST(CfgSet, FileUnreadableAtSetKeepsTheLoadedSettings) {
  // The file was read at start; when it cannot be read again at the set,
  // the set works from what was loaded rather than from an empty store.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AgentBase base;
  const uid_t nobody = 65534;
  write_file(agent_paths().config, "install_id=abc\ntoken=t0k\na=1\n");
  ASSERT_EQ(0, ::chown(agent_paths().etc.c_str(), nobody, 0));
  ASSERT_EQ(0, ::chown(agent_paths().config.c_str(), nobody, 0));
  ::chmod(agent_paths().config.c_str(), 0600);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(nobody, nobody, nobody) != 0) std::_Exit(2);
    cfg_load();
    ::chmod(agent_paths().config.c_str(), 0200);  // writable, no longer readable
    cfg_set("a", "2");
    std::_Exit(0);
  }
  int st;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_EQ("install_id=abc\ntoken=t0k\na=2\n", read_file(agent_paths().config));
  ::chown(agent_paths().etc.c_str(), 0, 0);
}
