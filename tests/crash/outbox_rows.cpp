// Outbox and media ledger: every write of the outbox is one BEGIN IMMEDIATE
// transaction, so a cut anywhere inside it leaves a hot journal that SQLite
// rolls back when the next start opens the store (the state before), and a cut
// after its COMMIT leaves the state after. The ledger's copy reaches its name
// only by one no-replace rename, and its row is one statement.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/batch_builder.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_identity.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }

// The fixture's result with one entry large enough (3 MiB of field text) that
// the enqueue transaction outgrows SQLite's page cache and writes pages into
// client.sqlite before its COMMIT: the journal left by a cut must then really
// be replayed.
struct Scene {
  explicit Scene(bool layOut) : fx(workspace(), layOut) {
    Json big = PublicationFixture::plant("yarrow", 1, false, "Yarrow");
    big["plant"]["fields"]["3"] = std::string(3 * 1048576, 'y');
    fx.result["plants"][3] = big;
  }
  OutboxStore outbox() const { return OutboxStore(workspace() / "TVN_X10B_X21B12_crash"); }
  fs::path ledger() const { return workspace() / "TVN_X18B_X21B12_crash"; }
  fs::path store() const { return outbox().folder() / "client.sqlite"; }
  std::string expectedBatch() const {
    return BatchBuilder::prepareFileBacked(fx.baselineFingerprint(), fx.baseline, PublicationFixture::kCursor,
                                           fx.result, fx.media)
        .batchSha256();
  }
  std::string enqueue() const { return fx.enqueue(outbox(), ledger()); }

  PublicationFixture fx;
};

// An initialized outbox and a staged ledger; the store's bytes kept aside.
void prepareInitialized(const fs::path& dir) {
  Scene scene(true);
  scene.fx.initializedOutbox("crash");
  scene.fx.stagedLedger("crash");
  fs::copy_file(scene.store(), dir / "before.sqlite");
}

void preparePending(const fs::path& dir) {
  prepareInitialized(dir);
  Scene scene(false);
  writeFile(dir / "batch", scene.enqueue());
}

// The state before the enqueue: the journal was hot and the rollback gives
// the store its exact bytes back; a new enqueue then succeeds.
void checkEnqueueRolledBack(const fs::path& dir) {
  Scene scene(false);
  ASSERT_TRUE(present(fs::path(scene.store().string() + "-journal")));
  EXPECT_FALSE(scene.outbox().hasPending());
  EXPECT_EQ(scene.outbox().clientCursor(), PublicationFixture::kCursor);
  EXPECT_FALSE(present(fs::path(scene.store().string() + "-journal")));
  EXPECT_EQ(readFile(scene.store()), readFile(dir / "before.sqlite"));
  EXPECT_EQ(scene.enqueue(), scene.expectedBatch());
  EXPECT_EQ(scene.outbox().pendingBatch().batchSha256(), scene.expectedBatch());
}

HVL_CRASH_CASE(OutboxEnqueueCutAfterItsChunkRows) {
  return CrashCase{"outbox.enqueue.chunks-recorded", 1, prepareInitialized,
                   [](const fs::path&) { Scene(false).enqueue(); }, checkEnqueueRolledBack};
}

HVL_CRASH_CASE(OutboxEnqueueCutBeforeItsCommit) {
  return CrashCase{"outbox.enqueue.before-commit", 1, [](const fs::path& dir) { prepareInitialized(dir); },
                   [](const fs::path&) { Scene(false).enqueue(); },
                   [](const fs::path& dir) {
                     Scene scene(false);
                     // Pages of the uncommitted transaction reached the store itself.
                     EXPECT_NE(readFile(scene.store()), readFile(dir / "before.sqlite"));
                     checkEnqueueRolledBack(dir);
                   }};
}

HVL_CRASH_CASE(OutboxEnqueueCutAfterItsCommit) {
  return CrashCase{"outbox.enqueue.committed", 1, prepareInitialized, [](const fs::path&) { Scene(false).enqueue(); },
                   [](const fs::path&) {
                     Scene scene(false);
                     EXPECT_EQ(scene.outbox().pendingBatch().batchSha256(), scene.expectedBatch());
                     EXPECT_EQ(failureOf([&] { scene.enqueue(); }), "FormatException: Existing pending publication");
                   }};
}

void bind(const fs::path& dir) {
  Scene scene(false);
  scene.fx.bind(scene.outbox(), readFile(dir / "batch"));
}

HVL_CRASH_CASE(OutboxBindCutBeforeItsCommit) {
  return CrashCase{"outbox.bind.before-commit", 1, preparePending, bind, [](const fs::path& dir) {
                     Scene scene(false);
                     const std::string inspection(64, 'c');
                     auto require = [&] {
                       return PublicationIdentity::requireBoundIdentity(scene.outbox(), scene.fx.library(),
                                                                        PublicationFixture::kDevice, inspection);
                     };
                     EXPECT_EQ(failureOf([&] { require(); }),
                               "FormatException: Pending publication identity has not been approved");
                     bind(dir);
                     EXPECT_EQ(require(), readFile(dir / "batch"));
                   }};
}

HVL_CRASH_CASE(OutboxBindCutAfterItsCommit) {
  return CrashCase{"outbox.bind.committed", 1, preparePending, bind, [](const fs::path& dir) {
                     Scene scene(false);
                     EXPECT_EQ(
                         PublicationIdentity::requireBoundIdentity(scene.outbox(), scene.fx.library(),
                                                                   PublicationFixture::kDevice, std::string(64, 'c')),
                         readFile(dir / "batch"));
                     EXPECT_EQ(scene.outbox().pendingBatch().batchSha256(), readFile(dir / "batch"));
                   }};
}

// A store cut while its tables were being created holds nothing: it has no
// pending batch, and its folder cannot take a new store.
HVL_CRASH_CASE(OutboxCreationCutBeforeItsCommit) {
  return CrashCase{"outbox.initialize.before-commit", 1, [](const fs::path&) { Scene(true).fx.newOutbox("crash"); },
                   [](const fs::path&) {
                     Scene scene(false);
                     FileBackedOutbox::initializeFileBacked(scene.outbox(), scene.fx.baselineFingerprint(),
                                                            scene.fx.baseline, PublicationFixture::kCursor);
                   },
                   [](const fs::path&) {
                     Scene scene(false);
                     EXPECT_FALSE(scene.outbox().hasPending());
                     EXPECT_EQ(failureOf([&] { scene.outbox().clientCursor(); }),
                               "Bad state: Missing persisted publication state");
                     EXPECT_EQ(failureOf([&] {
                                 FileBackedOutbox::initializeFileBacked(scene.outbox(), scene.fx.baselineFingerprint(),
                                                                        scene.fx.baseline, 7);
                               }),
                               "FormatException: Existing client store must be preserved");
                   }};
}

void prepareLedger(const fs::path&) { Scene(true).fx.newLedgerFolder("crash"); }

void stageLarge(const fs::path&) {
  Scene scene(false);
  auto ledger = MediaLedger::open(scene.ledger());
  ledger->stage(sha256Hex(scene.fx.large), "yarrow-whole.jpg", "yarrow-whole", scene.fx.library());
}

std::string mediaFile(const Scene& scene) { return (scene.ledger() / "media" / sha256Hex(scene.fx.large)).string(); }

HVL_CRASH_CASE(LedgerStagingCutOnItsEmptyPartialCopy) {
  return CrashCase{"ledger.stage.partial-created", 1, prepareLedger, stageLarge, [](const fs::path&) {
                     Scene scene(false);
                     auto ledger = MediaLedger::open(scene.ledger());
                     EXPECT_EQ(failureOf([&] { ledger->get("yarrow-whole"); }), "Bad state: Unknown media identity");
                     EXPECT_FALSE(present(mediaFile(scene)));
                     EXPECT_EQ(readFile(mediaFile(scene) + ".partial"), "");
                   }};
}

// Cut before the rename: no copy under the digest's name and no row; the
// partial copy stays as evidence (a new ledger takes the next attempt).
HVL_CRASH_CASE(LedgerStagingCutBeforeTheRename) {
  return CrashCase{"ledger.stage.partial-written", 1, prepareLedger, stageLarge, [](const fs::path&) {
                     Scene scene(false);
                     auto ledger = MediaLedger::open(scene.ledger());
                     EXPECT_EQ(failureOf([&] { ledger->get("yarrow-whole"); }), "Bad state: Unknown media identity");
                     EXPECT_FALSE(present(mediaFile(scene)));
                     EXPECT_EQ(readFile(mediaFile(scene) + ".partial"), scene.fx.large);
                   }};
}

// Cut after the rename: the verified copy is found and checked again, and the
// staging completes without copying.
HVL_CRASH_CASE(LedgerStagingCutBeforeItsRow) {
  return CrashCase{"ledger.stage.renamed", 1, prepareLedger, stageLarge, [](const fs::path& dir) {
                     Scene scene(false);
                     {
                       auto ledger = MediaLedger::open(scene.ledger());
                       EXPECT_EQ(failureOf([&] { ledger->get("yarrow-whole"); }), "Bad state: Unknown media identity");
                     }
                     stageLarge(dir);
                     auto ledger = MediaLedger::open(scene.ledger());
                     EXPECT_EQ(ledger->get("yarrow-whole").bytes, PublicationFixture::kLargeBytes);
                     EXPECT_EQ(platform::listNames(scene.ledger() / "media"),
                               std::vector<std::string>{sha256Hex(scene.fx.large)});
                   }};
}

HVL_CRASH_CASE(LedgerStagingCutAfterItsRow) {
  return CrashCase{"ledger.stage.recorded", 1, prepareLedger, stageLarge, [](const fs::path&) {
                     Scene scene(false);
                     auto ledger = MediaLedger::open(scene.ledger());
                     EXPECT_EQ(ledger->get("yarrow-whole").digest, sha256Hex(scene.fx.large));
                     EXPECT_FALSE(present(scene.ledger() / "media.sqlite-journal"));
                   }};
}

}  // namespace
}  // namespace hvl::test
