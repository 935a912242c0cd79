/*
 * Gives the management-server tests their fixtures: a fresh database per engine, the built server
 * run as a background process or as a one-off command, and a packaged engine update. A PostgreSQL
 * database is made and dropped through the maintenance URL in RUVUVARO_TEST_PG. A SQLite database
 * is a file in a temporary directory. ServerProcess starts `serve` on ephemeral loopback ports and
 * reads its base URL from the standard-error log. MigratedStoreTest combines TestDb with a Store
 * and migrates the schema before each test body runs.
 */
#include "server_util.h"

#include <libpq-fe.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>

namespace servertest {

namespace {

const char* pg_admin_url() {
  // An unset or empty variable both mean "no PostgreSQL test server".
  const char* url = std::getenv("RUVUVARO_TEST_PG");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

// Runs one statement on the maintenance database; "" or the error.
std::string pg_admin(const std::string& sql) {
  // One connection per statement, always closed by PQfinish, including after a failed connect.
  PGconn* conn = PQconnectdb(pg_admin_url());
  std::string err;
  if (PQstatus(conn) != CONNECTION_OK) {
    err = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    // Only PGRES_COMMAND_OK counts as success, so the helper suits statements like CREATE or DROP
    // DATABASE that return no rows.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return err;
}

// The maintenance URL with another database name (its last path element).
std::string pg_url_for(const std::string& name) {
  // "…/maint?opt" becomes "…/<name>?opt". The query is kept aside, the path is cut after its last
  // '/', and the name and query are appended.
  std::string url = pg_admin_url();
  const std::size_t q = url.find('?');
  std::string query = q == std::string::npos ? "" : url.substr(q);
  url = url.substr(0, q);
  const std::size_t slash = url.rfind('/');
  return url.substr(0, slash + 1) + name + query;
}

}  // namespace

std::string postgres_missing() {
  if (pg_admin_url() == nullptr) return "no PostgreSQL test server (scripts/test starts one and sets RUVUVARO_TEST_PG)";
  return "";
}

std::vector<std::string> engines() { return {"sqlite", "postgresql"}; }

TestDb::TestDb(const std::string& engine) {
  if (engine == "sqlite") {
    dir_ = std::make_unique<testutil::TempDir>();
    url_ = "sqlite:" + dir_->str() + "/server.db";
    return;
  }
  // Without a server, url_ stays empty and SKIP_UNLESS_ENGINE skips the test before the store is
  // used.
  if (pg_admin_url() == nullptr) return;  // the test skips itself
  static std::atomic<int> counter{0};
  // "t<pid>_<n>", for example t4242_0 then t4242_1, keeps names distinct across concurrent test
  // processes and across fixtures in one process.
  pg_name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::string err = pg_admin("CREATE DATABASE " + pg_name_);
  EXPECT_EQ("", err);
  url_ = pg_url_for(pg_name_);
}

TestDb::~TestDb() {
  // WITH (FORCE) lets the drop succeed even while store connections to the database remain open.
  if (!pg_name_.empty()) pg_admin("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
}

std::vector<std::string> TestDb::options(const std::string& data) const {
  std::vector<std::string> o{"--data", data};
  // --db is passed only for PostgreSQL; the SQLite case gets only the data directory.
  if (!pg_name_.empty()) {
    o.push_back("--db");
    o.push_back(url_);
  }
  return o;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
  // Port 0 lets the system pick free loopback ports for both the API and the console.
  std::vector<std::string> argv{"serve", "--listen", "127.0.0.1:0", "--console-listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::AgentProcess::Options opt;
  opt.base = scratch_.str();
  opt.exe = server_exe();
  if (!proc.start(argv, opt)) return;
  // base_url_ is taken as the log text between "listening on " and the end of that line. Until it
  // is set, started() reports failure.
  const std::string marker = "listening on ";
  const std::size_t at = proc.wait_for(marker, 30000);
  if (at == std::string::npos) return;
  const std::size_t end = proc.wait_for("\n", 5000, at);
  if (end == std::string::npos) return;
  base_url_ = proc.err().substr(at, end - 1 - at);
}

std::string ServerProcess::console_url() {
  const std::string marker = "console listening on ";
  const std::size_t at = proc.wait_for(marker, 5000);
  if (at == std::string::npos) return "";
  const std::size_t end = proc.wait_for("\n", 5000, at);
  return end == std::string::npos ? "" : proc.err().substr(at, end - 1 - at);
}

ServerProcess::~ServerProcess() {
  if (proc.pid() > 0) stop();
}

int ServerProcess::stop() {
  // -2 means "not yet stopped"; later calls, including the destructor's, return the cached status
  // without signalling again.
  if (status_ != -2) return status_;
  proc.signal(SIGTERM);
  status_ = proc.wait_exit(30000);
  return status_;
}

testutil::RunResult server_cmd(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{server_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv, {.input = input});
}

EngineUpdate engine_update(const testutil::TempDir& dir, const std::string& version) {
  namespace fs = std::filesystem;
  EngineUpdate u;
  const fs::path target = dir.path() / "bin/ruvuvaro";
  fs::create_directories(target.parent_path());
  fs::copy_file(testutil::agent_exe(), target);
  u.target = target.string();
  // The script prints its version only for --version and otherwise exits 3.
  u.engine = "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Halvern " + version + " (linux)'; exit 0; }\nexit 3\n";
  dir.write("stage/pkg/ruvuvaro", u.engine);
  // The script is made executable before packing, so tar records an executable mode.
  fs::permissions(dir.path() / "stage/pkg/ruvuvaro", fs::perms(0755));
  u.package = dir.str() + "/engine.tar.gz";
  // -C stage with "." packs the stage contents with relative paths, so the archive holds
  // ./pkg/ruvuvaro.
  EXPECT_EQ(0, testutil::run({"/usr/bin/tar", "-czf", u.package, "-C", dir.str() + "/stage", "."}, {}).status);
  return u;
}

void MigratedStoreTest::SetUp() {
  // The skip comes first, so no migration is attempted against a missing PostgreSQL server.
  SKIP_UNLESS_ENGINE(GetParam());
  std::string why;
  // `applied` receives the number of migration steps run on the fresh database.
  ASSERT_EQ(DbStatus::ok, store.migrate(&applied, &why)) << why;
}

}  // namespace servertest
