// Photo layouts: the library and the baseline database are each written in a
// committed step of their own, so a cut between them leaves a layout that the
// next review or download finds equal on both sides and accepts as baseline.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "tests/publication/presentation_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }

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

// The server's revision of the accepted baseline per category.
int64_t baselineRevision(const std::string& category) {
  SQLite::Database db((PhotoPresentationSync::baselineFolder(library()) / "presentation.sqlite").string());
  SQLite::Statement q(db, "SELECT layout_json FROM presentation_baseline WHERE group_id=?");
  q.bind(1, "presentation-entry|" + category);
  return q.executeStep() ? parseJson(q.getColumn(0).getString())["revision"].get<int64_t>() : -1;
}

// A library whose layouts equal the server's and are its accepted baseline;
// then `change` moves one side.
struct Scene {
  std::shared_ptr<PresentationNas> nas = std::make_shared<PresentationNas>();

  void prepare(const std::function<void(Start&, const PresentationLibrary&)>& change) const {
    fs::create_directories(workspace());
    writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
    WorkspaceFixture::makeGeneration(library());
    writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
    Start start;
    auto scene = PresentationLibrary::seed(start.store);
    nas->mirror(start.store, scene.plant);
    for (const auto& [category, ids] : scene.ids) {
      scene.arrange(start.store, category, category == "leaf" ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1});
      nas->putLayout(scene.plant.id, category, 1, ids, ids.front());
    }
    nas->sync(start.store)->review();
    change(start, scene);
  }

  // Moves the server's layout of `category` to revision 2, reversed.
  void serverReverses(const PresentationLibrary& scene, const std::string& category) const {
    auto ids = scene.ids.at(category);
    std::reverse(ids.begin(), ids.end());
    nas->putLayout(scene.plant.id, category, 2, ids, ids.front());
  }

  std::vector<std::string> serverIds(const std::string& category) const {
    return nas->state->layout("presentation-entry", category).orderedIds;
  }
  Json localIds(Start& start, const std::string& category) const {
    return nas->sync(start.store)->localLayouts().at("presentation-entry|" + category)["ordered_ids"];
  }
};

// A download cut while it applies the server's reversed leaf layout: the
// next download finishes the rest and every layout ends equal to the server.
CrashCase downloadCut(const std::string& point, int64_t leafBaselineAfterCut) {
  Scene scene;
  return CrashCase{
      .point = point,
      .prepare =
          [scene](const fs::path&) {
            scene.prepare([&](Start&, const PresentationLibrary& lib) {
              scene.serverReverses(lib, "leaf");
              scene.serverReverses(lib, "whole");
            });
          },
      .run =
          [scene](const fs::path&) {
            Start start;
            scene.nas->sync(start.store)->download();
          },
      .check =
          [scene, leafBaselineAfterCut](const fs::path&) {
            Start start;
            EXPECT_EQ(scene.localIds(start, "leaf"), Json(scene.serverIds("leaf")));
            EXPECT_EQ(baselineRevision("leaf"), leafBaselineAfterCut);
            EXPECT_EQ(baselineRevision("whole"), 1);
            auto again = scene.nas->sync(start.store)->download();
            EXPECT_EQ(again.applied, 1);
            EXPECT_TRUE(again.conflicts.empty());
            for (const char* category : {"leaf", "whole"}) {
              EXPECT_EQ(scene.localIds(start, category), Json(scene.serverIds(category))) << category;
              EXPECT_EQ(baselineRevision(category), 2) << category;
            }
            EXPECT_TRUE(scene.nas->sync(start.store)->review().items.empty());
          },
  };
}

HVL_CRASH_CASE(PresentationDownloadCutAfterTheLibraryWrite) { return downloadCut("presentation.layout.applied", 1); }
HVL_CRASH_CASE(PresentationDownloadCutAfterTheBaselineWrite) { return downloadCut("presentation.baseline.written", 2); }

// A publication cut around the baseline write of its acknowledged layout: the
// server holds the local layout, and the next review accepts it as baseline
// without proposing it again.
CrashCase publishCut(const std::string& point, int occurrence, int64_t baselineAfterCut) {
  Scene scene;
  return CrashCase{
      .point = point,
      .occurrence = occurrence,
      .prepare =
          [scene](const fs::path&) {
            scene.prepare([&](Start& start, const PresentationLibrary& lib) {
              lib.arrange(start.store, "leaf", {2, 1, 0});
            });
          },
      .run =
          [scene](const fs::path&) {
            Start start;
            auto sync = scene.nas->sync(start.store);
            sync->publish(sync->review().items);
          },
      .check =
          [scene, baselineAfterCut](const fs::path&) {
            Start start;
            EXPECT_EQ(scene.localIds(start, "leaf"), Json(scene.serverIds("leaf")));
            EXPECT_EQ(scene.nas->state->layout("presentation-entry", "leaf").revision, 2);
            EXPECT_EQ(baselineRevision("leaf"), baselineAfterCut);
            auto sync = scene.nas->sync(start.store);
            auto review = sync->review();
            EXPECT_TRUE(review.items.empty());
            EXPECT_TRUE(review.conflicts.empty());
            EXPECT_EQ(baselineRevision("leaf"), 2);
            EXPECT_EQ(sync->download().applied, 0);
          },
  };
}

HVL_CRASH_CASE(PresentationPublishCutBeforeTheBaselineWrite) {
  return publishCut("presentation.layout.published", 1, 1);
}
// The review before it accepts the unchanged whole layout first, so the
// publication's own baseline write is the second.
HVL_CRASH_CASE(PresentationPublishCutAfterTheBaselineWrite) {
  return publishCut("presentation.baseline.written", 2, 2);
}

}  // namespace
}  // namespace hvl::test
