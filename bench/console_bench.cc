// How long the console takes to render the hosts page over a fleet of
// 10,000 hosts (SQLite by default; PostgreSQL when RUVUVARO_BENCH_PG names a
// database URL), through a real HTTP client against the ConsoleServer. The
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
#include "server/console_store.h"
#include "server/password.h"
#include "server/secrets.h"

namespace {

constexpr int kHosts = 10000;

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
    const std::int64_t now = std::time(nullptr);
    std::vector<HostState> states;
    for (int i = 0; i < kHosts; ++i) {
      NewHost h{random_install_id(), secret_hash("t"), "host-" + std::to_string(i),
                "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                i % 3 ? "1.14.0" : "1.13.0", "linux", now - 7200};
      DbStatus st;
      fleet->enrol_host(h, std::nullopt, &st);
      states.push_back({h.install_id, h.hostname, h.address, h.version, "linux", 3, 100, 0, "", "", 0, "", "",
                        now - (i % 5 ? 60 : 3600) - i % 97});
    }
    fleet->write_states(states);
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

void BM_ReferenceStylesheet(benchmark::State& s) { get(s, Console::css_path()); }
void BM_HostsFirstPage(benchmark::State& s) { get(s, "/hosts"); }
void BM_HostsPage500Rows(benchmark::State& s) { get(s, "/hosts?per=500"); }
void BM_HostsDeepPage(benchmark::State& s) {
  // The page after 9,000 hosts, as a keyset cursor reaches it.
  Fixture& f = fixture();
  ConsoleStore store(*f.fleet);
  HostQuery q;
  q.limit = 9000;
  std::vector<Host> hosts;
  store.hosts(q, std::time(nullptr), &hosts, nullptr);
  get(s, "/hosts?after=" + host_cursor(hosts.back()) + "&from=9001");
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
