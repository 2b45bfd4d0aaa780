// Resident memory of the real home screen (offscreen, Library tab, wide) over
// an empty library and over one of 10,000 entries with their photo rows. Each
// screen runs in a fresh child process, so neither sees what building the
// libraries or the other screen left in the allocator. A third child reads
// the lists the screen holds (entries, search index, photo rows) one after
// the other and reports the heap each takes. There is no outside reference.
// Target: at most 100 MiB resident with 10,000 entries (checked without the
// sanitizer, whose shadow memory inflates it).
#include <QApplication>
#include <QLabel>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/base/json.h"
#include "app/core/library_sort.h"
#include "app/core/production_guards.h"
#include "app/platform/memory.h"
#include "app/publication/nas_library.h"
#include "app/shell/home.h"
#include "app/ui/background.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/library_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using hvl::Plant;

constexpr int kEntries = 10000;

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The count line of the Library tab once the screen has loaded `expected` entries.
bool showsEntries(QWidget& home, int expected) {
  const QString wanted = QString::number(expected) + QStringLiteral(" library entries - Local search only");
  for (QLabel* label : home.findChildren<QLabel*>())
    if (label->text() == wanted) return true;
  return false;
}

// Child: the home screen over the library of an admitted workspace; prints its resident MiB.
int measure(const fs::path& workspace, int expected) {
  int argc = 1;
  char name[] = "home_memory_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  hvl::HvlProductionStorage::admitWorkspace(workspace);
  hvl::PlantStorage storage;
  storage.open(workspace / "TVN_X12_X21B11_persistent");
  hvl::peers::MemoryProtectedStringStore vaultStore;
  hvl::AccountService account;
  hvl::NasLibrary nas{std::make_unique<hvl::PlantStorage>()};
  hvl::HomeEnvironment environment;
  environment.vaultStore = &vaultStore;
  hvl::Home::setEnvironment(environment);
  auto home = std::make_unique<hvl::Home>(
      storage, hvl::ThemeMode::light, [](hvl::ThemeMode) {}, "Green", [](std::string) {}, account, [] {}, nas);
  home->resize(1000, 860);
  home->show();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!showsEntries(*home, expected)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the home screen never showed %d entries\n", expected);
      return 1;
    }
    hvl::ui::Background::waitForIdle(1000);
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the list lay itself out and settle.
  for (int i = 0; i < 50; ++i) {
    hvl::ui::Background::waitForIdle(1000);
    QApplication::processEvents();
  }
  const struct mallinfo2 heap = mallinfo2();
  std::printf("%.1f %.1f\n", residentMiB(), double(heap.uordblks + heap.hblkhd) / 1048576.0);
  home.reset();
  hvl::ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  storage.close();
  return 0;
}

double heapMiB() {
  const struct mallinfo2 heap = mallinfo2();
  return double(heap.uordblks + heap.hblkhd) / 1048576.0;
}

// Child: the heap the home screen's lists take, one after the other, as its
// refresh reads them (the entries, their search index, the photo rows).
int breakdown(const fs::path& workspace) {
  hvl::HvlProductionStorage::admitWorkspace(workspace);
  hvl::PlantStorage storage;
  storage.open(workspace / "TVN_X12_X21B11_persistent");
  hvl::platform::returnFreedMemory();
  const double before = heapMiB();
  auto plants = std::make_shared<const std::vector<Plant>>(storage.allPlants());
  hvl::platform::returnFreedMemory();
  const double entries = heapMiB();
  hvl::LibraryIndex index(*plants);
  hvl::platform::returnFreedMemory();
  const double indexed = heapMiB();
  std::vector<hvl::Photo> photos = storage.everyPhoto();
  hvl::platform::returnFreedMemory();
  const double photoRows = heapMiB();
  std::printf("%.1f %.1f %.1f\n", entries - before, indexed - entries, photoRows - indexed);
  storage.close();
  return 0;
}

struct Figures {
  double resident = -1;
  double heap = -1;  // allocated and not freed
};

// What a child of this program in `mode` printed; empty when it failed.
std::string runChild(const char* mode, const fs::path& workspace, int expected) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string a1 = mode, a2 = workspace.string(), a3 = std::to_string(expected);
  char* argv[] = {const_cast<char*>(self.c_str()), a1.data(), a2.data(), a3.data(), nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  ::close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

Figures measureInChild(const fs::path& workspace, int expected) {
  Figures figures;
  if (std::sscanf(runChild("--measure", workspace, expected).c_str(), "%lf %lf", &figures.resident, &figures.heap) == 2)
    return figures;
  return {};
}

// A library of `count` generated entries (with photo rows as storage_bench makes
// them, no files); returns the total size of their JSON forms.
size_t fill(hvl::test::LibraryFixture& library, int count) {
  hvl::test::EntryGenerator generator(42);
  std::vector<Plant> plants;
  std::vector<hvl::Photo> photos;
  size_t json = 0;
  for (int i = 0; i < count; ++i) {
    plants.push_back(generator.next(library.storage().deviceId()));
    json += hvl::jsonText(plants.back().toJson()).size();
    if (i % 10 != 0) photos.push_back(generator.photoFor(plants.back(), "whole"));
    if (i % 3 == 0) photos.push_back(generator.photoFor(plants.back(), "leaf"));
  }
  hvl::test::insertBulk(library.storage(), plants, photos);
  library.storage().close();
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--breakdown") return breakdown(argv[2]);

  Figures empty, full;
  struct {
    double entries = 0, index = 0, photos = 0;
  } parts;
  size_t json = 0;
  {
    hvl::test::LibraryFixture library;
    fill(library, 0);
    empty = measureInChild(library.workspace(), 0);
  }
  {
    hvl::test::LibraryFixture library;
    json = fill(library, kEntries);
    full = measureInChild(library.workspace(), kEntries);
    if (std::sscanf(runChild("--breakdown", library.workspace(), kEntries).c_str(), "%lf %lf %lf", &parts.entries,
                    &parts.index, &parts.photos) != 3) {
      std::fprintf(stderr, "breakdown failed\n");
      return 1;
    }
  }
  if (empty.resident < 0 || full.resident < 0) {
    std::fprintf(stderr, "measurement failed\n");
    return 1;
  }
  std::printf("Home screen memory (offscreen, Library tab, 1000 x 860), MiB: resident / heap in use\n");
  std::printf("  empty library:        %7.1f / %6.1f\n", empty.resident, empty.heap);
  std::printf("  %d entries:        %7.1f / %6.1f\n", kEntries, full.resident, full.heap);
  std::printf("  added by the entries: %7.1f / %6.1f = %.2f / %.2f x their JSON size (%.1f MiB)\n",
              full.resident - empty.resident, full.heap - empty.heap,
              (full.resident - empty.resident) * 1048576.0 / double(json),
              (full.heap - empty.heap) * 1048576.0 / double(json), double(json) / 1048576.0);
  std::printf("  heap of the lists alone: entries %.1f, search index %.1f, photo rows %.1f\n", parts.entries,
              parts.index, parts.photos);
#if !defined(__SANITIZE_ADDRESS__)
  if (full.resident > 100) {
    std::fprintf(stderr, "the home screen with %d entries holds more than 100 MiB\n", kEntries);
    return 1;
  }
#endif
  return 0;
}
