/*
 * Exercises LibrarySyncRecord against real libraries: recording server revisions with their
 * evidence, and inspecting a library into a fingerprint, a list of changed plants and a photograph
 * mapping. The tests first initialize the sync metadata, then change the library through the
 * store, raw SQL or the photograph folder, and compare inspections made before and after. Failures
 * are turned into text, so an accepted step reads "(passed)" and can stand in the same table as a
 * refusal. The later tests put an InspectionCache in scope and count its full comparisons, to show
 * when the database is read again while the folder is still checked. The last test tampers with
 * one library per case and expects the refusal to leave the database and the folder's names alone.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using Revisions = LibrarySyncRecord::Revisions;

// Gives each test its own library with three saved plants and the sync metadata in place. The
// helpers go through the store's _operation or through LibrarySyncRecord, so the store's own guard
// applies to them too.
class LibraryInspectionTest : public ::testing::Test {
 protected:
  // Sorting by id makes plants[0], plants[1] and plants[2] follow id order, which the expected
  // list of changed plants relies on.
  void SetUp() override {
    LibrarySyncRecord::initializeDisposableSyncMetadata(store());
    test::EntryGenerator generator(7);
    plants = lib.saveEntries(generator, 3);
    std::sort(plants.begin(), plants.end(), [](const Plant& a, const Plant& b) { return a.id < b.id; });
  }

  PlantStorage& store() { return lib.storage(); }

  // Derives the evidence from the same cursor and revisions that it passes on, so the evidence
  // check is met and a refusal comes from another rule. Tests of the evidence check itself call
  // recordDisposableServerRevisions directly.
  void record(int64_t cursor, const Revisions& revisions) {
    LibrarySyncRecord::recordDisposableServerRevisions(
        store(), LibrarySyncRecord::revisionEvidenceFingerprint(cursor, revisions), cursor, revisions);
  }
  // Gives the failure as text, or "(passed)" when the recording is accepted.
  std::string recordFailure(int64_t cursor, const Revisions& revisions) {
    return test::failureOf([&] { record(cursor, revisions); });
  }

  // Runs SQL on the store's own connection, which lets a test change a row without going through
  // the store's methods for saving entries.
  void exec(const std::string& sql) {
    store()._operation([&] { store().db().exec(sql); });
  }
  // Returns the first column of the first row, so it serves for a stored value such as the cursor
  // as well as for COUNT(*). The query must give a row, because the result of executeStep is not
  // looked at.
  int64_t count(const std::string& sql) {
    return store()._operation([&] {
      SQLite::Statement query(store().db(), sql);
      query.executeStep();
      return query.getColumn(0).getInt64();
    });
  }

  std::string inspect() { return LibrarySyncRecord::inspectDisposableSyncLibrary(store()).inspectionFingerprint(); }
  // Drops the inspection result and keeps only the failure text, for tests that expect a refusal.
  std::string inspectFailure() {
    return test::failureOf([&] { LibrarySyncRecord::inspectDisposableSyncLibrary(store()); });
  }

  test::LibraryFixture lib;
  std::vector<Plant> plants;
};

TEST_F(LibraryInspectionTest, SeedsCursorZeroAndNeverLetsTheCursorFall) {
  record(0, {});
  EXPECT_EQ(count("SELECT cursor FROM x13_sync_state WHERE id=1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM x13_server_revisions"), 0);
  // Recording the same cursor again is accepted; only a lower one is a regression.
  record(0, {});
  record(5, {{plants[0].id, 1}});
  // Revision 1 would be a valid first revision for plants[1], so the refusal can only come from
  // cursor 4 being below the recorded 5.
  EXPECT_EQ(recordFailure(4, {{plants[1].id, 1}}), "FormatException: Server cursor regression");
  // The refused call has left the cursor at 5 and added no row for plants[1].
  EXPECT_EQ(count("SELECT cursor FROM x13_sync_state"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM x13_server_revisions"), 1);
}

TEST_F(LibraryInspectionTest, RevisionRulesRefuseWithTheirMessages) {
  // Sets the baseline for the cases below: cursor 1, and revision 3 for the first plant.
  record(1, {{plants[0].id, 3}});
  const std::string a = plants[0].id;
  // The right digest for cursor 2 and revision 3, with its letters in upper case. It differs from
  // the accepted evidence in letter case alone, which shows that the comparison is by exact text.
  const std::string upper = [&] {
    std::string e = LibrarySyncRecord::revisionEvidenceFingerprint(2, {{a, 3}});
    for (char& c : e) c = char(std::toupper(static_cast<unsigned char>(c)));
    return e;
  }();
  struct Case {
    std::string name;
    std::function<void()> step;
    std::string expected;
  };
  // The cases share one library and run in order. The refused ones must leave the cursor and the
  // revision as they were, or the last case would not find revision 3 still recorded against an
  // unchanged row.
  const std::vector<Case> cases = {
      {"lower revision",
       [&] {
         // Revision 2 is below the recorded 3, while cursor 2 is above the recorded 1, so only the
         // revision rule is broken.
         record(2, {{a, 2}});
       },
       "FormatException: Plant revision regression"},
      {"revision zero",
       [&] {
         record(2, {{plants[1].id, 0}});
       },
       "FormatException: Unknown plant or invalid server revision"},
      {"not an entry",
       [&] {
         record(2, {{"nope", 1}});
       },
       "FormatException: Unknown plant or invalid server revision"},
      {"negative cursor", [&] { record(-1, {}); }, "FormatException: Invalid server cursor"},
      {"evidence of other revisions",
       [&] {
         // The evidence is computed for revision 4 but the call carries revision 3. Both numbers
         // would be acceptable for this plant; the mismatch between them is what gets refused.
         LibrarySyncRecord::recordDisposableServerRevisions(
             store(), LibrarySyncRecord::revisionEvidenceFingerprint(2, {{a, 4}}), 2, {{a, 3}});
       },
       "FormatException: Approved revision evidence differs"},
      {"upper-case evidence",
       [&] {
         LibrarySyncRecord::recordDisposableServerRevisions(store(), upper, 2, {{a, 3}});
       },
       "FormatException: Approved revision evidence differs"},
      {"same revision, row unchanged",
       [&] {
         record(2, {{a, 3}});
       },
       "(passed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::failureOf(c.step), c.expected) << c.name;
  // The passing case rewrote the evidence of the entry's row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM x13_server_revisions WHERE evidence_sha256='" +
                  LibrarySyncRecord::revisionEvidenceFingerprint(2, {{a, 3}}) + "'"),
            1);

  // Changes the plant's row without a new revision. Revision 3 now stands for other content and is
  // refused, while revision 4 is accepted for the same edited row.
  exec("UPDATE plants SET common='edited' WHERE id='" + a + "'");
  EXPECT_EQ(recordFailure(3, {{a, 3}}), "FormatException: Changed plant cannot reuse same revision evidence");
  record(3, {{a, 4}});
}

TEST_F(LibraryInspectionTest, ARefusedRecordingWritesNothing) {
  record(1, {});
  // Two valid plants travel with one unknown id. The counts below show that the valid ones are not
  // kept either and that the cursor stays at 1, so a recording is applied whole or not at all.
  EXPECT_EQ(recordFailure(2, {{plants[0].id, 1}, {plants[1].id, 1}, {"missing", 1}}),
            "FormatException: Unknown plant or invalid server revision");
  EXPECT_EQ(count("SELECT COUNT(*) FROM x13_server_revisions"), 0);
  EXPECT_EQ(count("SELECT cursor FROM x13_sync_state"), 1);
}

TEST_F(LibraryInspectionTest, TheStoreGuardComesBeforeTheArguments) {
  // With maintenance begun, the store refuses access. A cursor of -1 would otherwise give "Invalid
  // server cursor", so the message shows which check runs first.
  store().beginDisposableMaintenance();
  EXPECT_EQ(recordFailure(-1, {}), "Bad state: Library access is currently unavailable.");
  EXPECT_EQ(inspectFailure(), "Bad state: Library access is currently unavailable.");
  store().reopenDisposableMaintenance();
}

TEST_F(LibraryInspectionTest, ListsChangedEntriesAndMapsEachPhotograph) {
  // plants[0] recorded and unchanged, plants[1] never recorded, plants[2] edited after recording.
  record(1, {{plants[0].id, 1}, {plants[2].id, 2}});
  // The edit makes the row differ from the one the recorded revision 2 was taken from, which is
  // what marks this plant as changed.
  exec("UPDATE plants SET latin='Edited one' WHERE id='" + plants[2].id + "'");
  const Photo first = lib.addPhoto(plants[0], "leaf");
  const Photo second = lib.addPhoto(plants[1], "flower");

  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store());
  // addPhoto writes an audit row for the entry but leaves its plants row alone.
  EXPECT_EQ(inspection.changedPlantIds(), (std::vector<std::string>{plants[1].id, plants[2].id}));
  // Built in the order the photographs were added, then sorted by id, because the inspection lists
  // its mappings by photograph id and not by time of adding.
  std::vector<PhotoMapping> expected;
  for (const Photo& p : {first, second})
    expected.push_back({p.id(), p.plant_id(), p.category(), p.file_name(), sha256Hex(test::tinyPng()),
                        int64_t(test::tinyPng().size())});
  std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(inspection.photoMappings(), expected);
  // Position 0 means that the text starts with the id, so this pins the order of the JSON keys as
  // well as their presence.
  EXPECT_EQ(jsonText(expected[0].toJson()).find("{\"id\":"), 0u);
  EXPECT_EQ(expected[0].toJson().size(), 6u);
}

// The fingerprint is written straight from the rows; it must equal the
// canonical text of the documented map built the slow way.
TEST_F(LibraryInspectionTest, FingerprintIsTheCanonicalTextOfTheDocumentedMap) {
  // Puts one row into x13_server_revisions, so the revision_metadata part of the document is not
  // compared while empty.
  record(1, {{plants[0].id, 1}});
  // The quotes and the non-ASCII letter here, and the line break, control character, tab and
  // backslash in the setting below, exercise the escaping that both ways of building the text must
  // agree on.
  const Photo photo = lib.addPhoto(plants[0], "leaf", "Credit \"quoted\" \u00e9");
  store().putSetting("zeta", "line\nbreak\x01\t\\ \"end\"");
  test::writeFile(lib.photos() / "notes.txt", "kept");
  // An empty retained file is allowed and listed with 0 bytes and the digest of empty content,
  // unlike an empty photograph, which is refused.
  test::writeFile(lib.photos() / "empty.bin", "");

  // Reads a whole query into a JSON array, one object per row, keeping the order the SQL asks for.
  // The ORDER BY clauses below are therefore part of what is compared.
  auto rows = [&](const std::string& sql) {
    return store()._operation([&] {
      Json list = Json::array();
      SQLite::Statement query(store().db(), sql);
      while (query.executeStep()) list.push_back(rowJson(SqlRow::read(query)));
      return list;
    });
  };
  Json mapping = Json::array();
  mapping.push_back(Json{{"id", photo.id()},
                         {"plant_id", photo.plant_id()},
                         {"category", "leaf"},
                         {"original_filename", photo.file_name()},
                         {"sha256", sha256Hex(test::tinyPng())},
                         {"bytes", test::tinyPng().size()}});
  // Lists the files in the folder that no photograph record refers to, by name, so empty.bin comes
  // before notes.txt. The photograph's own file appears in the mapping instead.
  Json retained = Json::array();
  retained.push_back(Json{{"filename", "empty.bin"}, {"bytes", 0}, {"sha256", sha256Hex("")}});
  retained.push_back(Json{{"filename", "notes.txt"}, {"bytes", 4}, {"sha256", sha256Hex("kept")}});
  Json document = Json::object();
  document["plants"] = rows("SELECT * FROM plants ORDER BY id");
  document["photographs"] = rows("SELECT * FROM photos ORDER BY id");
  document["photo_mapping"] = mapping;
  document["retained_files"] = retained;
  document["settings"] = rows("SELECT * FROM settings ORDER BY key");
  document["audit"] = rows("SELECT * FROM audit ORDER BY seq");
  document["revision_metadata"] = rows("SELECT * FROM x13_server_revisions ORDER BY plant_id");
  // Without an audit row the comparison would pass even if audit rows were written wrongly.
  ASSERT_GT(document["audit"].size(), 0u);
  EXPECT_EQ(inspect(), fingerprint(document, CanonicalForm::storage));

  // The row hash written from the row equals the one of the row as a map.
  store()._operation([&] {
    SQLite::Statement query(store().db(), "SELECT * FROM plants");
    while (query.executeStep()) {
      const SqlRow row = SqlRow::read(query);
      // rowHash takes either the row as read or its JSON map. Both must agree, or a plant could
      // look changed merely because its hash was computed the other way.
      EXPECT_EQ(LibrarySyncRecord::rowHash(row), LibrarySyncRecord::rowHash(rowJson(row)));
    }
  });
}

TEST_F(LibraryInspectionTest, FingerprintCoversTheLibraryButNotSyncStateOrPhotoOrder) {
  record(1, {{plants[0].id, 1}});
  const Photo photo = lib.addPhoto(plants[0], "leaf");
  lib.addPhoto(plants[0], "leaf");
  struct Case {
    std::string name;
    std::function<void()> change;
    bool changes;
  };
  // The cases build on one another in a single library, and the fingerprint is taken anew before
  // each. The cursors given to record must not fall from case to case, hence 2 and then 3 after
  // the initial 1.
  const std::vector<Case> cases = {
      {"stray file", [&] { test::writeFile(lib.photos() / "stray.jpg", "x"); }, true},
      {"setting", [&] { store().putSetting("theme", "dark"); }, true},
      {"audit row", [&] { exec("INSERT INTO audit(plant_id,event,at,details) VALUES(NULL,'x',1,'')"); }, true},
      {"one photograph byte",
       [&] {
         std::string bytes = test::readFile(lib.photos() / photo.file_name());
         // Flips the lowest bit of the last byte. Name and size stay the same, so only the content
         // digest can reveal the change.
         bytes[bytes.size() - 1] ^= 1;
         test::writeFile(lib.photos() / photo.file_name(), bytes);
       },
       true},
      {"revision row",
       [&] {
         record(2, {{plants[1].id, 1}});
       },
       true},
      {"sync state only", [&] { record(3, {}); }, false},
      {"photo order", [&] { exec("UPDATE photo_presentation SET display_order=display_order+1"); }, false},
  };
  // Must come before the loop: the last case updates photo_presentation, and doing it here keeps
  // this call out of the before and after comparison.
  store().setPrimaryPhoto(plants[0].id, "leaf", photo.id());  // creates the order table
  for (const Case& c : cases) {
    const std::string before = inspect();
    c.change();
    EXPECT_EQ(inspect() != before, c.changes) << c.name;
  }
}

TEST_F(LibraryInspectionTest, AStrayFileDifferingOnlyInCaseCountsAsReferenced) {
  const Photo photo = lib.addPhoto(plants[0], "leaf");
  const std::string before = inspect();
  std::string upper = photo.file_name();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // If the name had no lower-case letter, the write below would replace the photograph itself
  // instead of adding a second file.
  ASSERT_NE(upper, photo.file_name());
  test::writeFile(lib.photos() / upper, "a different file");
  // The extra file has other content, yet the fingerprint stays the same: it is matched to the
  // photograph without regard to case and so is not listed among the retained files.
  EXPECT_EQ(inspect(), before);
}

// Entry rows are written while the files are read; a fault in an entry row
// is still reported before a fault in a file, as in one pass.
TEST_F(LibraryInspectionTest, AnEntryRowFaultComesBeforeAFileFault) {
  const Photo photo = lib.addPhoto(plants[2], "leaf");
  fs::remove(lib.photos() / photo.file_name());
  // Shows first that the missing file alone is reported, so the second expectation proves order
  // and not just the presence of a plant row fault.
  EXPECT_EQ(inspectFailure(), "FormatException: Referenced photograph missing or linked");
  // C3 opens a two-byte UTF-8 sequence, but FF cannot continue one. The cast stores these bytes as
  // text, so the fault surfaces when the row is written as JSON.
  exec("UPDATE plants SET common=CAST(X'C3FF' AS TEXT) WHERE id='" + plants[0].id + "'");
  EXPECT_EQ(inspectFailure(), "FormatException: JSON text is not valid UTF-8.");
}

// Within a run the database is read in full again only when it changed: a
// commit by the store or by another connection moves its change counter, and
// bytes rewritten with the counter and modification time kept still move its
// change time. Each change is caught by the next inspection.
TEST_F(LibraryInspectionTest, WithinARunTheDatabaseIsComparedAgainOnlyWhenItChanged) {
  const fs::path database = store().root() / "plants.sqlite";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // All cases act on the same library in turn, each on a different plant and each with a new
  // cache, so a case starts from whatever the previous one left.
  const Case cases[] = {
      {"store commit", [&] { exec("UPDATE plants SET common='By the store' WHERE id='" + plants[0].id + "'"); }},
      {"other connection",
       [&] {
         SQLite::Database other(database.string(), SQLite::OPEN_READWRITE);
         other.exec("UPDATE plants SET common='Around the store' WHERE id='" + plants[1].id + "'");
       }},
      {"bytes rewritten, counter and modification time kept",
       [&] {
         // Keeps the file times from before the edit so that they can be put back afterwards.
         struct stat before {};
         ASSERT_EQ(::stat(database.c_str(), &before), 0);
         std::string bytes = test::readFile(database);
         const std::string latin = plants[2].latin;
         std::string edited = latin;
         // Swaps the last character for another of the same length: 'x', or 'y' if it is already
         // 'x'. The name keeps its length, so the bytes can be replaced without moving anything
         // else in the file.
         edited.back() = edited.back() == 'x' ? 'y' : 'x';
         size_t replaced = 0;
         for (size_t at = bytes.find(latin); at != std::string::npos; at = bytes.find(latin, at + 1), ++replaced)
           bytes.replace(at, latin.size(), edited);
         // Guards against a name that is not found in the file, where nothing would change and the
         // case would prove nothing.
         ASSERT_GT(replaced, 0u);
         {
           // Written in place: same file, same size, same header.
           std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
           file.write(bytes.data(), std::streamsize(bytes.size()));
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         // Restores the access and modification times. The change time cannot be set this way and
         // moves with the call, which leaves it as the remaining sign of the edit.
         ASSERT_EQ(::utimensat(AT_FDCWD, database.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    // File times move in clock ticks; the run remembers only a settled state.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    InspectionCache cache;
    // Puts the cache in force for the calls to inspect, which take no cache argument, until the
    // end of the block.
    InspectionCache::Scope scope(cache);
    const std::string first = inspect();
    EXPECT_EQ(inspect(), first) << c.name;
    // Two inspections but one full comparison: the second one reused what the first had read.
    EXPECT_EQ(cache.fullComparisons, 1) << c.name;

    c.change();
    const std::string second = inspect();
    EXPECT_NE(second, first) << c.name;
    EXPECT_EQ(cache.fullComparisons, 2) << c.name;
    InspectionCache fresh;
    // An inner scope with an empty cache, so this inspection cannot reuse the earlier reading. It
    // must agree with the one made within the run.
    InspectionCache::Scope uncached(fresh);
    EXPECT_EQ(inspect(), second) << c.name;
  }
}

// Within a run an unchanged database is not read again, but the photograph
// folder is checked every time: each change of a file, and each file added
// or taken away, gives the next inspection what an inspection without the
// run's cache gives, be it another fingerprint or a refusal.
TEST(LibraryInspectionInARun, EveryFileChangeIsSeenWhileTheDatabaseStaysTheSame) {
  // Built anew for each case, since many of the changes leave a library that can no longer be
  // inspected. The photo holds placeholder values until addPhoto returns the real one.
  struct Library {
    test::LibraryFixture lib;
    Photo photo{"", "", "leaf", "", 0};
    fs::path file() const { return lib.photos() / photo.file_name(); }
  };
  // Bytes written in place at the same size, the modification time put back.
  auto rewrite = [](const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string bytes = test::readFile(file);
    // XOR with a nonzero value always changes the byte, while the size stays the same. The file
    // must not be empty, because back() needs a last byte.
    bytes.back() = char(bytes.back() ^ 0x5a);
    test::writeFile(file, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(Library&)> change;
    bool differs;
  };
  const Case cases[] = {
      {"photograph rewritten", [&](Library& l) { rewrite(l.file()); }, true},
      {"photograph touched", [](Library& l) { test::writeFile(l.file(), test::readFile(l.file())); }, false},
      {"photograph removed", [](Library& l) { fs::remove(l.file()); }, true},
      {"photograph replaced by a link",
       [](Library& l) {
         // The link leads to the very same bytes, so the differing outcome comes from the file
         // being a link and not from its content.
         fs::rename(l.file(), l.lib.library() / "elsewhere.png");
         fs::create_symlink(l.lib.library() / "elsewhere.png", l.file());
       },
       true},
      {"retained file added", [](Library& l) { test::writeFile(l.lib.photos() / "new.bin", "new"); }, true},
      {"retained file rewritten", [&](Library& l) { rewrite(l.lib.photos() / "kept.bin"); }, true},
      {"retained file removed", [](Library& l) { fs::remove(l.lib.photos() / "kept.bin"); }, true},
      {"stray folder", [](Library& l) { fs::create_directory(l.lib.photos() / "sub"); }, true},
      {"photograph folder replaced by a link",
       [](Library& l) {
         fs::rename(l.lib.photos(), l.lib.library() / "real-photos");
         fs::create_directory_symlink(l.lib.library() / "real-photos", l.lib.photos());
       },
       true},
  };
  // The fingerprint, or the refusal.
  auto outcome = [](Library& l) {
    // Folds both results into one string, so a fingerprint and a refusal can be compared in the
    // same way. The failure text is used unless it is "(passed)".
    std::string fingerprint;
    const std::string failure = test::failureOf([&] {
      fingerprint = LibrarySyncRecord::inspectDisposableSyncLibrary(l.lib.storage()).inspectionFingerprint();
    });
    return failure == "(passed)" ? fingerprint : failure;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library l;
    LibrarySyncRecord::initializeDisposableSyncMetadata(l.lib.storage());
    test::EntryGenerator generator(3);
    const std::vector<Plant> plants = l.lib.saveEntries(generator, 2);
    l.photo = l.lib.addPhoto(plants[0], "leaf");
    test::writeFile(l.lib.photos() / "kept.bin", "kept");
    // The run remembers only a database that has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    InspectionCache cache;
    InspectionCache::Scope scope(cache);
    const std::string before = outcome(l);
    ASSERT_EQ(outcome(l), before);
    // Confirms that the database was remembered before the change is made; otherwise the case
    // would only test two full readings.
    ASSERT_EQ(cache.fullComparisons, 1);

    c.change(l);
    const std::string inRun = outcome(l);
    InspectionCache fresh;
    InspectionCache::Scope uncached(fresh);
    // The library is not touched between the two calls, so any difference would mean that the
    // run's cache had hidden a file change.
    EXPECT_EQ(inRun, outcome(l));
    EXPECT_EQ(inRun != before, c.differs);
  }
}

// One tamper at a time, each on a library of its own; a refused inspection
// leaves the database and the photograph folder as they were.
TEST(LibraryInspectionRefusals, EachTamperGivesItsMessageAndChangesNothing) {
  struct Library {
    test::LibraryFixture lib;
    std::vector<Plant> plants;
    Photo photo{"", "", "leaf", "", 0};
    fs::path file() const { return lib.photos() / photo.file_name(); }
    void exec(const std::string& sql) {
      lib.storage()._operation([&] { lib.storage().db().exec(sql); });
    }
    std::string upperName() const {
      std::string upper = photo.file_name();
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }
  };
  struct Case {
    std::string name;
    std::function<void(Library&)> tamper;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unsafe name", [](Library& l) { l.exec("UPDATE photos SET file_name='a b.png'"); },
       "Unsafe existing photograph filename"},
      {"no entry",
       [](Library& l) {
         l.exec("PRAGMA foreign_keys=OFF; UPDATE photos SET plant_id='gone'; PRAGMA foreign_keys=ON;");
       },
       "Photograph has no plant record"},
      {"same name in other case",
       [](Library& l) {
         const Photo other = l.lib.addPhoto(l.plants[1], "leaf");
         // Gives the renamed record a file of its own, so the clash of names is the fault found
         // and not a missing photograph.
         test::writeFile(l.lib.photos() / l.upperName(), "either row may come first");
         l.exec("UPDATE photos SET file_name='" + l.upperName() + "' WHERE id='" + other.id() + "'");
       },
       "Multiple records reference the same filename"},
      {"missing file", [](Library& l) { fs::remove(l.file()); }, "Referenced photograph missing or linked"},
      {"linked file",
       [](Library& l) {
         fs::rename(l.file(), l.lib.library() / "elsewhere.png");
         fs::create_symlink(l.lib.library() / "elsewhere.png", l.file());
       },
       "Referenced photograph missing or linked"},
      {"empty file", [](Library& l) { test::writeFile(l.file(), ""); }, "Invalid application photograph size"},
      {"file over 50 MiB", [](Library& l) { fs::resize_file(l.file(), 52428801); },
       "Invalid application photograph size"},
      {"stray folder", [](Library& l) { fs::create_directory(l.lib.photos() / "sub"); },
       "Unexpected linked or non-file photo artifact"},
      {"stray link", [](Library& l) { fs::create_symlink(l.file(), l.lib.photos() / "link.png"); },
       "Unexpected linked or non-file photo artifact"},
      {"stray name with a space", [](Library& l) { test::writeFile(l.lib.photos() / "a b.png", "x"); },
       "Unexpected linked or non-file photo artifact"},
      {"stray file over 50 MiB",
       [](Library& l) {
         test::writeFile(l.lib.photos() / "big.bin", "");
         // 52428801 is 50 * 1024 * 1024 + 1, one byte over the limit. Resizing reaches that length
         // without writing the content out.
         fs::resize_file(l.lib.photos() / "big.bin", 52428801);
       },
       "Retained file exceeds inspection limit"},
      // The store's library guard refuses a linked photograph folder first.
      {"linked photograph folder",
       [](Library& l) {
         fs::rename(l.lib.photos(), l.lib.library() / "photos_real");
         fs::create_directory_symlink(l.lib.library() / "photos_real", l.lib.photos());
       },
       "Bad state: Production storage directory missing or linked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library l;
    LibrarySyncRecord::initializeDisposableSyncMetadata(l.lib.storage());
    test::EntryGenerator generator(3);
    l.plants = l.lib.saveEntries(generator, 2);
    l.photo = l.lib.addPhoto(l.plants[0], "leaf");
    c.tamper(l);
    // Taken after the tampering, so the comparison below covers what the inspection does and not
    // the tamper itself.
    const std::string database = sha256File(l.lib.database());
    const std::vector<std::string> names = platform::listNames(l.lib.photos());
    // The table leaves out the "FormatException: " prefix, and it is added here. An entry that
    // starts with "Bad state" comes from the store's guard and is compared as written.
    EXPECT_EQ(test::failureOf([&] { LibrarySyncRecord::inspectDisposableSyncLibrary(l.lib.storage()); }),
              c.expected.rfind("Bad state", 0) == 0 ? c.expected : "FormatException: " + c.expected);
    EXPECT_EQ(sha256File(l.lib.database()), database);
    EXPECT_EQ(platform::listNames(l.lib.photos()), names);
  }
}

}  // namespace
}  // namespace hvl
