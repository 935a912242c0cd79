// The signature database at scale: look-up cost with 10 entries (in
// memory) against 1,000,000 (in the mapped index); opening the database of
// 1,000,000 entries through its index; parsing the 1,000,000-line file into
// memory (what a process that cannot write the index does) against reading
// the same file with std::getline alone; and the peak RSS of a fresh process
// that parses it (measured in a child process of its own: this program run
// with "--rss <dir>", which prints the VmHWM of that process).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/agent.h"
#include "engine/signatures.h"
#include "engine/signatures_internal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kBig = 1000000;

struct Db {
  std::string dir;                          // HLV_BASE of this run
  std::vector<std::array<unsigned char, 32>> small, big;  // digests in each file
};

Db& db() {
  static Db d;
  return d;
}

// Writes `n` random entries with distinct names; returns their digests.
std::vector<std::array<unsigned char, 32>> write_db(const std::string& path, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::array<unsigned char, 32>> out(n);
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 90);
  char line[128];
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      const std::uint64_t w = rng();
      std::memcpy(out[i].data() + 8 * j, &w, 8);
    }
    for (int j = 0; j < 32; ++j) {
      line[2 * j] = kHex[out[i][j] >> 4];
      line[2 * j + 1] = kHex[out[i][j] & 15];
    }
    const int len = std::snprintf(line + 64, sizeof line - 64, " Trojan.Bench.%07d\n", i);
    text.append(line, 64 + static_cast<std::size_t>(len));
  }
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return out;
}

void use_signatures(std::string path) {
  AgentPaths p = agent_paths();
  p.signatures = std::move(path);
  agent_paths_use(std::move(p));
}

void use_file(const std::string& name) { use_signatures(db().dir + "/var/" + name); }

std::string index_path() { return db().dir + "/var/" + SIG_INDEX_NAME; }

// Parses the signature file into this process's memory, as a process that
// cannot write the index does.
std::shared_ptr<const SignatureDb> parse_in_memory() {
  SigOpenOptions o;
  o.index_min_bytes = UINT64_MAX;
  return sig_open(agent_paths().signatures.c_str(), index_path().c_str(), o);
}

void BM_LookupHit(benchmark::State& state) {
  const bool big = state.range(0) == kBig;
  use_file(big ? "big.db" : "small.db");
  sig_reload();
  // A scan looks up a new digest each time: walk the entries in a random
  // order over the whole table, never a small hot set.
  std::vector<std::array<unsigned char, 32>> order = big ? db().big : db().small;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::size_t i = 0;
  for (auto _ : state) {
    const char* name = sig_lookup(order[i].data());
    benchmark::DoNotOptimize(name);
    if (++i == order.size()) i = 0;
  }
  state.counters["entries"] = sig_count();
  state.counters["mapped"] = sig_current()->mapped();
}

void BM_LookupMiss(benchmark::State& state) {
  use_file(state.range(0) == kBig ? "big.db" : "small.db");
  sig_reload();
  // Digests of files not in the database, made before timing starts.
  static const std::vector<std::array<unsigned char, 32>> absent = [] {
    std::mt19937_64 rng(5);
    std::vector<std::array<unsigned char, 32>> v(1 << 20);
    for (auto& d : v) {
      for (int j = 0; j < 4; ++j) {
        const std::uint64_t w = rng();
        std::memcpy(d.data() + 8 * j, &w, 8);
      }
    }
    return v;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    const char* name = sig_lookup(absent[i].data());
    benchmark::DoNotOptimize(name);
    i = (i + 1) & (absent.size() - 1);
  }
  state.counters["entries"] = sig_count();
}

void BM_Parse(benchmark::State& state) {
  use_file("big.db");
  int entries = 0;
  for (auto _ : state) entries = parse_in_memory()->count();
  state.counters["entries"] = entries;
}

void BM_OpenIndex(benchmark::State& state) {
  use_file("big.db");
  sig_reload();  // builds the index if needed
  bool mapped = false;
  for (auto _ : state) mapped = sig_open(agent_paths().signatures.c_str(), index_path().c_str())->mapped();
  state.counters["mapped"] = mapped;
}

void BM_Getline(benchmark::State& state) {
  const std::string p = db().dir + "/var/big.db";
  std::size_t lines = 0;
  for (auto _ : state) {
    std::ifstream in(p);
    std::string line;
    lines = 0;
    while (std::getline(in, line)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  std::map<std::string, double> ns;
};

// Child mode: load the big file into a fresh process and report its peak.
int rss_mode(const char* dir) {
  use_signatures(std::string(dir) + "/var/big.db");
  const std::string index = std::string(dir) + "/var/" + SIG_INDEX_NAME;
  SigOpenOptions o;
  o.index_min_bytes = UINT64_MAX;
  const int count = sig_open(agent_paths().signatures.c_str(), index.c_str(), o)->count();
  // VmHWM is the peak of this process image alone. ru_maxrss would do when
  // run straight from a shell, but it keeps the peak of the process that
  // spawned it across exec.
  long hwm_kib = -1;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) hwm_kib = std::atol(line + 6);
    }
    std::fclose(f);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS after parsing %d entries into memory: %.1f MiB (VmHWM; ru_maxrss %.1f MiB) (target < 96 MiB)\n",
              count, static_cast<double>(hwm_kib) / 1024.0, static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return rss_mode(argv[2]);

  std::string tmpl = (fs::temp_directory_path() / "sigdb-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  db().dir = tmpl;
  fs::create_directories(tmpl + "/var");
  db().small = write_db(tmpl + "/var/small.db", 9, 1);  // 9 lines + the built-in entry
  db().big = write_db(tmpl + "/var/big.db", kBig, 2);

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("sigdb/lookup_hit", BM_LookupHit)->Arg(10)->Arg(kBig);
  benchmark::RegisterBenchmark("sigdb/lookup_miss", BM_LookupMiss)->Arg(10)->Arg(kBig);
  benchmark::RegisterBenchmark("sigdb/parse_1M", BM_Parse)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sigdb/open_index_1M", BM_OpenIndex)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sigdb/getline_1M", BM_Getline)->Unit(benchmark::kMillisecond);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* a, const char* b) { return rep.ns[a] / rep.ns[b]; };
  std::printf("lookup hit  1M / 10 entries: %.2f\n", ratio("sigdb/lookup_hit/1000000", "sigdb/lookup_hit/10"));
  std::printf("lookup miss 1M / 10 entries: %.2f\n", ratio("sigdb/lookup_miss/1000000", "sigdb/lookup_miss/10"));
  std::printf("parse / getline, 1M lines: %.2f (target <= 3)\n", ratio("sigdb/parse_1M", "sigdb/getline_1M"));
  std::printf("open through the index / parse, 1M entries: %.5f\n", ratio("sigdb/open_index_1M", "sigdb/parse_1M"));
  std::fflush(stdout);

  // Peak RSS in a fresh process, so nothing of this one counts.
  char self[] = "/proc/self/exe";
  char mode[] = "--rss";
  char* child_argv[] = {self, mode, tmpl.data(), nullptr};
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, child_argv, environ) == 0) ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return status == 0 ? 0 : 1;
}
