// Library store figures: opening a library of 10,000 realistic entries and
// loading all entries and photo rows, and saving 1,000 entries.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/core/storage.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

constexpr int kEntries = 10000;

struct BigLibrary {
  test::LibraryFixture fixture;
  test::EntryGenerator generator{42};
  size_t photoRows = 0;

  BigLibrary() {
    std::vector<Plant> plants;
    std::vector<Photo> photos;
    for (int i = 0; i < kEntries; ++i) {
      plants.push_back(generator.next(fixture.storage().deviceId()));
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

void BM_LoadAllEntries(benchmark::State& state) {
  BigLibrary& big = library();
  PlantStorage storage;
  storage.open(big.fixture.library());
  size_t plants = 0;
  for (auto _ : state) {
    std::vector<Plant> loaded = storage.allPlants();
    plants = loaded.size();
    // The screens keep the list; freeing it is not part of loading.
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
  state.counters["entries"] = double(plants);
  storage.close();
}
BENCHMARK(BM_LoadAllEntries)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
