// Throughput of the agent's SHA-256 against OpenSSL's EVP SHA-256 on 64 KiB
// buffers, both measured in this run.
//
// OpenSSL reads OPENSSL_ia32cap once when it loads, so the comparison with
// the SHA extensions off on both sides needs a process of its own: run
// without the variable, this program measures the hardware paths and then
// executes itself again with OPENSSL_ia32cap="~0:~0x20000000" (which clears
// the SHA bit of leaf 7) to measure the portable paths.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/sha256.h"
#include "engine/sha256_internal.h"

namespace {

constexpr std::size_t kBuf = 64 * 1024;
constexpr char kNoShaCaps[] = "~0:~0x20000000";

const std::vector<unsigned char>& buffer() {
  static std::vector<unsigned char> b = [] {
    std::vector<unsigned char> v(kBuf);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    return v;
  }();
  return b;
}

void BM_Ours(benchmark::State& state) {
  sha256_force_portable(state.range(0) != 0);
  const auto& b = buffer();
  unsigned char out[32];
  for (auto _ : state) {
    sha256_context c;
    sha256_init(&c);
    sha256_update(&c, b.data(), b.size());
    sha256_final(&c, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
  state.SetLabel(sha256_using_hw() ? "sha-ni" : "portable");
  sha256_force_portable(false);
}

void BM_OpenSSL(benchmark::State& state) {
  const auto& b = buffer();
  unsigned char out[32];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
}

// Keeps each benchmark's throughput so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  const bool no_sha = std::getenv("OPENSSL_ia32cap") != nullptr;
  benchmark::Initialize(&argc, argv);
  if (no_sha) {
    benchmark::RegisterBenchmark("sha256/ours_portable", BM_Ours)->Arg(1);
    benchmark::RegisterBenchmark("sha256/openssl_no_sha", BM_OpenSSL);
  } else {
    benchmark::RegisterBenchmark("sha256/ours_best", BM_Ours)->Arg(0);
    benchmark::RegisterBenchmark("sha256/openssl_best", BM_OpenSSL);
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (no_sha) {
    std::printf("ratio ours_portable / openssl_no_sha = %.3f (target >= 0.6)\n",
                rep.rate["sha256/ours_portable/1"] / rep.rate["sha256/openssl_no_sha"]);
    return 0;
  }
  std::printf("ratio ours_best / openssl_best = %.3f (target >= 0.9; SHA extensions %s)\n",
              rep.rate["sha256/ours_best/0"] / rep.rate["sha256/openssl_best"],
              sha256_hw_available() ? "present" : "absent");
  std::fflush(stdout);
  // Second half in a fresh process, where OpenSSL sees no SHA extensions.
  ::setenv("OPENSSL_ia32cap", kNoShaCaps, 1);
  ::execv("/proc/self/exe", argv);
  std::perror("execv");
  return 1;
}
