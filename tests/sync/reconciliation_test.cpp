#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/sync/generation_record.h"
#include "app/sync/x17_application_reconciliation.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"
#include "tests/sync/reconcile_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// One photograph or entry outcome: how the library and the stage differ from
// the baseline, and what reconciliation must make of it.
struct Outcome {
  std::string name;
  std::function<void(ReconcileScene&, LibraryFixture&)> change;
  std::string refusal;  // empty: the run succeeds and `check` judges the candidate
  std::function<void(const ReconcileScene&, const X17ReconciledCandidate&)> check = {};
};

std::optional<Json> candidateRow(const ReconcileScene& s, const std::string& table, const std::string& id) {
  const auto rows = rowsOf(s.candidateDatabase(), "SELECT * FROM " + table + " WHERE id='" + id + "'");
  if (rows.empty()) return std::nullopt;
  return rowJson(rows.front());
}
std::string libraryFileName(const ReconcileScene& s, const std::string& photo) {
  return rowJson(rowsOf(s.library / "plants.sqlite", "SELECT * FROM photos WHERE id='" + photo + "'").at(0))
      ["file_name"]
          .get<std::string>();
}
std::string candidateBytes(const ReconcileScene& s, const Json& row) {
  return readFile(s.candidate() / "photos" / row["file_name"].get<std::string>());
}
bool copiedAs(const Json& row, const std::string& extension) {
  const std::string name = row["file_name"].get<std::string>();
  return name.rfind("sync_", 0) == 0 && name.size() == 5 + 32 + 1 + extension.size() &&
         name.substr(name.size() - extension.size()) == extension;
}
void replaceLibraryFile(const ReconcileScene& s, const std::string& photo, const std::string& bytes) {
  const fs::path file = s.library / "photos" / libraryFileName(s, photo);
  fs::remove(file);
  writeFile(file, bytes);
}
// The staged record of a photograph with other media.
Json withMedia(Json record, const std::string& bytes) {
  record["sha256"] = sha256Hex(bytes);
  record["bytes"] = int64_t(bytes.size());
  return record;
}
Json newRemotePhoto(const std::string& id, const std::string& plant, const std::string& bytes) {
  return withMedia({{"id", id},
                    {"plant_id", plant},
                    {"category", "flower"},
                    {"sha256", ""},
                    {"bytes", 0},
                    {"metadata_available", true},
                    {"attribution_review_required", false},
                    {"metadata", {{"credit", "N. Obs"}, {"source", "field"}, {"updated_at", 1766000000000000}}}},
                   bytes);
}
void bumpLocalEntry(const ReconcileScene& s, const std::string& id, int64_t by) {
  sqlOn(s.library / "plants.sqlite", "UPDATE plants SET updated_at=updated_at+" + std::to_string(by) + " WHERE id=?",
        {id});
}

std::vector<Outcome> outcomes() {
  using S = ReconcileScene;
  using L = LibraryFixture;
  return {
      {"RemoteDeletionWithEvidenceRemovesThePhotograph",
       [](S& s, L&) {
         s.removeStagedPhoto(s.photos[0]);
         s.photoEvent(s.photos[0], 6, 2, "delete");
       },
       "",
       [](const S& s, const X17ReconciledCandidate&) {
         EXPECT_FALSE(candidateRow(s, "photos", s.photos[0]));
         EXPECT_EQ(candidateRow(s, "photos", s.photos[1]).value()["file_name"], libraryFileName(s, s.photos[1]));
       }},
      {"RemoteDeletionAtTheLocalCursorIsNoEvidence",
       [](S& s, L&) {
         s.removeStagedPhoto(s.photos[0]);
         s.photoEvent(s.photos[0], S::kLocalCursor, 2, "delete");
       },
       "Remote photograph missing without deletion evidence"},
      {"RemoteDeletionOfALocallyChangedPhotograph",
       [](S& s, L&) {
         s.removeStagedPhoto(s.photos[0]);
         s.photoEvent(s.photos[0], 6, 2, "delete");
         sqlOn(s.library / "plants.sqlite", "UPDATE photos SET credit='Local' WHERE id=?", {s.photos[0]});
       },
       "Local photograph conflicts with remote deletion"},
      {"UnchangedOnBothSidesKeepsTheStoredFile", [](S&, L&) {}, "",
       [](const S& s, const X17ReconciledCandidate&) {
         for (const std::string& id : s.photos)
           EXPECT_EQ(candidateRow(s, "photos", id).value()["file_name"], libraryFileName(s, id));
         EXPECT_EQ(fs::file_size(s.candidate() / "photos" / libraryFileName(s, s.photos[0])), 4008u);
       }},
      {"RemoteAttributionChangeCopiesTheSameMediaAgain",
       [](S& s, L&) { s.stagedPhoto(s.photos[0])["metadata"]["credit"] = "R. Hart"; }, "",
       [](const S& s, const X17ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         EXPECT_TRUE(copiedAs(row, "png")) << row;
         EXPECT_EQ(row["credit"], "R. Hart");
         EXPECT_EQ(candidateBytes(s, row), s.photoBytes(s.photos[0]));
         // The file the row named before stays in the folder.
         EXPECT_TRUE(fs::exists(s.candidate() / "photos" / libraryFileName(s, s.photos[0])));
       }},
      {"RemoteReplacementWithUpdateEvidenceCopiesTheNewMedia",
       [](S& s, L&) {
         s.stagePhoto(withMedia(s.photoRecord(s.photos[0]), jpegBytes(7)), jpegBytes(7));
         s.photoEvent(s.photos[0], 6, 2, "update");
       },
       "",
       [](const S& s, const X17ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         EXPECT_TRUE(copiedAs(row, "jpg")) << row;
         EXPECT_EQ(candidateBytes(s, row), jpegBytes(7));
       }},
      {"RemoteReplacementWithoutEvidence",
       [](S& s, L&) { s.stagePhoto(withMedia(s.photoRecord(s.photos[0]), jpegBytes(7)), jpegBytes(7)); },
       "Replacement lacks verified revision evidence"},
      {"LocalDeletionOfASurvivingRemotePhotograph",
       [](S& s, L& l) { l.storage().deletePhoto(s.plants[0], "leaf", s.photos[0]); },
       "Local deletion conflicts with surviving remote photograph"},
      {"SameReplacementOnBothSidesTakesTheRemoteRecord",
       [](S& s, L&) {
         replaceLibraryFile(s, s.photos[0], pngBytes(9));
         Json record = s.photoRecord(s.photos[0]);
         record["metadata"]["updated_at"] = record["metadata"]["updated_at"].get<int64_t>() + 1;
         s.stagePhoto(record, pngBytes(9));
         s.photoEvent(s.photos[0], 6, 2, "update");
       },
       "",
       [](const S& s, const X17ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         EXPECT_TRUE(copiedAs(row, "png")) << row;
         EXPECT_EQ(candidateBytes(s, row), pngBytes(9));
         EXPECT_EQ(row["updated_at"], s.photoRecord(s.photos[0])["metadata"]["updated_at"].get<int64_t>() + 1);
       }},
      {"LocalChangeUnlikeTheRemoteRecord",
       [](S& s, L&) {
         sqlOn(s.library / "plants.sqlite", "UPDATE photos SET credit='Local' WHERE id=?", {s.photos[0]});
         s.stagedPhoto(s.photos[0])["metadata"]["credit"] = "Remote";
       },
       "Local photograph conflicts with verified remote record"},
      {"NewRemotePhotographIsCopiedIn",
       [](S& s, L&) { s.stagePhoto(newRemotePhoto("remote-new", s.plants[1], jpegBytes(11)), jpegBytes(11)); }, "",
       [](const S& s, const X17ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", "remote-new").value();
         EXPECT_TRUE(copiedAs(row, "jpg")) << row;
         EXPECT_EQ(row["plant_id"], s.plants[1]);
         EXPECT_EQ(row["category"], "flower");
         EXPECT_EQ(row["credit"], "N. Obs");
         EXPECT_EQ(row["updated_at"], 1766000000000000);
         EXPECT_EQ(candidateBytes(s, row), jpegBytes(11));
       }},
      {"NewLocalPhotographIsKept",
       [](S& s, L& l) {
         const Photo added = l.storage().addPhoto(l.storage().byId(s.plants[0]).value(), "bark_stem", pngBytes(12),
                                                  "png", "Own", "");
         s.photos.push_back(added.id());
       },
       "",
       [](const S& s, const X17ReconciledCandidate&) {
         EXPECT_EQ(candidateRow(s, "photos", s.photos[2]).value()["file_name"], libraryFileName(s, s.photos[2]));
       }},
      {"DifferentNewPhotographsUnderOneId",
       [](S& s, L& l) {
         const Photo added = l.storage().addPhoto(l.storage().byId(s.plants[0]).value(), "flower", pngBytes(12),
                                                  "png", "Own", "");
         s.stagePhoto(newRemotePhoto(added.id(), s.plants[0], pngBytes(13)), pngBytes(13));
       },
       "Concurrent new record conflict"},
      {"DifferentChangesToOneEntry",
       [](S& s, L&) {
         bumpLocalEntry(s, s.plants[0], 5);
         Json& plant = s.stagedPlant(s.plants[0]);
         plant["revision"] = 3;
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "Concurrent change conflict"},
      {"RemoteEntryChangedWithoutARevision",
       [](S& s, L&) {
         Json& plant = s.stagedPlant(s.plants[0]);
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "Remote record changed without revision advance"},
      {"RemoteEntryRevisionAboveTheCursor", [](S& s, L&) { s.stagedPlant(s.plants[0])["revision"] = 8; },
       "Invalid or regressing remote plant revision"},
      {"RemoteCursorBelowTheLocalOne", [](S& s, L&) { s.stage.manifest["latest_event_id"] = 4; },
       "Remote cursor regressed"},
      {"OneSidedChangesOnBothSidesMerge",
       [](S& s, L&) {
         bumpLocalEntry(s, s.plants[0], 5);
         Json& plant = s.stagedPlant(s.plants[1]);
         plant["revision"] = 4;
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "",
       [](const S& s, const X17ReconciledCandidate&) {
         const Json local = candidateRow(s, "plants", s.plants[0]).value();
         EXPECT_EQ(local["updated_at"], s.baseline["plants"][0]["plant"]["updated_at"].get<int64_t>() + 5);
         const Json remote = candidateRow(s, "plants", s.plants[1]).value();
         EXPECT_EQ(remote["updated_at"], s.baseline["plants"][1]["plant"]["updated_at"].get<int64_t>() + 7);
         const auto revisions =
             rowsOf(s.candidateDatabase(), "SELECT * FROM x13_server_revisions WHERE plant_id='" + s.plants[1] + "'");
         ASSERT_EQ(revisions.size(), 1u);
         const Json revision = rowJson(revisions[0]);
         EXPECT_EQ(revision["server_revision"], 4);
         EXPECT_EQ(revision["record_sha256"], X13ApplicationSync::rowHash(remote));
       }},
  };
}

class ReconciliationOutcome : public ::testing::TestWithParam<Outcome> {
 protected:
  LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
};

TEST_P(ReconciliationOutcome, FollowsTheOutcomeTable) {
  const Outcome& outcome = GetParam();
  ReconcileScene scene = ReconcileScene::seed(lib.storage(), lib.workspace());
  outcome.change(scene, lib);
  scene.writeFolders();
  const std::string library = x14Generation(lib.library()).fingerprint;

  if (!outcome.refusal.empty()) {
    EXPECT_EQ(failureOf([&] { scene.run(lib.storage()); }), outcome.refusal);
  } else {
    const X17ReconciledCandidate result = scene.run(lib.storage());
    EXPECT_EQ(result.directory, scene.candidate());
    EXPECT_EQ(result.cursor, ReconcileScene::kRemoteCursor);
    EXPECT_EQ(result.manifestSha256, sha256Hex(readFile(scene.ready() / "snapshot.json")));
    EXPECT_EQ(result.sourceFingerprint, library);
    EXPECT_EQ(result.candidateFingerprint, x14Generation(scene.candidate()).fingerprint);
    const Json state = rowJson(rowsOf(scene.candidateDatabase(), "SELECT * FROM x13_sync_state").at(0));
    EXPECT_EQ(state["cursor"], ReconcileScene::kRemoteCursor);
    EXPECT_EQ(state["evidence_sha256"], result.manifestSha256);
    outcome.check(scene, result);
  }
  // Reconciliation writes only into the candidate.
  EXPECT_EQ(x14Generation(lib.library()).fingerprint, library);
  EXPECT_TRUE(lib.storage().databaseOpen() && !lib.storage().isSuspended());
}

INSTANTIATE_TEST_SUITE_P(Table, ReconciliationOutcome, ::testing::ValuesIn(outcomes()),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; });

}  // namespace
}  // namespace hvl::test
