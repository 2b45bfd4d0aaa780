#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>

#include "app/base/errors.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/file_lock.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/sync/x13_application_sync.h"
#include "tests/support/workspace.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

class OpenPersistentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.admit();
    scope.set(ws.workspace());
  }
  void TearDown() override { X21B15NasDownload::releaseWorkspaceLockForTesting(); }

  std::string refusal() {
    try {
      auto opened = X21B15NasDownload::openPersistent();
      return "(opened)";
    } catch (const StateError& e) {
      return e.message();
    }
  }

  test::WorkspaceFixture ws;
  platform::TemporaryFolderScope scope{fs::path("/nonexistent")};
};

TEST_F(OpenPersistentTest, SeedsANewLibraryAtCursorZeroAndHoldsTheLock) {
  ASSERT_TRUE(startup::ensureFirstLibrary(ws.workspace()));
  auto opened = X21B15NasDownload::openPersistent();
  EXPECT_EQ(opened->cursor, 0);
  EXPECT_FALSE(opened->receiptedPublication);
  EXPECT_FALSE(opened->stagedCandidate);
  EXPECT_FALSE(opened->busy);
  EXPECT_FALSE(opened->blocked);
  EXPECT_EQ(jsonText(opened->acceptedSnapshot), R"({"plants":[],"photos":[]})");
  EXPECT_TRUE(opened->storage().databaseOpen());
  const std::string evidence = opened->storage()._operation([&] {
    SQLite::Statement row(opened->storage().db(), "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
    EXPECT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getInt64(), 0);
    return row.getColumn(1).getString();
  });
  EXPECT_EQ(evidence, X13ApplicationSync::revisionEvidenceFingerprint(0, {}));

  // Another holder of the workspace lock is refused while this one lives.
  EXPECT_EQ(platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock"), nullptr);
  EXPECT_EQ(refusal(), "Persistent isolated release candidate required.");
}

TEST_F(OpenPersistentTest, ReopensASeededLibraryWithEntries) {
  ASSERT_TRUE(startup::ensureFirstLibrary(ws.workspace()));
  {
    auto opened = X21B15NasDownload::openPersistent();
    Plant plant;
    plant.latin = "Acer rubrum";
    plant.common = "Red maple";
    opened->storage().save(plant, "create");
  }
  X21B15NasDownload::releaseWorkspaceLockForTesting();
  auto reopened = X21B15NasDownload::openPersistent();
  EXPECT_EQ(reopened->storage().allPlants().size(), 1u);
}

TEST_F(OpenPersistentTest, RefusalsReleaseTheLockAndCloseTheStore) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"no library", [] {},
       "Production library initialization or migration must complete before synchronization starts."},
      {"library is a link",
       [&] {
         fs::path elsewhere = ws.home().root() / "lib";
         test::WorkspaceFixture::makeGeneration(elsewhere);
         fs::create_directory_symlink(elsewhere, ws.library());
       },
       "Persistent library database missing or linked."},
      {"outbox that is a file",
       [&] {
         startup::ensureFirstLibrary(ws.workspace());
         test::writeFile(ws.workspace() / "TVN_X10B_X21B12_abc", "");
       },
       "Invalid publication directory."},
      {"transaction root",
       [&] {
         startup::ensureFirstLibrary(ws.workspace());
         fs::create_directories(ws.transactionRoot());
       },
       "Missing or conflicting production activation evidence."},
      {"entries without sync state",
       [&] {
         startup::ensureFirstLibrary(ws.workspace());
         PlantStorage store;
         store.open(ws.library());
         Plant plant;
         plant.latin = "Quercus alba";
         plant.common = "White oak";
         store.save(plant, "create");
         store.close();
       },
       "Existing library has incomplete synchronization metadata. Preserve it for recovery."},
      {"empty library beside a baseline file",
       [&] {
         startup::ensureFirstLibrary(ws.workspace());
         test::writeFile(ws.workspace() / "TVN_X12_X21B11_persistent_rc_baseline_1_x.json", "{}");
       },
       "Existing library has incomplete synchronization metadata. Preserve it for recovery."},
  };
  for (const Case& c : cases) {
    for (const std::string& name : platform::listNames(ws.workspace()))
      if (name != "HVL_WORKSPACE.txt") fs::remove_all(ws.workspace() / name);
    c.arrange();
    EXPECT_EQ(refusal(), c.message) << c.label;
    EXPECT_FALSE(X21B15NasDownload::workspaceLockHeld()) << c.label;
    EXPECT_NE(platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock"), nullptr) << c.label;
  }
  // After a failed open a later one may succeed.
  for (const std::string& name : platform::listNames(ws.workspace()))
    if (name != "HVL_WORKSPACE.txt") fs::remove_all(ws.workspace() / name);
  startup::ensureFirstLibrary(ws.workspace());
  EXPECT_EQ(refusal(), "(opened)");
}

TEST_F(OpenPersistentTest, AnotherProcessHoldingTheLockStopsTheOpen) {
  startup::ensureFirstLibrary(ws.workspace());
  auto other = platform::FileLock::tryAcquire(ws.workspace() / "HVL_V048.lock");
  ASSERT_NE(other, nullptr);
  EXPECT_THROW(X21B15NasDownload::openPersistent(), FileSystemError);
  EXPECT_FALSE(X21B15NasDownload::workspaceLockHeld());
}

TEST_F(OpenPersistentTest, NeedsTheWorkspaceAsTheTemporaryFolder) {
  startup::ensureFirstLibrary(ws.workspace());
  scope.set(ws.home().root());
  EXPECT_EQ(refusal(), "Persistent candidate workspace differs.");
}

}  // namespace
}  // namespace hvl
