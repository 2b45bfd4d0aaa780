/*
 * Checks what reconciliation makes of a library, a baseline and a staged server snapshot, and that
 * the library itself comes out unchanged. One table pairs a change to a seeded scene with either
 * the exact refusal message or a check on the candidate's rows and photo files. A second table
 * hands over approvals or stages that do not fit and expects nothing beside the marker in the
 * candidate root. The last test lets the staging code produce the stage instead of the fixture and
 * starts from an empty baseline.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/sha256.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/generation_record.h"
#include "app/sync/revision_sync_stage.h"
#include "app/sync/stage_reconciliation.h"
#include "tests/support/library_fixture.h"
#include "tests/sync/reconcile_fixture.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// One photograph or entry outcome: how the library and the stage differ from
// the baseline, and what reconciliation must make of it.
struct Outcome {
  std::string name;
  // Runs on the seeded scene before the stage is written. The fixture is passed too, so that a
  // case can go through the real store to add or delete a photograph.
  std::function<void(ReconcileScene&, LibraryFixture&)> change;
  std::string refusal;  // empty: the run succeeds and `check` judges the candidate
  // A case with an empty refusal must set this, because the test calls it after a successful run
  // and an empty std::function throws when called.
  std::function<void(const ReconcileScene&, const ReconciledCandidate&)> check = {};
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// output instead of the object's raw bytes.
void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.name; }

std::optional<Json> candidateRow(const ReconcileScene& s, const std::string& table, const std::string& id) {
  // Table and id become part of the SQL text, so they have to be plain names without quotes. An
  // empty result turns into nullopt, which lets a case assert that a row is gone.
  const auto rows = rowsOf(s.candidateDatabase(), "SELECT * FROM " + table + " WHERE id='" + id + "'");
  if (rows.empty()) return std::nullopt;
  return rowJson(rows.front());
}
// Throws from at(0) if the library has no such photograph. Comparing this name with the
// candidate's tells a kept file from one that was copied in under a new name.
std::string libraryFileName(const ReconcileScene& s, const std::string& photo) {
  return rowJson(
             rowsOf(s.library / "plants.sqlite", "SELECT * FROM photos WHERE id='" + photo + "'").at(0))["file_name"]
      .get<std::string>();
}
std::string candidateBytes(const ReconcileScene& s, const Json& row) {
  return readFile(s.candidate() / "photos" / row["file_name"].get<std::string>());
}
bool copiedAs(const Json& row, const std::string& extension) {
  // A file copied from the stage is named "sync_", 32 characters, a dot and the extension: for png
  // that makes 5 + 32 + 1 + 3 = 41 characters. Only prefix, total length and ending are compared,
  // so the 32 characters may differ from run to run.
  const std::string name = row["file_name"].get<std::string>();
  return name.rfind("sync_", 0) == 0 && name.size() == 5 + 32 + 1 + extension.size() &&
         name.substr(name.size() - extension.size()) == extension;
}
void replaceLibraryFile(const ReconcileScene& s, const std::string& photo, const std::string& bytes) {
  // The name and the row stay the same, and only the bytes differ. With media from pngBytes at its
  // default size even the file size stays 4008, so the hash alone shows the change.
  const fs::path file = s.library / "photos" / libraryFileName(s, photo);
  fs::remove(file);
  writeFile(file, bytes);
}
void bumpLocalEntry(const ReconcileScene& s, const std::string& id, int64_t by) {
  // Moving updated_at changes the row's hash while the recorded server evidence keeps the old one,
  // which makes the entry a local edit. The amount is written into the SQL as a number, since
  // sqlOn binds its values as text.
  sqlOn(s.library / "plants.sqlite", "UPDATE plants SET updated_at=updated_at+" + std::to_string(by) + " WHERE id=?",
        {id});
}

std::vector<Outcome> outcomes() {
  using S = ReconcileScene;
  using L = LibraryFixture;
  return {
      {"RemoteDeletionWithEvidenceRemovesThePhotograph",
       [](S& s, L&) {
         // Absence from the stage is not enough to delete. The event at sequence 6 lies between
         // the local cursor 5 and the remote cursor 7 and so proves the removal. The second
         // photograph has to keep its file name.
         s.removeStagedPhoto(s.photos[0]);
         s.photoEvent(s.photos[0], 6, 2, "delete");
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         EXPECT_FALSE(candidateRow(s, "photos", s.photos[0]));
         EXPECT_EQ(candidateRow(s, "photos", s.photos[1]).value()["file_name"], libraryFileName(s, s.photos[1]));
       }},
      {"RemoteDeletionAtTheLocalCursorIsNoEvidence",
       [](S& s, L&) {
         s.removeStagedPhoto(s.photos[0]);
         // Sequence 5 equals the local cursor, so the event is not newer than what the library
         // already agreed to and cannot explain why the photograph is missing.
         s.photoEvent(s.photos[0], S::kLocalCursor, 2, "delete");
       },
       "Remote photograph missing without deletion evidence"},
      {"RemoteDeletionOfALocallyChangedPhotograph",
       [](S& s, L&) {
         s.removeStagedPhoto(s.photos[0]);
         s.photoEvent(s.photos[0], 6, 2, "delete");
         // The deletion evidence is the same as in the successful case. The changed credit alone
         // turns it into a conflict, so a local edit is not lost to a remote deletion.
         sqlOn(s.library / "plants.sqlite", "UPDATE photos SET credit='Local' WHERE id=?", {s.photos[0]});
       },
       "Local photograph conflicts with remote deletion"},
      {"UnchangedOnBothSidesKeepsTheStoredFile", [](S&, L&) {}, "",
       [](const S& s, const ReconciledCandidate&) {
         for (const std::string& id : s.photos)
           EXPECT_EQ(candidateRow(s, "photos", id).value()["file_name"], libraryFileName(s, id));
         // The size is the 8-byte signature plus 4000 seeded bytes. It shows that the file itself
         // was carried into the candidate and not just its row.
         EXPECT_EQ(fs::file_size(s.candidate() / "photos" / libraryFileName(s, s.photos[0])), 4008u);
       }},
      {"RemoteAttributionChangeCopiesTheSameMediaAgain",
       [](S& s, L&) { s.stagedPhoto(s.photos[0])["metadata"]["credit"] = "R. Hart"; }, "",
       [](const S& s, const ReconciledCandidate&) {
         // The credit differs but the hash does not, and no event was added, so new attribution
         // passes without update evidence. The row still gets a new file name, with the same bytes
         // behind it.
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         EXPECT_TRUE(copiedAs(row, "png")) << row;
         EXPECT_EQ(row["credit"], "R. Hart");
         EXPECT_EQ(candidateBytes(s, row), s.photoBytes(s.photos[0]));
         // The file the row named before stays in the folder.
         EXPECT_TRUE(fs::exists(s.candidate() / "photos" / libraryFileName(s, s.photos[0])));
       }},
      {"RemoteReplacementWithUpdateEvidenceCopiesTheNewMedia",
       [](S& s, L&) {
         // Starting from the library's own record leaves hash and size as the sole differences.
         // Together with the update event at sequence 6 the new media is accepted. The same
         // staging without that event is refused in the next case.
         s.stagePhoto(withMedia(s.photoRecord(s.photos[0]), jpegBytes(7)), jpegBytes(7));
         s.photoEvent(s.photos[0], 6, 2, "update");
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         // The library's file was a png, so the jpg ending shows that the extension follows the
         // new media and not the old name.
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
         // The file has to be replaced before photoRecord is called, since the record takes its
         // hash from disk. Both sides then hold the same new media, and the staged record differs
         // only by an updated_at one higher.
         replaceLibraryFile(s, s.photos[0], pngBytes(9));
         Json record = s.photoRecord(s.photos[0]);
         record["metadata"]["updated_at"] = record["metadata"]["updated_at"].get<int64_t>() + 1;
         s.stagePhoto(record, pngBytes(9));
         s.photoEvent(s.photos[0], 6, 2, "update");
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         const Json row = candidateRow(s, "photos", s.photos[0]).value();
         EXPECT_TRUE(copiedAs(row, "png")) << row;
         EXPECT_EQ(candidateBytes(s, row), pngBytes(9));
         // The library's own value plus one is the staged value, so the row in the candidate comes
         // from the remote record although the media are equal.
         EXPECT_EQ(row["updated_at"], s.photoRecord(s.photos[0])["metadata"]["updated_at"].get<int64_t>() + 1);
       }},
      {"LocalChangeUnlikeTheRemoteRecord",
       [](S& s, L&) {
         // Both sides moved away from the baseline's credit, to different values. Unlike a
         // differing updated_at in the case above, a differing credit is a conflict.
         sqlOn(s.library / "plants.sqlite", "UPDATE photos SET credit='Local' WHERE id=?", {s.photos[0]});
         s.stagedPhoto(s.photos[0])["metadata"]["credit"] = "Remote";
       },
       "Local photograph conflicts with verified remote record"},
      {"NewRemotePhotographIsCopiedIn",
       [](S& s, L&) { s.stagePhoto(newRemotePhoto("remote-new", s.plants[1], jpegBytes(11)), jpegBytes(11)); }, "",
       [](const S& s, const ReconciledCandidate&) {
         // The id is in neither baseline nor library, and no event accompanies it: a new remote
         // photograph needs no update evidence. The expected values are those newRemotePhoto put
         // into the record.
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
         const Photo added =
             l.storage().addPhoto(l.storage().byId(s.plants[0]).value(), "bark_stem", pngBytes(12), "png", "Own", "");
         // Adding the id to the scene makes it photos[2], which the check uses to find the row.
         // The stage is left alone, so the photograph exists only in the library.
         s.photos.push_back(added.id());
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         EXPECT_EQ(candidateRow(s, "photos", s.photos[2]).value()["file_name"], libraryFileName(s, s.photos[2]));
       }},
      {"SameNewPhotographOnBothSidesIsKeptOnce",
       [](S& s, L& l) {
         const Photo added =
             l.storage().addPhoto(l.storage().byId(s.plants[0]).value(), "flower", pngBytes(12), "png", "Own", "");
         s.photos.push_back(added.id());
         // The staged record is built from the library's row and file, so both sides agree fully
         // although the baseline lacks the id. The library's file name is kept, and the count is
         // the two seeded photographs plus this one, 3 and not 4.
         s.stagePhoto(s.photoRecord(added.id()), pngBytes(12));
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         EXPECT_EQ(candidateRow(s, "photos", s.photos[2]).value()["file_name"], libraryFileName(s, s.photos[2]));
         EXPECT_EQ(rowsOf(s.candidateDatabase(), "SELECT id FROM photos").size(), 3u);
       }},
      {"DifferentNewPhotographsUnderOneId",
       [](S& s, L& l) {
         const Photo added =
             l.storage().addPhoto(l.storage().byId(s.plants[0]).value(), "flower", pngBytes(12), "png", "Own", "");
         // Same id, but category, credit and media differ from the local photograph. With no
         // baseline record to say which side changed, the run is refused.
         s.stagePhoto(newRemotePhoto(added.id(), s.plants[0], pngBytes(13)), pngBytes(13));
       },
       "Concurrent new record conflict"},
      {"DifferentChangesToOneEntry",
       [](S& s, L&) {
         // The local row moves by 5 and the staged one by 7, so the results differ. Raising the
         // revision from 2 to 3 makes the remote change valid by itself, which leaves the conflict
         // as the reason for the refusal.
         bumpLocalEntry(s, s.plants[0], 5);
         Json& plant = s.stagedPlant(s.plants[0]);
         plant["revision"] = 3;
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "Concurrent change conflict"},
      {"RemoteEntryChangedWithoutARevision",
       [](S& s, L&) {
         Json& plant = s.stagedPlant(s.plants[0]);
         // The staged revision stays at 2, the value the library recorded, while the content
         // differs. One revision must stand for one content, so this is refused even though
         // nothing changed locally.
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "Remote record changed without revision advance"},
      {"RemoteEntryRevisionAboveTheCursor", [](S& s, L&) { s.stagedPlant(s.plants[0])["revision"] = 8; },
       "Invalid or regressing remote plant revision"},
      {"LocalFieldOrderStillBindsTheBaseline",
       [](S& s, L&) {
         const fs::path database = s.library / "plants.sqlite";
         const Json row = rowJson(rowsOf(database, "SELECT * FROM plants WHERE id='" + s.plants[0] + "'").at(0));
         const Json fields = parseJson(row["fields_json"].get<std::string>());
         // Reversing an object with a single key would change nothing, so the case needs at least
         // two fields to mean anything.
         ASSERT_GE(fields.size(), 2u);
         Json reversed = Json::object();
         for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed[it.key()] = it.value();
         sqlOn(database, "UPDATE plants SET fields_json=? WHERE id=?", {jsonText(reversed), s.plants[0]});
         // The row is read back after the update, because the evidence must hold the hash of what
         // is now stored. With both changed, the entry still counts as untouched locally, while
         // the baseline keeps the field order it was seeded with.
         const SqlRow stored = rowsOf(database, "SELECT * FROM plants WHERE id='" + s.plants[0] + "'").at(0);
         sqlOn(database, "UPDATE x13_server_revisions SET record_sha256=? WHERE plant_id=?",
               {LibrarySyncRecord::rowHash(stored), s.plants[0]});
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         // Nothing changed on either side, so the server's encoding is written.
         const Json row = candidateRow(s, "plants", s.plants[0]).value();
         EXPECT_EQ(row["fields_json"], jsonText(s.baseline["plants"][0]["plant"]["fields"]));
       }},
      {"BaselineNotBoundToRevisionEvidence",
       [](S& s, L&) { s.baseline["plants"][0]["plant"]["updated_by"] = "another-device"; },
       "Baseline plant record is not bound to revision evidence"},
      {"BaselineRevisionNotRecorded", [](S& s, L&) { s.baseline["plants"][0]["revision"] = 1; },
       "Baseline revision is not recorded in the application"},
      {"RecordedRevisionOmittedFromBaseline", [](S& s, L&) { s.baseline["plants"].erase(1); },
       "Recorded server revision omitted from baseline"},
      {"ChangeFeedNotAList", [](S& s, L&) { s.stage.manifest["changes"] = Json::object(); }, "Expected record object"},
      {"PhotoEventAboveTheCursor", [](S& s, L&) { s.photoEvent(s.photos[0], S::kRemoteCursor + 1, 2, "update"); },
       "Invalid photograph event evidence"},
      {"PhotoEventsRepeatingASequence",
       [](S& s, L&) {
         // The revisions rise from 2 to 3, so the repeated sequence 6 is the only irregularity.
         s.photoEvent(s.photos[0], 6, 2, "update");
         s.photoEvent(s.photos[0], 6, 3, "update");
       },
       "Regressing photograph event history"},
      {"PhotoEventsWithALowerRevision",
       [](S& s, L&) {
         // The reverse of the case above: the sequence rises from 6 to 7 while the revision falls
         // from 3 to 2.
         s.photoEvent(s.photos[0], 6, 3, "update");
         s.photoEvent(s.photos[0], 7, 2, "update");
       },
       "Regressing photograph event history"},
      {"RemoteCursorBelowTheLocalOne", [](S& s, L&) { s.stage.manifest["latest_event_id"] = 4; },
       "Remote cursor regressed"},
      {"OneSidedChangesOnBothSidesMerge",
       [](S& s, L&) {
         // Each entry changes on one side only: the first locally, the second on the server, with
         // its revision going from 3 to 4. Neither is a conflict, and the candidate must show
         // both, with offsets 5 and 7 from the baseline.
         bumpLocalEntry(s, s.plants[0], 5);
         Json& plant = s.stagedPlant(s.plants[1]);
         plant["revision"] = 4;
         plant["plant"]["updated_at"] = plant["plant"]["updated_at"].get<int64_t>() + 7;
       },
       "",
       [](const S& s, const ReconciledCandidate&) {
         const Json local = candidateRow(s, "plants", s.plants[0]).value();
         EXPECT_EQ(local["updated_at"], s.baseline["plants"][0]["plant"]["updated_at"].get<int64_t>() + 5);
         const Json remote = candidateRow(s, "plants", s.plants[1]).value();
         EXPECT_EQ(remote["updated_at"], s.baseline["plants"][1]["plant"]["updated_at"].get<int64_t>() + 7);
         const auto revisions =
             rowsOf(s.candidateDatabase(), "SELECT * FROM x13_server_revisions WHERE plant_id='" + s.plants[1] + "'");
         ASSERT_EQ(revisions.size(), 1u);
         const Json revision = rowJson(revisions[0]);
         // The adopted remote entry gets its new revision, and the recorded hash is that of the
         // row as written to the candidate. The two have to agree, or the next run would take the
         // entry for a local edit.
         EXPECT_EQ(revision["server_revision"], 4);
         EXPECT_EQ(revision["record_sha256"], LibrarySyncRecord::rowHash(remote));
         // The local edit stays unpublished: its evidence still binds the server's record.
         const Json kept = rowJson(
             rowsOf(s.candidateDatabase(), "SELECT * FROM x13_server_revisions WHERE plant_id='" + s.plants[0] + "'")
                 .at(0));
         EXPECT_EQ(kept["server_revision"], 2);
         // The baseline document is turned back into a row to get the hash the server's record
         // had. Evidence that took the hash of the edited row instead would hide the local change,
         // and the last expectation rules that out.
         EXPECT_EQ(kept["record_sha256"],
                   LibrarySyncRecord::rowHash(StageReconciliation::_plantRowOf(s.baseline["plants"][0])));
         EXPECT_NE(kept["record_sha256"], LibrarySyncRecord::rowHash(local));
       }},
  };
}

class ReconciliationOutcome : public ::testing::TestWithParam<Outcome> {
 protected:
  // Members are built in declaration order, and the scope below takes its folder from this
  // fixture, so lib has to stay first.
  LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
};

TEST_P(ReconciliationOutcome, FollowsTheOutcomeTable) {
  const Outcome& outcome = GetParam();
  ReconcileScene scene = ReconcileScene::seed(lib.storage(), lib.workspace());
  // The change comes before writeFolders, which puts the stage on disk; a later edit to the
  // manifest in memory would not reach the run. The fingerprint is taken after both, so a case's
  // own edits to the library belong to the state that must survive.
  outcome.change(scene, lib);
  scene.writeFolders();
  const std::string library = readGeneration(lib.library()).fingerprint;

  if (!outcome.refusal.empty()) {
    EXPECT_EQ(refusalOf([&] { scene.run(lib.storage()); }), outcome.refusal);
  } else {
    const ReconciledCandidate result = scene.run(lib.storage());
    EXPECT_EQ(result.directory, scene.candidate());
    // The candidate takes over the server's cursor, 7, both in the result and in its database. The
    // manifest's hash is stored beside it as the evidence for that cursor.
    EXPECT_EQ(result.cursor, ReconcileScene::kRemoteCursor);
    EXPECT_EQ(result.manifestSha256, sha256Hex(readFile(scene.ready() / "snapshot.json")));
    EXPECT_EQ(result.sourceFingerprint, library);
    EXPECT_EQ(result.candidateFingerprint, readGeneration(scene.candidate()).fingerprint);
    const Json state = rowJson(rowsOf(scene.candidateDatabase(), "SELECT * FROM x13_sync_state").at(0));
    EXPECT_EQ(state["cursor"], ReconcileScene::kRemoteCursor);
    EXPECT_EQ(state["evidence_sha256"], result.manifestSha256);
    outcome.check(scene, result);
  }
  // Reconciliation writes only into the candidate.
  EXPECT_EQ(readGeneration(lib.library()).fingerprint, library);
  // Holds after a refusal as well as after a success: the store must be left open and not
  // suspended, ready for further use.
  EXPECT_TRUE(lib.storage().databaseOpen() && !lib.storage().isSuspended());
}

INSTANTIATE_TEST_SUITE_P(Table, ReconciliationOutcome, ::testing::ValuesIn(outcomes()),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; });

// What the caller hands in is checked before the library is copied.
struct GuardCase {
  // The table fills these fields by position, so a new field belongs at the end and has to have a
  // default.
  std::string name;
  std::function<void(ReconcileScene&)> change;  // on the stage before it is written
  std::string refusal;
  std::string baselineFingerprint;  // empty: the baseline's own
  std::string manifestSha;          // empty: the stage's own
  bool stageElsewhere = false;      // the ready folder outside its stage root
};
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

class ReconciliationGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
};

TEST_P(ReconciliationGuard, RefusesBeforeAnyCandidateIsMade) {
  const GuardCase& c = GetParam();
  ReconcileScene scene = ReconcileScene::seed(lib.storage(), lib.workspace());
  // The cases that only swap a fingerprint or move the folder pass nullptr, and calling an empty
  // std::function would throw.
  if (c.change) c.change(scene);
  scene.writeFolders();
  fs::path ready = scene.ready();
  if (c.stageElsewhere) {
    // The other root gets a valid marker of its own and the ready folder keeps its name. All that
    // is wrong is that the folder does not lie under the stage root handed in. The parent must
    // exist before the rename.
    ready = lib.workspace() / "TVN_X17_STAGE_other" / ready.filename();
    fs::create_directories(ready.parent_path());
    writeFile(ready.parent_path() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
    fs::rename(scene.ready(), ready);
  }
  const std::string manifest = sha256Hex(readFile(ready / "snapshot.json"));
  // Inspection is the real value in these cases, so that the refusal can be traced to the one
  // argument that was changed.
  const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(lib.storage()).inspectionFingerprint();
  EXPECT_EQ(refusalOf([&] {
              StageReconciliation::reconcileDisposableStage(
                  lib.storage(),
                  c.baselineFingerprint.empty() ? StageReconciliation::snapshotFingerprint(scene.baseline)
                                                : c.baselineFingerprint,
                  inspection, c.manifestSha.empty() ? manifest : c.manifestSha, scene.baseline, scene.candidateRoot(),
                  ready, scene.stageRoot(), true);
            }),
            c.refusal);
  // The marker was there before the call. Finding it alone shows that the refusal came before
  // anything was written to the candidate root.
  EXPECT_EQ(platform::listNames(scene.candidateRoot()), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
}

// An empty string in the last two text fields means the correct fingerprint is computed. The hash
// of "other" is well formed but matches nothing, so the comparison is tested and not the format.
// The cursor case stages the text "7" instead of the number 7, so a value of the right digits but
// the wrong type must be refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconciliationGuard,
    ::testing::Values(
        GuardCase{"BaselineOtherThanApproved", nullptr, "Approved baseline fingerprint differs", sha256Hex("other"), "",
                  false},
        GuardCase{"StageOtherThanApproved", nullptr, "Stage approval differs", "", sha256Hex("other"), false},
        GuardCase{"StageOutsideItsRoot", nullptr, "Stage is outside its disposable fixture", "", "", true},
        GuardCase{"CursorNotAnInteger", [](ReconcileScene& s) { s.stage.manifest["latest_event_id"] = "7"; },
                  "Invalid disposable stage contract", "", "", false}),

    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// The road as the application takes it: the NAS stand-in's snapshot staged
// over HTTPS by the staging code, then reconciled with a library that has
// never synchronised and holds an entry of its own.
class ReconcileStagedServer : public SyncStandinTest {
 protected:
  LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
};

TEST_F(ReconcileStagedServer, AStagedServerSnapshotReconcilesIntoTheCandidate) {
  using State = peers::SyncServiceState;
  state->putPlant(State::samplePlant("srv-a", "Acer rubrum", "red maple"), kUser);
  state->putPlant(State::samplePlant("srv-b", "Quercus alba", "white oak"), kUser);
  State::Photo credited;
  credited.id = "srv-p1";
  credited.plantId = "srv-a";
  credited.category = "leaf";
  // This photograph carries full attribution. The second one below gets no metadata, and that is
  // the difference the review count later rests on.
  credited.metadata = Json{{"credit", "A. Grower"}, {"source", "own"}, {"updated_at", 1700000000000000}};
  state->putPhoto(credited, jpegBytes(50), kUser);
  State::Photo legacy;
  legacy.id = "srv-p2";
  legacy.plantId = "srv-b";
  legacy.category = "whole";
  state->putPhoto(legacy, pngBytes(51), kUser);

  // No cursor row yet: the library counts as standing at cursor 0.
  LibrarySyncRecord::initializeDisposableSyncMetadata(lib.storage());
  EntryGenerator generator(3);
  // This entry has no server revision and does not appear in the baseline, so it is a purely local
  // one that must reach the candidate unchanged in id.
  const std::vector<Plant> own = lib.saveEntries(generator, 1);

  const fs::path root = lib.workspace() / "TVN_X17_STAGE_X21B12_e2e";
  fs::create_directories(root);
  // The marker is written with the staging code's own name and text before staging starts, and the
  // folder has to exist for that.
  platform::createExclusive(root / RevisionSyncStage::markerName, RevisionSyncStage::markerText);
  auto c = client();
  RevisionSyncStage staging(
      *c, root, [] { return true; }, [](const std::string&) {});
  const RevisionStageResult staged = staging.stage();

  const fs::path output = lib.workspace() / "TVN_X14_e2e";
  fs::create_directories(output);
  writeFile(output / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  // With no common history, the server's records count as new on the remote side and the library's
  // entry as new on the local side. No id occurs on both, so there is nothing to conflict.
  const Json baseline = {{"plants", Json::array()}, {"photos", Json::array()}};
  const std::string manifestSha = sha256Hex(readFile(fs::path(staged.path) / "snapshot.json"));
  const ReconciledCandidate result = StageReconciliation::reconcileDisposableStage(
      lib.storage(), StageReconciliation::snapshotFingerprint(baseline),
      LibrarySyncRecord::inspectDisposableSyncLibrary(lib.storage()).inspectionFingerprint(), manifestSha, baseline,
      output, staged.path, root, true);

  EXPECT_EQ(result.cursor, staged.latestEventId);
  // Only the photograph without metadata is counted. Its row is still copied into the candidate,
  // and its id is listed in the review table checked further down.
  EXPECT_EQ(result.legacyPhotoReviewCount, 1);
  const fs::path database = result.directory / "plants.sqlite";
  std::vector<std::string> plants;
  for (const SqlRow& row : rowsOf(database, "SELECT id FROM plants ORDER BY id"))
    plants.push_back(rowJson(row)["id"].get<std::string>());
  // The candidate holds the union of both sides. The query sorts by id, so the expected list
  // relies on the generated id sorting before "srv-a".
  EXPECT_EQ(plants, (std::vector<std::string>{own[0].id, "srv-a", "srv-b"}));

  const Json first = rowJson(rowsOf(database, "SELECT * FROM photos WHERE id='srv-p1'").at(0));
  EXPECT_TRUE(first["file_name"].get<std::string>().ends_with(".jpg")) << first;
  EXPECT_EQ(first["credit"], "A. Grower");
  EXPECT_EQ(readFile(result.directory / "photos" / first["file_name"].get<std::string>()), jpegBytes(50));
  const Json second = rowJson(rowsOf(database, "SELECT * FROM photos WHERE id='srv-p2'").at(0));
  EXPECT_TRUE(second["file_name"].get<std::string>().ends_with(".png")) << second;
  EXPECT_EQ(rowsOf(database, "SELECT * FROM x21b15_local_photo_review WHERE photo_id='srv-p2'").size(), 1u);

  // Every server entry is recorded under the stage's evidence; the local one is not.
  const auto revisions = rowsOf(database, "SELECT * FROM x13_server_revisions ORDER BY plant_id");
  // Three entries are in the candidate but only two have a server revision. A third row would mean
  // the local entry was recorded as already known to the server.
  ASSERT_EQ(revisions.size(), 2u);
  for (const SqlRow& row : revisions) EXPECT_EQ(rowJson(row)["evidence_sha256"], manifestSha);
  const Json state = rowJson(rowsOf(database, "SELECT * FROM x13_sync_state").at(0));
  EXPECT_EQ(state["cursor"], staged.latestEventId);
}

}  // namespace
}  // namespace hvl::test
