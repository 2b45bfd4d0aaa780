// A library exported to a bundle comes back by both import roads: into an
// empty library, into the very library it came from, and into a library that
// is synced with the NAS and holds photographs awaiting attribution review.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>

#include "app/bundles/large_import_caller.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/core/catalog.h"
#include "app/platform/fs.h"
#include "tests/journeys/journeys_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::JourneyNas;

enum class Road { bundle, large };

const char* nameOf(Road road) { return road == Road::bundle ? "bundle road" : "large road"; }

class BundleJourney : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  BundleJourney() { ZipImportWorkflow::setExtractorForTesting(fs::path(HVL_ZIP_EXTRACT)); }
  ~BundleJourney() override { ZipImportWorkflow::setExtractorForTesting({}); }

  // Entries with fields and photographs with credit and source in two
  // categories.
  void fillLibrary() {
    PlantStorage& store = nas.store();
    Plant maple = Plant::empty("l-maple", store.deviceId());
    maple.setField(2, "Acer saccharum");
    maple.setField(4, "Sugar maple");
    maple.setField(10, "Tall shade tree");
    store.save(maple, "create");
    store.addPhoto(maple, "leaf", JourneyNas::image(1), "png", "A. Grower", "own photograph");
    store.addPhoto(maple, "leaf", JourneyNas::image(2), "png", "B. Painter", "");
    store.addPhoto(maple, "leaf", JourneyNas::image(3), "png", "C. Lens", "https://example.org/c");
    store.addPhoto(maple, "whole", JourneyNas::image(4), "png", "D. Field", "field notebook");
    // The bundle as written carries no photo order or primary choice, so the
    // photographs keep the order they were added in.
    Plant fern = Plant::empty("l-fern", store.deviceId());
    fern.setField(2, "Osmunda regalis");
    store.save(fern, "create");
  }

  fs::path exportLibrary() {
    const fs::path target = exports.path() / ("library-" + std::to_string(++exported) + ".zip");
    SyncService(nas.store(), systemClock()).exportBundle(target);
    return target;
  }

  std::pair<int, size_t> reviewAndImport(Road road, const fs::path& bundle) {
    PlantStorage& store = nas.store();
    if (road == Road::bundle) {
      SyncService service(store, systemClock());
      const ImportPreview preview = service.inspect(test::readFile(bundle));
      service.apply(preview, {});
      return {preview.newCount, preview.changes.size()};
    }
    const fs::path folder = nas.device->ws.workspace() / ("TVN_X18C7_" + std::to_string(++zipFolders));
    fs::create_directories(folder);
    test::writeFile(folder / "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
    fs::copy_file(bundle, folder / "backup.zip");
    LargeImportCaller caller(store);
    const LargeImportJob job = caller.openDisposableImportJob(folder);
    const ImportPreview review = caller.reviewDisposableImportJob(job);
    // Nothing new leaves nothing to activate: the library stands as it was.
    const bool adds = review.newCount > 0 || !review.changes.empty();
    EXPECT_EQ(caller.completeDisposableImportJob(
                  {}, [](const PreparedImport&) { return true; }, job),
              adds ? SwapRecoveryResult::candidate : SwapRecoveryResult::baseline);
    // What the import extracted and merged is gone; its backup stays.
    EXPECT_FALSE(fs::exists(job.preview.root));
    EXPECT_FALSE(fs::exists(job.importRoot));
    EXPECT_TRUE(fs::exists(job.backupRoot));
    return {review.newCount, review.changes.size()};
  }

  // The library's sync state row and acknowledged revisions, as text.
  std::string syncEvidence() {
    PlantStorage& store = nas.store();
    return store._operation([&] {
      std::string text;
      for (const char* sql : {"SELECT * FROM x13_server_revisions ORDER BY plant_id", "SELECT * FROM x13_sync_state"}) {
        SQLite::Statement read(store.db(), sql);
        while (read.executeStep())
          for (int i = 0; i < read.getColumnCount(); ++i) text += read.getColumn(i).getString() + "|";
      }
      return text;
    });
  }

  JourneyNas nas;
  test::TempDir exports{"hvl-journey-bundles"};
  int exported = 0;
  int zipFolders = 0;
};

TEST_F(BundleJourney, AnExportComesBackWholeIntoAnEmptyLibraryAndThenChangesNothing) {
  nas.newDevice();
  fillLibrary();
  const Json original = test::libraryState(nas.store());
  const fs::path bundle = exportLibrary();

  for (Road road : {Road::bundle, Road::large}) {
    SCOPED_TRACE(nameOf(road));
    nas.newDevice();
    EXPECT_EQ(reviewAndImport(road, bundle), std::make_pair(2, size_t(0)));
    EXPECT_EQ(jsonText(test::libraryState(nas.store())), jsonText(original));
    // The same file again, on either road: nothing new, nothing changed.
    for (Road again : {Road::bundle, Road::large}) {
      SCOPED_TRACE(std::string("again by the ") + nameOf(again));
      EXPECT_EQ(reviewAndImport(again, bundle), std::make_pair(0, size_t(0)));
      EXPECT_EQ(jsonText(test::libraryState(nas.store())), jsonText(original));
    }
  }
}

TEST_F(BundleJourney, ASyncedLibraryWithPhotographsUnderReviewImportsItsOwnAndAnotherExport) {
  nas.newDevice();
  fillLibrary();
  const Json other = test::libraryState(nas.store());
  const fs::path otherBundle = exportLibrary();
  nas.serverPlant("s-oak", "Quercus alba", "White oak");
  nas.serverPhoto("p-credited", "s-oak", "leaf", 5,
                  Json{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}});
  nas.serverPhoto("p-legacy", "s-oak", "whole", 6, Json{{"citation", "Old county flora"}});

  for (Road road : {Road::bundle, Road::large}) {
    SCOPED_TRACE(nameOf(road));
    nas.newDevice();
    EXPECT_EQ(nas.downloadAndApply(/*approveLegacy=*/true), 1);
    ASSERT_GE(nas.nas().cursor, 1);
    ASSERT_EQ(test::legacyReviewRows(nas.store()), 1);
    const Json synced = test::libraryState(nas.store());
    const std::string evidence = syncEvidence();

    // Its own export changes nothing.
    EXPECT_EQ(reviewAndImport(road, exportLibrary()), std::make_pair(0, size_t(0)));
    EXPECT_EQ(jsonText(test::libraryState(nas.store())), jsonText(synced));
    // Another library's export adds its entries; the server's evidence and
    // the photograph awaiting review stay as they were.
    EXPECT_EQ(reviewAndImport(road, otherBundle), std::make_pair(2, size_t(0)));
    Json expected = synced;
    for (const auto& [id, plant] : other["plants"].items()) expected["plants"][id] = plant;
    for (const auto& [id, photo] : other["photos"].items()) expected["photos"][id] = photo;
    const Json after = test::libraryState(nas.store());
    EXPECT_EQ(canonicalText(after, CanonicalForm::storage), canonicalText(expected, CanonicalForm::storage));
    EXPECT_EQ(syncEvidence(), evidence);
    EXPECT_EQ(test::legacyReviewRows(nas.store()), 1);
  }
}

}  // namespace
}  // namespace hvl
