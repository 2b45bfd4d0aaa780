// Apply cut off at each of its steps and at each step of the activation it
// runs, then judged by the next start's opener. A cut before the transaction
// root exists leaves the old generation at the old cursor; an uncommitted swap
// is rolled back onto it; a committed one opens as the new generation at the
// new cursor with its baseline; a root that never moved the live library is
// set aside and the old generation opens; a root the opener cannot prove is
// refused with the exact message and the workspace left as it was, apart from
// what the opener may write (the completed evidence name, a rebuilt baseline
// file, the lock file).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "tests/publication/download_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/generation_fixture.h"
#include "tests/sync/activation_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

enum class Outcome { oldGeneration, newGeneration, refused };

struct Scene {
  std::unique_ptr<DownloadSite> site;
  int64_t oldCursor = 0;
  int64_t newCursor = 0;
  std::string oldSnapshot;
  std::string newSnapshot;
  std::string localEntry;
};
Scene& scene() {
  static Scene s;
  return s;
}

// A library synchronised once, changed on both sides, and a prepared candidate
// of the server's second state; the stand-in is stopped before the cut.
void prepareScene(const fs::path&) {
  Scene& s = scene();
  s.site = std::make_unique<DownloadSite>();
  DownloadSite& site = *s.site;
  site.serverPlant("s-keep", "Acer rubrum", "Red maple");
  site.serverPlant("s-change", "Quercus alba", "White oak");
  site.serverPhoto("p-keep", "s-keep", "leaf", DownloadSite::image(1));
  site.serverPhoto("p-delete", "s-change", "leaf", DownloadSite::image(2));
  site.prepare();
  site.apply();
  Plant local = Plant::empty(newToken(), site.store().deviceId());
  local.latin = "Asimina triloba";
  local.common = "Pawpaw";
  site.store().save(local, "create");
  s.localEntry = local.id;
  site.serverPlant("s-change", "Quercus alba", "Changed there");
  site.serverPlant("s-new", "Cercis canadensis", "Redbud");
  site.serverPhoto("p-new", "s-new", "flower", DownloadSite::image(3));
  site.server().deletePhoto("p-delete", "other-device");
  site.prepare();
  s.oldCursor = site.nas().cursor;
  s.oldSnapshot = jsonText(site.nas().acceptedSnapshot);
  s.newCursor = site.nas().stagedCandidate->cursor;
  s.newSnapshot = jsonText(*site.nas().stagedSnapshot);
  site.standin.shutDown();
}

void runApply(const fs::path&) { scene().site->apply(); }
void nextStart(const std::string& point, Outcome expected, const std::string& message);

// The scene with the apply stopped once its swap committed (the root keeps
// pending evidence), optionally without any baseline file, so the next start
// must finish it.
void prepareCommittedRoot(const fs::path& dir, bool removeBaselines) {
  prepareScene(dir);
  DownloadSite& site = *scene().site;
  platform::setFaultHandler([](std::string_view name) {
    if (name == "activation.swapped") throw StateError("cut");
  });
  try {
    site.apply();
  } catch (const StateError&) {
  }
  platform::setFaultHandler({});
  site.lib->nas.reset();
  NasLibrary::releaseWorkspaceLockForTesting();
  if (removeBaselines)
    for (const std::string& name : platform::listNames(site.workspace()))
      if (text::startsWith(name, "TVN_X12_X21B11_persistent_rc_baseline_")) fs::remove(site.workspace() / name);
}

void runOpener(const fs::path&) { scene().site->lib->nas = NasLibrary::openPersistent(); }

CrashCase openerCut(const std::string& point, bool removeBaselines, int occurrence = 1) {
  return CrashCase{point, occurrence,
                   [removeBaselines](const fs::path& dir) { prepareCommittedRoot(dir, removeBaselines); }, runOpener,
                   [point](const fs::path&) { nextStart("opener: " + point, Outcome::newGeneration, {}); }};
}

// What a refusal may change: the evidence's completed name, baseline files
// (rebuilt or pending) and the lock file.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> listing) {
  std::map<std::string, std::string> kept;
  for (auto& [name, value] : listing) {
    if (name == "HVL_V048.lock" || text::startsWith(name, "TVN_X12_X21B11_persistent_rc_baseline_") ||
        text::startsWith(name, "HVL_PendingBaseline_"))
      continue;
    std::string key = name;
    const std::string completed = "X17D_Completed.json";
    if (key.size() >= completed.size() && key.compare(key.size() - completed.size(), completed.size(), completed) == 0)
      key.replace(key.size() - completed.size(), completed.size(), "X17D_Pending.json");
    kept[key] = value;
  }
  return kept;
}

std::string photoBytes(PlantStorage& store, const std::string& plantId, const std::string& photoId) {
  for (const Photo& photo : store.photos(plantId))
    if (photo.id() == photoId) return readFile(store.photoFile(photo));
  return "(absent)";
}

// The next start: opens as expected (nothing lost) or refuses exactly.
void nextStart(const std::string& point, Outcome expected, const std::string& message) {
  Scene& s = scene();
  struct Reset {
    ~Reset() {
      if (scene().site) scene().site->lib->nas.reset();
      NasLibrary::releaseWorkspaceLockForTesting();
      scene().site.reset();
    }
  } reset;
  DownloadSite& site = *s.site;
  // The parent never ran the step: its own handle of the old database goes.
  site.lib->nas.reset();
  NasLibrary::releaseWorkspaceLockForTesting();
  const auto before = listingWithDigests(site.workspace());
  std::string refusal;
  try {
    site.lib->nas = NasLibrary::openPersistent();
  } catch (const Failure& e) {
    refusal = e.message();
  }
  std::printf("[ apply cut ] %-40s %s\n", point.c_str(),
              refusal.empty() ? ("opened at cursor " + std::to_string(site.nas().cursor)).c_str()
                              : ("refused: " + refusal).c_str());
  if (expected == Outcome::refused) {
    EXPECT_EQ(refusal, message);
    EXPECT_EQ(comparable(listingWithDigests(site.workspace())), comparable(before)) << "a refusal changed files";
    EXPECT_FALSE(NasLibrary::workspaceLockHeld());
    return;
  }
  ASSERT_EQ(refusal, "");
  PlantStorage& store = site.store();
  const fs::path transaction = GenerationSwap::applicationTransactionRoot(site.library());
  EXPECT_TRUE(platform::isAbsent(transaction));
  for (const std::string& name : platform::listNames(site.workspace()))
    EXPECT_FALSE(text::startsWith(name, transaction.filename().string() + "_rolledback_")) << name;
  EXPECT_EQ(unpublishedSwapRecords(site.workspace()), std::vector<std::string>{});
  EXPECT_EQ(store.byId(s.localEntry)->common, "Pawpaw") << "the local entry was lost";
  EXPECT_EQ(photoBytes(store, "s-keep", "p-keep"), DownloadSite::image(1));
  if (expected == Outcome::oldGeneration) {
    EXPECT_EQ(site.nas().cursor, s.oldCursor);
    EXPECT_EQ(jsonText(site.nas().acceptedSnapshot), s.oldSnapshot);
    EXPECT_EQ(store.byId("s-change")->common, "White oak");
    EXPECT_FALSE(store.byId("s-new"));
    EXPECT_EQ(photoBytes(store, "s-change", "p-delete"), DownloadSite::image(2));
  } else {
    EXPECT_EQ(site.nas().cursor, s.newCursor);
    EXPECT_EQ(jsonText(site.nas().acceptedSnapshot), s.newSnapshot);
    EXPECT_EQ(store.byId("s-change")->common, "Changed there");
    EXPECT_EQ(photoBytes(store, "s-new", "p-new"), DownloadSite::image(3));
    EXPECT_EQ(photoBytes(store, "s-change", "p-delete"), "(absent)");
  }
}

CrashCase applyCut(const std::string& point, Outcome expected, const std::string& message = {}) {
  return CrashCase{point, 1, prepareScene, runApply,
                   [point, expected, message](const fs::path&) { nextStart(point, expected, message); }};
}

constexpr Outcome kOld = Outcome::oldGeneration;
constexpr Outcome kNew = Outcome::newGeneration;

}  // namespace

HVL_CRASH_CASE(ApplyCutAfterItsPreparedBaseline) { return applyCut("apply.prepared_baseline_written", kOld); }
HVL_CRASH_CASE(ApplyCutWhileItsPreparedBaselineIsPartial) { return applyCut("baseline.pending_partial", kOld); }
HVL_CRASH_CASE(ApplyCutOnceTheStoreIsSuspended) { return applyCut("activation.suspended", kOld); }
// A root that never moved the live library is set aside at the next start.
HVL_CRASH_CASE(ApplyCutOnceTheTransactionRootExists) { return applyCut("activation.root_created", kOld); }
HVL_CRASH_CASE(ApplyCutWhileTheRootMarkerIsPartial) { return applyCut("activation.root_marker_partial", kOld); }
HVL_CRASH_CASE(ApplyCutWithThePendingEvidenceEmpty) { return applyCut("activation.pending_empty", kOld); }
HVL_CRASH_CASE(ApplyCutDuringTheCandidateCopy) { return applyCut("activation.candidate_file_copied", kOld); }
HVL_CRASH_CASE(ApplyCutOnceTheCandidateIsCopied) { return applyCut("activation.candidate_copied", kOld); }
HVL_CRASH_CASE(ApplyCutWhileTheJournalIsPartial) { return applyCut("swap.journal_partial", kOld); }
HVL_CRASH_CASE(ApplyCutBeforeTheJournalRename) { return applyCut("swap.journal_written", kOld); }
HVL_CRASH_CASE(ApplyCutDuringThePreparedCopy) { return applyCut("swap.next_file_copied", kOld); }
HVL_CRASH_CASE(ApplyCutWhilePreparedFlagIsPartial) { return applyCut("swap.prepared_partial", kOld); }
HVL_CRASH_CASE(ApplyCutBeforeThePreparedFlagRename) { return applyCut("swap.prepared_written", kOld); }
HVL_CRASH_CASE(ApplyCutOncePrepared) { return applyCut("activation.prepared", kOld); }
HVL_CRASH_CASE(ApplyCutAfterTheBaselineMovedOut) { return applyCut("swap.baseline_moved", kOld); }
HVL_CRASH_CASE(ApplyCutAfterTheCandidateMovedIn) { return applyCut("swap.candidate_moved", kOld); }
HVL_CRASH_CASE(ApplyCutWhileTheCommitFlagIsPartial) { return applyCut("swap.committed_partial", kOld); }
HVL_CRASH_CASE(ApplyCutBeforeTheCommitFlagRename) { return applyCut("swap.committed_written", kOld); }
HVL_CRASH_CASE(ApplyCutRightAfterCommitting) { return applyCut("swap.committed", kNew); }
HVL_CRASH_CASE(ApplyCutOnceCommittedWithPendingEvidence) { return applyCut("activation.swapped", kNew); }
HVL_CRASH_CASE(ApplyCutOnceTheEvidenceIsCompleted) { return applyCut("activation.completed_named", kNew); }
HVL_CRASH_CASE(ApplyCutAfterTheBaselineCheckBeforeTheArchive) { return applyCut("activation.baseline_checked", kNew); }
HVL_CRASH_CASE(ApplyCutOnceArchivedBeforeTheReopen) { return applyCut("activation.archived", kNew); }
HVL_CRASH_CASE(ApplyCutOnceActivated) { return applyCut("apply.activated", kNew); }
HVL_CRASH_CASE(ApplyCutAfterTheAcceptedRecord) { return applyCut("apply.accepted_record_written", kNew); }
HVL_CRASH_CASE(ApplyCutWhileTheSecondBaselineIsPartial) {
  return CrashCase{"baseline.pending_partial", 2, prepareScene, runApply,
                   [](const fs::path&) { nextStart("baseline.pending_partial #2", kNew, {}); }};
}
HVL_CRASH_CASE(ApplyCutAfterTheSecondBaseline) { return applyCut("apply.baseline_persisted", kNew); }
HVL_CRASH_CASE(ApplyCutWhileRemovingDisposableFolders) { return applyCut("disposable.entry_removed", kNew); }

// The opener's own steps over a committed root.
HVL_CRASH_CASE(OpenerCutOnceTheEvidenceIsCompleted) { return openerCut("restart.evidence_completed", false); }
HVL_CRASH_CASE(OpenerCutOnceTheRootIsArchived) { return openerCut("opener.transaction_archived", false); }
HVL_CRASH_CASE(OpenerCutWhileTheRebuiltBaselineIsPartial) { return openerCut("baseline.pending_partial", true); }
HVL_CRASH_CASE(OpenerCutOnceTheRebuiltBaselineIsWritten) { return openerCut("baseline.pending_written", true); }
HVL_CRASH_CASE(OpenerCutOnceTheRebuiltBaselineIsPublished) { return openerCut("baseline.published", true); }

}  // namespace hvl::test
