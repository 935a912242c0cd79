// Test support for the management server: fresh databases on each engine
// the machine offers, and the built server executable as a process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "server/store.h"
#include "test_util.h"

namespace servertest {

inline const char* server_exe() { return RUVUVARO_SERVER_EXE; }

// A fresh, empty database. "sqlite" lives in a TempDir; "postgresql" is a
// new database on the server that scripts/test started (RUVUVARO_TEST_PG,
// a libpq URL of its maintenance database), dropped afterwards.
class TestDb {
 public:
  explicit TestDb(const std::string& engine);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;
  // The URL db_open takes.
  const std::string& url() const { return url_; }
  // The options that point the server's commands at it, with `data` as the
  // data directory.
  std::vector<std::string> options(const std::string& data) const;

 private:
  std::unique_ptr<testutil::TempDir> dir_;
  std::string url_;
  std::string pg_name_;
};

// The engines the tests run on: "sqlite" and "postgresql". The test list is
// made when the tests are built, so both are always there; a test on
// "postgresql" skips itself (SKIP_UNLESS_ENGINE) when no test server runs.
std::vector<std::string> engines();
// Why PostgreSQL tests are skipped, "" when they run.
std::string postgres_missing();

// A store on a fresh database of the engine the test is given, its schema
// brought up to date in SetUp (a test on "postgresql" skips itself when no
// test server runs).
class MigratedStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  explicit MigratedStoreTest(int connections = 4) : store(db.url(), connections) {}
  void SetUp() override;
  TestDb db{GetParam()};
  Store store;
  int applied = 0;  // the steps the migration applied
};

// ruvuvaro-server serve on a free loopback port, with `args` (--data and
// the rest) added.
class ServerProcess {
 public:
  // Starts and waits until it listens.
  explicit ServerProcess(const std::vector<std::string>& args);
  ~ServerProcess();
  bool started() const { return !base_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  // The console's base URL ("" when it did not say).
  std::string console_url();
  // SIGTERM, then the exit status (-1 when it did not end within 30 s).
  int stop();
  testutil::AgentProcess proc;

 private:
  std::string base_url_;
  testutil::TempDir scratch_;
  int status_ = -2;  // -2: not stopped yet
};

// Runs a command of the server executable (`args` after the program name),
// `input` on its standard input.
testutil::RunResult server_cmd(const std::vector<std::string>& args, const std::string& input = "");

// An engine update to publish, in `dir`: a copy of the built agent as
// bin/ruvuvaro for the update to replace, and engine.tar.gz holding a
// script that answers --version as `version`.
struct EngineUpdate {
  std::string target;   // the copy of the agent
  std::string package;  // the .tar.gz
  std::string engine;   // the script, as it must be found at `target` after the update
};
EngineUpdate engine_update(const testutil::TempDir& dir, const std::string& version);

}  // namespace servertest

#define SKIP_UNLESS_ENGINE(engine)                                                      \
  do {                                                                                  \
    if ((engine) == std::string("postgresql") && !servertest::postgres_missing().empty()) \
      GTEST_SKIP() << servertest::postgres_missing();                                   \
  } while (0)
