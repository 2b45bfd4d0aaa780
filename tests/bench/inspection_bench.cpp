// Library inspection and candidate materialisation of 10,000 entries with
// 2 GiB of photographs, against the command-line tools over the same files in
// the same run:
//
//   build/bench/inspection_bench
//
// InspectionVsOpensslDgst: the whole inspection (it reads and writes out
// every row it covers and hashes every photograph), the file hashing it does
// (sha256File over every photograph) and `openssl dgst -sha256` over the same
// files, all from the page cache; the reference reads no database.
// database_ms is the inspection less its hashing.
// MaterializationVsCpAndOpensslDgst: the materialisation (no flush: the copy
// is not written back by either side) against the fair reference, `cp -r` of
// the library plus eight `openssl dgst -sha256` passes over it, one for each
// full read the copy's checks make (two inspections, three generation records
// of the library, two of the candidate, one verification of the copy):
// ratio_vs_fair. The reference compares and validates nothing. Beside it,
// the older reference with the slower `sha256sum` in place of openssl
// (ratio_vs_sha256sum).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 10000;
constexpr uint64_t kPhotoBytes = (uint64_t(2) << 30) / kEntries;  // 2 GiB in all

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time (user and system) of this process, every thread included,
// and of its ended children: the machine is shared, so wall time alone
// measures the neighbours too.
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double childSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec) +
         double(usage.ru_stime.tv_usec) / 1e6;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct BenchLibrary {
  test::LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  std::string approved;

  BenchLibrary() {
    LibrarySyncRecord::initializeDisposableSyncMetadata(lib.storage());
    test::EntryGenerator generator(42);
    std::vector<Plant> plants;
    std::vector<Photo> photos;
    for (int i = 0; i < kEntries; ++i) {
      plants.push_back(generator.next(lib.storage().deviceId()));
      photos.push_back(generator.photoFor(plants.back(), i % 2 ? "leaf" : "flower"));
    }
    test::insertBulk(lib.storage(), plants, photos);
    std::string block(kPhotoBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (const Photo& photo : photos) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t k = 0; k < 8; ++k) block[i + k] = char(x >> (8 * k));
      }
      std::ofstream out(lib.photos() / photo.file_name(), std::ios::binary);
      out.write(block.data(), std::streamsize(block.size()));
    }
    // Half the entries carry a server revision, as after a first download.
    LibrarySyncRecord::Revisions revisions;
    for (int i = 0; i < kEntries; i += 2) revisions.emplace_back(plants[size_t(i)].id, 1);
    LibrarySyncRecord::recordDisposableServerRevisions(
        lib.storage(), LibrarySyncRecord::revisionEvidenceFingerprint(1, revisions), 1, revisions);
    approved = LibrarySyncRecord::inspectDisposableSyncLibrary(lib.storage()).inspectionFingerprint();
  }

  fs::path output(int round) {
    const fs::path dir = lib.workspace() / ("TVN_X14_bench" + std::to_string(round));
    fs::create_directories(dir);
    test::writeFile(dir / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
    return dir;
  }
};

BenchLibrary& library() {
  static BenchLibrary made;
  return made;
}

void InspectionVsOpensslDgst(benchmark::State& state) {
  BenchLibrary& b = library();
  double inspection = 0, hashing = 0, openssl = 0;
  double inspectionCpu = 0, hashingCpu = 0, opensslCpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = processSeconds();
    benchmark::DoNotOptimize(LibrarySyncRecord::inspectDisposableSyncLibrary(b.lib.storage()));
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = processSeconds();
    for (const std::string& name : platform::listNames(b.lib.photos()))
      benchmark::DoNotOptimize(sha256File(b.lib.photos() / name));
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = processSeconds(), k2 = childSeconds();
    run("find " + quoted(b.lib.photos()) +
        " -maxdepth 1 -type f -print0 | xargs -0 openssl dgst -sha256 -r >/dev/null");
    auto t3 = std::chrono::steady_clock::now();
    inspection += seconds(t1 - t0);
    hashing += seconds(t2 - t1);
    openssl += seconds(t3 - t2);
    inspectionCpu += c1 - c0;
    hashingCpu += c2 - c1;
    opensslCpu += childSeconds() - k2;
  }
  const double rounds = double(state.iterations());
  state.counters["inspection_ms"] = 1000 * inspection / rounds;
  state.counters["openssl_ms"] = 1000 * openssl / rounds;
  state.counters["database_ms"] = 1000 * (inspection - hashing) / rounds;
  state.counters["database_cpu_ms"] = 1000 * (inspectionCpu - hashingCpu) / rounds;
  state.counters["hashing_vs_openssl"] = openssl / hashing;
  state.counters["inspection_vs_openssl"] = openssl / inspection;
  state.counters["inspection_vs_openssl_cpu"] = opensslCpu / inspectionCpu;
}
BENCHMARK(InspectionVsOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void MaterializationVsCpAndOpensslDgst(benchmark::State& state) {
  BenchLibrary& b = library();
  const fs::path copy = b.lib.workspace() / "cp_copy";
  double ours = 0, tools = 0, older = 0, oursCpu = 0, toolsCpu = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path output = b.output(++round);
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = processSeconds();
    benchmark::DoNotOptimize(
        CandidateMaterialization::materializeDisposableApplicationCandidate(b.lib.storage(), b.approved, output));
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = processSeconds(), k1 = childSeconds();
    run("cp -r " + quoted(b.lib.library()) + " " + quoted(copy));
    for (int pass = 0; pass < 8; ++pass)
      run("find " + quoted(b.lib.library()) + " -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null");
    auto t2 = std::chrono::steady_clock::now();
    const double k2 = childSeconds();
    fs::remove_all(copy);
    run("cp -r " + quoted(b.lib.library()) + " " + quoted(copy));
    for (int pass = 0; pass < 8; ++pass)
      run("find " + quoted(b.lib.library()) + " -type f -print0 | xargs -0 sha256sum >/dev/null");
    auto t3 = std::chrono::steady_clock::now();
    ours += seconds(t1 - t0);
    tools += seconds(t2 - t1);
    older += seconds(t3 - t2);
    oursCpu += c1 - c0;
    toolsCpu += k2 - k1;
    state.PauseTiming();
    fs::remove_all(output);
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  const double rounds = double(state.iterations());
  state.counters["materialization_ms"] = 1000 * ours / rounds;
  state.counters["cp_and_8_openssl_ms"] = 1000 * tools / rounds;
  state.counters["cp_and_8_sha256sum_ms"] = 1000 * older / rounds;
  state.counters["ratio_vs_fair"] = tools / ours;
  state.counters["ratio_vs_fair_cpu"] = toolsCpu / oursCpu;
  state.counters["ratio_vs_sha256sum"] = older / ours;
}
BENCHMARK(MaterializationVsCpAndOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace hvl
