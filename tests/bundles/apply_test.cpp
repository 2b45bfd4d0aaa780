// Apply: what is written, what is left alone, and what a failure leaves.
#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <functional>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

// Writes the manifest as the first item and then the photographs in the given order. The two are
// not checked against each other here, so a test decides freely what the manifest claims and what
// the zip really holds.
std::string bundleOf(const Json& manifest, const std::vector<ZipItem>& photos) {
  std::vector<ZipItem> items = {{"manifest.json", jsonText(manifest)}};
  items.insert(items.end(), photos.begin(), photos.end());
  return zipOf(items);
}

// Little-endian, as ZIP headers store their lengths: the bytes 34 12 (hex) give 0x1234. The
// uint8_t casts keep a byte of 0x80 or more from being sign-extended where char is signed.
size_t readU16(const std::string& bytes, size_t at) { return size_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); }

std::vector<std::string> photoFiles(const std::filesystem::path& dir) { return platform::listNames(dir); }

// The defaulted equality lets a test compare a whole audit trail, order included, in one
// EXPECT_EQ.
struct AuditRow {
  std::string plant, event, details;
  bool operator==(const AuditRow&) const = default;
};

// The prefix gets a LIKE wildcard appended, so "sync-" finds both "sync-import" and
// "sync-merge-duplicate". Rows come back in the order of seq, which the expected lists rely on.
// The query uses the raw database handle, so it runs inside the storage's own operation wrapper.
std::vector<AuditRow> auditOf(PlantStorage& storage, const std::string& eventPrefix) {
  return storage._operation([&] {
    std::vector<AuditRow> rows;
    SQLite::Statement query(storage.db(), "SELECT plant_id,event,details FROM audit WHERE event LIKE ? ORDER BY seq");
    query.bind(1, eventPrefix + "%");
    while (query.executeStep())
      rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    return rows;
  });
}

// A second library in a workspace of its own.
struct OtherLibrary {
  // Five seconds ahead of kJanuary2026, in microseconds. The clock must be declared before the
  // library, which is constructed with it.
  TestClock clock{TestClock::kJanuary2026 + 5'000'000, 1};
  LibraryFixture library{clock};
  SyncService service() { return SyncService(library.storage(), clock); }
};

TEST_F(BundleTest, ARealLibraryComesBackWholeInAnEmptyOne) {
  EntryGenerator generator(7);
  std::vector<Plant> entries = library.saveEntries(generator, 40);
  entries.push_back(saveEntry("Fire blight", "Disease"));
  // Index 3 is odd and the loop below visits even indices only, so the erased entry has no
  // photographs. It still counts as an entry of the bundle.
  storage().erase(entries[3]);
  std::map<std::string, std::string> bytesById;
  // There are 41 entries, so the even indices 0 to 40 give 21 entries with two photographs each,
  // 42 in all.
  for (size_t i = 0; i < entries.size(); i += 2) {
    for (const char* category : {"whole", "leaf"}) {
      const std::string bytes =
          "photo " + std::to_string(i) + category + std::string(i * 97 % 3000, char('a' + i % 26));
      // The two remainders mix the optional fields: index 0 has a source only, 2 a credit only, 4
      // neither and 6 both. A field lost or filled in by mistake on the way shows up below.
      const Photo photo = addPhoto(entries[i], category, bytes, i % 4 ? "Credit " + std::to_string(i) : "",
                                   i % 3 ? "" : "https://source.example/" + std::to_string(i));
      bytesById[photo.id()] = bytes;
    }
  }
  TempDir out;
  const auto target = out / "library.talvin.zip";
  service().exportBundle(target);

  OtherLibrary other;
  // The road the import screen takes: the photographs are read from the file.
  const ImportPreview preview = other.service().inspect(SyncService::openBundleFile(target));
  // Equal to entries.size(), so the erased entry is counted as new too and travels as a deletion.
  EXPECT_EQ(preview.newCount, int(entries.size()));
  EXPECT_TRUE(preview.changes.empty());
  EXPECT_EQ(other.service().apply(preview, {}), int(entries.size()));

  // Keyed by ID, so the order in which each library lists its entries does not matter. Passing
  // true to allPlants brings in the deleted entry, and comparing JSON texts covers every field
  // that toJson writes.
  std::map<std::string, std::string> before, after;
  for (const Plant& p : storage().allPlants(true)) before[p.id] = jsonText(p.toJson());
  for (const Plant& p : other.library.storage().allPlants(true)) after[p.id] = jsonText(p.toJson());
  EXPECT_EQ(after, before);
  std::map<std::string, Photo> original;
  for (const Photo& p : storage().everyPhoto()) original.emplace(p.id(), p);
  const std::vector<Photo> imported = other.library.storage().everyPhoto();
  ASSERT_EQ(imported.size(), original.size());
  for (const Photo& photo : imported) {
    // at() throws for an ID the source library did not have, so an invented photograph fails the
    // test. The equal sizes asserted above catch a missing one.
    const Photo& mine = original.at(photo.id());
    EXPECT_EQ(photo.plant_id(), mine.plant_id());
    EXPECT_EQ(photo.category(), mine.category());
    EXPECT_EQ(photo.credit(), mine.credit());
    EXPECT_EQ(photo.source(), mine.source());
    EXPECT_EQ(photo.updated_at(), mine.updated_at());
    EXPECT_EQ(readFile(other.library.storage().photoFile(photo)), bytesById.at(photo.id()));
    EXPECT_TRUE(text::startsWith(photo.file_name(), "import_")) << photo.file_name();
  }
  // Importing the same bundle again finds nothing new.
  EXPECT_EQ(other.service().inspect(SyncService::readBundleFile(target)).newCount, 0);
}

// The preview comes from openBundleFile, so the photograph bytes are still to be read from the
// file when apply runs. Both kinds of later damage must end in the same error, with no file and no
// entry left in the other library.
TEST_F(BundleTest, ABundleFileWrittenToAfterInspectionIsRefusedAtApply) {
  const Plant entry = saveEntry("Acer rubrum");
  addPhoto(entry, "whole", std::string(5000, 'w'));
  TempDir out;
  const auto target = out / "library.talvin.zip";

  struct Rewrite {
    const char* name;
    std::function<void(std::string&)> change;
  };
  const std::vector<Rewrite> rewrites = {
      {"a photograph's byte changed",
       [](std::string& bytes) {
         // Finds the first "photos/" name and searches backwards for the signature that starts its
         // local file header.
         const size_t header = bytes.rfind("PK\x03\x04", bytes.find("photos/"));
         // A ZIP local header has 30 fixed bytes, with the name's length at offset 26 and the
         // extra field's at 28; the data follows both. A 12-byte name without an extra field puts
         // the data at header + 42.
         const size_t data = header + 30 + readU16(bytes, header + 26) + readU16(bytes, header + 28);
         // Flips one bit and keeps the length, so the file's size cannot give the change away.
         bytes[data + 1] ^= 1;
       }},
      {"the file cut short", [](std::string& bytes) { bytes.resize(bytes.size() - 1); }},
  };
  for (const Rewrite& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.name);
    // The previous round left a damaged file here, so each round exports a new one.
    std::filesystem::remove(target);
    service().exportBundle(target);
    OtherLibrary other;
    const ImportPreview preview = other.service().inspect(SyncService::openBundleFile(target));
    ASSERT_EQ(preview.newCount, 1);
    std::string bytes = readFile(target);
    rewrite.change(bytes);
    {
      // Opening for both reading and writing does not truncate. Replacing the file by a rename
      // would leave an already opened handle on the old, undamaged bytes. The inner block closes
      // the stream, so the bytes are written out before the size is checked.
      std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);  // in place, the same file
      file.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // Writing fewer bytes in place leaves the old tail behind, so the shortened case has to cut
    // the file explicitly.
    if (bytes.size() < std::filesystem::file_size(target)) std::filesystem::resize_file(target, bytes.size());
    const auto filesBefore = photoFiles(other.library.storage().photoDir());
    EXPECT_EQ(failureOf([&] { other.service().apply(preview, {}); }),
              "FormatException: Missing or invalid photograph bytes.");
    EXPECT_EQ(photoFiles(other.library.storage().photoDir()), filesBefore);
    EXPECT_FALSE(other.library.storage().byId(entry.id));
  }
}

TEST_F(BundleTest, AThousandEntriesWithTwoThousandPhotographsRoundTrip) {
  EntryGenerator generator(11);
  std::vector<Plant> plants;
  std::vector<Photo> photos;
  for (int i = 0; i < 1000; ++i) {
    plants.push_back(generator.next(storage().deviceId()));
    for (const char* category : {"whole", "flower"}) {
      photos.push_back(generator.photoFor(plants.back(), category));
      // The rows go in through insertBulk below, so the image files they name are written here by
      // hand. The ID inside the bytes makes each file distinct, and swapped photographs would be
      // noticed.
      writeFile(library.photos() / photos.back().file_name(),
                "image " + photos.back().id() + std::string(i % 700, 'x'));
    }
  }
  insertBulk(storage(), plants, photos);
  TempDir out;
  service().exportBundle(out / "big.talvin.zip");

  OtherLibrary other;
  // Hands the bundle over through readBundleFile, where the first test applies one from
  // openBundleFile, so both ways in get a full round trip.
  const ImportPreview preview = other.service().inspect(SyncService::readBundleFile(out / "big.talvin.zip"));
  EXPECT_EQ(other.service().apply(preview, {}), 1000);
  std::map<std::string, std::string> before, after;
  for (const Plant& p : storage().allPlants(true)) before[p.id] = jsonText(p.toJson());
  for (const Plant& p : other.library.storage().allPlants(true)) after[p.id] = jsonText(p.toJson());
  EXPECT_EQ(after, before);
  std::map<std::string, Photo> original;
  for (const Photo& p : photos) original.emplace(p.id(), p);
  const std::vector<Photo> imported = other.library.storage().everyPhoto();
  ASSERT_EQ(imported.size(), 2000u);
  size_t sameBytes = 0, sameCredit = 0;
  for (const Photo& photo : imported) {
    const Photo& mine = original.at(photo.id());
    // Each comparison adds 0 or 1, so a general fault is reported as one wrong count and not as
    // thousands of failures.
    sameBytes += readFile(other.library.storage().photoFile(photo)) == readFile(storage().photoFile(mine));
    sameCredit += photo.credit() == mine.credit() && photo.source() == mine.source();
  }
  EXPECT_EQ(sameBytes, 2000u);
  EXPECT_EQ(sameCredit, 2000u);
}

// A local entry with a photo, and a bundle holding a changed copy of it.
struct ChangedEntry : BundleTest {
  // Prepares one conflict and one addition. The incoming copy keeps the local entry's ID and Latin
  // name but differs in its common name and author, and brings a "whole" photograph while lacking
  // the local "leaf" one. The oak with hexId(2) is unknown locally.
  void SetUp() override {
    local = saveEntry("Acer rubrum");
    kept = addPhoto(local, "leaf", "local leaf");
    Json incoming = local.toJson();
    incoming["common"] = "red maple";
    // This author ID returns as the details of the audit row when the shared version is applied.
    incoming["updated_by"] = hexId(42);
    manifest = manifestJson(Json::array({incoming, plantJson(hexId(2), "Quercus alba")}),
                            Json::array({photoJson(hexId(21), local.id, "in.JPEG", "whole"),
                                         photoJson(hexId(22), hexId(2), "oak.png", "whole")}));
    photos = {{"photos/in.JPEG", "incoming whole"}, {"photos/oak.png", "oak"}};
  }
  // The bundle is built at the call, so a test can still edit the manifest or the photographs
  // beforehand.
  ImportPreview preview() { return service().inspect(bundleOf(manifest, photos)); }

  Plant local;
  // A placeholder that SetUp replaces with the saved photograph.
  Photo kept{"", "", "leaf", "", 0};
  Json manifest;
  std::vector<ZipItem> photos;
};

TEST_F(ChangedEntry, KeepingTheDeviceVersionAddsOnlyTheNewEntries) {
  const ImportPreview p = preview();
  ASSERT_EQ(p.changes.size(), 1u);
  const auto filesBefore = photoFiles(library.photos());
  // An empty selection approves no change, so only the oak is written and counted.
  EXPECT_EQ(service().apply(p, {}), 1);
  EXPECT_EQ(storage().byId(local.id)->common, "");
  EXPECT_EQ(storage().photos(local.id).size(), 1u);
  ASSERT_EQ(storage().photos(hexId(2)).size(), 1u);
  // One more file, the oak's: the photograph of the entry that was not approved is not left in the
  // folder either.
  EXPECT_EQ(photoFiles(library.photos()).size(), filesBefore.size() + 1);
  EXPECT_EQ(auditOf(storage(), "sync-import"), (std::vector<AuditRow>{{hexId(2), "sync-import", hexId(999)}}));
}

TEST_F(ChangedEntry, UsingTheSharedVersionReplacesTheEntryAndDropsPhotosTheBundleLacks) {
  const ImportPreview p = preview();
  const auto keptFile = storage().photoFile(kept);
  // The selection holds the incoming IDs whose shared version wins. The count covers the replaced
  // entry and the new oak.
  EXPECT_EQ(service().apply(p, {local.id}), 2);
  EXPECT_EQ(storage().byId(local.id)->common, "red maple");
  const std::vector<Photo> photos = storage().photos(local.id);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].id(), hexId(21));
  // Staged under a fresh name with the extension lower-cased; the dropped
  // photograph's file stays.
  EXPECT_EQ(photos[0].file_name(), "import_" + std::to_string(TestClock::kJanuary2026) + "_0.jpeg");
  EXPECT_EQ(readFile(storage().photoFile(photos[0])), "incoming whole");
  EXPECT_TRUE(present(keptFile));
  EXPECT_EQ(auditOf(storage(), "sync-import"),
            (std::vector<AuditRow>{{local.id, "sync-import", hexId(42)}, {hexId(2), "sync-import", hexId(999)}}));
}

TEST_F(ChangedEntry, ASelectionNamingNoIncomingEntryWritesNothing) {
  const ImportPreview p = preview();
  const auto filesBefore = photoFiles(library.photos());
  // hexId(3) is not in the bundle. The bad selection stops the whole import, including the oak,
  // which needs no approval.
  EXPECT_EQ(failureOf([&] { service().apply(p, {hexId(3)}); }), "FormatException: Invalid import selection.");
  EXPECT_EQ(photoFiles(library.photos()), filesBefore);
  EXPECT_FALSE(storage().byId(hexId(2)));
}

TEST_F(ChangedEntry, AFailedTransactionRemovesTheFilesItStaged) {
  const ImportPreview p = preview();
  const auto filesBefore = photoFiles(library.photos());
  // The handler is called with the name of each fault point reached, and throwing from it makes
  // the import fail at that point.
  platform::setFaultHandler([](std::string_view point) {
    if (point == "bundle-apply-commit") throw StateError("disk gone");
  });
  EXPECT_EQ(failureOf([&] { service().apply(p, {local.id}); }), "Bad state: disk gone");
  // The handler is set through a free function and outlives the test body, so it is cleared before
  // other imports can run into it.
  platform::setFaultHandler({});
  // Both halves must be undone: the photograph files in the folder and the rows in the database.
  EXPECT_EQ(photoFiles(library.photos()), filesBefore);
  EXPECT_EQ(storage().byId(local.id)->common, "");
  EXPECT_FALSE(storage().byId(hexId(2)));
  EXPECT_TRUE(auditOf(storage(), "sync-").empty());
}

TEST_F(ChangedEntry, AnApprovedRenameOntoAnotherLocalNameIsRefused) {
  saveEntry("Betula nigra");
  // The edit has to come before preview(), which builds the bundle. The clash ignores letter case,
  // and it is apply that reports it, quoting the incoming spelling.
  manifest["plants"][0]["latin"] = "BETULA nigra";
  const ImportPreview p = preview();
  EXPECT_EQ(failureOf([&] { service().apply(p, {local.id}); }),
            "FormatException: Plant name already exists locally: BETULA nigra");
}

TEST_F(ChangedEntry, StagedNamesSkipNamesAlreadyTaken) {
  const ImportPreview p = preview();
  // Set after the inspection, so the names expected below show that apply reads the clock itself.
  clock.set(TestClock::kJanuary2026 + 77);
  writeFile(library.photos() / "import_1767225600000077_0.jpeg", "someone else's");
  service().apply(p, {local.id});
  // Names are taken per extension: only the .jpeg name was taken.
  EXPECT_EQ(storage().photos(local.id)[0].file_name(), "import_1767225600000077_1.jpeg");
  EXPECT_EQ(storage().photos(hexId(2))[0].file_name(), "import_1767225600000077_0.png");
}

// The local and incoming entries have different IDs, but their Latin names match apart from letter
// case. The preview lists this as a change, and it is approved by the incoming ID.
TEST_F(BundleTest, AnApprovedNameMatchMergesIntoTheIncomingEntry) {
  Plant twin = saveEntry("Ilex opaca");
  addPhoto(twin, "leaf", "twin leaf");
  const Json manifest = manifestJson(Json::array({plantJson(hexId(3), "ilex OPACA")}),
                                     Json::array({photoJson(hexId(31), hexId(3), "i.jpg")}));
  const ImportPreview p = service().inspect(bundleOf(manifest, {{"photos/i.jpg", "incoming"}}));
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(service().apply(p, {hexId(3)}), 1);
  const Plant merged = *storage().byId(twin.id);
  // The local twin stays as a deleted row that keeps its photograph. The deletion is recorded as
  // this device's own change, while the incoming entry is stored with its own spelling and
  // photograph.
  EXPECT_TRUE(merged.deleted);
  EXPECT_EQ(merged.updated_by, storage().deviceId());
  EXPECT_EQ(storage().photos(twin.id).size(), 1u);
  EXPECT_EQ(storage().byId(hexId(3))->latin, "ilex OPACA");
  EXPECT_EQ(storage().photos(hexId(3)).size(), 1u);
  EXPECT_EQ(auditOf(storage(), "sync-merge"),
            (std::vector<AuditRow>{{twin.id, "sync-merge-duplicate", "Replaced by " + hexId(3)}}));
}

TEST_F(BundleTest, ASchemaTwoBundleImportsItsPresentation) {
  Json manifest =
      manifestJson(Json::array({plantJson(hexId(1), "Acer rubrum")}),
                   Json::array({photoJson(hexId(11), hexId(1), "a.jpg"), photoJson(hexId(12), hexId(1), "b.jpg")}), 2);
  // The order runs against that of the photographs in the manifest: b.jpg comes first and is
  // primary. A layout that just followed the manifest would fail the checks below.
  manifest["photo_presentation"] = Json::array(
      {Json::object({{"photo_id", hexId(11)}, {"display_order", 1}, {"is_primary", 0}, {"updated_at", 5}}),
       Json::object({{"photo_id", hexId(12)}, {"display_order", 0}, {"is_primary", 1}, {"updated_at", 5}})});
  const ImportPreview p = service().inspect(bundleOf(manifest, {{"photos/a.jpg", "a"}, {"photos/b.jpg", "b"}}));
  ASSERT_TRUE(p.presentation);
  EXPECT_EQ(service().apply(p, {}), 1);
  const Presentations layout = storage().readPhotoPresentation(storage().photos(hexId(1)));
  ASSERT_EQ(layout.size(), 2u);
  // The first element has display_order 1, so the result here is not sorted by display order.
  EXPECT_EQ(layout[0].photo_id, hexId(11));
  EXPECT_EQ(layout[0].display_order, 1);
  EXPECT_FALSE(layout[0].is_primary);
  EXPECT_TRUE(layout[1].is_primary);
  EXPECT_EQ(
      auditOf(storage(), "photo-presentation"),
      (std::vector<AuditRow>{{hexId(1), "photo-presentation-import", "Restored approved photograph presentation"}}));
}

TEST_F(BundleTest, ThePreImportBackupIsABundleInTheAnnexAndNeverReplaced) {
  Plant acer = saveEntry("Acer rubrum");
  addPhoto(acer, "leaf", "leaf");
  clock.set(TestClock::kJanuary2026 + 9);
  const auto backup = service().writePreImportBackup();
  EXPECT_EQ(backup, library.workspace() / "HVL_LibraryAnnex" / "backups" / "before-import-1767225600000009.talvin.zip");
  // The backup holds what the library already has, so inspecting it against the same library finds
  // nothing new.
  EXPECT_EQ(service().inspect(readFile(backup)).newCount, 0);
  // The same microsecond again: the earlier backup stays as it was.
  const std::string first = readFile(backup);
  // failureOf returns "(passed)" when nothing was thrown, so this asks for a failure of whatever
  // wording.
  EXPECT_NE(failureOf([&] { service().writePreImportBackup(); }), "(passed)");
  EXPECT_EQ(readFile(backup), first);
  // The refused second attempt leaves no extra file beside the first backup.
  EXPECT_EQ(platform::listNames(backup.parent_path()).size(), 1u);
}

// With a symbolic link in the annex's place, the backup must fail and write nothing through the
// link.
TEST_F(BundleTest, ARedirectedAnnexIsRefused) {
  TempDir elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), library.workspace() / "HVL_LibraryAnnex");
  EXPECT_EQ(failureOf([&] { service().writePreImportBackup(); }), "Bad state: Redirected production storage rejected.");
  EXPECT_TRUE(platform::listNames(elsewhere.path()).empty());
}

}  // namespace
}  // namespace hvl::test

namespace hvl::test {
namespace {

// Previews the inspection would not make, or a library that changed after
// it: apply checks again and refuses before anything is written.
struct ApplyRefusal {
  // Becomes the suffix of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  // Receives both the fixture and the preview, so a case can alter the library, the preview or
  // both after the inspection.
  std::function<void(BundleTest&, ImportPreview&)> change;
  std::string expected;
};

class ApplyRefusalTest : public BundleTest, public ::testing::WithParamInterface<ApplyRefusal> {};

TEST_P(ApplyRefusalTest, RefusesBeforeWritingAnything) {
  const Json manifest = manifestJson(Json::array({plantJson(hexId(1), "Acer rubrum")}),
                                     Json::array({photoJson(hexId(11), hexId(1), "a.jpg")}));
  ImportPreview preview = service().inspect(bundleOf(manifest, {{"photos/a.jpg", "leaf"}}));
  GetParam().change(*this, preview);
  // Taken after the change, so entries a case adds itself belong to the baseline and only what
  // apply writes would show.
  const auto filesBefore = photoFiles(library.photos());
  const size_t entriesBefore = storage().allPlants(true).size();
  EXPECT_EQ(failureOf([&] { service().apply(preview, {}); }), GetParam().expected);
  EXPECT_EQ(photoFiles(library.photos()), filesBefore);
  EXPECT_EQ(storage().allPlants(true).size(), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, ApplyRefusalTest,
    ::testing::Values(ApplyRefusal{"PhotoIdOfAnotherLocalEntry",
                                   [](BundleTest& t, ImportPreview&) {
                                     const Plant other = t.saveEntry("Quercus alba");
                                     // Gives the local oak a photograph with the ID that the
                                     // bundle uses for the maple's. Importing it would move the
                                     // photograph to another entry.
                                     insertBulk(t.storage(), {}, {Photo(hexId(11), other.id, "leaf", "q.jpg", 1)});
                                   },
                                   "Bad state: Incoming photograph ID belongs to another plant."},
                      ApplyRefusal{"MissingBytes", [](BundleTest&, ImportPreview& p) { p.photoEntries.clear(); },
                                   "FormatException: Missing or invalid photograph bytes."},
                      ApplyRefusal{"BlankLatinName",
                                   [](BundleTest&, ImportPreview& p) {
                                     // The preview carries the new entry in both lists, so both
                                     // copies are blanked to keep them in agreement.
                                     p.plants[0].latin = "  ";
                                     p.newPlants[0].latin = "  ";
                                   },
                                   "FormatException: Imported plant has an empty Latin name."},
                      ApplyRefusal{"NameTakenLocallySinceInspection",
                                   [](BundleTest& t, ImportPreview&) { t.saveEntry("ACER rubrum"); },
                                   "FormatException: Plant name already exists locally: Acer rubrum"}),
    [](const ::testing::TestParamInfo<ApplyRefusal>& info) { return std::string(info.param.name); });

// The counterpart of the BlankLatinName case: the name rule applies to living entries, and a
// deletion without a name is still imported and counted.
TEST_F(BundleTest, ADeletedEntryWithABlankNameIsWritten) {
  const Json manifest = manifestJson(Json::array({plantJson(hexId(1), "", true)}), Json::array());
  const ImportPreview preview = service().inspect(bundleOf(manifest, {}));
  EXPECT_EQ(service().apply(preview, {}), 1);
  EXPECT_TRUE(storage().byId(hexId(1))->deleted);
}

}  // namespace
}  // namespace hvl::test
