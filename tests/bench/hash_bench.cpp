// File hashing against `openssl dgst -sha256` over the same page-cached 1 GiB
// file, in one run.
//
//   build/bench/hash_bench
//
// FileHashVsOpensslDgst alternates the two in every round and reports both
// rates, the ratio (openssl's time over ours: above 1 is faster than openssl)
// and the system time each spends per GiB. Both read the file from the page
// cache and only hash it: neither writes, flushes or checks anything else;
// openssl's time includes starting its process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/platform/file_hash.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

constexpr uint64_t kFileBytes = uint64_t(1) << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double systemSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

struct BigFile {
  test::TempDir dir{"hvl-hash-bench"};
  std::filesystem::path path = dir / "big.bin";

  BigFile() {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (uint64_t done = 0; done < kFileBytes; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t k = 0; k < 8; ++k) block[i + k] = char(x >> (8 * k));
      }
      out.write(block.data(), std::streamsize(block.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write the test file");
    // Warms the page cache and checks that both agree.
    if (sha256File(path) != openssl()) throw std::runtime_error("digests differ");
  }

  std::string openssl() const {
    std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot start openssl");
    char line[256] = {0};
    if (!fgets(line, sizeof line, pipe.get())) throw std::runtime_error("openssl gave nothing");
    return std::string(line, 64);
  }
};

BigFile& bigFile() {
  static BigFile file;  // made once, removed at exit
  return file;
}

void FileHashVsOpensslDgst(benchmark::State& state) {
  BigFile& file = bigFile();
  double ours = 0, openssl = 0, oursSystem = 0, opensslSystem = 0;
  for (auto _ : state) {
    double s0 = systemSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sha256File(file.path));
    auto t1 = std::chrono::steady_clock::now();
    double s1 = systemSeconds(RUSAGE_SELF), c1 = systemSeconds(RUSAGE_CHILDREN);
    benchmark::DoNotOptimize(file.openssl());
    auto t2 = std::chrono::steady_clock::now();
    ours += seconds(t1 - t0);
    openssl += seconds(t2 - t1);
    oursSystem += s1 - s0;
    opensslSystem += systemSeconds(RUSAGE_CHILDREN) - c1;
  }
  const double rounds = double(state.iterations());
  const double mib = double(kFileBytes) / (1024.0 * 1024.0) * rounds;
  state.counters["ours_MiB_s"] = mib / ours;
  state.counters["openssl_MiB_s"] = mib / openssl;
  state.counters["ratio_vs_openssl"] = openssl / ours;
  state.counters["ours_sys_s_per_GiB"] = oursSystem / rounds;
  state.counters["openssl_sys_s_per_GiB"] = opensslSystem / rounds;
}
BENCHMARK(FileHashVsOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace
}  // namespace hvl
