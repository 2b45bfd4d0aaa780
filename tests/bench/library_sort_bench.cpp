// Filtering, sorting and grouping the library list for one query, as every
// keystroke in the search field does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/core/library_sort.h"

namespace {

using hvl::Plant;

const std::vector<std::string> kGenera = {
    "Acer",         "Quercus",   "Ilex",  "Magnolia", "Pinus",    "Cornus",    "Viburnum", "Hydrangea",
    "Rhododendron", "Juniperus", "Carex", "Sabal",    "Lonicera", "Echinacea", "Salvia",   "Tagetes",
    "Pachysandra",  "Liriope",   "Ficus", "Clematis", "Betula",   "Prunus",    "Rosa",     "Hosta"};
const std::vector<std::string> kEpithets = {
    "rubrum",      "alba",       "opaca",        "grandiflora", "taeda",        "florida",  "dentatum",  "macrophylla",
    "catawbiense", "virginiana", "pensylvanica", "palmetto",    "sempervirens", "purpurea", "nemorosa",  "erecta",
    "terminalis",  "muscari",    "elastica",     "armandii",    "nigra",        "serotina", "palustris", "sieboldii"};
const std::vector<std::string> kHabits = {"Deciduous tree",     "Evergreen shrub",
                                          "Ground cover",       "Herbaceous perennial",
                                          "Warm season annual", "Palm",
                                          "Houseplant",         "Ornamental grass",
                                          "Climbing vine",      "Small tree or large shrub",
                                          "Cool-season annual", "Hardy perennial"};
const std::vector<std::string> kFoliage = {"Deciduous", "Evergreen", "Semi-evergreen", "Semi evergreen", ""};
const std::vector<std::string> kWords = {
    "leaves",  "alternate", "simple",    "glossy",  "dark",         "green",       "above",    "paler",   "below",
    "margins", "serrate",   "flowers",   "white",   "fragrant",     "spring",      "clusters", "fruit",   "red",
    "drupe",   "attracts",  "birds",     "moist",   "well-drained", "soil",        "full",     "sun",     "partial",
    "shade",   "tolerates", "clay",      "drought", "once",         "established", "native",   "eastern", "North",
    "America", "zone",      "hardiness", "height",  "feet",         "spread",      "bark",     "gray"};

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

std::vector<Plant> library(size_t count) {
  std::mt19937 rng(7);
  std::vector<Plant> plants;
  plants.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Plant p = Plant::empty("id" + std::to_string(i), "device", 1);
    p.setField(2,
               kGenera[rng() % kGenera.size()] + " " + kEpithets[rng() % kEpithets.size()] + " " + std::to_string(i));
    p.setField(4, "Common " + kWords[rng() % kWords.size()] + " " + std::to_string(i));
    if (i % 25 == 0) p.fields.set("_entry_kind", i % 50 == 0 ? "Disease" : "Insect");
    p.setField(5, kHabits[rng() % kHabits.size()]);
    p.setField(6, kFoliage[rng() % kFoliage.size()]);
    // About half of the 50 text fields hold text, as researched entries do.
    for (int n = 7; n <= 56; n += 2)
      if (n != 18 && n != 26 && n != 34 && n != 43 && n != 52) p.setField(n, sentence(rng, 4 + int(rng() % 12)));
    p.traits.set("Growth habit", {"Tree"});
    p.traits.set("Leaf arrangement", {"Alternate"});
    p.traits.set("Flower color", {"White", "Pink"});
    p.traits.set("Light", {"Full sun", "Partial shade"});
    plants.push_back(std::move(p));
  }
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
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, rare, "quercus alba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, common, "e")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, empty, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryListOneQuery, absent, "zzzz")->Unit(benchmark::kMillisecond);

// Once per reload of the list: placements, sort keys, lower-cased texts.
void BM_LibraryIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    hvl::LibraryIndex index(tenThousand());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_LibraryIndexBuild)->Unit(benchmark::kMillisecond);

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
