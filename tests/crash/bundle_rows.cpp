// Bundle export, pre-import backup and apply cut off at their fault points.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/text.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_writer.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "tests/support/crash_table.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const std::string kIncomingId(32, 'b');

// The run's home is fresh, so the support folder is the case's own.
fs::path workspaceIn(const fs::path&) { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path libraryIn(const fs::path& dir) { return workspaceIn(dir) / "TVN_X12_X21B11_persistent"; }

// The library opens only inside the admitted workspace.
PlantStorage& opened(PlantStorage& storage, const fs::path& dir) {
  HvlProductionStorage::admitWorkspace(workspaceIn(dir));
  storage.open(libraryIn(dir));
  return storage;
}

// A library of one entry with one photograph.
void prepareLibrary(const fs::path& dir) {
  fs::create_directories(workspaceIn(dir));
  writeFile(workspaceIn(dir) / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  WorkspaceFixture::makeGeneration(libraryIn(dir));
  PlantStorage storage;
  opened(storage, dir);
  Plant plant = Plant::empty(std::string(32, 'a'), storage.deviceId());
  plant.setField(2, "Acer rubrum");
  storage.save(plant, "create");
  storage.addPhoto(plant, "leaf", tinyPng(), "png", "Ann");
  storage.close();
}

// The library, and a bundle beside it holding one new entry with a photograph.
void prepareImport(const fs::path& dir) {
  prepareLibrary(dir);
  Plant incoming = Plant::empty(kIncomingId, std::string(32, 'c'), 5);
  incoming.setField(2, "Quercus alba");
  const Photo photo(std::string(32, 'd'), kIncomingId, "whole", "oak.png", 6);
  ZipWriter writer(dir / "in.talvin.zip", 7);
  writer.addBytes("manifest.json", bundle::manifestText(std::string(32, 'c'), {incoming}, {photo}));
  writer.addBytes("photos/oak.png", tinyPng());
  writer.finish();
}

void runImport(const fs::path& dir) {
  PlantStorage storage;
  opened(storage, dir);
  SyncService service(storage);
  const ImportPreview preview = service.inspect(SyncService::readBundleFile(dir / "in.talvin.zip"));
  service.apply(preview, {});
}

// The next start opens the library as it was: one entry, one photograph row.
void checkUnchanged(const fs::path& dir) {
  PlantStorage storage;
  opened(storage, dir);
  EXPECT_EQ(storage.allPlants(true).size(), 1u);
  EXPECT_FALSE(storage.byId(kIncomingId));
  EXPECT_EQ(storage.everyPhoto().size(), 1u);
  storage._operation([&] {
    SQLite::Statement check(storage.db(), "PRAGMA integrity_check");
    ASSERT_TRUE(check.executeStep());
    EXPECT_EQ(check.getColumn(0).getString(), "ok");
  });
}

}  // namespace

HVL_CRASH_CASE(BundleExportCutBeforeItsRename) {
  return CrashCase{"bundle-written", 1,
                   [](const fs::path& dir) {
                     prepareLibrary(dir);
                     writeFile(dir / "out.talvin.zip", "earlier export");
                   },
                   [](const fs::path& dir) {
                     PlantStorage storage;
                     opened(storage, dir);
                     SyncService(storage).exportBundle(dir / "out.talvin.zip");
                   },
                   [](const fs::path& dir) {
                     EXPECT_EQ(readFile(dir / "out.talvin.zip"), "earlier export");
                     EXPECT_TRUE(present(dir / "out.talvin.zip.partial"));
                     // The next export to the same place replaces the leftover partial file.
                     PlantStorage storage;
                     opened(storage, dir);
                     SyncService service(storage);
                     service.exportBundle(dir / "out.talvin.zip");
                     EXPECT_FALSE(present(dir / "out.talvin.zip.partial"));
                     EXPECT_EQ(service.inspect(readFile(dir / "out.talvin.zip")).plants.size(), 1u);
                   }};
}

HVL_CRASH_CASE(PreImportBackupCutBeforeItsMove) {
  return CrashCase{"bundle-written", 1, prepareLibrary,
                   [](const fs::path& dir) {
                     PlantStorage storage;
                     opened(storage, dir);
                     SyncService(storage).writePreImportBackup();
                   },
                   [](const fs::path& dir) {
                     // Only a partial file: nothing that looks like a finished backup.
                     const fs::path backups = workspaceIn(dir) / "HVL_LibraryAnnex" / "backups";
                     for (const std::string& name : platform::listNames(backups))
                       EXPECT_TRUE(text::endsWith(name, ".partial")) << name;
                     checkUnchanged(dir);
                   }};
}

HVL_CRASH_CASE(BundleApplyCutAfterStaging) {
  return CrashCase{"bundle-apply-staged", 1, prepareImport, runImport, checkUnchanged};
}

HVL_CRASH_CASE(BundleApplyCutBeforeCommit) {
  return CrashCase{"bundle-apply-commit", 1, prepareImport, runImport, checkUnchanged};
}

}  // namespace hvl::test
