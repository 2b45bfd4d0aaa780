// The guarded three-way merge of 10,000 entries and 10,000 photographs against
// `jq -S -c` reading, key-sorting and writing the same three generations, in
// one run:
//
//   build/bench/guarded_merge_bench
//
// GuardedMergeVsJqSort alternates the two in every round. Ours parses the
// three JSON texts, merges and writes the result compactly; jq parses the
// three files, sorts every map's keys and writes them. ratio_vs_jq is jq's
// time over ours (above 1: faster than jq). merge_only_ms is the merge of
// generations already in memory, as reconciliation calls it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/sync/guarded_reconciliation.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

constexpr int kEntries = 10000;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string plantId(int i) { return "plant-" + std::to_string(100000 + i); }

Json plantDocument(int i, int revision, const std::string& note) {
  const std::string id = plantId(i);
  Json fields = {{"2", "Genus species " + std::to_string(i)},
                 {"4", "Common " + std::to_string(i)},
                 {"7", "Full sun to part shade"},
                 {"9", "Well-drained, moderately fertile soil"},
                 {"12", "Hardy to -20 C"},
                 {"15", note}};
  Json traits = {{"uses", {"ornamental", "culinary"}}, {"habit", {"shrub"}}, {"colour", {"white", "pink"}}};
  return {{"id", id},
          {"revision", revision},
          {"deleted", false},
          {"plant",
           {{"id", id},
            {"latin", fields["2"]},
            {"common", fields["4"]},
            {"fields", fields},
            {"traits", traits},
            {"created_at", int64_t(1700000000000000) + i},
            {"updated_at", int64_t(1700000000000000) + i + revision},
            {"updated_by", "device-a"},
            {"deleted", false}}}};
}

Json photoRecord(int i, const std::string& credit) {
  std::string sha(64, '0');
  const std::string n = std::to_string(i);
  sha.replace(64 - n.size(), n.size(), n);
  return {{"id", "photo-" + std::to_string(100000 + i)},
          {"plant_id", plantId(i)},
          {"category", "leaf"},
          {"sha256", sha},
          {"bytes", 250000 + i},
          {"metadata_available", true},
          {"attribution_review_required", false},
          {"metadata", {{"credit", credit}, {"source", "own garden"}, {"updated_at", 1700000000000000}}}};
}

// Baseline, local and remote: each side changes its own twentieth of the
// records, both make one identical change in another twentieth, and each adds
// its own new records.
struct Generations {
  test::TempDir dir{"hvl-merge-bench"};
  std::string texts[3];
  std::string files[3];
  Json parsed[3];

  Generations() {
    Json gens[3];
    for (auto& g : gens) g = {{"plants", Json::array()}, {"photos", Json::array()}};
    for (int i = 0; i < kEntries; ++i) {
      for (int side = 0; side < 3; ++side) {
        const bool own = (side == 1 && i % 20 == 1) || (side == 2 && i % 20 == 2);
        const bool shared = side != 0 && i % 20 == 3;
        const std::string note = own      ? "changed by side " + std::to_string(side)
                                 : shared ? "changed alike"
                                          : "as agreed";
        gens[side]["plants"].push_back(plantDocument(i, own || shared ? 2 : 1, note));
        gens[side]["photos"].push_back(photoRecord(i, own ? "credit " + std::to_string(side) : "A. Gardener"));
      }
    }
    for (int i = kEntries; i < kEntries + 400; ++i) {
      const int side = i % 2 ? 1 : 2;
      gens[side]["plants"].push_back(plantDocument(i, 1, "new"));
      gens[side]["photos"].push_back(photoRecord(i, "new"));
    }
    for (int side = 0; side < 3; ++side) {
      texts[side] = jsonText(gens[side]);
      files[side] = (dir / ("generation" + std::to_string(side) + ".json")).string();
      test::writeFile(files[side], texts[side]);
      parsed[side] = std::move(gens[side]);
    }
  }

  size_t ours() const {
    const Json merged =
        GuardedReconciliation::reconcileRecords(parseJson(texts[0]), parseJson(texts[1]), parseJson(texts[2]));
    return jsonText(merged).size();
  }

  // The merge alone, over generations already in memory.
  size_t mergeOnly() const {
    return GuardedReconciliation::reconcileRecords(parsed[0], parsed[1], parsed[2])["plants"].size();
  }

  void jq() const {
    const std::string command = "jq -S -c . '" + files[0] + "' '" + files[1] + "' '" + files[2] + "' > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("jq failed");
  }
};

void GuardedMergeVsJqSort(benchmark::State& state) {
  static const Generations generations;
  double ours = 0, jq = 0, merge = 0;
  for (auto _ : state) {
    auto m0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(generations.mergeOnly());
    merge += seconds(std::chrono::steady_clock::now() - m0);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(generations.ours());
    auto t1 = std::chrono::steady_clock::now();
    generations.jq();
    auto t2 = std::chrono::steady_clock::now();
    ours += seconds(t1 - t0);
    jq += seconds(t2 - t1);
  }
  const double rounds = double(state.iterations());
  state.counters["ours_ms"] = ours / rounds * 1000;
  state.counters["merge_only_ms"] = merge / rounds * 1000;
  state.counters["jq_ms"] = jq / rounds * 1000;
  state.counters["ratio_vs_jq"] = jq / ours;
  state.counters["input_MiB"] =
      double(generations.texts[0].size() + generations.texts[1].size() + generations.texts[2].size()) / 1048576.0;
}
BENCHMARK(GuardedMergeVsJqSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace hvl
