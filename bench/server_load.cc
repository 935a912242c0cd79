// Load for the management server, as agents make it: every request on a
// new connection. Used by bench/server_load.sh.
//
//   server_load responder PORT
//       a bare cpp-httplib server on 127.0.0.1:PORT answering every POST with
//       a fixed heartbeat reply: the floor any server on that library meets
//       (the library the management server was served by before)
//   server_load responder-web PORT
//       the same on the management server's own HTTP layer (server/web.h,
//       with its 16 workers and the agents' port's bounds): that layer's floor
//   server_load enrol BASE_URL COUNT IDS_FILE
//       enrols COUNT hosts, writes "install_id token" lines to IDS_FILE
//   server_load heartbeat|detection BASE_URL[,BASE_URL...] IDS_FILE RATE SECONDS
//       offers RATE requests a second for SECONDS (RATE 0: as fast as the
//       threads go) from the hosts in IDS_FILE, round robin, to the servers
//       in turn
//   server_load fleet BASE_URL IDS_FILE INTERVAL SECONDS
//       each host of IDS_FILE sends a heartbeat every INTERVAL seconds (their
//       phases spread evenly over one interval, "next_heartbeat" honoured as
//       the agent does) for SECONDS; every command a reply hands out is
//       answered at once on /api/command-result ("done"), and each result the
//       server takes is printed as "result <command id> <Unix ms>"
//
// Results go to standard output as one line of name=value pairs. Latency is
// measured from when each request was due, so a server that falls behind
// shows it in its percentiles rather than in a lower offered rate.
//
// Threads: the load runs on a fixed set of sender threads that take request
// numbers from one atomic counter; each records its latencies in its own
// vector, merged after they are joined.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "server/web.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 48;
constexpr char kReply[] = R"({"ok":true,"policy_realtime":true,"policy_scan_hours":6})";

struct Target {
  std::string host;
  int port = 0;
  std::string prefix;  // path before /api
};

Target parse_base(const std::string& url) {
  Target t;
  std::string rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find('/');
  t.prefix = slash == std::string::npos ? "" : rest.substr(slash);
  rest = rest.substr(0, slash);
  const std::size_t colon = rest.rfind(':');
  t.host = rest.substr(0, colon);
  t.port = std::atoi(rest.substr(colon + 1).c_str());
  return t;
}

struct Identity {
  std::string id, token;
};

std::vector<Identity> read_ids(const std::string& path) {
  std::vector<Identity> ids;
  std::ifstream in(path);
  Identity i;
  while (in >> i.id >> i.token) ids.push_back(i);
  return ids;
}

std::string member(const std::string& body, const std::string& key) {
  const std::string pat = "\"" + key + "\":\"";
  const std::size_t at = body.find(pat);
  if (at == std::string::npos) return "";
  const std::size_t start = at + pat.size();
  return body.substr(start, body.find('"', start) - start);
}

// One POST on a connection of its own; the status (0: no reply), the reply
// through `reply`.
int post(const Target& t, const std::string& path, const std::string& body, std::string* reply) {
  httplib::Client c(t.host, t.port);
  c.set_keep_alive(false);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(30, 0);
  auto r = c.Post((t.prefix + path).c_str(), body, "application/json");
  if (!r) return 0;
  *reply = r->body;
  return r->status;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs `count` requests (or until `seconds` pass when count is 0) offered at
// `rate` a second (0: no pacing), each made by `make(n)`.
template <typename Make, typename Take>
int run_load(const std::vector<Target>& targets, const std::string& path, double rate, double seconds, std::size_t count, Make make,
             Take take) {
  const std::size_t total = count ? count : static_cast<std::size_t>(rate * seconds);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::vector<double>> lat(kThreads);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (;;) {
        const std::size_t n = next.fetch_add(1);
        if (total != 0 && n >= total) return;
        auto due = Clock::now();
        if (rate > 0) {
          due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
          std::this_thread::sleep_until(due);
        } else if (count == 0 && due >= until) {
          return;
        }
        std::string reply;
        const int status = post(targets[n % targets.size()], path, make(n), &reply);
        if (status != 200) ++failed;
        else take(reply);
        lat[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  const std::size_t done = all.size();
  std::vector<double> copy = all;
  std::printf("requests=%zu failed=%zu seconds=%.2f per_second=%.0f p50_ms=%.2f p99_ms=%.2f\n", done, failed.load(),
              elapsed, static_cast<double>(done) / elapsed, percentile(all, 0.5), percentile(copy, 0.99));
  return 0;
}

int responder(int port) {
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The management server's listening queue, so that both are measured
  // with the same socket (see kListenBacklog in server/server.cc).
  int sock = -1;
  svr.set_socket_options([&sock](int s) {
    httplib::default_socket_options(s);
    sock = s;
  });
  if (!svr.bind_to_port("127.0.0.1", port) || ::listen(sock, 1024) != 0) return 1;
  svr.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
  signal(SIGTERM, [](int) { std::_Exit(0); });
  return svr.listen_after_bind() ? 0 : 1;
}

int responder_web(int port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  web::Router router;
  router.post(".*", [](const web::Request&, web::Response& res) { res.set_content(kReply, "application/json"); });
  web::Limits limits;
  limits.threads = 16;
  web::Server svr(std::move(router), limits);
  std::string why;
  if (svr.bind("127.0.0.1", port, "127.0.0.1:" + std::to_string(port), "", &why) == 0) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::thread waiter([&svr, set] {
    int sig = 0;
    sigwait(&set, &sig);
    svr.stop();
  });
  waiter.detach();
  return svr.run(&why) ? 0 : 1;
}

// The ids of the commands in a heartbeat reply (the server writes them as
// "id":N inside "commands":[...]).
std::vector<std::string> command_ids(const std::string& reply) {
  std::vector<std::string> ids;
  std::size_t at = reply.find("\"commands\":[");
  while (at != std::string::npos) {
    at = reply.find("{\"id\":", at);
    if (at == std::string::npos) break;
    at += 6;
    ids.push_back(reply.substr(at, reply.find_first_not_of("0123456789", at) - at));
  }
  return ids;
}

int fleet(const Target& t, const std::vector<Identity>& ids, double interval, double seconds) {
  using std::chrono::duration;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(duration<double>(seconds));
  std::mutex mu;
  // Each host's next heartbeat, earliest first.
  using Due = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    due.push({start + std::chrono::duration_cast<Clock::duration>(
                          duration<double>(interval * static_cast<double>(i) / static_cast<double>(ids.size()))),
              i});
  }
  std::atomic<std::size_t> beats{0}, failed{0}, results{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        Due d;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (due.empty()) return;
          d = due.top();
          due.pop();
        }
        if (d.first >= until) return;
        std::this_thread::sleep_until(d.first);
        const Identity& i = ids[d.second];
        const std::string head = R"({"install_id":")" + i.id + R"(","token":")" + i.token + "\",";
        std::string reply;
        const int status = post(t, "/api/heartbeat",
                                head + R"("hostname":"load","version":"1.14.0","platform":"linux","sigs_version":3,)"
                                       R"("scanned":0,"detected":0,"last_quick":"","last_full":"","reports_dropped":0})",
                                &reply);
        ++beats;
        double next = interval;
        if (status != 200) {
          ++failed;
        } else {
          for (const std::string& id : command_ids(reply)) {
            std::string taken;
            const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
            if (post(t, "/api/command-result",
                     head + R"("command_id":)" + id + R"(,"state":"done","output":"ok\n","finished_at":)" +
                         std::to_string(now_ms / 1000) + "}",
                     &taken) == 200) {
              ++results;
              std::lock_guard<std::mutex> lock(mu);
              std::printf("result %s %lld\n", id.c_str(), static_cast<long long>(now_ms));
            }
          }
          const std::size_t at = reply.find("\"next_heartbeat\":");
          if (at != std::string::npos) next = std::clamp(std::atof(reply.c_str() + at + 17), 30.0, interval);
        }
        std::lock_guard<std::mutex> lock(mu);
        due.push({Clock::now() + std::chrono::duration_cast<Clock::duration>(duration<double>(next)), d.second});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf("hosts=%zu heartbeats=%zu failed=%zu results=%zu\n", ids.size(), beats.load(), failed.load(),
              results.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "responder") return responder(std::atoi(a[1].c_str()));
  if (a.size() == 2 && a[0] == "responder-web") return responder_web(std::atoi(a[1].c_str()));
  if (a.size() == 4 && a[0] == "enrol") {
    const Target t = parse_base(a[1]);
    const std::size_t count = std::strtoul(a[2].c_str(), nullptr, 10);
    std::mutex mu;
    std::vector<Identity> ids;
    int rc = run_load(
        {t}, "/api/register", 0, 0, count,
        [](std::size_t n) {
          return R"({"hostname":"load-)" + std::to_string(n) + R"(","version":"1.14.0","platform":"linux"})";
        },
        [&](const std::string& reply) {
          std::lock_guard<std::mutex> lock(mu);
          ids.push_back({member(reply, "install_id"), member(reply, "token")});
        });
    std::ofstream out(a[3]);
    for (const Identity& i : ids) out << i.id << " " << i.token << "\n";
    return rc;
  }
  if (a.size() == 5 && (a[0] == "heartbeat" || a[0] == "detection")) {
    std::vector<Target> targets;
    for (std::size_t at = 0; at <= a[1].size();) {
      const std::size_t comma = std::min(a[1].find(',', at), a[1].size());
      targets.push_back(parse_base(a[1].substr(at, comma - at)));
      at = comma + 1;
    }
    const std::vector<Identity> ids = read_ids(a[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "no identities in %s\n", a[2].c_str());
      return 2;
    }
    const double rate = std::atof(a[3].c_str()), seconds = std::atof(a[4].c_str());
    const bool hb = a[0] == "heartbeat";
    // SECONDS 0: one request from each host, as fast as they go.
    const std::size_t count = seconds > 0 ? 0 : ids.size();
    return run_load(targets, hb ? "/api/heartbeat" : "/api/detection", rate, seconds, count, [&](std::size_t n) {
      const Identity& i = ids[n % ids.size()];
      const std::string head = R"({"install_id":")" + i.id + R"(","token":")" + i.token + "\",";
      if (hb)
        return head + R"("hostname":"load","version":"1.14.0","platform":"linux","sigs_version":3,"scanned":)" +
               std::to_string(n) + R"(,"detected":0,"last_quick":"","last_full":"","reports_dropped":0})";
      return head + R"("threat":"EICAR-Test-File","path":"/tmp/load/)" + std::to_string(n) +
             R"(","sha256":"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","action":"quarantined"})";
    }, [](const std::string&) {});
  }
  if (a.size() == 5 && a[0] == "fleet") {
    const std::vector<Identity> ids = read_ids(a[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "no identities in %s\n", a[2].c_str());
      return 2;
    }
    return fleet(parse_base(a[1]), ids, std::atof(a[3].c_str()), std::atof(a[4].c_str()));
  }
  std::fprintf(stderr, "usage: see the top of bench/server_load.cc\n");
  return 2;
}
