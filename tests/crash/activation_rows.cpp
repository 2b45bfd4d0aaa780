// Activation of a reconciled candidate and the accepted-baseline file: a cut
// at every interruptible step, judged by the next start. The next start reads
// the activation evidence, runs restart recovery, checks (or rebuilds) the
// accepted baseline and archives the transaction root before the store opens;
// it either opens a generation (the old one, or the committed new one at its
// cursor) or refuses with the exact sentence and changes nothing beyond the
// evidence rename and a rebuilt baseline file. A root that never moved the
// live library is set aside before all that.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/download_apply.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/restart_recovery.h"
#include "tests/support/crash_table.h"
#include "tests/support/generation_fixture.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/sync/activation_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using Activation = GenerationActivation;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }
fs::path root() { return workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent"; }

// The admitted workspace with the temporary folder scoped to it.
struct Admitted {
  Admitted() { HvlProductionStorage::admitWorkspace(workspace()); }
  platform::TemporaryFolderScope scope{workspace()};
};

// A store opened as a start opens it.
struct Start : Admitted {
  Start() { store.open(library()); }
  ~Start() {
    try {
      store.close();
    } catch (...) {
    }
  }
  PlantStorage store;
};

// The approved candidate as the parent built it, kept in the case folder.
void saveCandidate(const fs::path& dir, const ReconciledCandidate& k) {
  writeFile(dir / "directory", k.directory.string());
  writeFile(dir / "c", k.candidateFingerprint);
  writeFile(dir / "m", k.manifestSha256);
  writeFile(dir / "s", k.sourceFingerprint);
}

// An admitted workspace with an empty library folder.
void prepareWorkspace(const fs::path&) {
  fs::create_directories(workspace());
  writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  WorkspaceFixture::makeGeneration(library());
  writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
}

// One run of the program: a library at cursor 0 gets its reconciled candidate
// at cursor 7, which is then activated. Every open of the store rewrites the
// database header, so the whole road runs in one process as it does for a
// user. With `baseline` the accepted baseline of cursor 7 is written first (as
// apply does), otherwise the stage's snapshot.json stays in a verified stage
// folder so that the next start can rebuild it.
void runActivation(const fs::path& dir, bool baseline) {
  Start start;
  const ActivationScene scene = makeActivationScene(start.store, workspace(), baseline);
  if (!baseline)
    writeFile(workspace() / "TVN_X17_STAGE_X21B12_run" / "ready_1_0123456789abcdef" / "snapshot.json",
              stagedManifestText(kActivationCursor));
  saveCandidate(dir, scene.candidate);
  const ReconciledCandidate& k = scene.candidate;
  Activation::activateDisposableApplication(start.store, k.candidateFingerprint, k.manifestSha256, k.sourceFingerprint,
                                            k);
}
void activate(const fs::path& dir) { runActivation(dir, true); }

// What the next start did.
struct Outcome {
  std::optional<std::string> refusal;
  bool recovered = false;  // a transaction root was found and completed
  bool setAside = false;   // a transaction root that never moved the library went
  std::string generation;  // fingerprint of the library it opened
  int64_t cursor = -1;
};

Outcome nextStart() {
  Admitted admitted;
  Outcome outcome;
  // A root that never moved the live library is set aside first, and what
  // it held is removed with the set-aside folders.
  if (RestartRecovery::setAsideUnmovedTransaction(library())) {
    removeSetAsideFolders(library());
    outcome.setAside = true;
  }
  if (!platform::isAbsent(root())) {
    try {
      const ActivationEvidence evidence = Activation::readOpenerEvidence(root());
      const SwapRecoveryResult standing = RestartRecovery::recoverBeforeOpen(
          library(), evidence.candidateSha256, evidence.manifestSha256, evidence.sourceSha256);
      // A rolled-back swap leaves the old generation, whose baseline needs no check.
      if (standing == SwapRecoveryResult::candidate) checkRecoveredBaseline(library(), root());
      archiveRecoveredTransaction(root());
      outcome.recovered = true;
    } catch (...) {
      outcome.refusal = describeFailure(std::current_exception());
      return outcome;
    }
  }
  outcome.generation = Activation::generationFingerprint(library());
  PlantStorage store;
  store.open(library());
  outcome.cursor =
      store._operation([&] { return store.db().execAndGet("SELECT cursor FROM x13_sync_state").getInt64(); });
  store.close();
  return outcome;
}

void printRow(const std::string& point, const std::string& what) {
  std::printf("[activation crash] %-40s %s\n", point.c_str(), what.c_str());
}

// The next start opens the old generation as it was: nothing was swapped.
CrashCase opensBaseline(const std::string& point, int occurrence = 1) {
  return CrashCase{.point = point,
                   .occurrence = occurrence,
                   .prepare = prepareWorkspace,
                   .run = activate,
                   .check = [point](const fs::path& dir) {
                     const Outcome outcome = nextStart();
                     ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                     EXPECT_EQ(outcome.generation, readFile(dir / "s"));
                     EXPECT_EQ(outcome.cursor, 0);
                     printRow(point, "opened the old generation");
                   }};
}

// The state the cut left, changed as only a damaged disk would change it:
// the next start refuses with the exact sentence and leaves the workspace as
// it found it.
CrashCase refuses(const std::string& point, const std::string& message, std::function<void()> damage) {
  return CrashCase{
      .point = point, .prepare = prepareWorkspace, .run = activate, .check = [point, message, damage](const fs::path&) {
        damage();
        const auto before = listingWithDigests(workspace());
        const Outcome outcome = nextStart();
        ASSERT_TRUE(outcome.refusal) << "opened instead of refusing";
        EXPECT_EQ(*outcome.refusal, message);
        EXPECT_EQ(listingWithDigests(workspace()), before);
        printRow(point, "refused: " + *outcome.refusal);
      }};
}

// The root never moved the live library: the next start sets it aside,
// removes it and opens the old generation.
CrashCase setsAside(const std::string& point, int occurrence = 1) {
  return CrashCase{.point = point,
                   .occurrence = occurrence,
                   .prepare = prepareWorkspace,
                   .run = activate,
                   .check = [point](const fs::path& dir) {
                     const Outcome outcome = nextStart();
                     ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                     EXPECT_TRUE(outcome.setAside);
                     EXPECT_FALSE(outcome.recovered);
                     EXPECT_TRUE(platform::isAbsent(root()));
                     for (const std::string& name : platform::listNames(workspace()))
                       EXPECT_FALSE(text::startsWith(name, root().filename().string() + "_")) << name;
                     EXPECT_EQ(outcome.generation, readFile(dir / "s"));
                     EXPECT_EQ(outcome.cursor, 0);
                     printRow(point, "set aside; opened the old generation");
                   }};
}

// An uncommitted swap is rolled back by the swap's own recovery at the next
// start, which then archives the root and opens the old generation.
CrashCase rolledBack(const std::string& point, int occurrence = 1) {
  return CrashCase{.point = point,
                   .occurrence = occurrence,
                   .prepare = prepareWorkspace,
                   .run = activate,
                   .check = [point](const fs::path& dir) {
                     const Outcome outcome = nextStart();
                     ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                     EXPECT_TRUE(outcome.recovered);
                     EXPECT_TRUE(platform::isAbsent(root()));
                     EXPECT_EQ(unpublishedSwapRecords(workspace()), std::vector<std::string>{});
                     EXPECT_EQ(outcome.generation, readFile(dir / "s"));
                     EXPECT_EQ(outcome.cursor, 0);
                     printRow(point, "rolled back; opened the old generation");
                   }};
}

// The committed candidate stands: the next start completes the activation
// and opens it at its cursor.
CrashCase opensCandidate(const std::string& point, int occurrence = 1, bool rootLeft = true) {
  return CrashCase{.point = point,
                   .occurrence = occurrence,
                   .prepare = prepareWorkspace,
                   .run = activate,
                   .check = [point, rootLeft](const fs::path& dir) {
                     const Outcome outcome = nextStart();
                     ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                     EXPECT_EQ(outcome.recovered, rootLeft);
                     EXPECT_TRUE(platform::isAbsent(root()));
                     EXPECT_EQ(unpublishedSwapRecords(workspace()), std::vector<std::string>{});
                     EXPECT_EQ(outcome.generation, readFile(dir / "c"));
                     EXPECT_EQ(outcome.cursor, kActivationCursor);
                     printRow(point, "opened the new generation at its cursor");
                   }};
}

HVL_CRASH_CASE(ActivationCutAfterSuspending) { return opensBaseline("activation.suspended"); }
HVL_CRASH_CASE(ActivationCutWithAnEmptyRoot) { return setsAside("activation.root_created"); }
HVL_CRASH_CASE(ActivationCutWithAnEmptyMarker) { return setsAside("activation.root_marker_empty"); }
HVL_CRASH_CASE(ActivationCutWithAPartialMarker) { return setsAside("activation.root_marker_partial"); }
HVL_CRASH_CASE(ActivationCutBeforeTheEvidence) { return setsAside("activation.root_marked"); }
HVL_CRASH_CASE(ActivationCutWithEmptyEvidence) { return setsAside("activation.pending_empty"); }
HVL_CRASH_CASE(ActivationCutWithPartialEvidence) { return setsAside("activation.pending_partial"); }
HVL_CRASH_CASE(ActivationCutAfterTheEvidence) { return setsAside("activation.pending_written"); }
HVL_CRASH_CASE(ActivationCutAmidTheCandidateDatabaseCopy) { return setsAside("activation.candidate_file_copied", 1); }
HVL_CRASH_CASE(ActivationCutAmidTheCandidatePhotographs) { return setsAside("activation.candidate_file_copied", 3); }
HVL_CRASH_CASE(ActivationCutWithAPartialCandidateMarker) { return setsAside("activation.candidate_marker_partial"); }
HVL_CRASH_CASE(ActivationCutWithAPartialCandidateIdentity) {
  return setsAside("activation.candidate_identity_partial");
}
HVL_CRASH_CASE(ActivationCutAfterTheCandidateCopy) { return setsAside("activation.candidate_copied"); }
HVL_CRASH_CASE(ActivationCutWithTheSwapAreaMade) { return setsAside("swap.tx_created"); }
HVL_CRASH_CASE(ActivationCutWithAPartialJournal) { return setsAside("swap.journal_partial"); }
HVL_CRASH_CASE(ActivationCutBeforeTheJournalRename) { return setsAside("swap.journal_written"); }
HVL_CRASH_CASE(ActivationCutWithNextAbsent) { return setsAside("swap.journal"); }
HVL_CRASH_CASE(ActivationCutAmidTheNextCopy) { return setsAside("swap.next_file_copied", 2); }
HVL_CRASH_CASE(ActivationCutWithNextComplete) { return setsAside("swap.next_copied"); }
HVL_CRASH_CASE(ActivationCutWithAPartialPreparedFlag) { return setsAside("swap.prepared_partial"); }
HVL_CRASH_CASE(ActivationCutBeforeThePreparedFlagRename) { return setsAside("swap.prepared_written"); }
HVL_CRASH_CASE(ActivationCutAfterPreparing) { return rolledBack("activation.prepared"); }
HVL_CRASH_CASE(ActivationCutWithTheBaselineMovedOut) { return rolledBack("swap.baseline_moved"); }
HVL_CRASH_CASE(ActivationCutWithTheCandidateMovedIn) { return rolledBack("swap.candidate_moved"); }
HVL_CRASH_CASE(ActivationCutAmidTheCommitFlag) { return rolledBack("swap.committed_partial"); }
HVL_CRASH_CASE(ActivationCutBeforeTheCommitFlagRename) { return rolledBack("swap.committed_written"); }
HVL_CRASH_CASE(ActivationCutRightAfterCommitting) { return opensCandidate("swap.committed"); }
// A commit flag torn at its final name is no crash's doing and stays refused.
HVL_CRASH_CASE(ActivationCommitFlagTornInPlace) {
  return refuses("swap.committed", "Bad state: Committed journal fingerprint differs.", [] {
    const fs::path flag = root() / "R19_Transaction" / "committed.flag";
    const std::string text = readFile(flag);
    fs::remove(flag);
    writeFile(flag, text.substr(0, text.size() / 2));
  });
}
HVL_CRASH_CASE(ActivationCutCommittedWithPendingEvidence) { return opensCandidate("activation.swapped"); }
HVL_CRASH_CASE(ActivationCutWithCompletedEvidence) { return opensCandidate("activation.completed_named"); }
HVL_CRASH_CASE(ActivationCutAfterTheBaselineCheck) { return opensCandidate("activation.baseline_checked"); }
HVL_CRASH_CASE(ActivationCutAfterTheArchive) { return opensCandidate("activation.archived", 1, false); }
HVL_CRASH_CASE(ActivationCutAfterTheReopen) { return opensCandidate("activation.reopened", 1, false); }

// A cut while an older archive is removed leaves it with its marker, so the
// removal after the next completed run finishes it. With many files in one
// folder they are removed on a few threads; the cut comes amid them.
CrashCase cutAmidRemovingAnOlderArchive(int photographs, int occurrence) {
  return CrashCase{.point = "activation.archive_entry_removed",
                   .occurrence = occurrence,
                   .prepare =
                       [photographs](const fs::path& dir) {
                         prepareWorkspace(dir);
                         const fs::path old = root().string() + "_history_" + std::string(32, '1');
                         writeFile(old / "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
                         writeFile(old / "X17D_Completed.json", "{}");
                         writeFile(old / "candidate" / "plants.sqlite", "old");
                         for (int i = 0; i < photographs; ++i)
                           writeFile(old / "candidate" / "photos" / ("p" + std::to_string(i) + ".jpg"),
                                     std::string(4096, char('a' + i % 26)));
                       },
                   .run = activate,
                   .check =
                       [](const fs::path& dir) {
                         const fs::path old = root().string() + "_history_" + std::string(32, '1');
                         const Outcome outcome = nextStart();
                         ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                         EXPECT_EQ(outcome.generation, readFile(dir / "c"));
                         EXPECT_EQ(readFile(old / "R19_DISPOSABLE_ONLY.txt"), "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
                         Admitted admitted;
                         Activation::removeOlderArchives(library(), fs::path());
                         EXPECT_TRUE(platform::isAbsent(old));
                         printRow("activation.archive_entry_removed",
                                  "opened the new generation; removal finishes later");
                       }};
}

HVL_CRASH_CASE(ActivationCutAmidRemovingAnOlderArchive) { return cutAmidRemovingAnOlderArchive(0, 1); }
HVL_CRASH_CASE(ActivationCutAmidRemovingTheManyFilesOfAnOlderArchive) { return cutAmidRemovingAnOlderArchive(40, 12); }

// Committed without an accepted baseline of the new cursor: the next start
// rebuilds it from the staged manifest, and a cut amid that rebuild leaves a
// temporary file that the start after it ignores.
void commitWithoutBaseline(const fs::path& dir) {
  prepareWorkspace(dir);
  platform::setFaultHandler([](std::string_view point) {
    if (point == "activation.swapped") throw StateError("stopped");
  });
  try {
    runActivation(dir, false);
  } catch (const StateError&) {
  }
  platform::setFaultHandler({});
}

CrashCase rebuildCut(const std::string& point) {
  return CrashCase{.point = point,
                   .prepare = commitWithoutBaseline,
                   .run = [](const fs::path&) { nextStart(); },
                   .check =
                       [point](const fs::path& dir) {
                         const Outcome outcome = nextStart();
                         ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
                         EXPECT_EQ(outcome.generation, readFile(dir / "c"));
                         EXPECT_EQ(outcome.cursor, kActivationCursor);
                         Admitted admitted;
                         EXPECT_NO_THROW(acceptedSnapshotForCursor(library(), kActivationCursor, readFile(dir / "m")));
                         printRow(point, "rebuilt the baseline and opened the new generation");
                       }};
}

HVL_CRASH_CASE(RecoveryCutAfterTheEvidenceRename) { return rebuildCut("restart.evidence_completed"); }
HVL_CRASH_CASE(RecoveryCutWithAnEmptyRebuiltBaseline) { return rebuildCut("baseline.pending_empty"); }
HVL_CRASH_CASE(RecoveryCutWithAPartialRebuiltBaseline) { return rebuildCut("baseline.pending_partial"); }
HVL_CRASH_CASE(RecoveryCutBeforeTheRebuiltBaselineIsNamed) { return rebuildCut("baseline.pending_written"); }
HVL_CRASH_CASE(RecoveryCutAfterTheRebuiltBaselineIsNamed) { return rebuildCut("baseline.published"); }

// A cut amid an accepted-baseline write leaves no final file, only the
// temporary one; the next write of the same cursor succeeds.
CrashCase baselineWriteCut(const std::string& point, bool published) {
  return CrashCase{
      .point = point,
      .prepare =
          [](const fs::path& dir) {
            prepareWorkspace(dir);
            Start start;
            LibrarySyncRecord::initializeDisposableSyncMetadata(start.store);
          },
      .run =
          [](const fs::path&) {
            Start start;
            start.store._operation([&] {
              start.store.db().exec("INSERT OR REPLACE INTO x13_sync_state VALUES(1,9,'" + std::string(64, '9') + "')");
            });
            persistAcceptedBaseline(start.store, snapshotOf({"after-a-cut"}), 9);
          },
      .check =
          [point, published](const fs::path&) {
            Start start;
            const std::string evidence(64, '9');
            EXPECT_EQ(matchingAcceptedBaselines(library(), 9, evidence).size(), published ? 1u : 0u);
            persistAcceptedBaseline(start.store, snapshotOf({"after-a-cut"}), 9);
            EXPECT_EQ(acceptedSnapshotForCursor(library(), 9, evidence), snapshotOf({"after-a-cut"}));
            printRow(point, published ? "baseline file complete" : "no baseline file; the next write succeeds");
          }};
}

HVL_CRASH_CASE(BaselineCutWithAnEmptyTemporaryFile) { return baselineWriteCut("baseline.pending_empty", false); }
HVL_CRASH_CASE(BaselineCutWithAPartialTemporaryFile) { return baselineWriteCut("baseline.pending_partial", false); }
HVL_CRASH_CASE(BaselineCutBeforeItsRename) { return baselineWriteCut("baseline.pending_written", false); }
HVL_CRASH_CASE(BaselineCutAfterItsRename) { return baselineWriteCut("baseline.published", true); }

}  // namespace
}  // namespace hvl::test
