// Whole roads killed at random moments, not at named fault points: a forked
// child runs a publication, a download with its apply, or a large-library
// import, and is sent SIGKILL after a delay drawn over the road's measured
// length. The parent, which never ran the road, is the next start on the same
// data: it must open the library, or bind the publication to recover, whose
// recovery must then finish; nothing may be lost or doubled, in the library
// or on the stand-in. A refused start is counted as refused, never as opened.
//
// HVL_KILLS sets the kills per road (the soak), HVL_KILLS_SEED the seed. Any
// refused start fails the run, as lost or doubled data does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "app/base/errors.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/file_backed_import.h"
#include "app/bundles/import_activation.h"
#include "app/bundles/large_import_caller.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "tests/crash/extracted_import.h"
#include "tests/publication/download_fixture.h"
#include "tests/publication/publish_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit statuses of the child. The uninterrupted run demands kFinished, so an exception (kThrew) or
// a death by signal fails the measurement of the road's length.
constexpr int kFinished = 88;
constexpr int kThrew = 87;

// `opened` needed no recovery, `recovered` finished a pending publication first, `refused` could
// not open or stayed blocked, and `lost` opened with wrong data.
enum class Verdict { opened, recovered, refused, lost };

// Photographs large enough that the library's copies take a while.
std::string bulkyImage(int n) { return tinyPng() + std::string(size_t(768 * 1024 + n), char('a' + n % 26)); }

// Returns the whole file, so callers compare content and not mere presence. "(absent)" can never
// equal a bulkyImage, which is over 768 KiB, so one comparison covers both a missing and a damaged
// photograph, and DownloadRoad uses it to confirm a deletion.
std::string photoBytes(PlantStorage& store, const std::string& plantId, const std::string& photoId) {
  for (const Photo& photo : store.photos(plantId))
    if (photo.id() == photoId) return readFile(store.photoFile(photo));
  return "(absent)";
}

// One road: built in the parent, run in the child, judged by the next start.
// `why` says what was refused or lost.
class Road {
 public:
  virtual ~Road() = default;
  virtual void prepare() = 0;
  virtual void run() = 0;
  virtual Verdict judge(std::string& why) = 0;

 protected:
  // The next start on the workspace; the parent's own handles go first.
  static std::unique_ptr<NasLibrary> restart(std::unique_ptr<NasLibrary>& nas, std::string& refusal) {
    // The pointer comes by reference so that the parent's old library is destroyed before the same
    // workspace is opened again; the lock is released for the same reason.
    nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
    try {
      return NasLibrary::openPersistent();
    } catch (const Failure& e) {
      // Only a Failure counts as a refusal, reported by a null result and its message. Any other
      // exception leaves restart() and fails the test.
      refusal = e.message();
      return nullptr;
    }
  }
};

// Two entries and bulky photographs synchronised, an entry changed and one
// added with a photograph, approved and published.
class PublicationRoad : public Road {
 public:
  void prepare() override {
    _site = std::make_unique<PublishSite>();
    PublishSite& site = *_site;
    site.serverPlant("s-keep", "Acer rubrum", "Red maple");
    site.serverPlant("s-change", "Quercus alba", "White oak");
    // Each photograph gets its own length and fill letter, for example 'b' and one extra byte for
    // i = 1, so swapped files would be noticed as well as damaged ones.
    for (int i = 0; i < 4; ++i) site.serverPhoto("p-keep-" + std::to_string(i), "s-keep", category(i), bulkyImage(i));
    // The download makes the server's state the local baseline. What is saved after it is a local
    // change, which the approval below then covers.
    site.download();
    Plant changed = *site.store().byId("s-change");
    changed.common = "Changed here";
    site.store().save(changed, "update");
    Plant added = Plant::empty("l-new", site.store().deviceId());
    added.latin = "Asimina triloba";
    added.common = "Pawpaw";
    site.store().save(added, "create");
    _photo = site.store().addPhoto(added, "flower", bulkyImage(9), "png", "A. Grower", "own photograph").id();
    _approved = site.approval();
    // Read after all preparation, so that judge() counts only what the publication itself made the
    // server apply.
    _seq = site.server().latestSeq();
  }
  void run() override { _site->publish(_approved); }

  Verdict judge(std::string& why) override {
    PublishSite& site = *_site;
    std::string refusal;
    site.lib->nas = restart(site.lib->nas, refusal);
    // The comma operator stores the reason in `why` first and then returns the verdict; the other
    // early returns work the same way.
    if (!site.lib->nas) return why = refusal, Verdict::refused;
    Verdict verdict = Verdict::opened;
    // A blocked library is acceptable only when it names a publication to recover. The recovery is
    // then run to its end, and a Failure from it counts as refused, not lost.
    if (site.nas().blocked.load()) {
      if (!site.nas().receiptedPublication) return why = "blocked without a publication to recover", Verdict::refused;
      try {
        auto read = site.client();
        site.nas().recoverReceiptedPublication([](const std::string&) {}, *read, [] { return true; });
      } catch (const Failure& e) {
        return why = "recovery failed: " + e.message(), Verdict::refused;
      }
      // Started once more after the recovery, so that the checks below judge what was stored and
      // not the state left in memory by the recovering instance.
      site.lib->nas = restart(site.lib->nas, refusal);
      if (!site.lib->nas) return why = "after recovery: " + refusal, Verdict::refused;
      if (site.nas().blocked.load()) return why = "still blocked after recovery", Verdict::refused;
      verdict = Verdict::recovered;
    }
    // Fetched only after the last restart, because each restart replaces the library object.
    PlantStorage& store = site.store();
    // A kill between two requests leaves the server with part of the publication; the recovery
    // must have sent the rest by now, so a count between none and all means loss, and a higher one
    // means doubling.
    const int64_t applied = site.server().latestSeq() - _seq;
    // The server holds none of the publication or all of it, once.
    if (applied != 0 && applied != fullRequests)
      return why = "server applied " + std::to_string(applied), Verdict::lost;
    // The local edit must survive whether or not the publication reached the server.
    if (store.byId("s-change")->common != "Changed here") return why = "the local edit", Verdict::lost;
    if (!store.byId("l-new") || photoBytes(store, "l-new", _photo) != bulkyImage(9))
      return why = "the new entry or its photograph", Verdict::lost;
    for (int i = 0; i < 4; ++i)
      if (photoBytes(store, "s-keep", "p-keep-" + std::to_string(i)) != bulkyImage(i))
        return why = "a synchronised photograph", Verdict::lost;
    // s-keep, s-change and l-new make three; a fourth would be a doubled entry.
    if (store.allPlants(true).size() != 3) return why = "entry count", Verdict::lost;
    return verdict;
  }

  // What the uninterrupted road sends, measured by its first run.
  static inline int64_t fullRequests = -1;
  // Must run before the judge() of the whole run, since the initial -1 matches no count of applied
  // requests. It is static because every kill builds a new road, which needs the number measured
  // by the first.
  void recordFull() { fullRequests = _site->server().latestSeq() - _seq; }

 private:
  static std::string category(int i) {
    static const char* names[] = {"leaf", "bark_stem", "whole", "fruit"};
    return names[i % 4];
  }
  std::unique_ptr<PublishSite> _site;
  PublishApproval _approved;
  std::string _photo;
  int64_t _seq = 0;
};

// A library synchronised once and changed locally; the server's second state
// is downloaded, staged and applied.
class DownloadRoad : public Road {
 public:
  void prepare() override {
    _site = std::make_unique<DownloadSite>();
    DownloadSite& site = *_site;
    site.serverPlant("s-keep", "Acer rubrum", "Red maple");
    site.serverPlant("s-change", "Quercus alba", "White oak");
    site.serverPhoto("p-keep", "s-keep", "leaf", bulkyImage(1));
    site.serverPhoto("p-delete", "s-change", "leaf", bulkyImage(2));
    site.serverPhoto("p-bark", "s-keep", "bark_stem", bulkyImage(4));
    site.prepare();
    site.apply();
    // This entry is never sent to the server, so it must be present in both the old and the new
    // generation.
    Plant local = Plant::empty(newToken(), site.store().deviceId());
    local.latin = "Asimina triloba";
    local.common = "Pawpaw";
    site.store().save(local, "create");
    _local = local.id;
    // The cursor is saved before the server's second state is made and again after it. These are
    // the only two positions a later start may show.
    _oldCursor = site.nas().cursor;
    site.serverPlant("s-change", "Quercus alba", "Changed there");
    site.serverPlant("s-new", "Cercis canadensis", "Redbud");
    site.serverPhoto("p-new", "s-new", "flower", bulkyImage(3));
    site.server().deletePhoto("p-delete", "other-device");
    _newCursor = site.server().latestSeq();
  }
  void run() override {
    _site->prepare();
    _site->apply();
  }

  Verdict judge(std::string& why) override {
    DownloadSite& site = *_site;
    std::string refusal;
    site.lib->nas = restart(site.lib->nas, refusal);
    if (!site.lib->nas) return why = refusal, Verdict::refused;
    // This road publishes nothing, so a blocked start has no recovery to try and counts as
    // refused.
    if (site.nas().blocked.load()) return why = "blocked", Verdict::refused;
    PlantStorage& store = site.store();
    if (!store.byId(_local) || store.byId(_local)->common != "Pawpaw") return why = "the local entry", Verdict::lost;
    // Neither photograph changes in the server's second state, so both must be intact whichever
    // generation opened.
    if (photoBytes(store, "s-keep", "p-keep") != bulkyImage(1) ||
        photoBytes(store, "s-keep", "p-bark") != bulkyImage(4))
      return why = "a kept photograph", Verdict::lost;
    // The cursor says which generation the library claims to be, and the contents must agree. A
    // cursor that has moved but is not at _newCursor is also treated as a mix.
    const bool applied = site.nas().cursor != _oldCursor;
    // One generation or the other, never a mix.
    if (applied) {
      if (site.nas().cursor != _newCursor || store.byId("s-change")->common != "Changed there" ||
          photoBytes(store, "s-new", "p-new") != bulkyImage(3) ||
          photoBytes(store, "s-change", "p-delete") != "(absent)")
        return why = "a mixed new generation", Verdict::lost;
    } else if (store.byId("s-change")->common != "White oak" || store.byId("s-new") ||
               photoBytes(store, "s-change", "p-delete") != bulkyImage(2)) {
      return why = "a mixed old generation", Verdict::lost;
    }
    // The new generation holds s-keep, s-change, s-new and the local entry, which is four; the old
    // one lacks s-new, which leaves three.
    if (store.allPlants(true).size() != (applied ? 4u : 3u)) return why = "entry count", Verdict::lost;
    return Verdict::opened;
  }

 private:
  std::unique_ptr<DownloadSite> _site;
  std::string _local;
  int64_t _oldCursor = 0;
  int64_t _newCursor = 0;
};

// A library with bulky photographs and an extracted bundle of one new entry,
// merged into the import's copy and activated.
class ImportRoad : public Road {
 public:
  void prepare() override {
    _lib = std::make_unique<OpenedLibrary>();
    PlantStorage& storage = _lib->nas->storage();
    Plant plant = Plant::empty(kLocalId, storage.deviceId());
    plant.setField(2, "Acer rubrum");
    storage.save(plant, "create");
    // Four photographs make the import's copy of the library long enough for kills to land inside
    // it.
    for (int i = 0; i < 4; ++i) storage.addPhoto(plant, category(i), bulkyImage(i), "png", "A. Grower", "own");
    const fs::path workspace = _lib->ws.workspace();
    writeExtractedImport(workspace, kIncomingId);
  }
  void run() override {
    PlantStorage& storage = _lib->nas->storage();
    const fs::path workspace = _lib->ws.workspace();
    LargeImportJob job;
    // Each step feeds the next: the inspection gives the preview, the preparation turns the job
    // into a PreparedImport, and the activation receives that together with the binding computed
    // from it.
    job.backupRoot = workspace / "TVN_X14_BACKUP_run";
    job.importRoot = workspace / "TVN_X14_IMPORT_run";
    job.preview = FileBackedImport::inspectDisposableFileBackup(storage, workspace / "TVN_X18C6_run");
    LargeImportCaller caller(storage);
    const PreparedImport prepared = caller._prepareCompletion({}, job);
    caller._activateCompletion(prepared, ImportActivation::disposableImportBinding(prepared));
  }

  Verdict judge(std::string& why) override {
    std::string refusal;
    _lib->nas = restart(_lib->nas, refusal);
    if (!_lib->nas) return why = refusal, Verdict::refused;
    if (_lib->nas->blocked.load()) return why = "blocked", Verdict::refused;
    PlantStorage& storage = _lib->nas->storage();
    if (!storage.byId(kLocalId)) return why = "the local entry", Verdict::lost;
    // The incoming entry decides which library is expected: with it, two entries and five
    // photographs; without it, one entry and four. Any other pairing is a half-activated import.
    const bool imported = storage.byId(kIncomingId).has_value();
    if (storage.everyPhoto().size() != (imported ? 5u : 4u)) return why = "photograph count", Verdict::lost;
    // Only the size is checked here: a bulkyImage has at least 786,432 fill bytes, so an empty or
    // badly truncated copy falls below the limit.
    for (const Photo& photo : storage.photos(kLocalId))
      if (readFile(storage.photoFile(photo)).size() < 768 * 1024) return why = "a photograph's bytes", Verdict::lost;
    if (storage.allPlants(true).size() != (imported ? 2u : 1u)) return why = "entry count", Verdict::lost;
    return Verdict::opened;
  }

 private:
  // Fixed ids, so that judge() can look up both entries without anything passed back from the
  // child.
  static inline const std::string kLocalId = std::string(32, 'a');
  static inline const std::string kIncomingId = std::string(32, 'b');
  static std::string category(int i) {
    static const char* names[] = {"leaf", "bark_stem", "whole", "fruit"};
    return names[i % 4];
  }
  std::unique_ptr<OpenedLibrary> _lib;
};

// An unset or empty variable gives the fallback, while text without a leading number gives 0.
// HVL_KILLS=0 therefore makes no kills, and expectSound() fails the run.
int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Forks the road's child; it ends with kFinished once the road is done.
pid_t startChild(Road& road) {
  // Buffered output would be copied into the child by the fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // No exception may leave this block, or the child would unwind into its own copy of the test
    // runner and carry on with the tests. Ending by _exit also skips destructors and exit
    // handlers, so the child does not tear down objects it shares by copy with the parent.
    try {
      road.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the road failed: %s\n", e.what());
      ::_exit(kThrew);
    } catch (...) {
      ::_exit(kThrew);
    }
    ::_exit(kFinished);
  }
  return child;
}

// The four verdict counts must add up to `kills`, which expectSound() checks. `reasons` groups
// equal refusals and losses for the report.
struct Tally {
  int kills = 0;
  int opened = 0;
  int recovered = 0;
  int refused = 0;
  int lost = 0;
  std::map<std::string, int> reasons;
};

Tally killRoad(const std::string& name, const std::function<std::unique_ptr<Road>()>& make,
               const std::function<void(Road&)>& afterFullRun = {}) {
  const int kills = envNumber("HVL_KILLS", 4);
  // Setting the variable at all, whatever its value, makes the run a soak and lifts the time limit
  // in the loop below.
  const bool soak = std::getenv("HVL_KILLS") != nullptr;
  // Mixing in the name gives each road its own series of delays from one seed. The delays scale
  // with the measured length, so the same seed repeats the proportions and not the exact seconds.
  const uint64_t seed = uint64_t(envNumber("HVL_KILLS_SEED", 20261219)) ^ std::hash<std::string>{}(name);
  Tally tally;

  // The road's length, from an uninterrupted run.
  double length = 0;
  {
    // Declared before the road so that it is destroyed after it; the road's files need the home
    // until the road is gone.
    TempHome home;
    std::unique_ptr<Road> road = make();
    road->prepare();
    // Started after prepare(), so the length covers only what the child does, which is the span
    // the kills are drawn over.
    const auto started = Clock::now();
    const pid_t child = startChild(*road);
    EXPECT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    length = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kFinished) << name << ": the road does not finish";
    // Comes before judge(), which for a publication compares against the count recorded here.
    if (afterFullRun) afterFullRun(*road);
    std::string why;
    // A road that ran to its end must open directly; even `recovered` would mean it left work
    // behind.
    EXPECT_EQ(road->judge(why), Verdict::opened) << name << " after a whole run: " << why;
  }

  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> delay(0.0, length);
  const auto begun = Clock::now();
  for (int i = 0; i < kills; ++i) {
    // A bounded run outside the soak.
    if (!soak && std::chrono::duration<double>(Clock::now() - begun).count() > 45.0) break;
    // Every kill gets a fresh home and a newly built road, so no result depends on an earlier
    // kill.
    TempHome home;
    std::unique_ptr<Road> road = make();
    road->prepare();
    const double after = delay(random);
    const pid_t child = startChild(*road);
    if (child <= 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    // A child that finishes before the delay is over remains a zombie until waitpid, so its pid
    // cannot have been reused when the signal is sent. Such a run still counts as a kill and is
    // judged like the others.
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    ::kill(child, SIGKILL);
    // The child must be gone before judge() starts, or it could still be writing to the workspace
    // being opened.
    int status = 0;
    ::waitpid(child, &status, 0);
    ++tally.kills;
    std::string why;
    switch (road->judge(why)) {
      case Verdict::opened:
        ++tally.opened;
        break;
      case Verdict::recovered:
        ++tally.recovered;
        break;
      case Verdict::refused:
        ++tally.refused;
        ++tally.reasons["refused: " + why];
        break;
      case Verdict::lost:
        ++tally.lost;
        ++tally.reasons["lost: " + why];
        // The moment of the kill is printed against the road's length, to show which part of the
        // road lost the data.
        std::printf("[ kill ] %s lost after %.3f s of %.3f s: %s\n", name.c_str(), after, length, why.c_str());
        break;
    }
    // judge() can leave a reopened library behind, so the lock is released before the next round
    // opens its own workspace.
    NasLibrary::releaseWorkspaceLockForTesting();
  }
  std::printf("[ kills ] road %-12s length %.2f s | kills %d | opened %d | recovered %d | refused %d | lost %d\n",
              name.c_str(), length, tally.kills, tally.opened, tally.recovered, tally.refused, tally.lost);
  for (const auto& [reason, count] : tally.reasons) std::printf("[ kills ]   %4d x %s\n", count, reason.c_str());
  std::fflush(stdout);
  return tally;
}

void expectSound(const Tally& tally) {
  // Without this, a run that made no kills would pass with nothing tested.
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.lost, 0) << "a start lost or doubled data";
  EXPECT_EQ(tally.kills, tally.opened + tally.recovered + tally.refused + tally.lost);
  EXPECT_EQ(tally.refused, 0) << "a start was refused";
}

// The cast holds because the factory beside it builds nothing but a PublicationRoad.
TEST(RandomKill, APublicationKilledAnywhereOpensOrRecoversWithNothingLostOrDoubled) {
  expectSound(killRoad(
      "publication", [] { return std::make_unique<PublicationRoad>(); },
      [](Road& road) { static_cast<PublicationRoad&>(road).recordFull(); }));
}

// Needs no step after the whole run, since prepare() already saved both cursors that judge()
// accepts.
TEST(RandomKill, ADownloadAndApplyKilledAnywhereOpensOneGenerationWhole) {
  expectSound(killRoad("download", [] { return std::make_unique<DownloadRoad>(); }));
}

TEST(RandomKill, ALargeImportKilledAnywhereOpensTheLibraryWithOrWithoutTheImport) {
  expectSound(killRoad("import", [] { return std::make_unique<ImportRoad>(); }));
}

}  // namespace
}  // namespace hvl::test
