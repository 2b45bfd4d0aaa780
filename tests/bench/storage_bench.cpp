// Library store figures: opening a library of 10,000 realistic entries and
// loading all entries and photo rows, and saving 1,000 entries.
// BM_LoadCpuAgainstSqliteShell sets the CPU of loading every entry (each row
// read and decoded into an entry) against the sqlite3 shell printing the
// same rows to /dev/null on an open of its own (process start included; it
// decodes nothing), alternating in one run: cpu_ratio is ours over the
// shell's (lower is better). The other figures have no reference: they are
// absolute times on the page-cached library (saves commit durably, each in
// its own transaction).
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>

#include "app/base/json.h"
#include "app/core/storage.h"
#include "tests/support/library_fixture.h"

extern char** environ;

namespace hvl {
namespace {

constexpr int kEntries = 10000;

struct BigLibrary {
  test::LibraryFixture fixture;
  test::EntryGenerator generator{42};
  size_t photoRows = 0;
  size_t jsonBytes = 0;  // of the entries' JSON forms

  BigLibrary() {
    std::vector<Plant> plants;
    std::vector<Photo> photos;
    for (int i = 0; i < kEntries; ++i) {
      plants.push_back(generator.next(fixture.storage().deviceId()));
      jsonBytes += jsonText(plants.back().toJson()).size();
      // A whole-plant photograph for most entries, a leaf one for some.
      if (i % 10 != 0) photos.push_back(generator.photoFor(plants.back(), "whole"));
      if (i % 3 == 0) photos.push_back(generator.photoFor(plants.back(), "leaf"));
    }
    test::insertBulk(fixture.storage(), plants, photos);
    photoRows = photos.size();
    fixture.storage().close();
  }
};

BigLibrary& library() {
  static BigLibrary big;  // built once, removed at exit
  return big;
}

// CPU time (user and system) of this process, all threads, in milliseconds.
double processCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

size_t heapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// CPU milliseconds of `sqlite3 <file> 'select * from plants' > /dev/null`; negative when it fails.
double sqliteShellCpuMs(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "sqlite3", database = file, sql = "select * from plants";
  char* argv[] = {program.data(), database.data(), sql.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_OpenAndLoadEverything(benchmark::State& state) {
  BigLibrary& big = library();
  size_t plants = 0, photos = 0;
  for (auto _ : state) {
    auto storage = std::make_unique<PlantStorage>();
    storage->open(big.fixture.library());
    std::vector<Plant> loaded = storage->allPlants(true);
    std::vector<Photo> rows = storage->everyPhoto();
    state.PauseTiming();
    plants = loaded.size();
    photos = rows.size();
    loaded = {};
    rows = {};
    storage->close();
    storage.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = double(plants);
  state.counters["photo_rows"] = double(photos);
}
BENCHMARK(BM_OpenAndLoadEverything)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Wall time of loading every entry; the counters give the CPU of all threads
// and the heap the loaded entries hold per byte of their JSON forms.
void BM_LoadAllEntries(benchmark::State& state) {
  BigLibrary& big = library();
  PlantStorage storage;
  storage.open(big.fixture.library());
  size_t plants = 0, held = 0;
  double cpu = 0;
  size_t heapBefore = heapInUse();
  for (auto _ : state) {
    const double cpuBefore = processCpuMs();
    std::vector<Plant> loaded = storage.allPlants();
    cpu += processCpuMs() - cpuBefore;
    // The screens keep the list; freeing it is not part of loading. Reading
    // the heap's figures walks the allocator, so it is kept out of the timing.
    state.PauseTiming();
    held = heapInUse() - heapBefore;
    plants = loaded.size();
    loaded = {};
    heapBefore = heapInUse();
    state.ResumeTiming();
  }
  state.counters["entries"] = double(plants);
  state.counters["cpu_ms"] = cpu / double(state.iterations());
  state.counters["heap_per_json_byte"] = double(held) / double(big.jsonBytes);
  storage.close();
}
BENCHMARK(BM_LoadAllEntries)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The CPU of loading every entry against the sqlite3 shell printing the same
// rows to /dev/null, alternating in one run.
void BM_LoadCpuAgainstSqliteShell(benchmark::State& state) {
  BigLibrary& big = library();
  PlantStorage storage;
  storage.open(big.fixture.library());
  double shell = 0, load = 0;
  for (auto _ : state) {
    const double shellCpu = sqliteShellCpuMs(big.fixture.database().string());
    if (shellCpu < 0) {
      state.SkipWithError("the sqlite3 shell did not run");
      break;
    }
    shell += shellCpu;
    const double before = processCpuMs();
    benchmark::DoNotOptimize(storage.allPlants());
    load += processCpuMs() - before;
  }
  state.counters["shell_cpu_ms"] = shell / double(state.iterations());
  state.counters["load_cpu_ms"] = load / double(state.iterations());
  state.counters["cpu_ratio"] = shell > 0 ? load / shell : 0;
  storage.close();
}
BENCHMARK(BM_LoadCpuAgainstSqliteShell)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// What the integrity check costs each open.
void BM_QuickCheck(benchmark::State& state) {
  BigLibrary& big = library();
  SQLite::Database db(big.fixture.database().string());
  for (auto _ : state) {
    SQLite::Statement check(db, "PRAGMA quick_check");
    check.executeStep();
    benchmark::DoNotOptimize(check.getColumn(0).getString());
  }
}
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenAndClose(benchmark::State& state) {
  BigLibrary& big = library();
  for (auto _ : state) {
    PlantStorage storage;
    storage.open(big.fixture.library());
    storage.close();
  }
}
BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_LoadAllPhotoRows(benchmark::State& state) {
  BigLibrary& big = library();
  PlantStorage storage;
  storage.open(big.fixture.library());
  size_t photos = 0;
  for (auto _ : state) photos = storage.everyPhoto().size();
  state.counters["photo_rows"] = double(photos);
  storage.close();
}
BENCHMARK(BM_LoadAllPhotoRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Each save is its own durable transaction (name check, row, audit row).
void BM_SaveThousandEntries(benchmark::State& state) {
  BigLibrary& big = library();
  PlantStorage storage;
  storage.open(big.fixture.library());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Plant> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(big.generator.next(storage.deviceId()));
    state.ResumeTiming();
    for (Plant& p : batch) storage.save(p, "create");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  storage.close();
}
BENCHMARK(BM_SaveThousandEntries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace hvl
