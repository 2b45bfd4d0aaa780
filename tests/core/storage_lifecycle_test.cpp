/*
 * Runs PlantStorage against real SQLite files in temporary folders and checks both what it refuses
 * and what it leaves on disk. A fixture supplies the folder, the store moves through open, guarded
 * operations, reservation or suspension, and close, and the helpers then look at the database
 * through connections of their own. Those separate connections let a test judge the file itself
 * instead of the store's account of it. Refusals are told apart by their exact message, so the
 * wording is part of the contract here. Code that edits or replaces the database file first closes
 * or suspends the store that has it open.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/core/storage.h"
#include "app/platform/file_identity.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"
#include "tests/support/recovery_evidence.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::stateMessage;

std::vector<std::string> schemaOf(const fs::path& file) {
  SQLite::Database db(file.string());
  // The filter drops SQLite's own objects, such as the sequence table that AUTOINCREMENT creates
  // and automatic indexes, whose sql is NULL. Rowid order is creation order here, which lets
  // callers compare the result with a list of statements or take back() as the newest object.
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// The default open mode is read-only, so asking for the version cannot create or alter the file. A
// database whose version was never set answers 0.
int versionOf(const fs::path& file) {
  SQLite::Database db(file.string());
  return db.execAndGet("PRAGMA user_version").getInt();
}

std::vector<std::string> columnsOf(const fs::path& file, const std::string& table) {
  SQLite::Database db(file.string());
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Holds a guarded operation open on another thread until released.
class HeldOperation {
 public:
  // Returns only when the operation's body is already running, so the caller can count on an
  // active operation from the next statement on.
  explicit HeldOperation(PlantStorage& storage) {
    _thread = std::thread([this, &storage] {
      storage._operation([this] {
        _entered.set_value();
        // Blocking inside the callback is what keeps the operation active; it ends only after
        // release() sets the promise.
        _release.get_future().wait();
      });
    });
    _entered.get_future().wait();
  }
  void release() {
    // After the join the thread is no longer joinable, so a second call does nothing. Without this
    // test, an explicit release followed by the destructor would set the promise twice and throw.
    if (_thread.joinable()) {
      _release.set_value();
      _thread.join();
    }
  }
  // Releasing here also covers a test that leaves early: destroying a thread that is still
  // joinable would terminate the process.
  ~HeldOperation() { release(); }

 private:
  std::promise<void> _entered, _release;
  std::thread _thread;
};

TEST(StorageSchema, NewDatabaseGetsTheSchemaAtVersionThree) {
  test::LibraryFixture lib;
  EXPECT_EQ(schemaOf(lib.database()), PlantStorage::schemaStatements());
  // SQLite keeps the CREATE text as it was written, spaces and line breaks included. The literal
  // pins that text on its own, since the comparison above would still pass if the statement list
  // and the database changed together.
  EXPECT_EQ(schemaOf(lib.database()).front(),
            "CREATE TABLE plants(\n      id TEXT PRIMARY KEY, latin TEXT NOT NULL, common TEXT NOT NULL,\n"
            "      fields_json TEXT NOT NULL, traits_json TEXT NOT NULL,\n"
            "      created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL,\n"
            "      updated_by TEXT NOT NULL,deleted INTEGER NOT NULL DEFAULT 0)");
  EXPECT_EQ(versionOf(lib.database()), 3);
  // foreign_keys and synchronous belong to a connection, not to the file, so they have to be read
  // from the store's own handle. A synchronous value of 2 is FULL.
  lib.storage()._operation([&] {
    SQLite::Database& db = lib.storage().db();
    EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);
  });
  EXPECT_TRUE(lib.storage().isReady());
  EXPECT_EQ(lib.storage().photoDir(), lib.library() / "photos");
}

// Builds a library of an earlier schema with one plant, one photo and a known device id. The file
// must already exist, because the open mode lacks the create flag. Version 1 photos have neither
// credit nor source and version 2 has both; withSource gives a version 1 table the source column
// ahead of time, which makes its upgrade fail.
void writeOldLibrary(const fs::path& file, int version, bool withSource) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.exec(
      "CREATE TABLE plants(id TEXT PRIMARY KEY, latin TEXT NOT NULL, common TEXT NOT NULL, fields_json TEXT NOT NULL,"
      " traits_json TEXT NOT NULL, created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL, updated_by TEXT NOT "
      "NULL,deleted INTEGER NOT NULL DEFAULT 0)");
  std::string photos =
      "CREATE TABLE photos(id TEXT PRIMARY KEY,plant_id TEXT NOT NULL,category TEXT NOT NULL,"
      "file_name TEXT NOT NULL,updated_at INTEGER NOT NULL";
  if (version >= 2) photos += ",credit TEXT NOT NULL DEFAULT '',source TEXT NOT NULL DEFAULT ''";
  if (version < 2 && withSource) photos += ",source TEXT NOT NULL DEFAULT ''";
  db.exec(photos + ",FOREIGN KEY(plant_id) REFERENCES plants(id))");
  db.exec("CREATE INDEX photo_category_idx ON photos(category)");
  db.exec("CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE audit(seq INTEGER PRIMARY KEY AUTOINCREMENT,plant_id TEXT,event TEXT NOT NULL,"
      "at INTEGER NOT NULL,details TEXT NOT NULL)");
  db.exec("INSERT INTO plants VALUES('p1','Acer rubrum','red maple','{}','{}',1,2,'dev',0)");
  // The columns are named because the table has five, six or seven of them depending on the
  // arguments; credit and source, where present, take their empty defaults.
  db.exec("INSERT INTO photos(id,plant_id,category,file_name,updated_at) VALUES('f1','p1','leaf','f1.jpg',3)");
  db.exec("INSERT INTO settings VALUES('device_id','0123456789abcdef0123456789abcdef')");
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

// Both old versions must end at version 3 with their rows and device id intact. The version 1
// photo gains an empty credit, and the index on category alone gives way to one on plant and
// category.
TEST(StorageSchema, OlderVersionsAreUpgraded) {
  for (int version : {1, 2}) {
    test::WorkspaceFixture ws;
    ws.admit();
    ws.makeLibraryFolder();
    writeOldLibrary(ws.library() / "plants.sqlite", version, false);
    PlantStorage storage;
    storage.open(ws.library());
    EXPECT_EQ(storage.deviceId(), "0123456789abcdef0123456789abcdef");
    const std::vector<Photo> photos = storage.everyPhoto();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].credit(), "");
    EXPECT_EQ(storage.allPlants().at(0).latin, "Acer rubrum");
    storage.close();
    EXPECT_EQ(versionOf(ws.library() / "plants.sqlite"), 3);
    const auto schema = schemaOf(ws.library() / "plants.sqlite");
    // back() finds this index only while the upgrade creates it last; a later addition to the
    // schema would have to change this expectation.
    EXPECT_EQ(schema.back(), "CREATE INDEX photo_plant_category_idx ON photos(plant_id,category)") << version;
    for (const std::string& s : schema) EXPECT_EQ(s.find("photo_category_idx"), std::string::npos) << s;
  }
}

// An upgrade is all or nothing: a failure part way must restore the columns and the version
// number, and must leave the store closed with no connection.
TEST(StorageSchema, FailedUpgradeChangesNothing) {
  test::WorkspaceFixture ws;
  ws.admit();
  ws.makeLibraryFolder();
  // The second ALTER fails: the first must be rolled back with it.
  writeOldLibrary(ws.library() / "plants.sqlite", 1, true);
  // Taken before the open, this list already contains source but not credit. Any column added by a
  // step that was not rolled back would make the later comparison fail.
  const auto before = columnsOf(ws.library() / "plants.sqlite", "photos");
  PlantStorage storage;
  EXPECT_THROW(storage.open(ws.library()), SQLite::Exception);
  EXPECT_TRUE(storage.isClosed());
  EXPECT_FALSE(storage.databaseOpen());
  EXPECT_EQ(columnsOf(ws.library() / "plants.sqlite", "photos"), before);
  EXPECT_EQ(versionOf(ws.library() / "plants.sqlite"), 1);
}

// Every file under a folder with its bytes, by relative path (folders as "/").
std::map<std::string, std::string> contentsOf(const fs::path& dir) {
  // A sorted map makes two snapshots comparable whatever order the directory is walked in.
  // Leftover files, such as a journal, show up as extra keys.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    out[name] = entry.is_directory() ? "/" : test::readFile(entry.path());
  }
  return out;
}

// Overwrites one database page with garbage.
void damagePage(const fs::path& file, int page) {
  std::string bytes = test::readFile(file);
  // Bytes 16 and 17 of an SQLite header hold the page size, high byte first: 0x10 and 0x00 give
  // 4096. The unsigned casts keep a byte above 0x7F from turning negative.
  const size_t pageSize = (size_t(uint8_t(bytes[16])) << 8) | uint8_t(bytes[17]);
  // A failed ASSERT returns from this helper alone, leaving the file unchanged while the calling
  // test carries on with a recorded failure.
  ASSERT_GE(bytes.size(), pageSize * size_t(page));
  // SQLite numbers pages from 1, so page 3 with 4096-byte pages covers bytes 8192 to 12287. The
  // pattern depends on the index, which gives varied bytes without randomness.
  for (size_t i = pageSize * size_t(page - 1); i < pageSize * size_t(page); ++i) bytes[i] = char(0xA5 ^ (i * 7));
  test::writeFile(file, bytes);
}

// Each case starts from a working library, damages it with its store closed, and opens it with a
// fresh store. The refusal must carry the right message and leave every file and folder as it was,
// so that whatever can still be rescued is not overwritten.
TEST(StorageOpen, ADamagedLibraryIsRefusedAndLeftUntouched) {
  struct Case {
    const char* label;
    std::function<void(test::LibraryFixture&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"empty database beside a photograph",
       [](test::LibraryFixture& lib) {
         test::EntryGenerator generator;
         const Plant p = lib.saveEntries(generator, 1).front();
         lib.addPhoto(p, "whole");
         lib.storage().close();
         test::writeFile(lib.database(), "");
       },
       "Library database is empty but photographs exist."},
      {"empty database beside a stray folder",
       [](test::LibraryFixture& lib) {
         lib.storage().close();
         // SQLite accepts a zero-byte file as a valid empty database, so no integrity check would
         // object. The leftover content of the photo folder is what separates a lost library from
         // a new one, and here a bare folder with no photograph in it is enough.
         test::writeFile(lib.database(), "");
         fs::create_directory(lib.photos() / "left");
       },
       "Library database is empty but photographs exist."},
      {"a b-tree page overwritten",
       [](test::LibraryFixture& lib) {
         test::EntryGenerator generator;
         // There must be enough entries for page 3 to exist, or damagePage stops at its size
         // check.
         lib.saveEntries(generator, 60);  // many pages of entries
         lib.storage().close();
         damagePage(lib.database(), 3);
       },
       "Library database failed its integrity check."},
      {"a header that is not a database's",
       [](test::LibraryFixture& lib) {
         lib.storage().close();
         test::writeFile(lib.database(), std::string(4096, 'x'));
       },
       "Library database failed its integrity check."},
  };
  for (const Case& c : cases) {
    test::LibraryFixture lib;
    c.damage(lib);
    // The snapshot comes after the damage and before the open, so any difference found later is
    // the work of the refused open.
    const auto before = contentsOf(lib.library());
    PlantStorage storage;
    EXPECT_EQ(stateMessage([&] { storage.open(lib.library()); }), c.message) << c.label;
    EXPECT_TRUE(storage.isClosed()) << c.label;
    EXPECT_FALSE(storage.databaseOpen()) << c.label;
    EXPECT_EQ(contentsOf(lib.library()), before) << c.label;
  }
}

// The counterpart of the empty-database refusals above: with nothing in the photo folder, the same
// empty state is taken as a new library and given the current schema.
TEST(StorageOpen, AnEmptyDatabaseWithNoPhotographsBecomesANewLibrary) {
  test::WorkspaceFixture ws;
  ws.admit();
  ws.makeLibraryFolder();
  PlantStorage storage;
  storage.open(ws.library());
  EXPECT_TRUE(storage.isReady());
  EXPECT_EQ(versionOf(ws.library() / "plants.sqlite"), PlantStorage::kSchemaVersion);
}

TEST(StorageOpen, RefusesASecondOpenAndKeepsTheFirst) {
  test::LibraryFixture lib;
  EXPECT_EQ(stateMessage([&] { lib.storage().open(lib.library()); }), "Storage instance cannot be initialized twice.");
  EXPECT_TRUE(lib.storage().isReady());
  // Reading a row goes through the live connection, which shows that the refused call left it
  // usable and not just flagged as ready.
  EXPECT_EQ(lib.storage().setting("device_id"), lib.storage().deviceId());
}

// A failed open uses the instance up. The second attempt names the right folder and is still
// refused, with the message for opening twice, so a caller has to build a new store to try again.
TEST(StorageOpen, WrongFolderClosesTheStoreForGood) {
  test::LibraryFixture lib;
  test::WorkspaceFixture::makeGeneration(lib.workspace() / "elsewhere");
  PlantStorage storage;
  EXPECT_EQ(stateMessage([&] { storage.open(lib.workspace() / "elsewhere"); }), "Production library location differs.");
  EXPECT_TRUE(storage.isClosed());
  EXPECT_EQ(stateMessage([&] { storage.open(lib.library()); }), "Storage instance cannot be initialized twice.");
  EXPECT_EQ(stateMessage([&] { storage.setting("theme"); }), "Library access is currently unavailable.");
}

// The id is 32 lowercase hexadecimal digits kept in the settings table. Reopening returns the
// stored one; a new one is made only when the row is gone, and it is written back so that later
// opens agree.
TEST(StorageOpen, DeviceIdentityIsKeptOrMadeOnce) {
  test::LibraryFixture lib;
  const std::string first = lib.storage().deviceId();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(lib.reopen().deviceId(), first);

  lib.storage()._operation([&] { lib.storage().db().exec("DELETE FROM settings WHERE key='device_id'"); });
  const std::string second = lib.reopen().deviceId();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_EQ(lib.storage().setting("device_id"), second);
}

// Two separate traces of unfinished work block an open: a pending file in the transaction root and
// a recovery folder inside the library.
TEST(StorageOpen, PendingRecoveryKeepsTheLibraryClosed) {
  {
    test::WorkspaceFixture ws;
    ws.admit();
    ws.makeLibraryFolder();
    test::writeFile(ws.transactionRoot() / "X17D_Pending.json", "{}");
    PlantStorage storage;
    EXPECT_EQ(stateMessage([&] { storage.open(ws.library()); }),
              "Disposable application activation requires explicit recovery.");
    EXPECT_TRUE(storage.isClosed());
  }
  {
    test::WorkspaceFixture ws;
    ws.admit();
    ws.makeLibraryFolder();
    test::RecoveryEvidence::write(ws.library() / "NAS_Phase4E2_Transactions");
    PlantStorage storage;
    const std::string message = stateMessage([&] { storage.open(ws.library()); });
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message is left open and printed on failure.
    EXPECT_EQ(
        message.rfind("A synchronization recovery transaction exists. Database access is blocked. Five Step57", 0), 0u)
        << message;
    EXPECT_EQ(versionOf(ws.library() / "plants.sqlite"), 0);  // never touched
  }
}

// A store that was never opened answers each call with its own reason. Note that db() says "not
// open" here, whereas after a close it says "suspended". Closing such a store is allowed and still
// marks it closed.
TEST(StorageAccess, NewStoreRefusesEverything) {
  PlantStorage storage;
  EXPECT_EQ(stateMessage([&] { storage.setting("theme"); }), "Library access is currently unavailable.");
  EXPECT_EQ(stateMessage([&] { storage.db(); }), "Library database is not open.");
  EXPECT_FALSE(storage.reserveApplicationUpdate());
  EXPECT_EQ(stateMessage([&] { storage.root(); }), "Library store has not been opened.");
  EXPECT_NO_THROW(storage.close());
  EXPECT_TRUE(storage.isClosed());
}

TEST(StorageAccess, SettingsRowsReadAndReplace) {
  test::LibraryFixture lib;
  EXPECT_EQ(lib.storage().setting("theme"), std::nullopt);
  lib.storage().putSetting("theme", "dark");
  lib.storage().putSetting("theme", "light");
  EXPECT_EQ(lib.storage().setting("theme"), "light");
  // A key with quotes is data, never SQL.
  lib.storage().putSetting("x'); DROP TABLE settings; --", "v");
  EXPECT_EQ(lib.storage().setting("x'); DROP TABLE settings; --"), "v");
}

TEST(StorageAccess, OperationCountIsExactAcrossFailuresAndNesting) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  // The exception must reach the caller and the count must still drop, or one failed operation
  // would block close() for good.
  EXPECT_THROW(s._operation([]() -> int { throw StateError("boom"); }), StateError);
  EXPECT_EQ(s.activeOperations(), 0);
  s._operation([&] {
    // An operation may start another on the same thread without deadlock. Each level counts, so
    // the inner one sees 2 and the outer one sees 1 again afterwards.
    s._operation([&] { EXPECT_EQ(s.activeOperations(), 2); });
    EXPECT_EQ(s.activeOperations(), 1);
    // The thread running the operation gets no exemption: reserving or closing from inside would
    // take the database away from the code still using it.
    EXPECT_FALSE(s.reserveApplicationUpdate());
    EXPECT_EQ(stateMessage([&] { s.close(); }), "Library operations are still active.");
  });
  EXPECT_EQ(s.activeOperations(), 0);
  EXPECT_NO_THROW(s.close());
}

TEST(StorageAccess, OperationsOfTwoThreadsNeverInterleave) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto work = [&] {
    for (int i = 0; i < 200; ++i)
      s._operation([&] {
        // fetch_add returns the earlier value, so anything but 0 means the other thread is inside
        // its own operation at that moment. The matching fetch_sub comes last, so the write to the
        // database falls within the watched span.
        if (inside.fetch_add(1) != 0) overlapped = true;
        s.putSetting("counter", std::to_string(i));
        inside.fetch_sub(1);
      });
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(s.activeOperations(), 0);
}

TEST(StorageUpdateReservation, RefusedWhileAnotherThreadOperates) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  {
    // The inner scope matters: its end releases the operation and joins the thread, so the
    // reservation after it meets an idle store.
    HeldOperation held(s);
    // The request is turned down at once instead of waiting for the other thread, and leaves no
    // reservation behind.
    EXPECT_FALSE(s.reserveApplicationUpdate());
    EXPECT_FALSE(s.isUpdateReserved());
    EXPECT_EQ(stateMessage([&] { s.close(); }), "Library operations are still active.");
    EXPECT_EQ(stateMessage([&] { s.beginDisposableMaintenance(); }), "Library operations are still active.");
  }
  // A reservation cannot be taken twice and shuts out ordinary reads and db(), but the connection
  // stays open. That is why cancelling can restore access without reopening anything.
  ASSERT_TRUE(s.reserveApplicationUpdate());
  EXPECT_FALSE(s.reserveApplicationUpdate());
  EXPECT_EQ(stateMessage([&] { s.setting("theme"); }), "Library access is currently unavailable.");
  EXPECT_EQ(stateMessage([&] { s.db(); }), "Library database access is suspended.");
  EXPECT_TRUE(s.databaseOpen());
  s.cancelApplicationUpdateReservation();
  EXPECT_EQ(s.setting("theme"), std::nullopt);
  EXPECT_NO_THROW(s.cancelApplicationUpdateReservation());  // none held: nothing happens

  // Closing for an update needs a reservation held at that moment; the earlier one was cancelled
  // and no longer counts. Once the closure has happened, cancelling is refused because there is no
  // open database to go back to.
  EXPECT_EQ(stateMessage([&] { s.closeForApplicationUpdate(); }), "Application update closure is not authorized.");
  ASSERT_TRUE(s.reserveApplicationUpdate());
  s.closeForApplicationUpdate();
  EXPECT_TRUE(s.isClosed());
  EXPECT_FALSE(s.databaseOpen());
  EXPECT_EQ(stateMessage([&] { s.cancelApplicationUpdateReservation(); }),
            "Application update closure is irreversible.");
}

// Eight threads make 400 attempts in all and exactly one may succeed. If checking and setting were
// separate steps, two threads could both see the store free and both be granted it.
TEST(StorageUpdateReservation, IsATestAndSetAcrossThreads) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (s.reserveApplicationUpdate()) ++granted;
        // These reads keep the operation count moving while others try to reserve. After the grant
        // they throw, and an exception leaving the thread function would end the process.
        try {
          s.setting("theme");
        } catch (const StateError&) {
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted, 1);
  EXPECT_TRUE(s.isUpdateReserved());
  EXPECT_EQ(s.activeOperations(), 0);
}

TEST(StorageClose, WaitsForNoOneAndSucceedsOnceIdle) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  // Declared after the fixture, this is destroyed first, so the thread is joined before the store
  // it uses goes away.
  HeldOperation held(s);
  EXPECT_EQ(stateMessage([&] { s.close(); }), "Library operations are still active.");
  // A refused close must not leave the store half closed; the same call works once the operation
  // ends, and repeating it after that is harmless.
  EXPECT_FALSE(s.isClosed());
  held.release();
  s.close();
  EXPECT_TRUE(s.isClosed());
  EXPECT_NO_THROW(s.close());
  EXPECT_EQ(stateMessage([&] { s.setting("theme"); }), "Library access is currently unavailable.");
  EXPECT_EQ(stateMessage([&] { s.db(); }), "Library database access is suspended.");
}

// Replaces the device id behind the store's back, or just removes it when value is empty. The
// tests call it while the store is suspended and its own connection is closed.
void setDeviceRow(const fs::path& file, const std::optional<std::string>& value) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.exec("DELETE FROM settings WHERE key='device_id'");
  if (value) {
    SQLite::Statement insert(db, "INSERT INTO settings VALUES('device_id',?)");
    insert.bind(1, *value);
    insert.exec();
  }
}

// Suspension closes the connection but keeps the instance, unlike close(), so the same store can
// be reopened. A second suspension is refused with the message for active operations, and a reopen
// without a suspension is refused too.
TEST(StorageMaintenance, SuspendsAndReopensTheSameLibrary) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  s.putSetting("theme", "dark");
  s.beginDisposableMaintenance();
  EXPECT_TRUE(s.isSuspended());
  EXPECT_FALSE(s.databaseOpen());
  EXPECT_EQ(stateMessage([&] { s.setting("theme"); }), "Library access is currently unavailable.");
  EXPECT_EQ(stateMessage([&] { s.beginDisposableMaintenance(); }), "Library operations are still active.");
  EXPECT_FALSE(s.reserveApplicationUpdate());
  s.reopenDisposableMaintenance();
  EXPECT_FALSE(s.isSuspended());
  EXPECT_EQ(s.setting("theme"), "dark");
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Storage is not ready to reopen.");
}

TEST(StorageMaintenance, ReopenRefusesAnotherOrMissingDeviceIdentity) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  const std::string device = s.deviceId();
  s.beginDisposableMaintenance();
  for (const std::optional<std::string>& other :
       {std::optional<std::string>(), std::optional<std::string>("ffffffffffffffffffffffffffffffff")}) {
    setDeviceRow(lib.database(), other);
    EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Reopened library device identity differs.");
    // A refused reopen falls back to the suspended state with no connection and no opening mark,
    // which is what lets the loop, and then the correct id, try again on the same store.
    EXPECT_TRUE(s.isSuspended());
    EXPECT_FALSE(s.databaseOpen());
    EXPECT_FALSE(s.isOpening());
  }
  setDeviceRow(lib.database(), device);
  s.reopenDisposableMaintenance();
  EXPECT_EQ(s.setting("device_id"), device);
}

// The reopen takes an earlier check of the run for its own only while the
// file has the identity and change counter that check saw. The database
// breaks a foreign key, so the reopen's own check refuses it.
TEST(StorageMaintenance, ReopenTakesAnEarlierCheckOnlyForTheBytesItSaw) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  s._operation([&] {
    // Enforcement is switched off just long enough to insert a photo whose plant does not exist.
    // This gives a well-formed file that only a check of its contents can reject.
    s.db().exec(
        "PRAGMA foreign_keys=OFF; INSERT INTO photos(id,plant_id,category,file_name,updated_at) "
        "VALUES('p','ghost','leaf','p.jpg',1); PRAGMA foreign_keys=ON;");
  });
  s.beginDisposableMaintenance();
  // Both values are read after the suspension, when the store's connection is closed and can no
  // longer change the file.
  const platform::FileIdentity identity = *platform::regularFileIdentity(lib.database());
  const uint32_t counter = *platform::sqliteChangeCounter(lib.database());
  platform::FileIdentity otherTimes = identity;
  // One nanosecond is the smallest possible difference, so the times have to match exactly.
  otherTimes.changedNs += 1;
  const std::string refused = "Reopened database failed integrity validation.";
  struct Case {
    const char* name;
    std::optional<PlantStorage::CheckedDatabase> checked;
    std::string outcome;
  };
  // The accepted row must stay last because it reopens the store, and a further reopen would be
  // refused for that reason instead. The refused rows must not write to the file either, or its
  // identity would no longer match by then.
  const std::vector<Case> cases = {
      {"no earlier check", std::nullopt, refused},
      {"another change counter", PlantStorage::CheckedDatabase{identity, counter + 1}, refused},
      {"another change time", PlantStorage::CheckedDatabase{otherTimes, counter}, refused},
      {"the bytes the check saw", PlantStorage::CheckedDatabase{identity, counter}, "(passed)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(row.checked); }), row.outcome);
  }
  EXPECT_TRUE(s.databaseOpen());
}

// Reopening is stricter than open(): an empty file is not turned into a new library, version 2 is
// not upgraded and a missing file is not created. After each refusal the store stays suspended, so
// putting the saved bytes back is enough to recover.
TEST(StorageMaintenance, ReopenNeverCreatesOrMigrates) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  s.beginDisposableMaintenance();
  const std::string saved = test::readFile(lib.database());

  fs::remove(lib.database());
  test::writeFile(lib.database(), "");
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Maintenance cannot create a new library.");
  {
    fs::remove(lib.database());
    test::writeFile(lib.database(), saved);
    // The block ends this connection before the store tries the file.
    SQLite::Database db(lib.database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA user_version = 2");
  }
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Maintenance cannot migrate the library.");
  fs::remove(lib.database());
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Production library database missing or linked.");
  test::writeFile(lib.database(), saved);
  s.reopenDisposableMaintenance();
  EXPECT_TRUE(s.databaseOpen());
}

TEST(StorageMaintenance, StateRulesOfBeginAndReopen) {
  test::LibraryFixture lib;
  PlantStorage& s = lib.storage();
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Storage is not ready to reopen.");
  ASSERT_TRUE(s.reserveApplicationUpdate());
  EXPECT_EQ(stateMessage([&] { s.beginDisposableMaintenance(); }), "Library operations are still active.");
  // The store is not suspended here either, yet the message is about the reservation, so that
  // condition is tested first.
  EXPECT_EQ(stateMessage([&] { s.reopenDisposableMaintenance(); }), "Application update reservation is active.");
  s.cancelApplicationUpdateReservation();
  // Pending recovery is noticed before anything is closed: the refused call leaves the store
  // unsuspended with its connection open.
  test::writeFile(lib.transactionRoot() / "X17D_Pending.json", "{}");
  EXPECT_EQ(stateMessage([&] { s.beginDisposableMaintenance(); }),
            "Disposable application activation requires explicit recovery.");
  EXPECT_FALSE(s.isSuspended());
  EXPECT_TRUE(s.databaseOpen());
  fs::remove(lib.transactionRoot() / "X17D_Pending.json");
  s.close();
  EXPECT_EQ(stateMessage([&] { s.beginDisposableMaintenance(); }), "Storage is not ready for maintenance.");
}

}  // namespace
}  // namespace hvl
