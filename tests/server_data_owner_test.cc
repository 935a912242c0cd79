// The server's commands run by root on a data directory that belongs to
// another user (the service's, as the package sets it up): everything they
// leave there is that user's, the files root named stay readable by root
// alone, the audit log still names root, and the service, run as that
// user, goes on using what they made.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/console_store.h"
#include "server_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::TempDir;

// An owner without an account: the directory's group is the one taken.
constexpr uid_t kOwner = 4242;
constexpr gid_t kOwnerGroup = 4243;

TEST(ServerDataOwner, RootCommandsLeaveTheDataDirectoryToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs commands as root on a directory of another user";
  TempDir t;
  ASSERT_EQ(0, chmod(t.str().c_str(), 0755));
  const fs::path data = t.path() / "data";
  fs::create_directory(data);
  ASSERT_EQ(0, chmod(data.c_str(), 0700));
  ASSERT_EQ(0, chown(data.c_str(), kOwner, kOwnerGroup));
  // What the administrator names lies where only root may read.
  const fs::path mine = t.path() / "root-only";
  t.write("root-only/sigs.db", std::string(64, 'c') + " Test.Sample\n");
  ASSERT_EQ(0, chmod(mine.c_str(), 0700));
  const std::string key = (mine / "release-key.pem").string();

  struct Step {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Step> steps = {
      {{"keygen", "--key", key}, ""},  // not in the data directory: as root
      {{"group", "add", "lab"}, ""},
      {{"user", "add", "ada", "--role", "admin"}, "ada-secret-password\n"},
      {{"enrol", "add", "--group", "lab"}, ""},
      {{"publish-sigs", (mine / "sigs.db").string(), "--key", key}, ""},
      {{"keygen"}, ""},
      {{"resign"}, ""},
  };
  for (const Step& s : steps) {
    std::vector<std::string> argv = {servertest::server_exe()};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    argv.insert(argv.end(), {"--data", data.string()});
    RunResult r = testutil::run(argv, {.timeout_ms = 60000, .input = s.input});
    ASSERT_EQ(0, r.status) << s.args[0] << ": " << r.out << r.err;
  }

  struct stat st;
  ASSERT_EQ(0, stat(key.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  for (const char* made : {"server.db", "update-key.pem", "updates/manifest-linux.json.sig"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(data / made))) << made;
  }
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    ASSERT_EQ(0, lstat(e.path().c_str(), &st));
    EXPECT_EQ(kOwner, st.st_uid) << e.path();
    EXPECT_EQ(kOwnerGroup, st.st_gid) << e.path();
    ++seen;
  }
  EXPECT_GT(seen, 5);

  // The service's identity reads and writes all of it.
  const std::vector<std::string> as_owner = {"/usr/bin/setpriv", "--reuid", std::to_string(kOwner), "--regid",
                                             std::to_string(kOwnerGroup), "--clear-groups", servertest::server_exe()};
  auto owner_cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), as_owner.begin(), as_owner.end());
    args.insert(args.end(), {"--data", data.string()});
    return testutil::run(args, {.timeout_ms = 60000});
  };
  RunResult r = owner_cmd({"user", "list"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("ada")) << r.out;
  r = owner_cmd({"group", "add", "lab2"});
  EXPECT_EQ(0, r.status) << r.err;
  r = owner_cmd({"resign"});
  EXPECT_EQ(0, r.status) << r.err;

  Store fleet("sqlite:" + (data / "server.db").string(), 1);
  std::vector<AuditEntry> entries;
  ASSERT_EQ(DbStatus::ok, ConsoleStore(fleet).audit_log(0, 100, &entries));
  std::vector<std::string> actors;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) actors.push_back(e->actor + " " + e->action);
  const std::string owner = "cli:" + std::to_string(kOwner);
  EXPECT_EQ((std::vector<std::string>{"cli:root group.add", "cli:root user.add", "cli:root enrolment.add",
                                      "cli:root updates.publish-sigs", "cli:root updates.keygen",
                                      "cli:root updates.resign", owner + " group.add", owner + " updates.resign"}),
            actors);
}

}  // namespace
