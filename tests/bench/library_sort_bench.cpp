// Filtering, sorting and grouping the library list for one query, as every
// keystroke in the search field does, and building the list's index.
// No outside tool does this work; BM_LibraryPlainRules is the in-process
// reference: the same rules applied directly with nothing kept between
// keystrokes (no grouping, no index). Compare the times by hand.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/library_sort.h"
#include "tests/support/library_fixture.h"

namespace {

using hvl::Plant;

std::vector<Plant> library(size_t count) {
  // Catalog texts, traits and kinds as a researched library holds them.
  hvl::test::EntryGenerator generator(7);
  std::vector<Plant> plants;
  plants.reserve(count);
  for (size_t i = 0; i < count; ++i) plants.push_back(generator.next("device"));
  return plants;
}

const std::vector<Plant>& tenThousand() {
  static const std::vector<Plant> plants = library(10000);
  return plants;
}

// The per-keystroke work once the list is loaded.
void BM_LibraryListOneQuery(benchmark::State& state, const char* search) {
  hvl::LibraryIndex index(tenThousand());
  for (auto _ : state) {
    hvl::LibraryListing listing = index.list(hvl::libraryQuery(search));
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, rare, "white oak")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, common, "e")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, empty, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, absent, "zzzz")->Unit(benchmark::kMillisecond);

size_t heapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// Once per reload of the list: placements, sort keys, lower-cased texts. The
// counter is the heap the index holds.
void BM_LibraryIndexBuild(benchmark::State& state) {
  size_t held = 0;
  tenThousand();
  for (auto _ : state) {
    const size_t before = heapInUse();
    hvl::LibraryIndex index(tenThousand());
    held = heapInUse() - before;
    benchmark::DoNotOptimize(index);
  }
  state.counters["heap_mib"] = double(held) / 1048576.0;
}
BENCHMARK(BM_LibraryIndexBuild)->Unit(benchmark::kMillisecond);

// The same over entries as a reload has them: read from a library of 10,000
// entries by the store, as the home screen does before it builds the index.
void BM_LibraryIndexBuildFromStore(benchmark::State& state) {
  hvl::test::LibraryFixture library;
  hvl::test::insertBulk(library.storage(), tenThousand(), {});
  const std::vector<Plant> loaded = library.storage().allPlants();
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    hvl::LibraryIndex index(loaded);
    held = heapInUse() - before;
    benchmark::DoNotOptimize(index);
  }
  state.counters["heap_mib"] = double(held) / 1048576.0;
}
BENCHMARK(BM_LibraryIndexBuildFromStore)->Unit(benchmark::kMillisecond);

// The rules applied directly, with nothing kept between keystrokes.
void BM_LibraryPlainRules(benchmark::State& state) {
  const auto& plants = tenThousand();
  for (auto _ : state) {
    std::string query = hvl::libraryQuery("e");
    std::vector<const Plant*> passing;
    for (const Plant& p : plants)
      if (hvl::matchesLibraryQuery(p, query)) passing.push_back(&p);
    std::sort(passing.begin(), passing.end(),
              [](const Plant* a, const Plant* b) { return hvl::LibrarySort::compare(*a, *b) < 0; });
    benchmark::DoNotOptimize(passing);
  }
}
BENCHMARK(BM_LibraryPlainRules)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
