// Queueing a publication: a cut while new photographs are staged or inside
// the enqueue transaction leaves the outbox without a batch (the journal is
// rolled back), so the library can be queued again over fresh folders; a cut
// after the enqueue commit leaves the whole batch pending, and the next start
// begins (or finds begun) its archived publication. The library is only read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/publication/archived_publication.h"
#include "tests/publication/streaming_queue_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }

// Two ledger blocks, so a cut after the first lands inside the copy.
std::string newPhotograph() { return QueueScene::jpeg(31, 1500000); }

struct Start {
  Start() : fx(workspace(), false) { store.open(library()); }
  ~Start() {
    try {
      store.close();
    } catch (...) {
    }
  }
  PublicationFixture fx;
  PlantStorage store;
};

// The photographs and entry rows a queue may read but never change.
std::string libraryState() {
  std::string state = PublicationFixture::listing(library() / "photos");
  SQLite::Database db((library() / "plants.sqlite").string(), SQLite::OPEN_READONLY);
  for (const char* sql : {"SELECT * FROM plants ORDER BY id", "SELECT * FROM photos ORDER BY id",
                          "SELECT * FROM x13_server_revisions ORDER BY plant_id", "SELECT * FROM x13_sync_state"}) {
    SQLite::Statement query(db, sql);
    while (query.executeStep()) state += canonicalRowText(SqlRow::read(query)) + "\n";
  }
  return state;
}

void prepare(const fs::path& dir) {
  fs::create_directories(workspace());
  writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  HvlProductionStorage::admitWorkspace(workspace());
  WorkspaceFixture::makeGeneration(library());
  writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  Start start;
  QueueScene scene(start.store);
  scene.sql("UPDATE plants SET common='Blue aster' WHERE id='aster'");
  scene.addPlant("yarrow", false);
  scene.addPhoto("yarrow-whole", "yarrow", "whole", "yarrow-whole.jpg", newPhotograph(), "A. Grower", "");
  scene.prepareFolders(start.fx, "crash");
  scene.ledger->close();
  writeFile(dir / "baseline.json", jsonText(scene.baseline));
  start.store.close();
  writeFile(dir / "library", libraryState());
}

QueuedPublication queue(const fs::path& dir, const std::string& suffix) {
  Start start;
  QueueScene scene(start.store, parseJson(readFile(dir / "baseline.json")));
  if (suffix == "crash") {
    scene.outbox = std::make_unique<OutboxStore>(workspace() / "TVN_X10B_X21B12_crash");
    scene.ledger = MediaLedger::open(workspace() / "TVN_X18B_X21B12_crash");
  } else {
    scene.prepareFolders(start.fx, suffix);
  }
  return scene.queue();
}

void run(const fs::path& dir) { queue(dir, "crash"); }

OutboxStore crashOutbox() { return OutboxStore(workspace() / "TVN_X10B_X21B12_crash"); }

// Nothing was queued; a new attempt over fresh folders queues the library.
void checkNothingQueued(const fs::path& dir) {
  EXPECT_EQ(libraryState(), readFile(dir / "library"));
  {
    Start start;
    EXPECT_FALSE(crashOutbox().hasPending());
  }
  EXPECT_EQ(queue(dir, "retry").photographCount, 1);
}

// The whole batch is pending; its archived publication is (or is now) begun.
void checkQueued(const fs::path& dir) {
  EXPECT_EQ(libraryState(), readFile(dir / "library"));
  Start start;
  const OutboxStore outbox = crashOutbox();
  ASSERT_TRUE(outbox.hasPending());
  ArchivedPublication::resumeFileBackedPublication(outbox);
  EXPECT_TRUE(ArchivedPublication::nextArchivedRequest(outbox).has_value());
  EXPECT_EQ(outbox.pendingBatch().batchSha256().size(), 64u);
}

HVL_CRASH_CASE(QueueCutOnAnEmptyStagedCopy) {
  return CrashCase{"ledger.stage.partial-created", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutBeforeTheStagedCopyIsRenamed) {
  return CrashCase{"ledger.stage.partial-written", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutBeforeTheStagedRowIsWritten) {
  return CrashCase{"ledger.stage.renamed", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutAfterThePhotographIsStaged) {
  return CrashCase{"ledger.stage.recorded", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutInsideTheEnqueueTransaction) {
  return CrashCase{"outbox.enqueue.chunks-recorded", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutBeforeTheEnqueueCommit) {
  return CrashCase{"outbox.enqueue.before-commit", 1, prepare, run, checkNothingQueued};
}
HVL_CRASH_CASE(QueueCutAfterTheEnqueueCommit) { return CrashCase{"queue.enqueued", 1, prepare, run, checkQueued}; }
HVL_CRASH_CASE(QueueCutBeforeThePublicationBegins) {
  return CrashCase{"archive.begin.before-commit", 1, prepare, run, checkQueued};
}
HVL_CRASH_CASE(QueueCutAfterThePublicationBegan) {
  return CrashCase{"archive.begin.committed", 1, prepare, run, checkQueued};
}

}  // namespace
}  // namespace hvl::test
