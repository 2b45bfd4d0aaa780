// A user with a publication batch still pending tries to import a bundle:
// both import roads refuse it with the blocked notice before anything of the
// import is written, from the menu action down to the steps that write.
#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/bundles/large_import_caller.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/ui/library_transfer.h"
#include "app/core/library_annex.h"
#include "app/platform/fs.h"
#include "app/ui/background.h"
#include "tests/publication/receipted_scene.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// The refusal's own message, or "(passed)".
template <class F>
std::string refusalOf(F&& step) {
  try {
    step();
    return "(passed)";
  } catch (const Failure& failure) {
    return failure.message();
  }
}

// What an import could change: every entry with its revision, and the photographs.
std::string libraryState(PlantStorage& store) {
  std::string state;
  for (const Plant& plant : store.allPlants(/*includeDeleted=*/true))
    state += plant.id + "@" + std::to_string(plant.updated_at) + (plant.deleted ? "-" : "+") + ";";
  return state + std::to_string(store.everyPhoto().size()) + " photos";
}

std::vector<std::string> annexNames(PlantStorage& store) {
  const fs::path annex = LibraryAnnex::pathFor(store.root());
  return platform::isAbsent(annex) ? std::vector<std::string>{} : platform::listNames(annex);
}

TEST(GateJourney, AnImportWhileABatchIsPendingIsRefusedOnBothRoads) {
  test::ReceiptedScene scene;
  scene.localEntry("Salvia nemorosa", "Woodland sage");
  // The bundle the user later tries to bring back: the library as it was.
  const fs::path bundle = scene.workspace().parent_path() / "Halvenor-export.talvin.zip";
  SyncService(scene.store()).exportBundle(bundle);
  scene.localEntry("Achillea millefolium", "Yarrow");
  // The batch is sent and the program starts again before its receipts were verified.
  scene.send(scene.makeOutbox());
  scene.restart();
  ASSERT_TRUE(scene.nas().outboxPending);
  PlantStorage& store = scene.store();
  const std::string before = libraryState(store);
  const std::vector<std::string> annexBefore = annexNames(store);
  const std::string blocked = NasLibrary::blockedWriteNotice;

  // The menu action: refused at once, before the Edit Mode prompt or a file choice.
  std::vector<QString> notices;
  int prompts = 0, choices = 0;
  LibraryTransferHooks hooks;
  hooks.storage = &store;
  hooks.shown = [] { return true; };
  hooks.authorize = [&](std::function<void(bool)> done) {
    ++prompts;
    done(true);
  };
  hooks.notice = [&](const QString& text) { notices.push_back(text); };
  hooks.files.open = [&](QWidget*) -> std::optional<fs::path> {
    ++choices;
    return bundle;
  };
  hooks.dialogParent = [] { return nullptr; };
  LibraryTransfer transfer(hooks);
  transfer.importLibrary();
  ui::Background::waitForIdle(20000);
  QApplication::processEvents();
  EXPECT_EQ(notices, std::vector<QString>{QString::fromUtf8(blocked)});
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(choices, 0);

  // The bundle road: the inspection only reads; the backup and the apply are refused.
  SyncService service(store);
  const ImportPreview preview = service.inspect(SyncService::readBundleFile(bundle));
  std::vector<std::string> approved;
  for (const PlantChange& change : preview.changes) approved.push_back(change.id);
  EXPECT_EQ(refusalOf([&] { service.writePreImportBackup(); }), blocked);
  EXPECT_EQ(refusalOf([&] { service.apply(preview, approved); }), blocked);

  // The large road: refused before its extraction, whatever the folder holds.
  LargeImportCaller caller(store);
  EXPECT_EQ(refusalOf([&] { caller.openDisposableImportJob(scene.workspace().parent_path()); }), blocked);

  EXPECT_EQ(libraryState(store), before);
  EXPECT_EQ(annexNames(store), annexBefore) << "no pre-import backup was written";
  EXPECT_TRUE(scene.nas().receiptedPublication);
}

}  // namespace
}  // namespace hvl
