// The second half of the large-library import: the pre-import backup, the
// merge into a copy of the live generation, the binding of what the user
// approved and the activation of the merged copy.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/bundles/import_activation.h"
#include "app/bundles/large_import_caller.h"
#include "app/platform/folders.h"
#include "app/platform/volume.h"
#include "app/publication/download_apply.h"
#include "app/sync/library_sync_record.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::hexId;
using test::photoJson;
using test::plantJson;

// Takes an import job from its approval to an activated library. A test seeds local entries, opens
// a job on a generated backup.zip and completes it through the caller, which prepares a backup and
// a merged copy, shows them to an approval callback and activates the copy. The results are then
// read back from storage, the audit table and the disk. The last test runs preparation and
// activation as separate steps to examine the binding between them. The fixture's caller holds the
// fixture's storage, so a second job in one test meets the library as the first one left it.
class ImportCompletionTest : public test::BundleTest {
 protected:
  ImportCompletionTest() {
    ZipImportWorkflow::setExtractorForTesting(fs::path(HVL_ZIP_EXTRACT));
    LibrarySyncRecord::initializeDisposableSyncMetadata(storage());
    LibrarySyncRecord::recordDisposableServerRevisions(storage(), LibrarySyncRecord::revisionEvidenceFingerprint(0, {}),
                                                       0, {});
  }
  // The extractor is a static setting that outlives the fixture, so it is cleared here; otherwise
  // a later test in the same process would inherit this one's program.
  ~ImportCompletionTest() override { ZipImportWorkflow::setExtractorForTesting({}); }

  // Opens a job on a bundle of this manifest and these photographs.
  LargeImportJob open(const Json& manifest, const std::vector<test::ZipItem>& photos) {
    // The counter is raised before use, so the first job of a test gets TVN_X18C7_1 and the next
    // TVN_X18C7_2. Tests that open several jobs rely on this to keep their archives apart.
    const fs::path folder = library.workspace() / ("TVN_X18C7_" + std::to_string(++folders));
    fs::create_directories(folder);
    test::writeFile(folder / "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
    std::vector<test::ZipItem> items = {{"manifest.json", jsonText(manifest)}};
    items.insert(items.end(), photos.begin(), photos.end());
    test::writeFile(folder / "backup.zip", test::zipOf(items));
    return caller.openDisposableImportJob(folder);
  }
  // Flattens both sync tables into one string, each column value followed by a bar, so that a
  // single comparison before and after an import covers every column. The revisions are sorted by
  // plant id because SQLite promises no row order without it.
  std::string evidence() {
    return storage()._operation([&] {
      std::string text;
      for (const char* sql : {"SELECT * FROM x13_server_revisions ORDER BY plant_id", "SELECT * FROM x13_sync_state"}) {
        SQLite::Statement read(storage().db(), sql);
        while (read.executeStep())
          for (int i = 0; i < read.getColumnCount(); ++i) text += read.getColumn(i).getString() + "|";
      }
      return text;
    });
  }
  // Lists an entry's events in rowid order, oldest first, which is what lets a test take back() as
  // the newest event.
  std::vector<std::string> audit(const std::string& plantId) {
    return storage()._operation([&] {
      std::vector<std::string> events;
      SQLite::Statement read(storage().db(), "SELECT event FROM audit WHERE plant_id=? ORDER BY rowid");
      read.bind(1, plantId);
      while (read.executeStep()) events.push_back(read.getColumn(0).getString());
      return events;
    });
  }
  std::string failure(const std::function<void()>& step) { return test::failureOf(step); }

  // Declared before the caller, so the scope is in place when the caller is built and is torn down
  // after it. The roots a job makes land in this workspace, beside the library.
  platform::TemporaryFolderScope scope{library.workspace()};
  LargeImportCaller caller{storage()};
  int folders = 0;
};

// Three entries cover three outcomes: an overwrite the user approved, an overwrite left unapproved
// and an entry the library does not have. Each carries one incoming photograph, so entries and
// photographs can be checked for sharing the same fate.
TEST_F(ImportCompletionTest, MergesTheApprovedEntriesAndActivatesTheCopy) {
  const Plant approved = saveEntry("Acer rubrum");
  const Photo kept = addPhoto(approved, "leaf", "local-leaf");
  const Plant declined = saveEntry("Betula nigra");
  // Read after the local entries are saved and before the import, so any difference at the end
  // comes from the import alone.
  const std::string serverEvidence = evidence();
  // The common name is the probe. It is empty in the local entries, so "Red maple" can only come
  // from the merge and an empty value shows that the local record stayed.
  Json changed = plantJson(approved.id, "Acer rubrum");
  changed["common"] = "Red maple";
  Json refused = plantJson(declined.id, "Betula nigra");
  refused["common"] = "River birch";
  const Json manifest = test::manifestJson(
      Json::array({changed, refused, plantJson(hexId(7), "Quercus alba")}),
      Json::array({photoJson(hexId(11), approved.id, "a.jpg", "flower"), photoJson(hexId(12), declined.id, "b.jpg"),
                   photoJson(hexId(13), hexId(7), "c.png", "whole")}));
  const LargeImportJob job =
      open(manifest, {{"photos/a.jpg", "incoming-a"}, {"photos/b.jpg", "incoming-b"}, {"photos/c.png", "incoming-c"}});

  fs::path shownBackup;
  // Only the overwrite is listed as approved. The new entry hexId(7) is not named here and is
  // still expected in the result, since approval is asked for overwrites alone.
  const SwapRecoveryResult result = caller.completeDisposableImportJob(
      {approved.id},
      [&](const PreparedImport& prepared) {
        // The path is copied out because the backup directory is known only through the prepared
        // import, and the checks below need it after completion has returned.
        shownBackup = prepared.backup.directory;
        return true;
      },
      job);
  EXPECT_EQ(result, SwapRecoveryResult::candidate);

  // The approved overwrite and the new entry are in; the declined one kept its local version.
  EXPECT_EQ(storage().byId(approved.id)->common, "Red maple");
  EXPECT_EQ(storage().byId(declined.id)->common, "");
  ASSERT_TRUE(storage().byId(hexId(7)).has_value());
  std::set<std::string> photoIds;
  for (const Photo& photo : storage().everyPhoto()) {
    photoIds.insert(photo.id());
    EXPECT_TRUE(fs::is_regular_file(storage().photoFile(photo))) << photo.file_name();
  }
  // The local photograph stays beside the incoming one of the approved entry, so a merge adds to
  // an entry's photographs and does not replace them. The missing hexId(12) belongs to the
  // declined entry and must stay out with it.
  EXPECT_EQ(photoIds, (std::set<std::string>{kept.id(), hexId(11), hexId(13)}));
  EXPECT_EQ(audit(hexId(7)), std::vector<std::string>{"file-backed-import"});
  // Only the newest event is compared, as this entry existed before the import and may have
  // earlier ones. The new entry above must have exactly one.
  EXPECT_EQ(audit(approved.id).back(), "file-backed-import");
  // What the server acknowledged is untouched, and the backup stays.
  EXPECT_EQ(evidence(), serverEvidence);
  EXPECT_TRUE(fs::is_directory(shownBackup));
  EXPECT_TRUE(fs::is_regular_file(shownBackup / "plants.sqlite"));
  // The extraction and the merged copy are removed; the backup stays, also
  // through the removal a later download runs.
  EXPECT_FALSE(fs::exists(job.preview.root));
  EXPECT_FALSE(fs::exists(job.importRoot));
  removeDisposableFolders(library.library(), "");
  EXPECT_TRUE(fs::is_regular_file(shownBackup / "plants.sqlite"));
}

TEST_F(ImportCompletionTest, AThousandEntriesWithTwoThousandPhotographsComeBackWhole) {
  const fs::path folder = library.workspace() / "TVN_X18C7_roundtrip";
  fs::create_directories(folder);
  test::writeFile(folder / "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
  // Another library exports (its own home lives only in this scope); this
  // empty one imports by the large road.
  std::map<std::string, std::string> before, bytes;
  std::map<std::string, Photo> original;
  {
    test::TestClock clock{test::TestClock::kJanuary2026 + 5'000'000, 1};
    test::LibraryFixture source{clock};
    test::EntryGenerator generator(11);
    std::vector<Plant> plants;
    std::vector<Photo> photos;
    for (int i = 0; i < 1000; ++i) {
      plants.push_back(generator.next(source.storage().deviceId()));
      for (const char* category : {"whole", "flower"}) {
        photos.push_back(generator.photoFor(plants.back(), category));
        // The id makes each content different, so swapped files would be noticed even at equal
        // length. The padding runs from 0 to 699 characters and starts again: entry 699 gets 699,
        // entry 700 gets none.
        const std::string content = "image " + photos.back().id() + std::string(i % 700, 'x');
        test::writeFile(source.photos() / photos.back().file_name(), content);
        bytes[photos.back().id()] = content;
        original.emplace(photos.back().id(), photos.back());
      }
    }
    test::insertBulk(source.storage(), plants, photos);
    // The expected text is read back from the source storage and not taken from the generated
    // objects, so anything the insertion settles is already part of it. Both sides then go through
    // the same allPlants and toJson calls.
    for (const Plant& p : source.storage().allPlants(true)) before[p.id] = jsonText(p.toJson());
    SyncService(source.storage(), clock).exportBundle(folder / "backup.zip");
  }
  library.admit();

  const LargeImportJob job = caller.openDisposableImportJob(folder);
  // The set of approvals can be empty because this library holds no entries, so nothing in the
  // bundle is an overwrite.
  EXPECT_EQ(caller.completeDisposableImportJob(
                {}, [](const PreparedImport&) { return true; }, job),
            SwapRecoveryResult::candidate);
  std::map<std::string, std::string> after;
  for (const Plant& p : storage().allPlants(true)) after[p.id] = jsonText(p.toJson());
  EXPECT_EQ(after, before);
  const std::vector<Photo> imported = storage().everyPhoto();
  ASSERT_EQ(imported.size(), 2000u);
  // Matches are counted and compared once, so a broad fault shows as one wrong number and not as
  // thousands of failures. The at() lookups throw for an id that was never exported.
  size_t sameBytes = 0, sameCredit = 0;
  for (const Photo& photo : imported) {
    const Photo& mine = original.at(photo.id());
    sameBytes += test::readFile(storage().photoFile(photo)) == bytes.at(photo.id());
    sameCredit += photo.credit() == mine.credit() && photo.source() == mine.source();
  }
  EXPECT_EQ(sameBytes, 2000u);
  EXPECT_EQ(sameCredit, 2000u);
}

// The callback runs after preparation, so by the time it answers false both the backup and the
// merged copy are on disk. A refusal leaves them there, unlike a completed import, which removes
// the import root.
TEST_F(ImportCompletionTest, ARefusedApprovalLeavesBothCopiesAndTheLibrary) {
  const Plant local = saveEntry("Acer rubrum");
  const Json manifest = test::manifestJson(Json::array({plantJson(hexId(7), "Quercus alba")}), Json::array());
  const LargeImportJob job = open(manifest, {});
  const std::vector<Plant> before = storage().allPlants(true);
  EXPECT_EQ(failure([&] {
              caller.completeDisposableImportJob(
                  {}, [](const PreparedImport&) { return false; }, job);
            }),
            "FormatException: Prepared import activation was not approved");
  EXPECT_EQ(storage().allPlants(true).size(), before.size());
  EXPECT_FALSE(storage().byId(hexId(7)).has_value());
  EXPECT_TRUE(fs::is_regular_file(job.backupRoot / "candidate" / "plants.sqlite"));
  EXPECT_TRUE(fs::is_regular_file(job.importRoot / "candidate" / "plants.sqlite"));
  EXPECT_EQ(storage().byId(local.id)->latin, "Acer rubrum");
}

TEST_F(ImportCompletionTest, RefusesWhatChangedOrWasNotOffered) {
  const Plant local = saveEntry("Acer rubrum");
  saveEntry("Carya ovata");
  const Json manifest = test::manifestJson(Json::array({plantJson(local.id, "Acer rubrum")}),
                                           Json::array({photoJson(hexId(11), local.id, "a.jpg")}));
  // The callback approves, so a failure in the table below comes from a check inside the
  // completion and not from a refused approval.
  auto yes = [](const PreparedImport&) { return true; };
  struct Case {
    const char* title;
    std::set<std::string> approved;
    // Runs between opening the job and completing it. It may alter the job, its extracted files,
    // the library or the process-wide free space probe.
    std::function<void(LargeImportJob&)> spoil;
    const char* message;
  };
  // The cases share one library, so their order matters. The third one saves an entry that stays;
  // the two after it open their jobs with that entry already present and therefore reach their own
  // messages instead of the approval one.
  const std::vector<Case> cases = {
      {"an id the bundle does not overwrite", {hexId(99)}, [](LargeImportJob&) {}, "Unknown overwrite approval"},
      {"a photograph changed after the review",
       {local.id},
       [](LargeImportJob& job) {
         // Same size, other bytes.
         test::writeFile(job.preview.root / "photos/a.jpg", "photo-b");
       },
       "ZIP import photograph approval changed"},
      {"the library changed after the review",
       {local.id},
       [&](LargeImportJob&) { saveEntry("Fagus grandifolia"); },
       "ZIP import approval changed"},
      {"one root for both copies",
       {local.id},
       [](LargeImportJob& job) { job.importRoot = job.backupRoot; },
       "Backup and import destinations must differ"},
      {"too little free space",
       {local.id},
       [](LargeImportJob&) {
         // Reports 1000 free bytes for any path. The probe is a process-wide setting and stays in
         // force until the loop resets it after the attempt.
         platform::setFreeSpaceProbeForTesting([](const fs::path&) { return std::optional<uint64_t>(1000); });
       },
       "Insufficient free space for guarded library operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    LargeImportJob job = open(manifest, {{"photos/a.jpg", "photo-a"}});
    c.spoil(job);
    // Counted after the spoiling step, because one case adds an entry itself. Counted earlier,
    // that case would see one entry too many and fail although the import changed nothing.
    const std::vector<Plant> before = storage().allPlants(true);
    EXPECT_EQ(failure([&] { caller.completeDisposableImportJob(c.approved, yes, job); }),
              std::string("FormatException: ") + c.message);
    platform::setFreeSpaceProbeForTesting({});
    EXPECT_EQ(storage().allPlants(true).size(), before.size());
  }
}

// Covers a photograph the library already has, a new one whose file name is taken, and one whose
// id belongs to a different entry.
TEST_F(ImportCompletionTest, PhotographsAreMatchedByIdentityAndByFile) {
  const Plant entry = saveEntry("Acer rubrum");
  const Photo same = addPhoto(entry, "leaf", "same-bytes");
  const Photo other = addPhoto(entry, "bark_stem", "local-bark");
  const Plant stranger = saveEntry("Betula nigra");
  const Photo foreign = addPhoto(stranger, "leaf", "foreign");

  // The incoming record of `same` names its very file: nothing is copied. One
  // new record reuses the name of `other`'s file with other bytes: it gets a
  // fresh name.
  const Json manifest = test::manifestJson(Json::array({plantJson(entry.id, "Acer rubrum")}),
                                           Json::array({photoJson(same.id(), entry.id, same.file_name()),
                                                        photoJson(hexId(21), entry.id, other.file_name())}));
  const LargeImportJob job =
      open(manifest, {{"photos/" + same.file_name(), "same-bytes"}, {"photos/" + other.file_name(), "new-bytes"}});
  caller.completeDisposableImportJob(
      {entry.id}, [](const PreparedImport&) { return true; }, job);
  std::map<std::string, Photo> now;
  for (const Photo& photo : storage().photos(entry.id)) now.emplace(photo.id(), photo);
  // Three photographs are the two local ones and the new record. The incoming record of `same`
  // shares its id with a local one and so adds none.
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now.at(same.id()).file_name(), same.file_name());
  EXPECT_EQ(now.at(other.id()).file_name(), other.file_name());
  const std::string renamed = now.at(hexId(21)).file_name();
  EXPECT_TRUE(renamed.starts_with("import_")) << renamed;
  // The fresh name is the prefix, 32 characters and the extension of the incoming name. With
  // ".jpg" that makes 7 + 32 + 4 = 43 characters.
  EXPECT_EQ(renamed.size(),
            std::string("import_").size() + 32 + fs::path(other.file_name()).extension().string().size());
  EXPECT_EQ(test::readFile(storage().photoFile(now.at(hexId(21)))), "new-bytes");

  // An incoming photograph id that belongs to another entry is refused.
  const Json stolen = test::manifestJson(Json::array({plantJson(entry.id, "Acer rubrum")}),
                                         Json::array({photoJson(foreign.id(), entry.id, "x.jpg")}));
  // Opening this job succeeds; the foreign id is refused only on completion. The entry itself is
  // approved, so the refusal can only concern the photograph.
  const LargeImportJob second = open(stolen, {{"photos/x.jpg", "x"}});
  EXPECT_EQ(failure([&] {
              caller.completeDisposableImportJob(
                  {entry.id}, [](const PreparedImport&) { return true; }, second);
            }),
            "FormatException: Incoming photograph identity belongs to another plant");
}

TEST_F(ImportCompletionTest, ASchemaTwoBundlePlacesItsPhotographsFirstAndLocalOnesAfter) {
  const Plant entry = saveEntry("Acer rubrum");
  const Photo local = addPhoto(entry, "leaf", "local-leaf");
  Json manifest = test::manifestJson(
      Json::array({plantJson(entry.id, "Acer rubrum")}),
      Json::array({photoJson(hexId(31), entry.id, "p1.jpg"), photoJson(hexId(32), entry.id, "p2.jpg")}),
      /*schema=*/2);
  auto placement = [](const std::string& id, int order, bool primary) {
    return Json::object(
        {{"photo_id", id}, {"display_order", order}, {"is_primary", primary ? 1 : 0}, {"updated_at", 5}});
  };
  // The placement reverses the order of the photograph list: p1 comes first in the list but has
  // display order 1, and p2 has 0. Following the list instead of the placement would therefore
  // fail the checks below.
  manifest["photo_presentation"] = Json::array({placement(hexId(31), 1, false), placement(hexId(32), 0, true)});
  const LargeImportJob job = open(manifest, {{"photos/p1.jpg", "p-one"}, {"photos/p2.jpg", "p-two"}});
  caller.completeDisposableImportJob(
      {entry.id}, [](const PreparedImport&) { return true; }, job);

  const Photos photos = storage().photos(entry.id);
  std::map<std::string, PhotoPresentation> layout;
  for (const PhotoPresentation& row : storage().readPhotoPresentation(photos)) layout.emplace(row.photo_id, row);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout.at(hexId(32)).display_order, 0);
  EXPECT_TRUE(layout.at(hexId(32)).is_primary);
  EXPECT_EQ(layout.at(hexId(31)).display_order, 1);
  // The two incoming photographs hold places 0 and 1, so the local one moves to 2, and the primary
  // mark goes to the incoming hexId(32).
  EXPECT_EQ(layout.at(local.id()).display_order, 2);
  EXPECT_FALSE(layout.at(local.id()).is_primary);
  const std::vector<std::string> events = audit(entry.id);
  // One event is expected for the entry, although two photographs were placed.
  EXPECT_EQ(std::count(events.begin(), events.end(), "file-backed-presentation-import"), 1);
}

TEST_F(ImportCompletionTest, TheBindingFollowsWhatWasApproved) {
  const Plant a = saveEntry("Acer rubrum");
  const Plant b = saveEntry("Betula nigra");
  const Json manifest =
      test::manifestJson(Json::array({plantJson(a.id, "Acer rubrum"), plantJson(b.id, "Betula nigra")}), Json::array());
  const LargeImportJob job = open(manifest, {});
  // Preparation and activation are called separately here, because completing in one call would
  // leave no point at which to alter the prepared import.
  PreparedImport prepared = caller._prepareCompletion({b.id, a.id}, job);
  const std::string digest = ImportActivation::disposableImportBinding(prepared);
  EXPECT_EQ(digest, ImportActivation::disposableImportBinding(prepared));
  // The copy still points at the same prepared files and differs only by one approved id, so a
  // changed digest shows that the ids are part of the binding.
  PreparedImport fewer = prepared;
  fewer.approvedIds.erase(b.id);
  EXPECT_NE(ImportActivation::disposableImportBinding(fewer), digest);
  // Activating with a binding other than the prepared import's is refused.
  EXPECT_EQ(failure([&] { caller._activateCompletion(fewer, digest); }),
            "FormatException: Approved import binding differs");
  // The original still activates after the refused attempt, so a binding mismatch is found before
  // the prepared copy is used up.
  EXPECT_EQ(caller._activateCompletion(prepared, digest), SwapRecoveryResult::candidate);
}

}  // namespace
}  // namespace hvl
