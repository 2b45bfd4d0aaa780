// Re-ranking the library on the Identify tab after one trait toggle: one pass
// over 10,000 entries, 14 groups each, then the best four.
// No outside tool does this work, so there is no reference: the figure is
// the absolute time on this machine (note its load average).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/research/matcher.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

const std::vector<Plant>& tenThousand() {
  static const std::vector<Plant> plants = [] {
    test::EntryGenerator generator(11);
    std::vector<Plant> all;
    for (int i = 0; i < 10000; ++i) all.push_back(generator.next("device"));
    return all;
  }();
  return plants;
}

// A user's selection after `groups` toggles: the first value of each group.
TraitMap selection(size_t groups) {
  TraitMap selected = Traits::empty();
  for (size_t g = 0; g < groups; ++g) {
    const TraitGroup& group = Traits::vocabulary()[g];
    selected.set(group.name, {group.values.front(), group.values.back()});
  }
  return selected;
}

// What the tab does per toggle: re-rank over the index of the loaded list.
void BM_IdentifyOneToggle(benchmark::State& state) {
  static const TraitIndex index(tenThousand());
  const TraitMap selected = selection(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(index.identify(selected));
}
BENCHMARK(BM_IdentifyOneToggle)->Arg(1)->Arg(5)->Arg(14)->Unit(benchmark::kMillisecond);

// Once per library reload.
void BM_IdentifyIndexBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TraitIndex(tenThousand()));
}
BENCHMARK(BM_IdentifyIndexBuild)->Unit(benchmark::kMillisecond);

// The plain pass over the entries themselves, with nothing kept between toggles.
void BM_IdentifyPlainPass(benchmark::State& state) {
  const auto& plants = tenThousand();
  const TraitMap selected = selection(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(identify(plants, selected));
}
BENCHMARK(BM_IdentifyPlainPass)->Arg(1)->Arg(5)->Arg(14)->Unit(benchmark::kMillisecond);

// Reference: the same pass, every result kept and fully sorted (what a plain
// "score all, sort, take four" costs).
void BM_ReferenceFullSort(benchmark::State& state) {
  const auto& plants = tenThousand();
  const TraitMap selected = selection(size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<double, const Plant*>> all;
    all.reserve(plants.size());
    for (const Plant& p : plants) {
      if (p.deleted || !EntryTypes::isPlant(p)) continue;
      int total = 0, matched = 0;
      for (const auto& [group, values] : selected) {
        if (values.empty()) continue;
        total += *groupWeights().find(group);
        const auto* recorded = p.traits.find(group);
        if (recorded && std::any_of(values.begin(), values.end(), [&](const std::string& v) {
              return std::find(recorded->begin(), recorded->end(), v) != recorded->end();
            }))
          matched += *groupWeights().find(group);
      }
      all.emplace_back(100.0 * matched / total, &p);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return text::compareUtf16(a.second->latin, b.second->latin) < 0;
    });
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ReferenceFullSort)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hvl
