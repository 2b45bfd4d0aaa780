// The large-library import up to its review: the inspection of an extracted
// bundle on disk, and the job that extracts a user's backup.zip beside the
// library and turns it into the review model.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/bundles/large_import_caller.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/platform/folders.h"
#include "app/sync/library_sync_record.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::hexId;
using test::photoJson;
using test::plantJson;

// Checks an import up to the point where the user reviews it. Two tests build an extraction root
// by hand and pass it to the inspection, which compares manifest, files and local library and
// returns a preview or fails with an exact message. The other two go through the caller: one has
// the real extraction program unpack an archive into new roots and turns the preview into the
// review model, the other closes the road before anything is made. The library's sync metadata is
// set up first in the constructor, and temporary roots land in the workspace beside the library.
class LargeImportTest : public test::BundleTest {
 protected:
  LargeImportTest() {
    ZipImportWorkflow::setExtractorForTesting(fs::path(HVL_ZIP_EXTRACT));
    // The library as the opener leaves a new one: with its sync metadata.
    LibrarySyncRecord::initializeDisposableSyncMetadata(storage());
    LibrarySyncRecord::recordDisposableServerRevisions(storage(), LibrarySyncRecord::revisionEvidenceFingerprint(0, {}),
                                                       0, {});
  }
  // Clears the static extractor setting, which would otherwise carry over into later tests of the
  // same process.
  ~LargeImportTest() override { ZipImportWorkflow::setExtractorForTesting({}); }

  // Makes a workspace folder with a marker file of the given name and text. The text matters as
  // well as the name: a root whose marker says something else is refused.
  fs::path marked(const std::string& name, const std::string& marker, const std::string& text) {
    const fs::path folder = library.workspace() / name;
    fs::create_directories(folder);
    test::writeFile(folder / marker, text);
    return folder;
  }
  // An extraction root as the extraction program leaves it.
  fs::path extracted(const std::string& manifestText, const std::vector<test::ZipItem>& photos) {
    // The raised counter gives every root a name of its own, from TVN_X18C6_1 on, so the many
    // cases of one test never share a folder.
    const fs::path root =
        marked("TVN_X18C6_" + std::to_string(++roots), "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
    // The manifest is taken as raw text and not as JSON, so that a case can supply an empty or
    // broken one.
    test::writeFile(root / "manifest.json", manifestText);
    // Created even when there are no photographs, because the inspection refuses a root without
    // this folder. The item names below already begin with "photos/" and are joined to the root
    // itself.
    fs::create_directories(root / "photos");
    for (const test::ZipItem& photo : photos) test::writeFile(root / photo.name, photo.bytes);
    return root;
  }
  FileImportPreview inspect(const fs::path& root) {
    return FileBackedImport::inspectDisposableFileBackup(storage(), root);
  }
  // Sorted because a directory iterator gives no fixed order, and two listings are compared for
  // equality.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(library.workspace())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  platform::TemporaryFolderScope scope{library.workspace()};
  int roots = 0;
};

TEST_F(LargeImportTest, InspectsWhatWasExtractedAgainstTheLibrary) {
  const Plant local = saveEntry("Acer rubrum");
  saveEntry("Betula nigra");
  // The first entry has a local counterpart, the second is new, and the third is a deleted entry
  // repeating the second one's name. The local Betula nigra is absent from the bundle and so must
  // not be listed as an overwrite.
  const Json manifest = test::manifestJson(
      Json::array({plantJson(local.id, "Acer rubrum"), plantJson(hexId(2), "Quercus alba"),
                   // A deleted entry may repeat a name; its id still owns photographs.
                   plantJson(hexId(3), "Quercus alba", /*deleted=*/true)}),
      Json::array({photoJson(hexId(11), local.id, "a.jpg"), photoJson(hexId(12), hexId(3), "B.PNG", "fruit")}));
  // The exact text is kept because the preview's manifest hash covers the bytes on disk; a second
  // serialization would only match if it came out identical.
  const std::string text = jsonText(manifest);
  const fs::path root = extracted(text, {{"photos/a.jpg", "photo-bytes-1"}, {"photos/B.PNG", "other-photo"}});
  // Taken before the inspection, so the equality below also shows that inspecting did not alter
  // what the fingerprint covers.
  const std::string fingerprint = LibrarySyncRecord::inspectDisposableSyncLibrary(storage()).inspectionFingerprint();

  const FileImportPreview preview = inspect(root);
  EXPECT_EQ(preview.root, root);
  EXPECT_EQ(preview.manifestSha256, sha256Hex(text));
  EXPECT_EQ(preview.inspectionFingerprint, fingerprint);
  ASSERT_EQ(preview.plants.size(), 3u);
  EXPECT_TRUE(preview.plants[2].deleted);
  ASSERT_EQ(preview.photos.size(), 2u);
  // The preview keeps the order of the manifest, so index 1 is the second photograph listed there.
  EXPECT_EQ(preview.photos[1].photo.id(), hexId(12));
  EXPECT_EQ(preview.photos[1].file, root / "photos" / "B.PNG");
  EXPECT_EQ(preview.photos[1].bytes, 11);
  EXPECT_EQ(preview.photos[1].sha256, sha256Hex("other-photo"));
  // The sum of both files: "photo-bytes-1" has 13 bytes and "other-photo" has 11, which makes 24.
  EXPECT_EQ(preview.mediaBytes, 24);
  EXPECT_EQ(preview.overwriteIds, std::vector<std::string>{local.id});
  EXPECT_FALSE(preview.presentation.has_value());
}

// Each case departs from a working bundle and names the exact message, so the table also fixes
// which check answers first when a bundle is wrong in more than one way.
TEST_F(LargeImportTest, RefusesWhatBreaksTheProfileOrTheLibrary) {
  const Plant local = saveEntry("Carya ovata");
  const Json good = test::manifestJson(Json::array({plantJson(hexId(1), "Acer rubrum")}),
                                       Json::array({photoJson(hexId(11), hexId(1), "a.jpg")}));
  const std::vector<test::ZipItem> goodPhotos = {{"photos/a.jpg", "photo-bytes-1"}};
  // The photographs of the good bundle stay and still belong to hexId(1). The oversized list has
  // no such entry, yet its expected message concerns the count, so the count is checked before the
  // owners of photographs.
  auto withPlants = [&](Json plants) { return test::manifestJson(std::move(plants), good["photos"]); };
  // Adds a second record without adding its file on disk. The expected messages concern metadata,
  // so the records must be judged before the files are looked for.
  auto withPhoto = [&](Json photo) {
    Json m = good;
    m["photos"].push_back(std::move(photo));
    return m;
  };
  struct Case {
    const char* title;
    // A function and not a finished path, so a root is built only when its case runs and the case
    // may damage it afterwards.
    std::function<fs::path()> root;
    const char* message;
  };
  auto root = [&](const Json& manifest, std::vector<test::ZipItem> photos = {}) {
    // Text and photographs are captured by value, as the manifest passed in is often a temporary
    // that is gone when the case runs. An empty photograph list stands for the good ones, so this
    // helper cannot build a root without photographs.
    return [this, text = jsonText(manifest), photos = photos.empty() ? goodPhotos : photos] {
      return extracted(text, photos);
    };
  };
  Json tooMany = Json::array();
  // Ids and names all differ, so the list of 30,001 has no fault besides its length.
  for (int i = 0; i < 30001; ++i) tooMany.push_back(plantJson(hexId(100 + i), "P" + std::to_string(i)));
  Json wrongFormat = good;
  wrongFormat["format"] = "Other";
  Json schema3 = good;
  schema3["schema"] = 3;
  // Several cases sit just past an edge: 252 letters and ".jpg" make 256 characters. Names are
  // compared without regard to case or outer blanks, so " ACER rubrum" meets "Acer rubrum". The
  // case with a.jpg and A.jpg needs a file system that tells them apart, since otherwise both
  // writes would hit one file.
  const std::vector<Case> cases = {
      {"empty manifest", [&] { return extracted("", goodPhotos); }, "Invalid backup manifest size"},
      {"not an object", [&] { return extracted("[]", goodPhotos); }, "Invalid backup manifest"},
      {"not JSON", [&] { return extracted("{\"format\":", goodPhotos); }, "Invalid backup manifest"},
      {"other format", root(wrongFormat), "Unsupported synchronization package"},
      {"schema 3", root(schema3), "Unsupported synchronization package"},
      {"30,001 entries", root(withPlants(tooMany)), "Backup record inventory exceeds profile"},
      {"repeated id", root(withPlants(Json::array({plantJson(hexId(1), "Acer rubrum"), plantJson(hexId(1), "B b")}))),
       "Invalid or duplicate plant record"},
      {"blank Latin name", root(withPlants(Json::array({plantJson(hexId(1), "Acer rubrum"), plantJson(hexId(2), " ")}))),
       "Invalid or duplicate plant record"},
      {"two live entries of one name",
       root(withPlants(Json::array({plantJson(hexId(1), "Acer rubrum"), plantJson(hexId(2), " ACER rubrum")}))),
       "Duplicate incoming plant name"},
      {"photo of no entry", root(withPhoto(photoJson(hexId(12), hexId(9), "b.jpg"))),
       "Invalid or duplicate photograph metadata"},
      {"repeated photo id", root(withPhoto(photoJson(hexId(11), hexId(1), "b.jpg"))),
       "Invalid or duplicate photograph metadata"},
      {"file name repeated in another case", root(withPhoto(photoJson(hexId(12), hexId(1), "A.JPG"))),
       "Invalid or duplicate photograph metadata"},
      {"unsafe file name", root(withPhoto(photoJson(hexId(12), hexId(1), "../b.jpg"))),
       "Invalid or duplicate photograph metadata"},
      {"256-character file name", root(withPhoto(photoJson(hexId(12), hexId(1), std::string(252, 'b') + ".jpg"))),
       "Invalid or duplicate photograph metadata"},
      {"unknown category", root(withPhoto(photoJson(hexId(12), hexId(1), "b.jpg", "root"))),
       "Invalid or duplicate photograph metadata"},
      {"empty photograph", root(good, {{"photos/a.jpg", ""}}), "Invalid imported photograph size"},
      {"photograph over 50 MiB",
       [&] {
         const fs::path r = extracted(jsonText(good), goodPhotos);
         // 50 MiB is 50 * 1048576 = 52428800 bytes, so this is one byte more. Resizing spares
         // writing that much data.
         fs::resize_file(r / "photos/a.jpg", 52428801);
         return r;
       },
       "Invalid imported photograph size"},
      {"missing photograph", root(good, {{"photos/other.jpg", "x"}}), "Import file missing or linked"},
      {"linked photograph",
       [&] {
         const fs::path r = extracted(jsonText(good), {{"photos/elsewhere.bin", "photo-bytes-1"}});
         // The bytes are moved out of the root and linked back under the expected name, so the
         // content is right and only the link is wrong.
         fs::rename(r / "photos/elsewhere.bin", library.workspace() / "elsewhere.bin");
         fs::create_symlink(library.workspace() / "elsewhere.bin", r / "photos/a.jpg");
         return r;
       },
       "Import file missing or linked"},
      {"no photo folder",
       [&] {
         const fs::path r = extracted(jsonText(good), goodPhotos);
         fs::remove_all(r / "photos");
         return r;
       },
       "Import directory missing or linked"},
      {"a second file differing only by case", root(good, {{"photos/a.jpg", "1"}, {"photos/A.jpg", "2"}}),
       "Duplicate extracted photograph filename"},
      {"a file the manifest does not name", root(good, {{"photos/a.jpg", "1"}, {"photos/extra.jpg", "2"}}),
       "Extracted media inventory differs from manifest"},
      {"name of another local entry",
       root(withPlants(Json::array({plantJson(hexId(1), "Acer rubrum"), plantJson(hexId(2), "carya OVATA")}))),
       "Incoming plant collides with another local identity"},
      {"unmarked root",
       [&] {
         const fs::path r = extracted(jsonText(good), goodPhotos);
         // The marker file stays in place with other text, so its presence alone is not enough.
         test::writeFile(r / "X18C6_IMPORT_ONLY.txt", "something else");
         return r;
       },
       "Invalid disposable import marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Built outside the checked call, so a failure while setting up the case cannot pass for the
    // refusal under test.
    const fs::path r = c.root();
    EXPECT_EQ(test::failureOf([&] { inspect(r); }), std::string("FormatException: ") + c.message);
  }
  // Checked once after all the cases: none of the refusals added, removed or replaced an entry.
  EXPECT_EQ(storage().allPlants().size(), 1u);
  EXPECT_EQ(storage().allPlants()[0].id, local.id);
}

TEST_F(LargeImportTest, AJobExtractsTheUsersArchiveAndReviewsItsOverwrites) {
  const Plant kept = saveEntry("Acer rubrum");
  addPhoto(kept, "leaf", "local-photo");
  Plant gone = saveEntry("Fagus grandifolia");
  // Erased before the job, yet its id still counts as an overwrite later, because the deleted
  // record remains in the library.
  storage().erase(gone);
  const Json manifest =
      test::manifestJson(Json::array({plantJson(kept.id, "Acer rubrum"), plantJson(gone.id, "Fagus grandifolia"),
                                      plantJson(hexId(7), "Quercus alba")}),
                         Json::array({photoJson(hexId(11), kept.id, "a.jpg"), photoJson(hexId(12), kept.id, "b.jpg"),
                                      photoJson(hexId(13), hexId(7), "c.webp")}));
  const fs::path zipFolder = marked("TVN_X18C7_mine", "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
  test::writeFile(zipFolder / "backup.zip", test::zipOf({{"manifest.json", jsonText(manifest)},
                                                         {"photos/a.jpg", "photo-a"},
                                                         {"photos/b.jpg", "photo-b"},
                                                         {"photos/c.webp", "photo-c"}}));
  LargeImportCaller caller(storage());
  ASSERT_TRUE(caller.disposableImportCallerAvailable());

  const LargeImportJob job = caller.openDisposableImportJob(zipFolder);
  // Both roots carry the marker of a candidate folder. They must also differ from each other, as
  // completion refuses a job that uses one root for the two copies.
  for (const fs::path& root : {job.backupRoot, job.importRoot}) {
    EXPECT_EQ(root.parent_path(), library.workspace());
    EXPECT_TRUE(root.filename().string().starts_with("TVN_X14_"));
    EXPECT_EQ(test::readFile(root / "X14_CANDIDATE_ONLY.txt"), "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  }
  EXPECT_NE(job.backupRoot, job.importRoot);
  EXPECT_TRUE(job.preview.root.filename().string().starts_with("TVN_X18C6_"));
  EXPECT_EQ(test::readFile(job.preview.root / "photos/c.webp"), "photo-c");
  // Listed in manifest order, with the deleted entry included and the new one left out.
  EXPECT_EQ(job.preview.overwriteIds, (std::vector<std::string>{kept.id, gone.id}));

  const ImportPreview review = caller.reviewDisposableImportJob(job);
  EXPECT_EQ(review.plants.size(), 3u);
  EXPECT_EQ(review.photos.size(), 3u);
  EXPECT_TRUE(review.photoEntries.empty());
  ASSERT_EQ(review.newPlants.size(), 1u);
  EXPECT_EQ(review.newPlants[0].id, hexId(7));
  // Three incoming entries less the two that match local ids leave one new entry.
  EXPECT_EQ(review.newCount, 1);
  EXPECT_TRUE(review.duplicates.empty());
  EXPECT_FALSE(review.presentation.has_value());
  // Both local ids are listed, the deleted one too, each ending in the two rows.
  ASSERT_EQ(review.changes.size(), 2u);
  EXPECT_EQ(review.changes[0].id, kept.id);
  EXPECT_EQ(review.changes[1].id, gone.id);
  const std::vector<FieldDifference>& rows = review.changes[0].differences;
  // Stops the test if there are too few rows; size() - 2 is unsigned and would wrap to a huge
  // index.
  ASSERT_GE(rows.size(), 2u);
  // The local side counts the one photograph added above. The incoming side counts hexId(11) and
  // hexId(12) only, as hexId(13) belongs to another entry.
  EXPECT_EQ(rows[rows.size() - 2],
            (FieldDifference{"Photograph records", "1 existing photograph records",
                             "2 incoming photograph records; existing records are retained by identity"}));
  EXPECT_EQ(rows.back(), (FieldDifference{"Import approval", "Keep existing local record",
                                          "Merge approved incoming record and photographs"}));

  // A second attempt makes three new roots and clears what the unfinished
  // first one left, but for its backup root; nothing is reused.
  const LargeImportJob second = caller.openDisposableImportJob(zipFolder);
  EXPECT_FALSE(fs::exists(job.preview.root));
  EXPECT_FALSE(fs::exists(job.importRoot));
  EXPECT_TRUE(fs::exists(job.backupRoot));
  for (const fs::path& root : {second.preview.root, second.backupRoot, second.importRoot}) {
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_NE(root, job.backupRoot);
  }
  // The user's archive is only read: it survives two attempts, including the clearing of the first
  // one's roots.
  EXPECT_TRUE(fs::exists(zipFolder / "backup.zip"));
}

TEST_F(LargeImportTest, WithoutTheMarkedLibraryTheRoadIsClosed) {
  const fs::path zipFolder = marked("TVN_X18C7_mine", "X18C7_ZIP_ONLY.txt", "TVN_X18C7_DISPOSABLE_ZIP_V1");
  test::writeFile(zipFolder / "backup.zip", test::SmallBundle().zip());
  // The marker file still exists but its text differs, which is enough to make the caller
  // unavailable.
  test::writeFile(library.library() / "X12_DISPOSABLE_ONLY.txt", "changed");
  LargeImportCaller caller(storage());
  EXPECT_FALSE(caller.disposableImportCallerAvailable());
  // Listed after the archive and the altered marker are in place, so the comparison shows only
  // what the refused call did.
  const std::vector<std::string> before = names();
  EXPECT_EQ(test::failureOf([&] { caller.openDisposableImportJob(zipFolder); }),
            "FormatException: Disposable import caller unavailable");
  EXPECT_EQ(names(), before);  // no root was made
}

}  // namespace
}  // namespace hvl
