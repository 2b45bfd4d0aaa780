/*
 * Exercises PlantStorage on a real SQLite library made by LibraryFixture: saving, erasing and
 * listing entries, and adding, deleting and ordering photographs. An operation is judged by what
 * it returns or throws and by what it leaves behind in the tables, the photo folder and the audit
 * trail, so a refused step can be shown to have left no trace. Tests that need states the store
 * itself would refuse write SQL directly, inside _operation. The StorageEntries tests share one
 * fixture class, while the StorageBulkRead tests build their own libraries and fill them with
 * insertBulk to check large reads.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/core/type_error.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using test::stateMessage;

// One audit row as the tests compare it. The seq column is left out because the order of the
// vector already carries it.
struct AuditRow {
  std::string plant_id, event;
  int64_t at;
  std::string details;
  bool operator==(const AuditRow&) const = default;
};

// Lets GoogleTest print readable rows when a comparison fails.
std::ostream& operator<<(std::ostream& out, const AuditRow& r) {
  return out << "{" << r.plant_id << ", " << r.event << ", " << r.at << ", " << r.details << "}";
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own library and
// sees no rows from another.
class StorageEntries : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: lib needs the clock, and store refers
  // into lib. Keep this order.
  test::TestClock clock{1'000'000, 10};
  test::LibraryFixture lib{clock};
  PlantStorage& store = lib.storage();
  test::EntryGenerator generator;

  // Reads the whole trail in seq order, so back() is the latest row and size() shows whether a
  // step added one.
  std::vector<AuditRow> audit() {
    return store._operation([&] {
      SQLite::Statement q(store.db(), "SELECT plant_id,event,at,details FROM audit ORDER BY seq");
      std::vector<AuditRow> rows;
      while (q.executeStep())
        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                        q.getColumn(3).getString()});
      return rows;
    });
  }
  // Builds an entry in memory and stores nothing. Field 2 sets the latin name, the spaces around
  // field 4 give save something to trim, and the fixed time 5 can be recognised later in
  // created_at.
  Plant named(const std::string& latin, const std::string& kind = "Plant") {
    Plant p = Plant::empty(newTokenForTest(), store.deviceId(), 5);
    p.setField(2, latin);
    p.setField(4, " common ");
    EntryTypes::setKind(p, kind);
    return p;
  }
  // The counter is static, so ids differ across all tests in one run. A test should use p.id and
  // not count on a particular number.
  static std::string newTokenForTest() {
    static int n = 0;
    return "entry" + std::to_string(++n);
  }
  // Looks at the folder itself, so it also finds a file that has no row, which everyPhoto could
  // not show.
  std::vector<std::string> photoFiles() { return platform::listNames(lib.photos()); }
};

TEST_F(StorageEntries, SaveStampsTheEntryAndWritesOneAuditRow) {
  Plant p = named("  Acer rubrum ");
  // Taken before the save, as a lower limit for the time stamped on the entry.
  const Micros before = clock.peek();
  store.save(p, "create");
  EXPECT_GE(p.updated_at, before);
  EXPECT_EQ(p.updated_by, store.deviceId());
  EXPECT_EQ(p.created_at, 5);
  // Save trims the fields of the caller's own object but leaves its latin member as typed. The
  // stored row gets the trimmed name, while the audit details below keep the spaces.
  EXPECT_EQ(p.field(2), "Acer rubrum");
  EXPECT_EQ(p.field(4), "common");
  EXPECT_EQ(p.latin, "  Acer rubrum ");

  const Plant stored = *store.byId(p.id);
  EXPECT_EQ(stored.latin, "Acer rubrum");
  EXPECT_EQ(stored.updated_at, p.updated_at);
  EXPECT_EQ(audit(), (std::vector<AuditRow>{{p.id, "create", p.updated_at, R"({"latin":"  Acer rubrum "})"}}));

  store.save(p, "edit");
  // Erasing marks the row and keeps it: byId still finds it, and allPlants leaves it out unless
  // called with true.
  store.erase(p);
  EXPECT_TRUE(p.deleted);
  const auto rows = audit();
  // Stops the test here if rows are missing, since the indexes below would read past the end.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].event, "edit");
  EXPECT_EQ(rows[2], (AuditRow{p.id, "delete", p.updated_at, R"({"latin":"  Acer rubrum "})"}));
  EXPECT_TRUE(store.byId(p.id)->deleted);
  EXPECT_TRUE(store.allPlants().empty());
  EXPECT_EQ(store.allPlants(true).size(), 1u);
}

TEST_F(StorageEntries, NamesAreUniquePerKindIgnoringAsciiCase) {
  Plant first = named("Acer rubrum");
  store.save(first, "create");
  struct Case {
    std::string latin, kind, expected;
  };
  // The cases run in order on one store. The third really saves a Weed named "Acer rubrum", which
  // the latinExists check for "Weed" further down relies on. "(passed)" means that nothing was
  // thrown.
  const Case cases[] = {
      {"ACER RUBRUM", "Plant", "This name already exists within the selected entry category."},
      {" acer rubrum ", "Plant", "This name already exists within the selected entry category."},
      {"Acer rubrum", "Weed", "(passed)"},
      {"   ", "Plant", "A name is required."},
  };
  for (const Case& c : cases) {
    Plant p = named(c.latin, c.kind);
    EXPECT_EQ(stateMessage([&] { store.save(p, "create"); }), c.expected) << c.latin << " " << c.kind;
  }
  store.save(first, "edit");  // its own name

  Plant accented = named("Émile");
  store.save(accented, "create");
  Plant other = named("émile");  // differs only in a non-ASCII letter's case
  EXPECT_NO_THROW(store.save(other, "create"));
  EXPECT_TRUE(store.latinExists("acer RUBRUM"));
  // Passing an id leaves that entry out of the search. This is how an entry can be saved again
  // under its own name.
  EXPECT_FALSE(store.latinExists("acer rubrum", first.id));
  EXPECT_TRUE(store.latinExists("acer rubrum", std::nullopt, "Weed"));
  EXPECT_FALSE(store.latinExists("acer rubrum", std::nullopt, "Insect"));
}

TEST_F(StorageEntries, EraseUnderATakenNameMarksNothingInTheDatabase) {
  Plant old = named("Quercus alba");
  store.save(old, "create");
  // Erasing frees the name, so the replacement can be saved. Bringing the old entry back then
  // collides with it.
  store.erase(old);
  Plant replacement = named("Quercus alba");
  store.save(replacement, "create");
  Plant revived = *store.byId(old.id);
  revived.deleted = false;
  // A deleted entry brought back under a name another entry now holds.
  EXPECT_EQ(stateMessage([&] { store.save(revived, "edit"); }),
            "This name already exists within the selected entry category.");
  Plant live = *store.byId(replacement.id);
  Plant twin = named("Quercus alba");
  // The id is set by hand to tell the two rows apart. Both are live Plant entries named "Quercus
  // alba", a state save would refuse to create.
  twin.id = "twin";
  store._operation([&] {
    // Put a second live row of the same name in place directly, as a merge could.
    SQLite::Statement insert(store.db(), insertStatementFor("INSERT", "plants", twin.toRow()));
    bindRow(insert, twin.toRow());
    insert.exec();
  });
  const size_t auditRows = audit().size();
  EXPECT_EQ(stateMessage([&] { store.erase(live); }), "This name already exists within the selected entry category.");
  // The caller's object is already marked when the name check refuses, but the stored row and the
  // audit trail are unchanged. After a failed erase, the true state has to be read from the store.
  EXPECT_TRUE(live.deleted);
  EXPECT_FALSE(store.byId(replacement.id)->deleted);
  EXPECT_EQ(audit().size(), auditRows);
}

TEST_F(StorageEntries, AllPlantsOrdersByLatinIgnoringAsciiCase) {
  // Plain byte order would give Alpha, Delta, beta, gamma, because capitals sort before small
  // letters. Folding the case moves beta ahead of Delta.
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) {
    Plant p = named(name);
    store.save(p, "create");
  }
  std::vector<std::string> names;
  for (const Plant& p : store.allPlants()) names.push_back(p.latin);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
}

// Entries come in the order "ORDER BY latin COLLATE NOCASE" gives: ASCII
// letters folded, other bytes as they are, equal names by row.
TEST_F(StorageEntries, AllPlantsFollowsTheDatabaseNameOrder) {
  using namespace std::string_literals;
  // Texts with a NUL inside compare up to it, then by length.
  const std::string names[] = {"acer",  "Acer",   "ACER b", "_under", "[bracket", "Zeta",     "zeta",   "Ábies",
                               "abies", "Éclair", "ac",     "a",      "Acer",     "nul\0zz"s, "NUL\0"s, "nul\0"s};
  int n = 0;
  for (const std::string& name : names) {
    // The count starts at 1, so odd entries are Plant and even ones Weed, and numbers 5, 10 and 15
    // are marked deleted. That leaves 13 of the 16 live.
    Plant p = named(name, ++n % 2 ? "Plant" : "Weed");
    p.deleted = n % 5 == 0;
    const SqlRow row = p.toRow();
    // Inserted directly because save would refuse some of these: the first name "acer" and the
    // thirteenth "Acer" are both Plant and differ only in case.
    store._operation([&] {
      SQLite::Statement insert(store.db(), insertStatementFor("INSERT", "plants", row));
      bindRow(insert, row);
      insert.exec();
    });
  }
  for (bool includeDeleted : {false, true}) {
    std::vector<std::string> expected;
    // The expected order comes from SQLite itself and is not written out by hand, so the test
    // follows the real NOCASE rules.
    store._operation([&] {
      SQLite::Statement q(store.db(), includeDeleted
                                          ? "SELECT id FROM plants ORDER BY latin COLLATE NOCASE"
                                          : "SELECT id FROM plants WHERE deleted=0 ORDER BY latin COLLATE NOCASE");
      while (q.executeStep()) expected.push_back(q.getColumn(0).getString());
    });
    // Ids are compared because two entries named "Acer" would look alike if swapped.
    std::vector<std::string> ids;
    for (const Plant& p : store.allPlants(includeDeleted)) ids.push_back(p.id);
    EXPECT_EQ(ids, expected) << includeDeleted;
  }
}

TEST_F(StorageEntries, AddPhotoWritesFileRowAndAuditRow) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  const Photo photo = store.addPhoto(p, "leaf", "jpeg bytes", "JPG", "Photo by me", "https://example.org/a");
  // The extension given as "JPG" is stored in lower case, and the file is named after the photo's
  // id.
  EXPECT_EQ(photo.file_name(), photo.id() + ".jpg");
  EXPECT_EQ(photo.id().size(), 32u);
  EXPECT_EQ(test::readFile(store.photoFile(photo)), "jpeg bytes");
  EXPECT_EQ(store.photos(p.id), std::vector<Photo>{photo});
  EXPECT_EQ(store.everyPhoto(), std::vector<Photo>{photo});
  const auto rows = audit();
  // The details of an added photograph are its file name. A deleted one is recorded by its id
  // alone.
  EXPECT_EQ(rows.back(), (AuditRow{p.id, "photo-add:leaf", photo.updated_at(), photo.file_name()}));

  // An entry with photographs can still be edited and deleted (its row is
  // replaced in place; the photo rows keep their entry).
  store.save(p, "edit");
  store.erase(p);
  EXPECT_TRUE(store.byId(p.id)->deleted);
  EXPECT_EQ(store.photos(p.id), std::vector<Photo>{photo});
}

TEST_F(StorageEntries, FixtureEntriesAndPhotosGoThroughTheStore) {
  const std::vector<Plant> saved = lib.saveEntries(generator, 25);
  EXPECT_EQ(store.allPlants().size(), 25u);
  // One audit row per entry shows that the fixture helper saves through the store and does not
  // insert rows directly.
  EXPECT_EQ(audit().size(), 25u);
  const Photo photo = lib.addPhoto(saved.front(), "whole");
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the comparison starts
  // at position 1.
  EXPECT_EQ(test::readFile(store.photoFile(photo)).substr(1, 3), "PNG");
  int nonPlants = 0;
  for (const Plant& p : saved) nonPlants += EntryTypes::isPlant(p) ? 0 : 1;
  EXPECT_GT(nonPlants, 0);
}

TEST_F(StorageEntries, AddPhotoChecksInOrderAndLeavesNoFileBehind) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  Plant unsaved = named("Betula nigra");
  // Exactly the largest size allowed. One more byte must be refused, and the last step of this
  // test shows that this size itself is accepted.
  const std::string limit(PlantStorage::kMaxPhotoBytes, 'x');
  struct Case {
    std::string label;
    std::function<void()> step;
    std::string expected;
  };
  // The first case breaks two rules, a wrong type and no bytes, and its message shows that the
  // type is checked first. The credit case uses 4097 characters, one over the limit.
  const Case cases[] = {
      {"gif and empty", [&] { store.addPhoto(p, "leaf", "", "gif", ""); }, "Bad state: Use JPG, PNG or WebP images."},
      {"empty", [&] { store.addPhoto(p, "leaf", "", "png", ""); },
       "Bad state: Photograph must be between 1 byte and 25 MB."},
      {"too large", [&] { store.addPhoto(p, "leaf", limit + "x", "webp", ""); },
       "Bad state: Photograph must be between 1 byte and 25 MB."},
      {"category", [&] { store.addPhoto(p, "roots", "x", "png", ""); }, "Bad state: Unsupported photograph category."},
      {"unsaved", [&] { store.addPhoto(unsaved, "leaf", "x", "png", ""); },
       "Bad state: Save the plant before adding photographs."},
      {"credit", [&] { store.addPhoto(p, "leaf", "x", "png", std::string(4097, 'c')); },
       "FormatException: Photograph attribution exceeds 4096 characters."},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.step), c.expected) << c.label;
  // Checked after all the refusals together, so a file left by any of them would show here.
  EXPECT_TRUE(photoFiles().empty());
  EXPECT_TRUE(store.everyPhoto().empty());

  const Photo largest = store.addPhoto(p, "whole", limit, "jpeg", "");
  EXPECT_EQ(fs::file_size(store.photoFile(largest)), PlantStorage::kMaxPhotoBytes);
}

TEST_F(StorageEntries, FailedPhotoInsertRemovesTheFileItWrote) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  // The trigger makes the insert of the photo row fail while the photo folder still works
  // normally. It belongs to this test's database and goes away with it.
  store._operation([&] {
    store.db().exec(
        "CREATE TRIGGER refuse_photos BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  });
  EXPECT_THROW(store.addPhoto(p, "leaf", "bytes", "png", ""), SQLite::Exception);
  EXPECT_TRUE(photoFiles().empty());
  EXPECT_TRUE(store.everyPhoto().empty());
  // The newest audit row is still the one from saving the entry, so the failed photograph was not
  // recorded.
  EXPECT_EQ(audit().back().event, "create");
  // The count of running operations must return to zero after an exception as well as after
  // success.
  EXPECT_EQ(store.activeOperations(), 0);
}

TEST_F(StorageEntries, FailedFolderFlushRemovesTheFileItWrote) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  // The file is written and flushed; flushing the folder's entry then fails.
  auto previous = platform::setFaultHandler([](std::string_view name) {
    // Other fault points pass through untouched, so the failure comes at the folder flush and not
    // at an earlier step.
    if (name == "flushDirectory") throw FileSystemError("Cannot flush folder", "photos", EIO);
  });
  const std::string failure = failureOf([&] { store.addPhoto(p, "leaf", "bytes", "png", ""); });
  // The handler outlives this test unless it is put back. The failure is caught as text above so
  // that this line is reached before any check is made.
  platform::setFaultHandler(previous);
  EXPECT_NE(failure.find("Cannot flush folder"), std::string::npos) << failure;
  EXPECT_TRUE(photoFiles().empty());
  EXPECT_TRUE(store.everyPhoto().empty());
  EXPECT_EQ(audit().back().event, "create");
}

TEST_F(StorageEntries, DeletePhotoKeepsTheFileAndRenumbers) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  const Photo a = store.addPhoto(p, "leaf", "a", "png", "");
  const Photo b = store.addPhoto(p, "leaf", "b", "png", "");
  const Photo c = store.addPhoto(p, "flower", "c", "png", "");
  // The id exists but under "leaf", so the category must match as well as the id.
  EXPECT_EQ(stateMessage([&] { store.deletePhoto(p.id, "flower", a.id()); }),
            "Photograph not found in the requested category.");
  const Photo removed = store.deletePhoto(p.id, "leaf", a.id());
  EXPECT_EQ(removed, a);
  // Only the row is removed. The image stays on disk, so the folder may hold files that photos()
  // no longer lists.
  EXPECT_TRUE(fs::exists(store.photoFile(a)));
  EXPECT_EQ(store.photos(p.id).size(), 2u);
  const auto rows = audit();
  EXPECT_EQ(rows.back().event, "photo-delete:leaf");
  EXPECT_EQ(rows.back().details, a.id());

  const Presentations shown = store.readPhotoPresentation(store.everyPhoto());
  // b is alone in its group now, as c is in its own.
  ASSERT_EQ(shown.size(), 2u);
  // The rows may come in either order, so they are recognised by id. Positions start at 0 within
  // each category, which is why both remaining photographs have position 0 and are primary.
  for (const PhotoPresentation& row : shown) {
    EXPECT_TRUE(row.photo_id == b.id() || row.photo_id == c.id());
    EXPECT_EQ(row.display_order, 0);
    EXPECT_TRUE(row.is_primary);
  }
}

TEST_F(StorageEntries, ReorderAndPrimaryWriteTheirAuditRows) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  const Photo a = store.addPhoto(p, "leaf", "a", "png", "");
  const Photo b = store.addPhoto(p, "leaf", "b", "png", "");
  // Adding photographs does not set a presentation time, so the first row still reads 0 before any
  // reordering.
  EXPECT_TRUE(store.readPhotoPresentation(store.everyPhoto())[0].updated_at == 0);

  const Presentations ordered = store.reorderPhotos(p.id, "leaf", {b.id(), a.id()});
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].photo_id, b.id());
  // Photo a was added first and is the primary. Moving b to the front changes the positions but
  // not the flag.
  EXPECT_FALSE(ordered[0].is_primary);  // the primary keeps its flag when moved
  EXPECT_EQ(audit().back().event, "photo-reorder:leaf");
  EXPECT_EQ(audit().back().details, "Reordered 2 photographs");

  const Presentations primary = store.setPrimaryPhoto(p.id, "leaf", b.id());
  EXPECT_TRUE(primary[0].is_primary);
  EXPECT_FALSE(primary[1].is_primary);
  EXPECT_EQ(audit().back().event, "photo-primary:leaf");
  EXPECT_EQ(audit().back().details, b.id());

  const size_t rows = audit().size();
  EXPECT_EQ(stateMessage([&] {
              // The list has the right length but repeats a and omits b, so comparing counts would
              // not be enough. The unchanged audit size shows that nothing was recorded.
              store.reorderPhotos(p.id, "leaf", {a.id(), a.id()});
            }),
            "Photograph order must contain every current ID exactly once.");
  EXPECT_EQ(audit().size(), rows);
}

TEST_F(StorageEntries, OperationsRefuseWhileReserved) {
  Plant p = named("Acer rubrum");
  store.save(p, "create");
  // Without the reservation the refusals below would have no cause, so the test stops here if it
  // is not granted.
  ASSERT_TRUE(store.reserveApplicationUpdate());
  // Reads and writes are refused alike. An empty list given to readPhotoPresentation is refused
  // too, so the check must come before any shortcut for having nothing to do.
  const std::function<void()> steps[] = {
      [&] { store.allPlants(); },
      [&] { store.byId(p.id); },
      [&] { store.everyPhoto(); },
      [&] { store.save(p, "edit"); },
      [&] { store.addPhoto(p, "leaf", "x", "png", ""); },
      [&] { store.readPhotoPresentation({}); },
  };
  for (const auto& step : steps) EXPECT_EQ(stateMessage(step), "Library access is currently unavailable.");
  // Building a path needs no library access, so it works while reserved, even for a photo that was
  // never stored.
  EXPECT_EQ(store.photoFile(Photo("x", p.id, "leaf", "x.png", 1)), lib.photos() / "x.png");
  store.cancelApplicationUpdateReservation();
}

TEST_F(StorageEntries, GeneratedEntriesRoundTripThroughTheStore) {
  std::vector<Plant> plants;
  for (int i = 0; i < 40; ++i) plants.push_back(generator.next(store.deviceId()));
  std::vector<Photo> photos;
  for (const Plant& p : plants) photos.push_back(generator.photoFor(p, "whole"));
  test::insertBulk(store, plants, photos);
  std::vector<Plant> loaded = store.allPlants();
  ASSERT_EQ(loaded.size(), plants.size());
  for (const Plant& p : loaded) {
    // Entries come back sorted by name and not in the order they were made, so the original is
    // found by its id.
    auto original = std::find_if(plants.begin(), plants.end(), [&](const Plant& o) { return o.id == p.id; });
    // Must stop the test, because the lines below read through the iterator.
    ASSERT_NE(original, plants.end());
    EXPECT_EQ(p.fields, original->fields);
    EXPECT_EQ(p.traits, original->traits);
  }
  EXPECT_EQ(store.everyPhoto().size(), photos.size());
}

}  // namespace
}  // namespace hvl

namespace hvl {
namespace {

// Entries read in one go share their field texts; each must still read and
// change as an entry of its own: copies and edits leave every other entry's
// bytes as stored, and a row the direct reader declines reads as before.
TEST(StorageBulkRead, EntriesReadTogetherChangeOnTheirOwn) {
  test::LibraryFixture lib;
  PlantStorage& store = lib.storage();
  test::EntryGenerator generator(3);
  std::vector<Plant> plants;
  for (int i = 0; i < 1100; ++i) plants.push_back(generator.next(store.deviceId()));
  test::insertBulk(store, plants, {});
  store._operation([&] {
    SQLite::Statement update(store.db(), "UPDATE plants SET fields_json=? WHERE id=?");
    update.bind(1, R"({"2":"Odd one","5":7,"6":"caf\u00e9"})");
    update.bind(2, plants[600].id);
    update.exec();
  });
  // Mirrors the update in the expected list. The map is emptied first because the update replaced
  // all of the row's fields.
  plants[600].fields = FieldMap();
  plants[600].fields.set("2", "Odd one");
  plants[600].fields.set("5", "7");
  plants[600].fields.set("6", "caf\u00e9");

  std::vector<Plant> loaded = store.allPlants();
  ASSERT_EQ(loaded.size(), plants.size());
  // Returns a copy, so changing the result leaves plants as it was until the entry is assigned
  // back.
  auto originalOf = [&](const Plant& p) {
    return *std::find_if(plants.begin(), plants.end(), [&](const Plant& o) { return o.id == p.id; });
  };
  auto expectAsStored = [&] {
    for (const Plant& p : loaded) {
      EXPECT_EQ(p.fields, originalOf(p).fields) << p.id;
      // The JSON text also covers parts of the entry other than its fields.
      EXPECT_EQ(jsonText(p.toJson()), jsonText(originalOf(p).toJson())) << p.id;
    }
  };
  expectAsStored();

  Plant copy = loaded[500];
  // Held as its own string, because the entry it is read from is erased two lines later.
  const std::string firstKey = copy.fields.begin()->first;
  copy.fields.set("10", "Changed in the copy only");
  copy.fields.erase(firstKey);
  copy.setField(4, "Another common name");
  EXPECT_EQ(*copy.fields.find("10"), "Changed in the copy only");
  EXPECT_FALSE(copy.fields.contains(firstKey));
  expectAsStored();

  // The same edit is made to an expected copy and to the loaded entry, and the copy then replaces
  // its original in plants. The final comparison thus expects one changed entry and all the others
  // as stored.
  Plant edited = originalOf(loaded[501]);
  edited.fields.set("5", "Edited in place");
  loaded[501].fields.set("5", "Edited in place");
  plants[size_t(std::find_if(plants.begin(), plants.end(), [&](const Plant& o) { return o.id == edited.id; }) -
                plants.begin())] = edited;
  expectAsStored();
}

// A whole-library read decodes in chunks on several threads; its result and
// its first failure must be those of reading row by row, in table order.
TEST(StorageBulkRead, LargeReadsKeepOrderAndReportTheFirstBadRow) {
  test::LibraryFixture lib;
  PlantStorage& store = lib.storage();
  test::EntryGenerator generator(7);
  std::vector<Plant> plants;
  for (int i = 0; i < 1500; ++i) plants.push_back(generator.next(store.deviceId()));
  test::insertBulk(store, plants, {});
  const std::vector<Plant> loaded = store.allPlants();
  ASSERT_EQ(loaded.size(), plants.size());
  // Comparing neighbours is enough to prove the whole order, and equal names are allowed.
  for (size_t i = 1; i < loaded.size(); ++i)
    EXPECT_LE(text::asciiLower(loaded[i - 1].latin), text::asciiLower(loaded[i].latin));

  // Rows are read in table order; "first" means first in that order.
  std::vector<std::string> byRow;
  store._operation([&] {
    SQLite::Statement q(store.db(), "SELECT id FROM plants ORDER BY rowid");
    while (q.executeStep()) byRow.push_back(q.getColumn(0).getString());
  });
  // Updating a row keeps its rowid, so the positions in byRow stay valid through all the changes
  // below.
  const auto corrupt = [&](const std::string& id, const std::string& json) {
    store._operation([&] {
      SQLite::Statement update(store.db(), "UPDATE plants SET fields_json=? WHERE id=?");
      update.bind(1, json);
      update.bind(2, id);
      update.exec();
    });
  };
  corrupt(byRow[1200], "{broken");
  EXPECT_THROW(store.allPlants(), FormatError);
  // "[1]" is valid JSON but not an object, so it gives a TypeError where "{broken" gave a
  // FormatError. Row 1200 is still bad, and the new error type shows that row 700 is now the one
  // reported.
  corrupt(byRow[700], "[1]");
  EXPECT_THROW(store.allPlants(), TypeError);
  // A column of the wrong type is found by the reading thread, a bad JSON
  // text by a decoding one; the first bad row in order is reported either way.
  const auto mistype = [&](const std::string& id) {
    // SQLite keeps a text that is not a number even in a column meant for integers, so the wrong
    // type is met only on reading.
    store._operation([&] {
      SQLite::Statement update(store.db(), "UPDATE plants SET updated_at='soon' WHERE id=?");
      update.bind(1, id);
      update.exec();
    });
  };
  // Catches TypeError alone. Any other exception leaves the lambda and fails the test.
  const auto typeMessage = [&] {
    try {
      store.allPlants();
    } catch (const TypeError& e) {
      return e.message();
    }
    return std::string("(passed)");
  };
  // Row 1400 lies after the bad row 700, so the message is still about fields_json. The next
  // change hits row 300, which comes before it, and the message turns to updated_at.
  mistype(byRow[1400]);
  EXPECT_EQ(typeMessage(), "Column 'fields_json' must hold a JSON object.");
  mistype(byRow[300]);
  EXPECT_EQ(typeMessage(), "Column 'updated_at' must be an integer.");
  EXPECT_EQ(store.activeOperations(), 0);
}

}  // namespace
}  // namespace hvl
