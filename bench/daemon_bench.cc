// Whole-process figures of the daemon, each beside a reference measured in
// the same run:
//  - detection latency: a writer closes an EICAR file in /tmp; time until the
//    file is gone from /tmp (median, p99 over 200 files), against a minimal
//    inotify responder that deletes files the moment they are closed;
//  - the same latency while the daemon works: during a full scan of
//    BENCH_SCAN_FILES files (120,000 by default), and with a server that
//    accepts connections but never answers, beside the idle daemon's figure;
//  - time from SIGTERM to the exit of a daemon in the middle of that full
//    scan (five runs), beside the idle daemon's;
//  - idle CPU over BENCH_IDLE_SECONDS (60 by default) with realtime on and
//    off by policy, against a minimal loop that wakes once a second;
//  - resident memory of the idle daemon with the default signatures and with
//    1,000,000 signatures, against that minimal loop.
// Needs root: it runs in a private mount namespace with tmpfs over /tmp,
// /var/tmp, /home, /root, /opt and /srv, and the agent built beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kFiles = 200;

std::string g_exe;   // the agent built beside this program
std::string g_work;  // scratch directory for the agents' bases

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A daemon started with --foreground, its log in a file of its base.
struct Agent {
  pid_t pid = -1;
  std::string base;

  Agent(const std::string& name, const std::string& server, const std::string& sigs_file = "",
        const std::string& root = g_work, const std::vector<std::string>& extra_env = {}) {
    base = root + "/" + name;
    fs::remove_all(base);
    fs::create_directories(base + "/etc");
    fs::create_directories(base + "/var");
    std::ofstream(base + "/etc/config") << "server_url=" << server << "\ninstall_id=bench\ntoken=bench\n";
    if (!sigs_file.empty()) fs::copy_file(sigs_file, base + "/var/signatures.db");
    std::string log = base + "/log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> env_store{"HLV_BASE=" + base};
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "HLV_BASE=", 9) != 0 && std::strncmp(*e, "INVOCATION_ID=", 14) != 0) env_store.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {g_exe.data(), const_cast<char*>("--foreground"), nullptr};
    if (posix_spawn(&pid, g_exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Agent() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
  // Sends SIGTERM and returns the milliseconds until the process was gone.
  double stop() {
    auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::string log() const { return slurp(base + "/log"); }
  bool wait_log(const std::string& text, int timeout_s = 120) const {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < deadline) {
      if (slurp(base + "/log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// A child that only wakes once a second, as the idle daemon's loop does at best.
pid_t start_reference_loop() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      ::poll(nullptr, 0, 1000);
      (void)std::time(nullptr);
    }
  }
  return pid;
}

// Nanoseconds the task has run on a CPU (scheduler statistics).
double cpu_ns(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/schedstat"));
  double ns = 0;
  in >> ns;
  return ns;
}

long rss_kib(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Binds `fd` to a free port on 127.0.0.1 and returns the port.
int bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Answers every request with one fixed JSON body: a heartbeat reply that
// switches realtime monitoring off.
class PolicyServer {
 public:
  PolicyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(fd_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~PolicyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string body = R"({"ok":true,"policy_realtime":false,"policy_scan_hours":6})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      while (req.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 1000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ::write(c, reply.data(), reply.size());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port where nothing listens: bound once, then released.
int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// Writes EICAR files into `dir` one at a time and times each from the
// writer's close to its disappearance from `dir`.
std::vector<double> time_removals(const std::string& dir) {
  int in = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(in, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
  std::vector<double> ms;
  alignas(inotify_event) char buf[4096];
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "sample-" + std::to_string(i) + ".com";
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::write(fd, EICAR, sizeof EICAR - 1);
    auto t0 = Clock::now();
    ::close(fd);
    bool seen = false;
    while (!seen) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;  // never removed: left out
      ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len && name == ev->name) seen = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (seen) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(in);
  std::sort(ms.begin(), ms.end());
  return ms;
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// range(0) == 0: the agent's base (statistics, quarantine) on the build
// tree's disk, where each detection waits for its writes to reach the disk;
// 1: the base on a tmpfs, which leaves the monitor's own share.
void BM_DetectionLatency(benchmark::State& state) {
  bool on_disk = state.range(0) == 0;
  for (auto _ : state) {
    fs::create_directories("/opt/bench");
    Agent agent("latency", "http://127.0.0.1:" + std::to_string(refused_port()), "", on_disk ? g_work : "/opt/bench");
    if (!agent.wait_log("realtime monitoring active")) {
      state.SkipWithError("daemon did not start");
      return;
    }
    // Reference: the least any inotify-driven remover can take.
    fs::create_directories("/srv/ref");
    pid_t ref = ::fork();
    if (ref == 0) {
      int in = ::inotify_init1(IN_CLOEXEC);
      int dfd = ::open("/srv/ref", O_RDONLY | O_DIRECTORY);
      ::inotify_add_watch(in, "/srv/ref", IN_CLOSE_WRITE);
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          if (ev->len) ::unlinkat(dfd, ev->name, 0);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> daemon = time_removals("/tmp");
    std::vector<double> reference = time_removals("/srv/ref");
    ::kill(ref, SIGKILL);
    ::waitpid(ref, nullptr, 0);

    double med = percentile(daemon, 0.5), p99 = percentile(daemon, 0.99);
    double ref_med = percentile(reference, 0.5), ref_p99 = percentile(reference, 0.99);
    state.counters["files"] = static_cast<double>(daemon.size());
    state.counters["median_ms"] = med;
    state.counters["p99_ms"] = p99;
    state.counters["ref_median_ms"] = ref_med;
    std::printf("detection latency, agent state on %s, over %zu of %d files: median %.3f ms, p99 %.3f ms "
                "(reference responder: median %.3f ms, p99 %.3f ms; ratio of medians %.1f)\n",
                on_disk ? "disk" : "tmpfs", daemon.size(), kFiles, med, p99, ref_med, ref_p99,
                ref_med > 0 ? med / ref_med : 0.0);
  }
}

void BM_IdleCostAndMemory(benchmark::State& state) {
  int seconds = std::getenv("BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("BENCH_IDLE_SECONDS")) : 60;
  for (auto _ : state) {
    PolicyServer policy_off;
    Agent on("idle-on", "http://127.0.0.1:" + std::to_string(refused_port()));
    Agent off("idle-off", policy_off.url());
    pid_t ref = start_reference_loop();
    if (!on.wait_log("realtime monitoring active") || !off.wait_log("realtime monitoring disabled by policy")) {
      state.SkipWithError("daemon did not start");
      ::kill(ref, SIGKILL);
      ::waitpid(ref, nullptr, 0);
      return;
    }
    double c_on = cpu_ns(on.pid), c_off = cpu_ns(off.pid), c_ref = cpu_ns(ref);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = seconds * 1e9;
    double p_on = 100 * (cpu_ns(on.pid) - c_on) / wall;
    double p_off = 100 * (cpu_ns(off.pid) - c_off) / wall;
    double p_ref = 100 * (cpu_ns(ref) - c_ref) / wall;
    long rss_default = rss_kib(on.pid), rss_ref = rss_kib(ref);
    ::kill(ref, SIGKILL);
    ::waitpid(ref, nullptr, 0);
    state.counters["cpu_on_pct"] = p_on;
    state.counters["cpu_off_pct"] = p_off;
    state.counters["cpu_ref_pct"] = p_ref;
    std::printf("idle CPU over %d s: realtime on %.4f %%, realtime off by policy %.4f %% of one core "
                "(reference once-a-second loop %.4f %%; ratios %.1f and %.1f)\n",
                seconds, p_on, p_off, p_ref, p_ref > 0 ? p_on / p_ref : 0.0, p_ref > 0 ? p_off / p_ref : 0.0);

    // A million random digests in the signature file.
    std::string sigs = g_work + "/million.db";
    {
      std::mt19937_64 rng(42);
      std::ofstream out(sigs);
      char line[128];
      for (int i = 0; i < 1000000; ++i) {
        std::snprintf(line, sizeof line, "%016llx%016llx%016llx%016llx Bench.Sig%d\n",
                      static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()), i);
        out << line;
      }
    }
    Agent big("rss-million", "http://127.0.0.1:" + std::to_string(refused_port()), sigs);
    long rss_million = big.wait_log("realtime monitoring active", 600) ? rss_kib(big.pid) : -1;
    std::string starting = slurp(big.base + "/log");
    state.counters["rss_default_kib"] = static_cast<double>(rss_default);
    state.counters["rss_million_kib"] = static_cast<double>(rss_million);
    std::printf("resident memory when idle: default signatures %ld KiB, 1,000,000 signatures %ld KiB "
                "(%.0f bytes per signature; reference loop %ld KiB, ratio %.1f)\n",
                rss_default, rss_million, (rss_million - rss_default) * 1024.0 / 1e6, rss_ref,
                rss_ref > 0 ? static_cast<double>(rss_default) / static_cast<double>(rss_ref) : 0.0);
    std::printf("  start line: %s", starting.substr(0, starting.find('\n') + 1).c_str());
  }
}

// A server that takes connections (the kernel completes them into the
// listening queue) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(fd_);
    ::listen(fd_, 1024);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// `n` files of 1 KiB under `dir`, a thousand to a directory.
void make_scan_tree(const std::string& dir, int n) {
  std::string block(1024, 'x');
  for (int i = 0; i < n; ++i) {
    std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(sub);
    int fd = ::open((sub + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::write(fd, block.data(), block.size());
    ::close(fd);
  }
}

constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The wall clock of the daemons started with env(), moved by set().
struct MovableClock {
  std::string file = g_work + "/clock-offset";
  void set(const char* offset) const { std::ofstream(file) << offset << "\n"; }
  std::vector<std::string> env() const {
    return {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + file, "FAKETIME_NO_CACHE=1",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }
};

// Starts a daemon and moves its clock on by eight days once its job
// intervals have begun, so that the quick and the full scan fall due.
// False when the full scan did not start.
bool start_full_scan(const Agent& agent, const MovableClock& clock) {
  if (!agent.wait_log("realtime monitoring active")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock.set("+8d");
  return agent.wait_log("full scan started");
}

void print_latency(const char* what, const std::vector<double>& ms, const std::vector<double>& idle) {
  double med = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  double idle_med = percentile(idle, 0.5), idle_p99 = percentile(idle, 0.99);
  std::printf("detection latency %s, over %zu of %d files: median %.3f ms, p99 %.3f ms "
              "(idle daemon, same run: median %.3f ms, p99 %.3f ms; ratio of p99s %.1f)\n",
              what, ms.size(), kFiles, med, p99, idle_med, idle_p99, idle_p99 > 0 ? p99 / idle_p99 : 0.0);
}

// Realtime protection while the daemon works: during a full scan and with a
// server that never answers, beside the idle figure; and how long a stop
// takes in the middle of the full scan, beside an idle daemon's stop.
void BM_LatencyWhileWorking(benchmark::State& state) {
  const int files = std::getenv("BENCH_SCAN_FILES") ? std::atoi(std::getenv("BENCH_SCAN_FILES")) : 120000;
  if (!fs::exists(kFaketime)) {
    state.SkipWithError("needs libfaketime to make the full scan fall due (scripts/deps installs it)");
    return;
  }
  for (auto _ : state) {
    make_scan_tree("/home/bench/data", files);
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port());
    MovableClock clock;
    clock.set("+0");

    std::vector<double> idle, during;
    bool scan_outlasted = false;
    double stop_in_scan[5] = {};
    {
      Agent agent("working", refused, "", g_work, clock.env());
      if (!agent.wait_log("realtime monitoring active")) {
        state.SkipWithError("daemon did not start");
        return;
      }
      idle = time_removals("/tmp");
      if (!start_full_scan(agent, clock)) {
        state.SkipWithError("the full scan did not start");
        return;
      }
      during = time_removals("/tmp");
      scan_outlasted = agent.log().find("full scan done") == std::string::npos;
      stop_in_scan[0] = agent.stop();
    }
    for (int i = 1; i < 5; ++i) {
      clock.set("+0");
      Agent agent("stopping", refused, "", g_work, clock.env());
      if (!start_full_scan(agent, clock)) {
        state.SkipWithError("the full scan did not start");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop_in_scan[i] = agent.stop();
    }
    clock.set("+0");
    double stop_idle;
    {
      Agent agent("idle-stop", refused);
      agent.wait_log("realtime monitoring active");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_idle = agent.stop();
    }
    std::vector<double> silent_ms;
    {
      SilentListener silent;
      Agent agent("silent", silent.url());
      agent.wait_log("realtime monitoring active");
      silent_ms = time_removals("/tmp");
    }
    fs::remove_all("/home/bench");

    print_latency(("during a full scan of " + std::to_string(files) + " files").c_str(), during, idle);
    if (!scan_outlasted) std::printf("  (the full scan ended before the last file was timed)\n");
    print_latency("with a server that never answers", silent_ms, idle);
    std::sort(std::begin(stop_in_scan), std::end(stop_in_scan));
    std::printf("SIGTERM to exit during the full scan, 5 runs: median %.1f ms, max %.1f ms "
                "(idle daemon, same run: %.1f ms)\n",
                stop_in_scan[2], stop_in_scan[4], stop_idle);
    state.counters["during_scan_p99_ms"] = percentile(during, 0.99);
    state.counters["silent_server_p99_ms"] = percentile(silent_ms, 0.99);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["stop_in_scan_max_ms"] = stop_in_scan[4];
  }
}

BENCHMARK(BM_DetectionLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyWhileWorking)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCostAndMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A private mount namespace with fresh tmpfs where users drop files, so the
// daemons watch and quarantine nothing of the machine's own.
bool enter_sandbox() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* d : {"/tmp", "/var/tmp", "/home", "/root", "/opt", "/srv"}) {
    ::mkdir(d, 0755);
    if (::mount("tmpfs", d, "tmpfs", 0, std::strstr(d, "tmp") ? "mode=1777" : "mode=755") != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string dir = fs::path(self).parent_path();
  g_exe = std::getenv("RUVUVARO_EXE") ? std::getenv("RUVUVARO_EXE") : dir + "/ruvuvaro";
  if (::geteuid() != 0 || !enter_sandbox()) {
    std::printf("skipped: needs root for a private mount namespace\n");
    return 0;
  }
  std::string work = dir + "/daemon-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return 1;
  g_work = work;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_work, ec);
  return 0;
}
