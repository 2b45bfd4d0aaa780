// Redrawing the Library tab for one keystroke in the search field, with a
// library of 10,000 entries, in both layouts (offscreen). A redraw includes
// the event loop turn that lays the list out and paints it.
//
// There is no outside reference: the figures are held against fixed targets,
// a keystroke and a scroll step each at most 8 ms, also after 2,000 rows were
// made by scrolling. Wall time on a shared machine includes waiting for a CPU;
// the CPU column is what the tab itself costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <memory>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/core/ui/library_tab.h"
#include "app/publication/nas_library.h"
#include "app/shell/home.h"
#include "app/ui/background.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/library_fixture.h"

namespace {

using hvl::Home;
using hvl::Plant;

struct Screen {
  hvl::test::LibraryFixture library;
  hvl::peers::MemoryProtectedStringStore vaultStore;
  hvl::AccountService account;
  hvl::NasLibrary nas{std::make_unique<hvl::PlantStorage>()};
  std::unique_ptr<Home> home;
  QLineEdit* search = nullptr;

  Screen() {
    hvl::HomeEnvironment environment;
    environment.vaultStore = &vaultStore;
    Home::setEnvironment(environment);
    hvl::test::EntryGenerator generator(7);
    std::vector<Plant> plants;
    for (int i = 0; i < 10000; ++i) plants.push_back(generator.next(library.storage().deviceId()));
    hvl::test::insertBulk(library.storage(), plants, {});
    home = std::make_unique<Home>(
        library.storage(), hvl::ThemeMode::light, [](hvl::ThemeMode) {}, "Green", [](std::string) {}, account, [] {},
        nas);
    home->show();
    search = home->findChild<QLineEdit*>(QStringLiteral("librarySearch"));
    auto* count = home->findChild<QLabel*>(QStringLiteral("libraryCount"));
    while (!count->text().startsWith(QStringLiteral("10000 "))) {
      hvl::ui::Background::waitForIdle(10000);
      QApplication::processEvents();
    }
  }
  ~Screen() {
    home.reset();
    hvl::ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }
};

Screen& screen() {
  static Screen* s = new Screen;  // lives until the process ends
  return *s;
}

// Alternates between two search texts that differ by one keystroke.
void BM_LibraryTabKeystroke(benchmark::State& state, int width, const char* before, const char* after) {
  Screen& s = screen();
  s.home->resize(width, 860);
  s.search->setText(QString::fromUtf8(before));
  QApplication::processEvents();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    s.search->setText(QString::fromUtf8(flip ? after : before));
    QApplication::processEvents();
  }
  state.counters["rows"] = double(s.home->findChildren<QWidget*>(QStringLiteral("libraryRow")).size());
}
// Empty query: wide lists every entry; narrow shows closed sections.
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, wide_all, 1000, "", "a")->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, wide_e, 1000, "e", "er")->Unit(benchmark::kMillisecond)->MinTime(1);
// A query opens every section of the narrow layout.
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, narrow_e, 600, "e", "er")->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, narrow_all, 600, "", "a")->Unit(benchmark::kMillisecond)->MinTime(1);
// A space that leaves the query as it is; no match on both sides.
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, narrow_closed, 600, "", " ")->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_LibraryTabKeystroke, no_match, 1000, "zzzz", "zzzzq")->Unit(benchmark::kMillisecond)->MinTime(1);

// Scrolling down a page at a time: a step makes the rows coming near and lays
// out the list that has grown so far.
void BM_LibraryTabScrollStep(benchmark::State& state, int width, const char* search) {
  Screen& s = screen();
  s.home->resize(width, 860);
  s.search->setText(QStringLiteral("zzzz"));  // a fresh list
  s.search->setText(QString::fromUtf8(search));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  QScrollBar* bar = s.home->findChild<QScrollArea*>(QStringLiteral("libraryScroll"))->verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(bar->value() + bar->pageStep());
    QApplication::processEvents();
  }
  state.counters["rows"] = double(s.home->findChildren<QWidget*>(QStringLiteral("libraryRow")).size());
}
// A keystroke after 2,000 rows were made by scrolling.
void BM_LibraryTabKeystrokeAfterScrolling(benchmark::State& state) {
  Screen& s = screen();
  s.home->resize(1000, 860);
  QScrollBar* bar = s.home->findChild<QScrollArea*>(QStringLiteral("libraryScroll"))->verticalScrollBar();
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    s.search->setText(QStringLiteral(" "));
    QApplication::processEvents();
    while (s.home->findChildren<QWidget*>(QStringLiteral("libraryRow")).size() < 2000) {
      bar->setValue(bar->value() + bar->pageStep());
      QApplication::processEvents();
    }
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    state.ResumeTiming();
    flip = !flip;
    s.search->setText(flip ? QStringLiteral("e") : QStringLiteral("r"));
    QApplication::processEvents();
  }
}
BENCHMARK(BM_LibraryTabKeystrokeAfterScrolling)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_CAPTURE(BM_LibraryTabScrollStep, wide, 1000, "")->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_LibraryTabScrollStep, narrow, 600, "e")->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
