// What `cmake --install` puts in place for the management server: the
// program and the units that re-sign its update manifest every day, the
// service starting the program where this installation put it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::TempDir;

TEST(ServerInstall, ResignTimerComesWithTheServer) {
  TempDir dest;
  RunResult r = testutil::run({CMAKE_COMMAND, "--install", BINARY_DIR, "--component", "server", "--prefix", dest.str()},
                              {.timeout_ms = 120000});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const fs::path program = dest.path() / "bin/ruvuvaro-server";
  EXPECT_EQ(0, access(program.c_str(), X_OK));
  const fs::path units = dest.path() / "lib/systemd/system";
  const std::string service = testutil::read_file(units / "ruvuvaro-server-resign.service");
  EXPECT_NE(std::string::npos,
            service.find("\nExecStart=" + program.string() + " resign --data /var/lib/ruvuvaro-server\n"))
      << service;
  EXPECT_NE(std::string::npos, service.find("\nConditionPathExists=/var/lib/ruvuvaro-server/update-key.pem\n"));
  const std::string timer = testutil::read_file(units / "ruvuvaro-server-resign.timer");
  EXPECT_NE(std::string::npos, timer.find("\nOnCalendar=daily\n")) << timer;
  EXPECT_NE(std::string::npos, timer.find("\nWantedBy=timers.target\n")) << timer;
  for (const char* unit : {"ruvuvaro-server-resign.service", "ruvuvaro-server-resign.timer"}) {
    struct stat st;
    ASSERT_EQ(0, stat((units / unit).c_str(), &st)) << unit;
    EXPECT_EQ(0644u, st.st_mode & 07777) << unit;
  }
  // systemd's own reading of the two, where it is there.
  if (fs::exists("/usr/bin/systemd-analyze")) {
    r = testutil::run({"/usr/bin/systemd-analyze", "verify", (units / "ruvuvaro-server-resign.service").string(),
                       (units / "ruvuvaro-server-resign.timer").string()},
                      {});
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
}

}  // namespace
