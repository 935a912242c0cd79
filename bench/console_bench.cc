// How long the console takes to render its pages over a fleet of 10,000
// hosts (RUVUVARO_BENCH_HOSTS: another number) and their detections
// (RUVUVARO_BENCH_DETECTIONS, default 100,000, spread over the last 30
// days), on SQLite by default; PostgreSQL when RUVUVARO_BENCH_PG names a
// database URL; through a real HTTP client against the ConsoleServer. The
// reference, measured in the same run, is the same server answering its
// stylesheet: the HTTP floor under every page.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON -DAGENT_TESTS=OFF
//   cmake --build build/bench --target console_bench && build/bench/console_bench
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "server/console.h"
#include "server/console_app.h"
#include "server/console_assets.h"
#include "server/console_views.h"
#include "server/console_store.h"
#include "server/password.h"
#include "server/secrets.h"

namespace {

std::int64_t size_from(const char* name, std::int64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : otherwise;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> fleet;
  std::unique_ptr<ConsoleServer> server;
  std::thread serving;
  std::string cookie, engine;

  Fixture() {
    const char* pg = std::getenv("RUVUVARO_BENCH_PG");
    std::string url;
    if (pg && *pg) {
      url = pg;
      engine = "postgresql";
    } else {
      char tmpl[] = "/var/tmp/console-bench-XXXXXX";
      dir = mkdtemp(tmpl);
      url = "sqlite:" + dir + "/server.db";
      engine = "sqlite";
    }
    fleet = std::make_unique<Store>(url, 8);
    int applied = 0;
    std::string why;
    if (fleet->migrate(&applied, &why) != DbStatus::ok) {
      std::fprintf(stderr, "cannot migrate: %s\n", why.c_str());
      std::exit(1);
    }
    ConsoleStore store(*fleet);
    bool exists = false;
    store.add_user("bench", Role::admin, password_hash("bench-password"), 0, &exists);
    // Made in the database, as both engines can: a counter from a
    // recursive query. A third of the hosts run an older agent; a fifth were
    // last seen an hour ago, the others within two minutes.
    const std::int64_t now = std::time(nullptr);
    const std::int64_t hosts = size_from("RUVUVARO_BENCH_HOSTS", 10000);
    const std::int64_t detections = size_from("RUVUVARO_BENCH_DETECTIONS", 100000);
    {
      DbPool::Lease db = fleet->pool().acquire();
      const char* steps[] = {
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $1) "
          "INSERT INTO hosts (install_id, token_hash, group_id, hostname, address, version, platform, sigs_version, "
          "scanned, first_seen, last_seen, state_at) "
          "SELECT 'h' || i, 't', 1, 'host-' || i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), "
          "CASE WHEN i % 3 = 0 THEN '1.13.0' ELSE '1.14.0' END, 'linux', 3, 100, $2 - 7200, "
          "$2 - CASE WHEN i % 5 = 0 THEN 3600 ELSE 60 END - i % 97, 0 FROM n",
          "INSERT INTO host_days (day, install_id) SELECT last_seen / 86400, install_id FROM hosts",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $3) "
          "INSERT INTO detections (install_id, hostname, address, received_at, threat, path, action) "
          "SELECT 'h' || (i % $1), 'host-' || (i % $1), '10.0.0.1', $2 - (i * 37) % (30 * 86400), "
          "'Threat.Family-' || (i % 50), '/home/user/file-' || i, 'quarantined' FROM n",
          // As add_detection counts them.
          "INSERT INTO detection_hours (hour, slot, n) SELECT received_at / 3600, 0, COUNT(*) FROM detections "
          "GROUP BY received_at / 3600",
      };
      for (const char* step : steps) {
        const std::string sql = step;
        DbParams params;
        if (sql.find("$1") != std::string::npos) params = {hosts, now};
        if (sql.find("$3") != std::string::npos) params.push_back(detections);
        DbResult r = db->exec(sql, params);
        if (!r.ok()) {
          std::fprintf(stderr, "cannot seed: %s\n", r.error.c_str());
          std::exit(1);
        }
      }
      db->exec_script("ANALYZE");
    }
    ConsoleOptions o;
    o.listen = "127.0.0.1:0";
    server = std::make_unique<ConsoleServer>(*fleet, o);
    if (!server->bind(&why)) {
      std::fprintf(stderr, "cannot bind: %s\n", why.c_str());
      std::exit(1);
    }
    serving = std::thread([this] { server->run(); });
    httplib::Client c("127.0.0.1", server->port());
    auto r = c.Post("/login", {{"Origin", server->base_url()}}, "name=bench&password=bench-password",
                    "application/x-www-form-urlencoded");
    const std::string set = r ? r->get_header_value("Set-Cookie") : "";
    cookie = set.substr(0, set.find(';'));
  }
  ~Fixture() {
    server->stop();
    serving.join();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void get(benchmark::State& state, const std::string& path) {
  Fixture& f = fixture();
  httplib::Client c("127.0.0.1", f.server->port());
  c.set_keep_alive(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get(path.c_str(), {{"Cookie", f.cookie}});
    if (!r || r->status != 200) {
      state.SkipWithError(("GET " + path + " failed").c_str());
      return;
    }
    bytes = r->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(f.engine);
}

void BM_ReferenceStylesheet(benchmark::State& s) { get(s, console_css_path()); }
void BM_HostsFirstPage(benchmark::State& s) { get(s, "/hosts"); }
void BM_HostsPage500Rows(benchmark::State& s) { get(s, "/hosts?per=500"); }
void BM_HostsDeepPage(benchmark::State& s) {
  // The page after nine tenths of the hosts, as a keyset cursor reaches it.
  Fixture& f = fixture();
  HostQuery q;
  q.limit = static_cast<std::size_t>(size_from("RUVUVARO_BENCH_HOSTS", 10000) * 9 / 10);
  std::vector<Host> hosts;
  f.fleet->hosts(q, std::time(nullptr), &hosts, nullptr);
  get(s, "/hosts?after=" + host_cursor(hosts.back()) + "&from=" + std::to_string(q.limit + 1));
}
void BM_HostsFiltered(benchmark::State& s) { get(s, "/hosts?status=offline&version=1.13.0&q=host-1"); }
void BM_HostsCsvAll(benchmark::State& s) { get(s, "/hosts.csv"); }
void BM_Dashboard(benchmark::State& s) { get(s, "/"); }

BENCHMARK(BM_ReferenceStylesheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsPage500Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsDeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsCsvAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
