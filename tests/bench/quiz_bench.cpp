// Building a 20-question quiz from a large library: 10,000 entries and 12,000
// photo rows, as the Quiz tab's worker does after "Start quiz".
// No outside tool does this work, so there is no reference: the figure is
// the absolute time on this machine (note its load average).
#include <benchmark/benchmark.h>

#include <fstream>
#include <set>
#include <vector>

#include "app/core/entry_types.h"
#include "app/research/quiz_engine.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

constexpr int kEntries = 10000;
constexpr int kPhotos = 12000;

struct Library {
  std::vector<Plant> plants;
  std::vector<Photo> photos;
  Library() {
    test::EntryGenerator generator(5);
    for (int i = 0; i < kEntries; ++i) plants.push_back(generator.next("device"));
    for (int i = 0; i < kPhotos; ++i)
      photos.push_back(generator.photoFor(plants[size_t(i * 7919) % plants.size()], photoCategories()[i % 6]));
  }
};

const Library& library() {
  static const Library big;
  return big;
}

const std::set<std::string> kCategories(photoCategories().begin(), photoCategories().end());

void BM_BuildQuiz(benchmark::State& state, std::set<QuizMode> modes) {
  const Library& big = library();
  SystemQuizRandom random;
  size_t questions = 0;
  for (auto _ : state) {
    auto quiz = buildQuiz(kCategories, modes, big.photos, big.plants, random);
    questions = quiz.size();
    benchmark::DoNotOptimize(quiz);
  }
  state.counters["questions"] = double(questions);
}
BENCHMARK_CAPTURE(BM_BuildQuiz, all_modes, {QuizMode::latin, QuizMode::common, QuizMode::traits, QuizMode::pictures})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildQuiz, latin_common, {QuizMode::latin, QuizMode::common})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildQuiz, pictures, {QuizMode::pictures})->Unit(benchmark::kMillisecond);

// Reference: one copy of the entry list, the least a hand-off to a worker
// by value would cost.
void BM_ReferenceCopyEntries(benchmark::State& state) {
  const Library& big = library();
  for (auto _ : state) {
    std::vector<Plant> copy = big.plants;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReferenceCopyEntries)->Unit(benchmark::kMillisecond);

// The whole worker step over a real library whose photographs exist: every
// photo row read, each file checked, the quiz built.
struct StoredLibrary {
  test::LibraryFixture fixture;
  StoredLibrary() {
    const Library& big = library();
    test::insertBulk(fixture.storage(), big.plants, big.photos);
    const std::string bytes = test::tinyPng();
    for (const Photo& photo : big.photos) std::ofstream(fixture.storage().photoFile(photo), std::ios::binary) << bytes;
  }
};

void BM_StartQuizFromStore(benchmark::State& state) {
  static StoredLibrary stored;
  PlantStorage& storage = stored.fixture.storage();
  const Library& big = library();
  SystemQuizRandom random;
  for (auto _ : state) {
    auto photos =
        quizPhotographs(storage.everyPhoto(), kCategories, [&](const Photo& p) { return storage.photoFile(p); });
    auto quiz = buildQuiz(kCategories, {QuizMode::latin, QuizMode::common, QuizMode::traits, QuizMode::pictures},
                          photos, big.plants, random);
    benchmark::DoNotOptimize(quiz);
  }
}
BENCHMARK(BM_StartQuizFromStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hvl
