// The end of a publication cut off at each of its steps: after the outbox
// binding, inside the generation swap, around the outbox finalization, after
// the archive and while the accepted baseline is written. Each row checks what
// the next start finds on disk: which generation stands at which cursor, what
// the outbox holds (pending batch, binding, finalized state) and whether the
// baseline of the new cursor is there, so the start can finish or refuse the
// publication from the files alone. The opener's answer is printed.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/nas_library.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "tests/publication/acknowledged_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/support/generation_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

struct Scene {
  std::unique_ptr<AcknowledgedSite> site;
  std::unique_ptr<OutboxStore> outbox;
  AcknowledgedStage stage;
  int64_t oldCursor = 0;
};
Scene& scene() {
  static Scene s;
  return s;
}

// A receipted publication and the fresh stage of the server after it. The
// cut itself needs no network; the stand-in keeps serving for the recovery
// of the next start.
void prepareScene(const fs::path&) {
  Scene& s = scene();
  // Each row is a process of its own: a lock another row kept is not ours.
  NasLibrary::releaseWorkspaceLockForTesting();
  s.site = std::make_unique<AcknowledgedSite>();
  s.site->editLocally();
  s.oldCursor = s.site->nas().cursor;
  s.outbox = std::make_unique<OutboxStore>(s.site->publish());
  s.stage = s.site->stage();
}

// What the receipt check does once it has staged: the activation, then the
// accepted baseline of the committed cursor.
void runFinalStage(const fs::path&) {
  Scene& s = scene();
  const std::optional<int64_t> cursor = s.site->activate(s.stage, *s.outbox);
  if (cursor) persistAcceptedBaseline(s.site->store(), s.stage.snapshot, *cursor);
}

struct Cut {};

// Runs the final stage in this process until the fault point, as a cut
// would leave it, for a row that cuts a later step.
void runUntil(const std::string& point) {
  auto previous = platform::setFaultHandler([&](std::string_view name) {
    if (name == point) throw Cut{};
  });
  try {
    runFinalStage({});
  } catch (const Cut&) {
  }
  platform::setFaultHandler(std::move(previous));
}

enum class Reached {
  bound,      // binding committed, no transaction root
  swapping,   // transaction root exists, swap not yet committed
  unmoved,    // transaction root exists, the live library never moved
  moved,      // the new generation moved in, its commit flag never published
  committed,  // the new generation stands, outbox still pending
  finalized,  // outbox finalized, transaction root still in place
  archived,   // outbox finalized, transaction root archived
};

struct SyncState {
  int64_t cursor = -1;
  std::string evidence;
};
SyncState syncStateOf(const fs::path& library) {
  SQLite::Database db((library / "plants.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(db, "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
  SyncState state;
  if (row.executeStep()) state = {row.getColumn(0).getInt64(), row.getColumn(1).getString()};
  return state;
}

int64_t rowsOf(const OutboxStore& outbox, const std::string& table) {
  SQLite::Database db((outbox.folder() / "client.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement exists(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  exists.bind(1, table);
  if (!exists.executeStep()) return 0;
  return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

size_t baselinesAt(const fs::path& workspace, int64_t cursor) {
  size_t found = 0;
  const std::string prefix = "TVN_X12_X21B11_persistent_rc_baseline_" + std::to_string(cursor) + "_";
  for (const std::string& name : platform::listNames(workspace))
    if (text::startsWith(name, prefix) && text::endsWith(name, ".json")) ++found;
  return found;
}

void nextStart(const std::string& point, Reached reached, size_t baselines, const std::optional<std::string>& refusal) {
  Scene& s = scene();
  struct Reset {
    ~Reset() {
      if (scene().site) scene().site->lib->nas.reset();
      NasLibrary::releaseWorkspaceLockForTesting();
      scene().outbox.reset();
      scene().site.reset();
    }
  } reset;
  AcknowledgedSite& site = *s.site;
  OutboxStore& outbox = *s.outbox;
  // The parent never ran the step: its handle of the old database goes.
  site.lib->nas.reset();
  NasLibrary::releaseWorkspaceLockForTesting();

  const fs::path library = site.library();
  const fs::path transaction = GenerationSwap::applicationTransactionRoot(library);
  const int64_t watermark = s.stage.watermark;
  const bool finalized = reached == Reached::finalized || reached == Reached::archived;

  // The outbox: pending and bound until the finalization commits, then at
  // the new cursor with its acknowledgment and nothing pending.
  EXPECT_EQ(outbox.hasPending(), !finalized);
  EXPECT_EQ(rowsOf(outbox, "x18b6_activation"), finalized ? 0 : 1);
  EXPECT_EQ(rowsOf(outbox, "acknowledgments"), finalized ? 1 : 0);
  EXPECT_EQ(outbox.clientCursor(), finalized ? watermark : s.oldCursor);

  // The transaction root: none before the swap started and after the archive.
  EXPECT_EQ(platform::isAbsent(transaction), reached == Reached::bound || reached == Reached::archived);

  // The library: the old generation until the swap commits, then the new one
  // at the watermark under the receipt-validation digest, whose baseline file
  // lies beside it already (written before the swap).
  const SyncState state = syncStateOf(library);
  if (reached == Reached::bound || reached == Reached::swapping || reached == Reached::unmoved) {
    EXPECT_EQ(state.cursor, s.oldCursor);
  } else {
    EXPECT_EQ(state.cursor, watermark);
    EXPECT_FALSE(GenerationActivation::acceptedBaselineFiles(library, watermark, state.evidence).empty());
    if (reached != Reached::archived) {
      const ActivationEvidence evidence = GenerationActivation::readOpenerEvidence(transaction);
      EXPECT_EQ(evidence.manifestSha256, state.evidence);
    }
  }
  // Files of the new cursor: the one written before the swap, and the
  // receipt check's own once it completed.
  EXPECT_EQ(baselinesAt(site.workspace(), watermark), baselines);

  // The next start: before the swap began, or while the root never moved
  // the live library, the old library opens blocked on the recovery, which
  // finishes the publication; once the swap committed the start itself
  // finishes it. A refusal changes nothing.
  if (refusal) {
    const std::vector<std::string> before = treeListing(site.workspace());
    EXPECT_EQ(stateMessage([&] { site.lib->nas = NasLibrary::openPersistent(); }), refusal) << point;
    EXPECT_EQ(treeListing(site.workspace()), before) << point;
    return;
  }
  site.lib->nas = NasLibrary::openPersistent();
  NasLibrary& nas = site.nas();
  const bool recovers = reached == Reached::bound || reached == Reached::swapping || reached == Reached::unmoved ||
                        reached == Reached::moved;
  EXPECT_EQ(nas.blocked.load(), recovers) << point;
  EXPECT_EQ(nas.receiptedPublication.has_value(), recovers) << point;
  if (recovers) {
    EXPECT_EQ(nas.cursor, s.oldCursor) << point;
    RevisionSyncReadOnly reader = site.client();
    nas.recoverReceiptedPublication([](const std::string&) {}, reader, [] { return true; });
    EXPECT_FALSE(nas.blocked.load()) << point;
  }
  EXPECT_EQ(nas.cursor, watermark) << point;
  EXPECT_FALSE(outbox.hasPending()) << point;
  EXPECT_EQ(syncStateOf(library).cursor, watermark) << point;
  EXPECT_TRUE(platform::isAbsent(transaction)) << point;
  // Nothing is left of a root the start set aside.
  for (const std::string& name : platform::listNames(site.workspace()))
    EXPECT_FALSE(text::startsWith(name, transaction.filename().string() + "_rolledback_")) << point << ": " << name;
  EXPECT_EQ(unpublishedSwapRecords(site.workspace()), std::vector<std::string>{}) << point;
}

CrashCase finalStageCut(const std::string& point, Reached reached, size_t baselines = 1, int occurrence = 1,
                        std::string refusal = {}) {
  return CrashCase{
      point, occurrence, prepareScene, runFinalStage, [point, reached, baselines, refusal](const fs::path&) {
        nextStart(point, reached, baselines, refusal.empty() ? std::nullopt : std::optional<std::string>(refusal));
      }};
}

}  // namespace

HVL_CRASH_CASE(PublicationCutAfterItsBinding) {
  return finalStageCut("publication_activation.bound", Reached::bound, 0);
}
HVL_CRASH_CASE(PublicationCutAfterItsPreSwapBaseline) {
  return finalStageCut("publication_activation.baseline_written", Reached::bound);
}
// A root that never moved the live library is set aside: the receipted
// outbox beside it goes to its recovery as if the root had never been made.
HVL_CRASH_CASE(PublicationCutOnceItsTransactionRootExists) {
  return finalStageCut("activation.root_created", Reached::unmoved);
}
HVL_CRASH_CASE(PublicationCutWithItsEvidenceWritten) {
  return finalStageCut("activation.pending_written", Reached::unmoved);
}
HVL_CRASH_CASE(PublicationCutAmidItsCandidateCopy) {
  return finalStageCut("activation.candidate_file_copied", Reached::unmoved, 1, 2);
}
HVL_CRASH_CASE(PublicationCutWithItsCandidateCopied) {
  return finalStageCut("activation.candidate_copied", Reached::unmoved);
}
HVL_CRASH_CASE(PublicationCutBeforeItsJournalRename) { return finalStageCut("swap.journal_written", Reached::unmoved); }
HVL_CRASH_CASE(PublicationCutWithItsJournalWritten) { return finalStageCut("swap.journal", Reached::unmoved); }
HVL_CRASH_CASE(PublicationCutAmidItsNextCopy) { return finalStageCut("swap.next_file_copied", Reached::unmoved, 1, 2); }
HVL_CRASH_CASE(PublicationCutAmidItsPreparedFlag) { return finalStageCut("swap.prepared_partial", Reached::unmoved); }
HVL_CRASH_CASE(PublicationCutBeforeItsPreparedFlagRename) {
  return finalStageCut("swap.prepared_written", Reached::unmoved);
}
HVL_CRASH_CASE(PublicationCutOnceItsPreparedSwapIsRolledBack) {
  return finalStageCut("activation.prepared", Reached::swapping);
}
HVL_CRASH_CASE(PublicationCutOnceItsRootIsSetAside) {
  return CrashCase{"opener.transaction_set_aside", 1,
                   [](const fs::path& dir) {
                     prepareScene(dir);
                     runUntil("activation.candidate_copied");
                     scene().site->lib->nas.reset();
                     NasLibrary::releaseWorkspaceLockForTesting();
                   },
                   [](const fs::path&) { scene().site->lib->nas = NasLibrary::openPersistent(); },
                   [](const fs::path&) { nextStart("opener.transaction_set_aside", Reached::bound, 1, {}); }};
}
// The new generation stands but its commit flag was never renamed into
// place: the start rolls the swap back and the recovery finishes.
HVL_CRASH_CASE(PublicationCutAmidItsCommitFlag) { return finalStageCut("swap.committed_partial", Reached::moved); }
HVL_CRASH_CASE(PublicationCutBeforeItsCommitFlagRename) {
  return finalStageCut("swap.committed_written", Reached::moved);
}
HVL_CRASH_CASE(PublicationCutRightAfterItsCommit) { return finalStageCut("swap.committed", Reached::committed); }
HVL_CRASH_CASE(PublicationCutOnceTheSwapCommitted) { return finalStageCut("activation.swapped", Reached::committed); }
HVL_CRASH_CASE(PublicationCutAfterTheBaselineCheck) {
  return finalStageCut("activation.baseline_checked", Reached::committed);
}
HVL_CRASH_CASE(PublicationCutBeforeTheFinalizationCommits) {
  return finalStageCut("finalization.finalize.before-commit", Reached::committed);
}
HVL_CRASH_CASE(PublicationCutOnceFinalizedBeforeTheArchive) {
  return finalStageCut("finalization.finalize.committed", Reached::finalized);
}
HVL_CRASH_CASE(PublicationCutWhileItsPreSwapBaselineIsPartial) {
  return finalStageCut("baseline.pending_partial", Reached::bound, 0);
}
HVL_CRASH_CASE(PublicationCutOnceArchivedBeforeTheReopen) {
  return finalStageCut("publication_activation.archived", Reached::archived);
}
// The second baseline write is the receipt check's own, after the archive.
HVL_CRASH_CASE(PublicationCutWhileItsAcceptedBaselineIsPartial) {
  return finalStageCut("baseline.pending_partial", Reached::archived, 1, 2);
}

}  // namespace hvl::test
