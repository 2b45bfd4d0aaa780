// Reconciliation into a candidate: a cut while new media are copied or while
// the candidate database is written leaves the active library as approved, so
// the next start opens it. The candidate holds either its old database or the
// whole new one (never a part), copied media only under complete final names
// or as .partial files, and a fresh candidate folder takes a complete run.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>

#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/crash_table.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/sync/reconcile_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }

// Two blocks, so a cut after the first lands inside the copy.
std::string incoming() { return jpegBytes(40, 1500000); }

struct Start {
  Start() {
    HvlProductionStorage::admitWorkspace(workspace());
    store.open(library());
  }
  ~Start() {
    try {
      store.close();
    } catch (...) {
    }
  }
  platform::TemporaryFolderScope scope{workspace()};
  PlantStorage store;
};

ReconcileScene sceneFrom(const fs::path& dir) {
  ReconcileScene scene;
  scene.workspace = workspace();
  scene.library = library();
  scene.baseline = parseJson(readFile(dir / "baseline.json"));
  return scene;
}

void prepareScene(const fs::path& dir) {
  fs::create_directories(workspace());
  writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  WorkspaceFixture::makeGeneration(library());
  writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  Start start;
  ReconcileScene scene = ReconcileScene::seed(start.store, workspace());
  scene.stagePhoto(newRemotePhoto("remote-new", scene.plants[1], incoming()), incoming());
  scene.writeFolders();
  writeFile(dir / "baseline.json", jsonText(scene.baseline));
  writeFile(dir / "approved", LibrarySyncRecord::inspectDisposableSyncLibrary(start.store).inspectionFingerprint());
}

void reconcile(const fs::path& dir) {
  Start start;
  sceneFrom(dir).run(start.store);
}

// The cursor and photograph count of a candidate database, opened for writing
// so that SQLite rolls back a transaction the cut left behind.
std::pair<int64_t, int64_t> candidateState(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  const int64_t cursor = db.execAndGet("SELECT cursor FROM x13_sync_state WHERE id=1").getInt64();
  const int64_t photos = db.execAndGet("SELECT count(*) FROM photos").getInt64();
  return {cursor, photos};
}

void checkNextStart(const fs::path& dir, bool committed) {
  Start start;
  EXPECT_EQ(LibrarySyncRecord::inspectDisposableSyncLibrary(start.store).inspectionFingerprint(),
            readFile(dir / "approved"));

  ReconcileScene scene = sceneFrom(dir);
  const auto [cursor, photos] = candidateState(scene.candidateDatabase());
  EXPECT_EQ(cursor, committed ? ReconcileScene::kRemoteCursor : ReconcileScene::kLocalCursor);
  EXPECT_EQ(photos, committed ? 3 : 2);
  for (const std::string& name : platform::listNames(scene.candidate() / "photos")) {
    if (name.rfind("sync_", 0) != 0 || name.substr(name.size() - 8) == ".partial") continue;
    EXPECT_EQ(readFile(scene.candidate() / "photos" / name), incoming()) << name;
  }

  // The cut candidate is never used again; a fresh folder takes a whole run.
  scene.candidateName = "TVN_X14_r2";
  scene.makeCandidateRoot();
  const ReconciledCandidate result = scene.run(start.store);
  EXPECT_EQ(result.cursor, ReconcileScene::kRemoteCursor);
  EXPECT_EQ(candidateState(scene.candidateDatabase()), std::make_pair(ReconcileScene::kRemoteCursor, int64_t(3)));
}

CrashCase cutAt(const std::string& point, bool committed) {
  return CrashCase{.point = point,
                   .occurrence = 1,
                   .prepare = prepareScene,
                   .run = reconcile,
                   .check = [committed](const fs::path& dir) { checkNextStart(dir, committed); }};
}

HVL_CRASH_CASE(ReconcileCutAmidAMediaCopy) { return cutAt("reconcile.media.block", false); }
HVL_CRASH_CASE(ReconcileCutWithTheCopyUnderItsPartialName) { return cutAt("reconcile.media.copied", false); }
HVL_CRASH_CASE(ReconcileCutAfterTheCopyWasRenamed) { return cutAt("reconcile.media.renamed", false); }
HVL_CRASH_CASE(ReconcileCutInsideTheWriteTransaction) { return cutAt("reconcile.write.before_commit", false); }
HVL_CRASH_CASE(ReconcileCutAfterTheWriteCommitted) { return cutAt("reconcile.write.committed", true); }

}  // namespace
}  // namespace hvl::test
