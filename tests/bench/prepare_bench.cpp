// Download prepare of 5,000 entries from the NAS stand-in over loopback,
// against the same prepare reading its plant records one after another, in
// the same run. Both roads make every request over a fresh connection with
// the transport's full checks (a full TLS handshake and certificate check per
// exchange, no session kept), stage the same snapshot, flush it and reconcile
// it into a candidate; they differ only in how many plant records are read
// at once, and each round fails unless both staged the same manifest, plant
// records in the same order. The reference is the one-by-one road of this
// program, not an outside tool.
//
//   HVL_PREPARE_BENCH_ROUNDS=3 [HVL_PREPARE_BENCH_READS=8] build/bench/prepare_bench
//
// The server holds 5,000 entries (the most a download accepts) and 20
// photographs of 64 KiB. It runs in a child process of its own, as a NAS is
// another machine: in this process its TLS and ours shared one allocator and
// one TLS library, whose locks then measured the stand-in as much as the
// client. Its listen queue is widened to what a real server has (see
// widenListenQueue); it answers on its HTTP library's worker pool (one worker
// per core but one, at least 8), which on a machine of 13 cores or more holds
// every read in flight, so none waits for a worker. Nothing of what it speaks
// is changed for the benchmark. Rounds alternate (one by one, then in flight) so a
// change of the machine's load touches both roads alike. Reported: the median
// wall time of each road, speedup (one by one over in flight: above 1 means
// the bounded reads are faster), the same for the plant reads alone (from the
// first to the last record's progress report), the bounded road's time outside
// the plant reads (before them: the checks and listings; the photographs;
// after them: the final checks, the manifest and the candidate), connections
// per prepare as the stand-in saw them, the CPU time per exchange of this
// process and of the stand-in during the bounded prepare (this process's
// includes staging and reconciling), and the load average at the start and
// the end.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "edition_constants.h"
#include "tests/bench/standin_listen_queue.h"
#include "tests/publication/download_fixture.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/tls.h"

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
  double plantReads = 0;   // from the listings read to the last plant record
  double beforeReads = 0;  // the start to the first plant record: checks and listings
  double photos = 0;       // the last plant record to the last photograph staged
  double afterPhotos = 0;  // then the final checks, the manifest and the candidate
  double cpu = 0;          // this process's, the client's side
};

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What the stand-in has seen so far: requests and its own CPU time.
struct ServerCounts {
  uint64_t requests = 0;
  double cpu = 0;
};

using Site = test::DownloadSite;

void writeAll(int fd, const void* data, size_t size) {
  if (::write(fd, data, size) != ssize_t(size)) throw std::runtime_error("stand-in pipe write failed");
}

bool readAll(int fd, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= size_t(n);
  }
  return true;
}

// The server's side, in the child: fills the state, serves, and answers the
// parent's count requests until the parent closes its end.
[[noreturn]] void serve(int commands, int answers) {
  int code = 0;
  try {
    test::StandinFixture standin;
    peers::AuthConfig config;
    config.accessClientId = Site::kAccessId;
    config.accessClientSecret = Site::kAccessSecret;
    standin.addAuth(config).addAccount(Site::kUser, Site::kPassword);
    standin.addSync();
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = "e" + std::to_string(i);
      standin.state->putPlant(
          peers::SyncServiceState::samplePlant(id, "Genus species" + std::to_string(i), "Plant " + std::to_string(i)),
          "other-device");
    }
    for (int i = 0; i < 20; ++i) {
      peers::SyncServiceState::Photo photo;
      photo.id = "p" + std::to_string(i);
      photo.plantId = "e" + std::to_string(i * 7);
      photo.category = "leaf";
      photo.metadata = Json{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
      standin.state->putPhoto(photo, Site::image(65536 + i), "other-device");
    }
    const int32_t port = standin.start({});
    test::widenListenQueue(port);
    writeAll(answers, &port, sizeof port);
    char command = 0;
    while (readAll(commands, &command, 1)) {
      const ServerCounts counts{standin.server->requests().size(), processCpuSeconds()};
      writeAll(answers, &counts, sizeof counts);
    }
    standin.shutDown();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "stand-in: %s\n", failure.what());
    code = 1;
  }
  ::_exit(code);
}

// The stand-in in a child process, routed and trusted as the fixture does it.
class StandinProcess {
 public:
  StandinProcess() {
    // Made before the fork, so both sides hold the one authority.
    test::sharedServerCertificate();
    test::trustSharedAuthority();
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("no pipe for the stand-in");
    _child = ::fork();
    if (_child < 0) throw std::runtime_error("cannot fork the stand-in");
    if (_child == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    _commands = down[1];
    _answers = up[0];
    int32_t port = 0;
    if (!readAll(_answers, &port, sizeof port)) {
      stop();
      throw std::runtime_error("the stand-in did not start");
    }
    _route = std::make_unique<test::ScopedRoute>(test::StandinFixture::editionHosts(), port);
  }
  ~StandinProcess() { stop(); }

  ServerCounts counts() {
    const char command = 'c';
    ServerCounts counts;
    writeAll(_commands, &command, 1);
    if (!readAll(_answers, &counts, sizeof counts)) throw std::runtime_error("the stand-in stopped");
    return counts;
  }

 private:
  void stop() {
    _route.reset();
    if (_commands >= 0) ::close(_commands);
    if (_answers >= 0) ::close(_answers);
    _commands = _answers = -1;
    if (_child > 0) ::waitpid(_child, nullptr, 0);
    _child = -1;
  }

  pid_t _child = -1;
  int _commands = -1;
  int _answers = -1;
  std::unique_ptr<test::ScopedRoute> _route;
};

Timing timedPrepare(NasLibrary& nas, const std::string& token, size_t readsInFlight) {
  RevisionSyncStage::setPlantReadsInFlightForTesting(readsInFlight);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double cpuBefore = processCpuSeconds();
  Clock::time_point firstRecord{}, lastRecord{}, lastPhoto{};
  RevisionSyncReadOnly client(token, Site::kAccessId, Site::kAccessSecret,
                              "https://" + std::string(edition::syncHost) + "/");
  nas.prepare(
      [&](const std::string& line) {
        if (line.rfind("Verified ", 0) == 0) lastPhoto = Clock::now();
        if (line.rfind("Retrieved ", 0) != 0) return;
        if (firstRecord == Clock::time_point{}) firstRecord = Clock::now();
        lastRecord = Clock::now();
      },
      client, [] { return true; });
  Timing timing;
  const auto end = Clock::now();
  if (lastPhoto == Clock::time_point{}) lastPhoto = lastRecord;
  timing.total = std::chrono::duration<double>(end - start).count();
  timing.plantReads = std::chrono::duration<double>(lastRecord - firstRecord).count();
  timing.beforeReads = std::chrono::duration<double>(firstRecord - start).count();
  timing.photos = std::chrono::duration<double>(lastPhoto - lastRecord).count();
  timing.afterPhotos = std::chrono::duration<double>(end - lastPhoto).count();
  timing.cpu = processCpuSeconds() - cpuBefore;
  RevisionSyncStage::setPlantReadsInFlightForTesting(RevisionSyncStage::plantReadsInFlight);
  return timing;
}

// The manifest just staged, without its time of creation.
Json stagedManifest(const NasLibrary& nas) {
  if (!nas.stagedManifest) throw std::runtime_error("no manifest was staged");
  Json manifest = *nas.stagedManifest;
  manifest.erase("created_utc");
  return manifest;
}

void Prepare(benchmark::State& state) {
  const int n = rounds();
  for (auto _ : state) {
    try {
      StandinProcess standin;
      const std::string token = test::standinLogin(Site::kUser, Site::kPassword, Site::kAccessId, Site::kAccessSecret);
      test::OpenedLibrary lib;
      const double loadBefore = loadAverage();
      std::vector<double> oneByOne, inFlight, oneByOneReads, inFlightReads, clientCpu, serverCpu;
      std::vector<double> beforeReads, photos, afterPhotos;  // the bounded road's time outside the plant reads
      uint64_t connections = 0;
      for (int round = 0; round < n; ++round) {
        const Timing sequential = timedPrepare(*lib.nas, token, 1);
        Json expected = stagedManifest(*lib.nas);
        oneByOne.push_back(sequential.total);
        oneByOneReads.push_back(sequential.plantReads);
        const ServerCounts before = standin.counts();
        const Timing bounded = timedPrepare(*lib.nas, token, readsInFlight());
        const ServerCounts after = standin.counts();
        connections = after.requests - before.requests;
        clientCpu.push_back(bounded.cpu / double(connections));
        serverCpu.push_back((after.cpu - before.cpu) / double(connections));
        if (stagedManifest(*lib.nas) != expected)
          throw std::runtime_error("the bounded reads staged another manifest than one by one");
        inFlight.push_back(bounded.total);
        inFlightReads.push_back(bounded.plantReads);
        beforeReads.push_back(bounded.beforeReads);
        photos.push_back(bounded.photos);
        afterPhotos.push_back(bounded.afterPhotos);
        std::fprintf(stderr,
                     "round %d: one by one %.2f s, in flight %.2f s, %.2f; in flight outside the plant reads: "
                     "%.3f s before, %.3f s photographs, %.3f s after; load %.1f\n",
                     round + 1, sequential.total, bounded.total, sequential.total / bounded.total, bounded.beforeReads,
                     bounded.photos, bounded.afterPhotos, loadAverage());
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
      state.counters["outside_reads_before_s"] = median(beforeReads);
      state.counters["outside_reads_photos_s"] = median(photos);
      state.counters["outside_reads_after_s"] = median(afterPhotos);
      state.counters["connections"] = double(connections);
      state.counters["client_cpu_per_exchange_ms"] = median(clientCpu) * 1000;
      state.counters["standin_cpu_per_exchange_ms"] = median(serverCpu) * 1000;
      state.counters["load_before"] = loadBefore;
      state.counters["load_after"] = loadAverage();
      std::fprintf(stderr,
                   "prepare of %d entries: one by one %.2f s, %zu in flight %.2f s, speedup %.2f; plant reads %.2f s "
                   "against %.2f s, speedup %.2f; outside the plant reads %.3f s before, %.3f s photographs, %.3f s "
                   "after; CPU per exchange %.3f ms ours, %.3f ms the stand-in's; load %.1f/%.1f\n",
                   kEntries, sequential, readsInFlight(), bounded, sequential / bounded, sequentialReads, boundedReads,
                   sequentialReads / boundedReads, median(beforeReads), median(photos), median(afterPhotos),
                   median(clientCpu) * 1000, median(serverCpu) * 1000, loadBefore, loadAverage());
    } catch (const std::exception& failure) {
      RevisionSyncStage::setPlantReadsInFlightForTesting(RevisionSyncStage::plantReadsInFlight);
      state.SkipWithError(failure.what());
    }
  }
}

}  // namespace

BENCHMARK(Prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
