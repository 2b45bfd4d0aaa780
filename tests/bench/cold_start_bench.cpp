// Cold start to the first painted window, each start a fresh process of this
// program, against a bare Qt window started the same way in the same run:
//   bare:    QApplication, a main window with one label, shown, painted;
//   empty:   the start-up road on a workspace whose library holds nothing;
//   entries: the start-up road on a library of HVL_COLD_START_ENTRIES
//            entries (default 10,000).
// Both roads run the same binary on the same platform plugin (offscreen
// unless QT_QPA_PLATFORM says otherwise), so loading Qt and our code costs
// them alike; the page cache stays warm (nothing drops it between rounds).
// The reference does not admit a workspace, open or check a library, or
// build a login screen. Rounds alternate bare, empty, entries.
//
//   HVL_COLD_START_ROUNDS=5 build/bench/cold_start_bench
//
// Reported: the median time from spawn to the first paint of each case,
// empty_ratio and entries_ratio (over bare: 1 is as fast as the bare window),
// entries_ready_s (spawn to the checked library reaching the root view), and
// the load average at the start and the end.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/production_guards.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/publication/nas_library.h"
#include "app/shell/startup_road.h"
#include "app/ui/background.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace {

using namespace hvl;
namespace fs = std::filesystem;

int64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void say(const char* what) {
  std::printf("%s %lld\n", what, static_cast<long long>(monotonicNanos()));
  std::fflush(stdout);
}

// Reports the first paint of anything in the window.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QMainWindow& window) : _window(window) {}
  bool painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!painted && event->type() == QEvent::Paint) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && widget->window() == &_window) {
        painted = true;
        say("frame");
      }
    }
    return false;
  }

 private:
  QMainWindow& _window;
};

// The children: a process each, as the runner starts the window.
int runChild(const std::string& mode) {
  int argc = 1;
  char name[] = "cold_start_bench";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QMainWindow window;
  FirstPaint paint(window);
  application.installEventFilter(&paint);
  if (mode == "bare")
    window.setCentralWidget(new QLabel(QStringLiteral("Hortavel")));
  else
    runStartupRoad(window, {});
  QTimer::singleShot(0, &window, [&window] { window.show(); });
  bool ready = mode == "bare";
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!ready && startedLibrary()) {
      ready = true;
      say("ready");
    }
    if (!ready && !window.centralWidget()->inherits("hvl::TalvinApp")) {
      say("blocked");
      std::_Exit(1);
    }
    if (ready && paint.painted) {
      // Work the start left on workers ends before the process does.
      ui::Background::waitForIdle();
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
  poll.start(1);
  return application.exec();
}

// A workspace as start-up makes it, its library holding `entries` entries.
int seedChild(int entries) {
  const fs::path workspace = startup::prepareWorkspace(platform::applicationSupportFolder());
  platform::TemporaryFolderScope scope(workspace);
  HvlProductionStorage::admitWorkspace(workspace);
  startup::ensureFirstLibrary(workspace);
  auto library = NasLibrary::openPersistent();
  test::EntryGenerator generator(11);
  std::vector<Plant> plants;
  for (int i = 0; i < entries; ++i) plants.push_back(generator.next(library->storage().deviceId()));
  if (!plants.empty()) test::insertBulk(library->storage(), plants, {});
  library.reset();
  return 0;
}

void useHome(const fs::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  for (const char* folder : {"data/Hortavel", "cache", "config", "tmp"}) fs::create_directories(root / folder);
}

struct Timings {
  double frame = 0;
  double ready = 0;
};

// Spawns this program with `option`; the seconds from spawn to each report.
Timings spawnChild(const std::string& option) {
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(option.c_str()), nullptr};
  const int64_t start = monotonicNanos();
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    throw std::runtime_error("spawn failed");
  }
  std::string output;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(option + " failed: " + output);
  Timings timings;
  auto at = [&](const char* what) {
    const size_t found = output.find(std::string(what) + " ");
    if (found == std::string::npos) return 0.0;
    return double(std::atoll(output.c_str() + found + std::strlen(what) + 1) - start) / 1e9;
  };
  timings.frame = at("frame");
  timings.ready = at("ready");
  return timings;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void ColdStart(benchmark::State& state) {
  const char* roundsText = std::getenv("HVL_COLD_START_ROUNDS");
  const char* entriesText = std::getenv("HVL_COLD_START_ENTRIES");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 5);
  const int entries = entriesText ? std::atoi(entriesText) : 10000;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("HVL_ASSETS_DIR", (fs::path(HVL_TEST_BINARY_DIR) / "bin" / "data" / "assets").c_str(), 1);
  for (auto _ : state) {
    test::TempDir emptyHome("hvl-cold-empty"), fullHome("hvl-cold-full");
    try {
      useHome(emptyHome.path());
      spawnChild("--seed=0");
      useHome(fullHome.path());
      spawnChild("--seed=" + std::to_string(entries));
      const double loadBefore = loadAverage();
      std::vector<double> bare, empty, full, fullReady;
      for (int round = 0; round < rounds; ++round) {
        bare.push_back(spawnChild("--child=bare").frame);
        useHome(emptyHome.path());
        empty.push_back(spawnChild("--child=road").frame);
        useHome(fullHome.path());
        const Timings timings = spawnChild("--child=road");
        full.push_back(timings.frame);
        fullReady.push_back(timings.ready);
      }
      const double b = median(bare), e = median(empty), f = median(full);
      state.counters["bare_s"] = b;
      state.counters["empty_s"] = e;
      state.counters["entries_s"] = f;
      state.counters["empty_ratio"] = e / b;
      state.counters["entries_ratio"] = f / b;
      state.counters["entries_ready_s"] = median(fullReady);
      state.counters["load_before"] = loadBefore;
      state.counters["load_after"] = loadAverage();
      std::fprintf(stderr,
                   "cold start: bare %.3f s, empty %.3f s (%.2f x), %d entries %.3f s (%.2f x), library ready %.3f s, "
                   "load %.1f/%.1f\n",
                   b, e, e / b, entries, f, f / b, median(fullReady), loadBefore, loadAverage());
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
    }
  }
}

}  // namespace

BENCHMARK(ColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--child=", 8) == 0) return runChild(argv[1] + 8);
  if (argc == 2 && std::strncmp(argv[1], "--seed=", 7) == 0) return seedChild(std::atoi(argv[1] + 7));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
