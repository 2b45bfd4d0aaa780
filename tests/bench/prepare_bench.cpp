// Download prepare of 5,000 entries from the NAS stand-in over loopback,
// against the same prepare reading its plant records one after another, in
// the same run. Both roads make every request over a fresh connection with
// the transport's full checks, stage the same snapshot, flush it and
// reconcile it into a candidate; they differ only in how many plant records
// are read at once.
//
//   HVL_PREPARE_BENCH_ROUNDS=3 [HVL_PREPARE_BENCH_READS=8] build/bench/prepare_bench
//
// The server holds 5,000 entries (the most a download accepts) and 20
// photographs of 64 KiB. Rounds alternate (one by one, then in flight) so a
// change of the machine's load touches both roads alike. Reported: the median
// wall time of each road, speedup (one by one over in flight: above 1 means
// the bounded reads are faster), the same for the plant reads alone (from the
// first to the last record's progress report), connections per prepare as the
// stand-in saw them, and the load average at the start and the end. The
// stand-in's listen queue is widened to what a real server has (see
// widenListenQueue).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "edition_constants.h"
#include "tests/bench/standin_listen_queue.h"
#include "tests/publication/download_fixture.h"
#include "tests/support/library_fixture.h"

namespace {

using namespace hvl;

constexpr int kEntries = int(RevisionSyncStage::maxPlants);

// The bounded road's reads in flight; the program's own number unless given.
size_t readsInFlight() {
  const char* value = std::getenv("HVL_PREPARE_BENCH_READS");
  return value ? size_t(std::max(1, std::atoi(value))) : RevisionSyncStage::plantReadsInFlight;
}

int rounds() {
  const char* value = std::getenv("HVL_PREPARE_BENCH_ROUNDS");
  const int n = value ? std::atoi(value) : 3;
  if (n < 1) throw std::runtime_error("HVL_PREPARE_BENCH_ROUNDS must be at least 1");
  return n;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timing {
  double total = 0;
  double plantReads = 0;  // from the listings read to the last plant record
};

Timing timedPrepare(test::DownloadSite& site, size_t readsInFlight) {
  RevisionSyncStage::setPlantReadsInFlightForTesting(readsInFlight);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Clock::time_point firstRecord{}, lastRecord{};
  RevisionSyncReadOnly client(site.token, test::DownloadSite::kAccessId, test::DownloadSite::kAccessSecret,
                              "https://" + std::string(edition::syncHost) + "/");
  site.nas().prepare(
      [&](const std::string& line) {
        if (line.rfind("Retrieved ", 0) != 0) return;
        if (firstRecord == Clock::time_point{}) firstRecord = Clock::now();
        lastRecord = Clock::now();
      },
      client, [&site] { return site.authorized; });
  Timing timing;
  timing.total = std::chrono::duration<double>(Clock::now() - start).count();
  timing.plantReads = std::chrono::duration<double>(lastRecord - firstRecord).count();
  RevisionSyncStage::setPlantReadsInFlightForTesting(RevisionSyncStage::plantReadsInFlight);
  return timing;
}

void Prepare(benchmark::State& state) {
  const int n = rounds();
  for (auto _ : state) {
    auto site = std::make_unique<test::DownloadSite>();
    try {
      test::widenListenQueue(site->standin.server->port());
      for (int i = 0; i < kEntries; ++i)
        site->serverPlant("e" + std::to_string(i), "Genus species" + std::to_string(i), "Plant " + std::to_string(i));
      for (int i = 0; i < 20; ++i)
        site->serverPhoto("p" + std::to_string(i), "e" + std::to_string(i * 7), "leaf",
                          test::DownloadSite::image(65536 + i));
      const double loadBefore = loadAverage();
      std::vector<double> oneByOne, inFlight, oneByOneReads, inFlightReads;
      size_t connections = 0;
      for (int round = 0; round < n; ++round) {
        const Timing sequential = timedPrepare(*site, 1);
        oneByOne.push_back(sequential.total);
        oneByOneReads.push_back(sequential.plantReads);
        const size_t before = site->standin.server->requests().size();
        const Timing bounded = timedPrepare(*site, readsInFlight());
        connections = site->standin.server->requests().size() - before;
        inFlight.push_back(bounded.total);
        inFlightReads.push_back(bounded.plantReads);
      }
      const double sequential = median(oneByOne);
      const double bounded = median(inFlight);
      const double sequentialReads = median(oneByOneReads);
      const double boundedReads = median(inFlightReads);
      state.counters["one_by_one_s"] = sequential;
      state.counters["in_flight_s"] = bounded;
      state.counters["speedup"] = sequential / bounded;
      state.counters["plant_reads_one_by_one_s"] = sequentialReads;
      state.counters["plant_reads_in_flight_s"] = boundedReads;
      state.counters["plant_reads_speedup"] = sequentialReads / boundedReads;
      state.counters["connections"] = double(connections);
      state.counters["load_before"] = loadBefore;
      state.counters["load_after"] = loadAverage();
      std::fprintf(stderr,
                   "prepare of %d entries: one by one %.2f s, %zu in flight %.2f s, speedup %.2f; plant reads %.2f s "
                   "against %.2f s, speedup %.2f; load %.1f/%.1f\n",
                   kEntries, sequential, readsInFlight(), bounded, sequential / bounded, sequentialReads, boundedReads,
                   sequentialReads / boundedReads, loadBefore, loadAverage());
    } catch (const std::exception& failure) {
      RevisionSyncStage::setPlantReadsInFlightForTesting(RevisionSyncStage::plantReadsInFlight);
      state.SkipWithError(failure.what());
    }
  }
}

}  // namespace

BENCHMARK(Prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
