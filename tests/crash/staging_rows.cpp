// Staging: a snapshot is copied into a pending folder and becomes a stage
// only by its one rename, so a cut before it leaves no `ready_` folder and a
// cut after it leaves a whole one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/fs.h"
#include "app/sync/revision_stage_review.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "edition_constants.h"
#include "tests/support/crash_table.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const std::string kAccessId = "crash-access-id";
const std::string kAccessSecret = "crash-access-secret";

// The NAS stand-in serves from the parent's threads; the child that stages
// reaches it over loopback like any client.
struct StagingServer : StandinFixture {
  // Filled once by the constructor and then used by each call to `stage`, so the cut run and the
  // staging done by the check share one login.
  std::string token;

  StagingServer() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    addAuth(config).addAccount("grower", "crash password");
    addSync();
    // A deleted plant still counts as a plant: three are put and one of them is then deleted, so a
    // whole stage must report 3 plants with 1 deleted, not 2 plants.
    for (const char* id : {"aster", "zinnia", "salvia"})
      state->putPlant(peers::SyncServiceState::samplePlant(id, "Latin", "Common"), "grower");
    state->deletePlant("salvia", "grower");
    for (int i = 0; i < 3; ++i) {
      peers::SyncServiceState::Photo photo;
      photo.id = "photo-" + std::to_string(i);
      photo.plantId = "aster";
      photo.category = "habit";
      photo.metadata = Json{{"credit", "A. Grower"}};
      // Length and letter both vary with i (20000 bytes of 'a', 20001 of 'b', 20002 of 'c'), so
      // the three photographs have different digests. Equal bytes would share one digest and break
      // the expected count of 3 unique media files.
      state->putPhoto(photo, std::string(20000 + i, char('a' + i)), "grower");
    }
    start();
    token = standinLogin("grower", "crash password", kAccessId, kAccessSecret);
  }

  // Each call builds its own client and stager, so a later staging takes nothing from an earlier
  // one except the token, the server's state and whatever lies on disk under the root.
  RevisionStageResult stage(const fs::path& root) const {
    RevisionSyncReadOnly client(token, kAccessId, kAccessSecret, "https://" + std::string(edition::syncHost) + "/");
    RevisionSyncStage staging(
        client, root, [] { return true; }, [](const std::string&) {});
    return staging.stage();
  }
};

// Derived from the case folder alone, so prepare, run and check all arrive at the same root
// without passing it along.
fs::path rootOf(const fs::path& dir) { return dir / "TVN_X17_STAGE_X21B12_crash"; }

// Returns bare names, not paths, so callers join them to the folder again. Searching backwards
// from position 0 can match only at the start: "ready_1" passes for "ready_", while "old_ready_1"
// does not.
std::vector<std::string> withPrefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& name : platform::listNames(folder))
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  return names;
}

// A ready folder whose manifest reviews and whose files hold their digests.
void expectWholeStage(const fs::path& ready) {
  Json manifest = parseJson(readFile(ready / "snapshot.json"));
  RevisionStageReview review = RevisionStageReview::fromVerifiedManifest(manifest);
  EXPECT_EQ(review.plants, 3);
  EXPECT_EQ(review.deleted, 1);
  EXPECT_EQ(review.uniqueMediaFiles, 3);
  // Assets are stored under their own digest, so hashing the bytes again exposes a file that was
  // cut short or filed under the wrong name.
  for (const auto& photo : manifest["photos"]) {
    std::string digest = photo["sha256"];
    EXPECT_EQ(sha256Hex(readFile(ready / "assets" / digest)), digest);
  }
}

// Cut before the rename: the leftover pending folder is no stage, and the
// next staging into the same root succeeds beside it.
CrashCase cutBeforeReady(const std::string& point, int occurrence) {
  auto server = std::make_shared<StagingServer>();
  return CrashCase{
      .point = point,
      .occurrence = occurrence,
      .prepare =
          [](const fs::path& dir) {
            // Root and marker are laid during prepare, so the run has only the staging itself to
            // do when it is cut.
            fs::create_directories(rootOf(dir));
            platform::createExclusive(rootOf(dir) / RevisionSyncStage::markerName, RevisionSyncStage::markerText);
          },
      .run = [server](const fs::path& dir) { server->stage(rootOf(dir)); },
      .check =
          [server](const fs::path& dir) {
            EXPECT_TRUE(withPrefix(rootOf(dir), "ready_").empty());
            auto leftovers = withPrefix(rootOf(dir), "pending_");
            // Stops the check here if the cut left no pending folder or several, since the
            // comparison at the end would then prove little.
            ASSERT_EQ(leftovers.size(), 1u);
            RevisionStageResult result = server->stage(rootOf(dir));
            expectWholeStage(result.path);
            // The same list as before shows two things: the new staging left no pending folder of
            // its own, and the old leftover was neither reused nor removed.
            EXPECT_EQ(withPrefix(rootOf(dir), "pending_"), leftovers);
          },
  };
}

HVL_CRASH_CASE(StagingCutAfterItsPendingFolder) { return cutBeforeReady("stage.pending.created", 1); }
// With three different photographs to store, the second occurrence falls partway through the
// assets, with some written and the manifest still to come.
HVL_CRASH_CASE(StagingCutBetweenAssets) { return cutBeforeReady("stage.asset.written", 2); }
HVL_CRASH_CASE(StagingCutAfterItsManifest) { return cutBeforeReady("stage.manifest.written", 1); }

HVL_CRASH_CASE(StagingCutAfterItsRename) {
  auto server = std::make_shared<StagingServer>();
  return CrashCase{
      .point = "stage.ready.renamed",
      .prepare =
          [](const fs::path& dir) {
            fs::create_directories(rootOf(dir));
            platform::createExclusive(rootOf(dir) / RevisionSyncStage::markerName, RevisionSyncStage::markerText);
          },
      .run = [server](const fs::path& dir) { server->stage(rootOf(dir)); },
      .check =
          [server](const fs::path& dir) {
            EXPECT_TRUE(withPrefix(rootOf(dir), "pending_").empty());
            auto ready = withPrefix(rootOf(dir), "ready_");
            // Must be fatal, because `front()` on an empty list is undefined behaviour.
            ASSERT_EQ(ready.size(), 1u);
            expectWholeStage(rootOf(dir) / ready.front());
            try {
              server->stage(rootOf(dir));
              // Reached only if staging returned normally. It records a failure without throwing,
              // so the handler below cannot mistake it for the expected refusal.
              ADD_FAILURE() << "a second stage was made";
            } catch (const SyncPreviewFailure& e) {
              EXPECT_EQ(e.message(),
                        "A verified NAS stage already exists. Keep it for review; a second snapshot was not "
                        "downloaded.");
            }
          },
  };
}

}  // namespace
}  // namespace hvl::test
