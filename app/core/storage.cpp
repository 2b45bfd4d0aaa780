#include "app/core/storage.h"

#include <algorithm>
#include <cerrno>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/parallel_rows.h"
#include "app/core/production_guards.h"
#include "app/core/startup_recovery_gate.h"
#include "app/core/type_error.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"

namespace hvl {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

// Entries carry two JSON texts each; photo rows decode in no time.
template <>
struct DecodesSlowly<Plant> : std::true_type {};

namespace {

constexpr const char* kUnavailable = "Library access is currently unavailable.";
constexpr const char* kStillActive = "Library operations are still active.";

int userVersion(SQLite::Database& db) {
  SQLite::Statement query(db, "PRAGMA user_version");
  query.executeStep();
  return query.getColumn(0).getInt();
}

void setUserVersion(SQLite::Database& db, int version) {
  // A pragma takes no bound parameter; the value is our own constant.
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

void createSchema(SQLite::Database& db) {
  for (const std::string& statement : PlantStorage::schemaStatements()) db.exec(statement);
}

void upgradeSchema(SQLite::Database& db, int old) {
  if (old < 2) {
    db.exec("ALTER TABLE photos ADD COLUMN credit TEXT NOT NULL DEFAULT ''");
    db.exec("ALTER TABLE photos ADD COLUMN source TEXT NOT NULL DEFAULT ''");
  }
  if (old < 3) {
    db.exec("DROP INDEX IF EXISTS photo_category_idx");
    db.exec("CREATE INDEX IF NOT EXISTS photo_plant_category_idx ON photos(plant_id,category)");
  }
}

// A generation's database is at most 128 MiB.
constexpr int64_t kReopenCheckCacheKiB = 128 * 1024;
constexpr const char* kDamagedDatabase = "Library database failed its integrity check.";
constexpr const char* kEmptyDatabaseBesidePhotos = "Library database is empty but photographs exist.";

// Exactly one row "ok". SQLite reports some damage (a header that is not a
// database's, an unreadable page) by failing the statement instead.
bool passesQuickCheck(SQLite::Database& db) {
  try {
    SQLite::Statement check(db, "PRAGMA quick_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return false;
    return !check.executeStep();
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return false;
    throw;
  }
}

// A database without schema beside photographs is a lost library, not a new one.
bool holdsAnyEntry(const fs::path& dir) {
  return platform::kindOf(dir) == platform::EntryKind::directory && !platform::listNames(dir).empty();
}

std::unique_ptr<SQLite::Database> connect(const fs::path& file) {
  return std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW);
}

// A scan of a whole table leaves the connection's page cache full of its
// pages, which the next small queries rarely need; held for the session they
// would cost as much as a few thousand entries.
void releaseScanCache(SQLite::Database& db) { sqlite3_db_release_memory(db.getHandle()); }

// What the reading thread keeps of one plants row for a decoding thread: where
// its six texts lie in the text buffer of its chunk, its three integers, or
// the type error that reading it met (thrown in its place, so the first
// failure is still that of the first bad row). One buffer per chunk rather
// than one per row leaves the allocator nothing to scatter.
struct PlantRowCopy {
  std::shared_ptr<const std::string> texts;
  size_t begin = 0;
  uint32_t ends[6] = {};  // from begin
  int64_t integers[3] = {};
  std::exception_ptr error;
};

struct DecodePlantRow {
  Plant operator()(const PlantRowCopy& copy) const {
    if (copy.error) std::rethrow_exception(copy.error);
    const std::string_view texts = std::string_view(*copy.texts).substr(copy.begin);
    auto text = [&](int i) {
      const uint32_t begin = i == 0 ? 0 : copy.ends[i - 1];
      return texts.substr(begin, copy.ends[i] - begin);
    };
    Plant::RowView row;
    row.id = text(0);
    row.latin = text(1);
    row.common = text(2);
    row.fields_json = text(3);
    row.traits_json = text(4);
    row.updated_by = text(5);
    row.updated_at = copy.integers[0];
    row.created_at = copy.integers[1];
    row.deleted = copy.integers[2];
    return Plant::fromRow(row, chunkFieldTexts());
  }
  // A chunk's field texts go to one buffer, in row order: a search over the
  // library then reads them as a few long runs of memory, and no entry
  // leaves a buffer of its own behind. Decoded texts are never longer than
  // their JSON, so the buffer is made once.
  static void startChunk(const std::vector<PlantRowCopy>& rows) {
    size_t json = 0;
    for (const PlantRowCopy& row : rows) json += row.ends[3] - row.ends[2];
    std::string& texts = chunkFieldTexts();
    texts = std::string();
    texts.reserve(json);
  }
  static void finishChunk(Plant* plants, size_t count) {
    std::vector<FieldMap*> maps(count);
    for (size_t i = 0; i < count; ++i) maps[i] = &plants[i].fields;
    std::string& texts = chunkFieldTexts();
    texts.shrink_to_fit();
    FieldMap::share(maps.data(), count, std::move(texts));
    texts = std::string();
  }
  static std::string& chunkFieldTexts() {
    thread_local std::string texts;
    return texts;
  }
};

// Every row of a plants query as entries, with the checks of
// Plant::fromRow(SqlRow) in its column order.
std::vector<Plant> readPlants(SQLite::Statement& query) {
  static constexpr const char* kTexts[6] = {"id", "latin", "common", "fields_json", "traits_json", "updated_by"};
  static constexpr const char* kIntegers[3] = {"updated_at", "created_at", "deleted"};
  auto columnOf = [&](const char* name) {
    for (int i = 0; i < query.getColumnCount(); ++i)
      if (query.getColumnName(i) == std::string_view(name)) return i;
    return -1;
  };
  int texts[6], integers[3];
  for (int c = 0; c < 6; ++c) texts[c] = columnOf(kTexts[c]);
  for (int c = 0; c < 3; ++c) integers[c] = columnOf(kIntegers[c]);

  using Decoder = RowDecoder<Plant, PlantRowCopy, DecodePlantRow>;
  Decoder decoder;
  // The decoder hands each full chunk to a thread; its rows' texts then stay
  // as they are, so the next chunk starts a buffer of its own.
  std::shared_ptr<std::string> buffer;
  size_t rows = 0, lastSize = 0;
  while (query.executeStep()) {
    if (rows++ % Decoder::kChunk == 0) {
      if (buffer) lastSize = buffer->size();
      buffer = std::make_shared<std::string>();
      buffer->reserve(lastSize + lastSize / 8);
    }
    PlantRowCopy copy;
    try {
      copy.begin = buffer->size();
      for (int c = 0; c < 6; ++c) {
        const SQLite::Column column = query.getColumn(std::max(texts[c], 0));
        if (texts[c] < 0 || column.getType() != SQLITE_TEXT)
          throw TypeError(std::string("Column '") + kTexts[c] + "' must be a text.");
        buffer->append(column.getText(), size_t(column.getBytes()));
        copy.ends[c] = uint32_t(buffer->size() - copy.begin);
      }
      for (int c = 0; c < 3; ++c) {
        const SQLite::Column column = query.getColumn(std::max(integers[c], 0));
        if (integers[c] < 0 || column.getType() != SQLITE_INTEGER)
          throw TypeError(std::string("Column '") + kIntegers[c] + "' must be an integer.");
        copy.integers[c] = column.getInt64();
      }
      copy.texts = buffer;
    } catch (const TypeError&) {
      copy = PlantRowCopy();
      copy.error = std::current_exception();
      decoder.add(std::move(copy));
      break;
    }
    decoder.add(std::move(copy));
  }
  return decoder.finish();
}

// SQLite's NOCASE collation: the common bytes with ASCII letters folded, then
// the shorter text first.
int compareNoCase(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : int(c); };
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // SQLite's loop also stops at a NUL in the first text, comparing it as a byte.
  while (i < n && a[i] != 0 && fold(a[i]) == fold(b[i])) ++i;
  if (i < n)
    if (const int difference = fold(a[i]) - fold(b[i])) return difference;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Rows read in table order and sorted here keep the order "ORDER BY latin
// COLLATE NOCASE" gives through plant_name_idx (name, then row id), without
// a lookup into the table for every index entry.
void sortByLatinNoCase(std::vector<Plant>& plants) {
  std::vector<size_t> order(plants.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compareNoCase(plants[a].latin, plants[b].latin) < 0; });
  std::vector<Plant> sorted;
  sorted.reserve(plants.size());
  for (size_t i : order) sorted.push_back(std::move(plants[i]));
  plants = std::move(sorted);
}

template <class T>
std::vector<T> readAll(SQLite::Statement& query) {
  if constexpr (!DecodesSlowly<T>::value) {
    // Decoded as read, through one reused row.
    std::vector<T> out;
    std::shared_ptr<const SqlRow::Names> names;
    SqlRow row;
    while (query.executeStep()) {
      SqlRow::readInto(query, names, row);
      out.push_back(T::fromRow(row));
    }
    return out;
  }
  RowDecoder<T> decoder;
  std::shared_ptr<const SqlRow::Names> names;
  while (query.executeStep()) decoder.add(SqlRow::read(query, names));
  return decoder.finish();
}

}  // namespace

const std::vector<std::string>& PlantStorage::schemaStatements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE plants(\n      id TEXT PRIMARY KEY, latin TEXT NOT NULL, common TEXT NOT NULL,\n"
      "      fields_json TEXT NOT NULL, traits_json TEXT NOT NULL,\n"
      "      created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL,\n"
      "      updated_by TEXT NOT NULL,deleted INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX plant_name_idx ON plants(latin COLLATE NOCASE)",
      "CREATE TABLE photos(\n      id TEXT PRIMARY KEY,plant_id TEXT NOT NULL,category TEXT NOT NULL,\n"
      "      file_name TEXT NOT NULL,updated_at INTEGER NOT NULL,\n"
      "      credit TEXT NOT NULL DEFAULT '',source TEXT NOT NULL DEFAULT '',\n"
      "      FOREIGN KEY(plant_id) REFERENCES plants(id))",
      "CREATE INDEX photo_plant_category_idx ON photos(plant_id,category)",
      "CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
      "CREATE TABLE audit(\n      seq INTEGER PRIMARY KEY AUTOINCREMENT,plant_id TEXT,\n"
      "      event TEXT NOT NULL,at INTEGER NOT NULL,details TEXT NOT NULL)",
  };
  return statements;
}

PlantStorage::PlantStorage(const Clock& clock) : _clock(clock) {}

PlantStorage::~PlantStorage() = default;

PlantStorage::OperationScope::OperationScope(PlantStorage& store) : _store(store) {
  {
    Lock lock(_store._stateLock);
    need(!_store._suspended && !_store._closed && _store._database != nullptr, kUnavailable);
    ++_store._activeOperations;
  }
  try {
    _store._operationLock.lock();
  } catch (...) {
    Lock lock(_store._stateLock);
    --_store._activeOperations;
    throw;
  }
}

PlantStorage::OperationScope::~OperationScope() {
  _store._operationLock.unlock();
  Lock lock(_store._stateLock);
  --_store._activeOperations;
}

void PlantStorage::_configure(SQLite::Database& database) {
  database.exec("PRAGMA foreign_keys = ON");
  database.exec("PRAGMA journal_mode = DELETE");
  database.exec("PRAGMA synchronous = FULL");
}

void PlantStorage::open(const fs::path& root) {
  {
    Lock lock(_stateLock);
    need(!_ready && !_opening && !_closed, "Storage instance cannot be initialized twice.");
    _opening = true;
  }
  try {
    HvlProductionStorage::requireLibrary(root);
    {
      Lock lock(_stateLock);
      _root = root;
    }
    _checkRecovery();

    // A damaged library is refused before anything in it is created or written.
    std::unique_ptr<SQLite::Database> database = connect(root / "plants.sqlite");
    need(passesQuickCheck(*database), kDamagedDatabase);
    const int old = userVersion(*database);
    need(old != 0 || !holdsAnyEntry(root / "photos"), kEmptyDatabaseBesidePhotos);

    fs::create_directories(root / "photos");
    {
      Lock lock(_stateLock);
      _photoDir = root / "photos";
    }
    if (old < kSchemaVersion) {
      SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::IMMEDIATE);
      if (old == 0)
        createSchema(*database);
      else
        upgradeSchema(*database, old);
      setUserVersion(*database, kSchemaVersion);
      transaction.commit();
    }
    _configure(*database);
    {
      Lock lock(_stateLock);
      _database = std::move(database);
    }

    // Written only when new: rewriting the same value would still change the
    // database file, and with it the generation fingerprint, at every start.
    const std::optional<std::string> stored = setting("device_id");
    const std::string id = stored.value_or(newToken());
    if (!stored) putSetting("device_id", id);
    Lock lock(_stateLock);
    _deviceId = id;
    _ready = true;
    _opening = false;
  } catch (...) {
    std::unique_ptr<SQLite::Database> dropped;
    {
      Lock lock(_stateLock);
      dropped = std::move(_database);
      _closed = true;
      _opening = false;
    }
    throw;
  }
}

SQLite::Database& PlantStorage::db() {
  Lock lock(_stateLock);
  need(!_suspended && !_closed, "Library database access is suspended.");
  need(_database != nullptr, "Library database is not open.");
  return *_database;
}

bool PlantStorage::databaseOpen() const {
  Lock lock(_stateLock);
  return _database != nullptr;
}

std::optional<std::string> PlantStorage::setting(const std::string& key) {
  return _operation([&]() -> std::optional<std::string> {
    SQLite::Statement query(db(), "SELECT value FROM settings WHERE key=? LIMIT 1");
    query.bind(1, key);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  });
}

void PlantStorage::setWriteGate(std::function<void()> gate) {
  Lock lock(_stateLock);
  _writeGate = std::move(gate);
}

void PlantStorage::requireWritable() const {
  std::function<void()> gate;
  {
    Lock lock(_stateLock);
    gate = _writeGate;
  }
  // Called outside the state lock: the gate may read the owner's flags.
  if (gate) gate();
}

void PlantStorage::putSetting(const std::string& key, const std::string& value) {
  requireWritable();
  _operation([&] {
    SQLite::Statement insert(db(), "INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)");
    insert.bind(1, key);
    insert.bind(2, value);
    insert.exec();
  });
}

bool PlantStorage::reserveApplicationUpdate() {
  Lock lock(_stateLock);
  if (!_ready || _opening || _closed || _suspended || _updateReserved || _activeOperations != 0 || !_database)
    return false;
  _updateReserved = true;
  _suspended = true;
  return true;
}

void PlantStorage::cancelApplicationUpdateReservation() {
  Lock lock(_stateLock);
  if (!_updateReserved) return;
  need(!_closed, "Application update closure is irreversible.");
  need(!_opening && _activeOperations == 0 && _suspended && _database,
       "Application update reservation cannot be released.");
  _updateReserved = false;
  _suspended = false;
}

void PlantStorage::closeForApplicationUpdate() {
  Lock lock(_stateLock);
  need(_updateReserved && _suspended && !_opening && !_closed && _activeOperations == 0,
       "Application update closure is not authorized.");
  close();
}

void PlantStorage::close() {
  std::unique_ptr<SQLite::Database> dropped;
  Lock lock(_stateLock);
  need(!_opening && _activeOperations == 0, kStillActive);
  _closed = true;
  dropped = std::move(_database);
}

void PlantStorage::beginDisposableMaintenance() {
  std::unique_ptr<SQLite::Database> dropped;
  Lock lock(_stateLock);
  need(_ready && !_opening && !_closed, "Storage is not ready for maintenance.");
  _requireDisposableMaintenanceRoot();
  need(!_suspended && _activeOperations == 0, kStillActive);
  _checkRecovery();
  db();
  _suspended = true;
  dropped = std::move(_database);
}

void PlantStorage::reopenDisposableMaintenance(const std::optional<CheckedDatabase>& checked) {
  Lock lock(_stateLock);
  need(!_updateReserved, "Application update reservation is active.");
  _requireDisposableMaintenanceRoot();
  need(_suspended && !_opening && !_closed && !_database && _activeOperations == 0, "Storage is not ready to reopen.");
  _checkRecovery();
  const fs::path root = *_root;
  need(platform::kindOf(root / "plants.sqlite") == platform::EntryKind::file, "Existing library database is required.");
  need(platform::kindOf(root / "photos") == platform::EntryKind::directory,
       "Existing photograph directory is required.");
  _opening = true;
  try {
    _checkRecovery();
    const fs::path file = root / "plants.sqlite";
    auto stillChecked = [&] {
      const std::optional<platform::FileIdentity> identity = platform::regularFileIdentity(file);
      return checked && identity == checked->identity && platform::sqliteChangeCounter(file) == checked->changeCounter;
    };
    const bool knownBefore = stillChecked();
    std::unique_ptr<SQLite::Database> database = connect(file);
    const int version = userVersion(*database);
    need(version != 0, "Maintenance cannot create a new library.");
    need(version >= kSchemaVersion, "Maintenance cannot migrate the library.");
    _configure(*database);

    // A check of these very bytes earlier in the run stands for this one.
    if (!(knownBefore && stillChecked())) {
      // Room for every page while checking, so that the foreign key check
      // finds the pages the integrity check read; the connection's usual
      // cache comes back afterwards.
      const int usualCache = database->execAndGet("PRAGMA cache_size").getInt();
      const int64_t checkCacheKiB = std::min<int64_t>(
          int64_t(platform::regularFileSize(root / "plants.sqlite").value_or(0) / 1024) + 64, kReopenCheckCacheKiB);
      database->exec("PRAGMA cache_size=-" + std::to_string(checkCacheKiB));
      bool intact = false;
      {
        SQLite::Statement check(*database, "PRAGMA integrity_check");
        if (check.executeStep()) {
          const bool ok = check.getColumn(0).getString() == "ok";
          intact = ok && !check.executeStep();
        }
      }
      if (intact) {
        SQLite::Statement check(*database, "PRAGMA foreign_key_check");
        intact = !check.executeStep();
      }
      database->exec("PRAGMA cache_size=" + std::to_string(usualCache));
      need(intact, "Reopened database failed integrity validation.");
    }

    std::vector<std::string> identities;
    {
      SQLite::Statement query(*database, "SELECT value FROM settings WHERE key=?");
      query.bind(1, "device_id");
      while (query.executeStep()) identities.push_back(query.getColumn(0).getString());
    }
    need(identities.size() == 1 && identities.front() == *_deviceId, "Reopened library device identity differs.");

    HvlProductionStorage::requireLibrary(root);
    _checkRecovery();
    _database = std::move(database);
    _suspended = false;
    _opening = false;
  } catch (...) {
    _opening = false;
    throw;
  }
}

void PlantStorage::_checkRecovery() const {
  const fs::path library = root();
  HvlProductionStorage::checkPendingActivation(library);
  const StartupRecoveryDecision decision = StartupRecoveryGate::inspectDirectory(library);
  need(decision.isClear(), decision.message);
}

void PlantStorage::_requireDisposableMaintenanceRoot() const { HvlProductionStorage::requireLibrary(root()); }

const fs::path& PlantStorage::root() const {
  Lock lock(_stateLock);
  need(_root.has_value(), "Library store has not been opened.");
  return *_root;
}

const fs::path& PlantStorage::photoDir() const {
  Lock lock(_stateLock);
  need(_photoDir.has_value(), "Library store has not been opened.");
  return *_photoDir;
}

const std::string& PlantStorage::deviceId() const {
  Lock lock(_stateLock);
  need(_deviceId.has_value(), "Library store has not been opened.");
  return *_deviceId;
}

bool PlantStorage::isReady() const {
  Lock lock(_stateLock);
  return _ready;
}
bool PlantStorage::isOpening() const {
  Lock lock(_stateLock);
  return _opening;
}
bool PlantStorage::isSuspended() const {
  Lock lock(_stateLock);
  return _suspended;
}
bool PlantStorage::isUpdateReserved() const {
  Lock lock(_stateLock);
  return _updateReserved;
}
bool PlantStorage::isClosed() const {
  Lock lock(_stateLock);
  return _closed;
}
int PlantStorage::activeOperations() const {
  Lock lock(_stateLock);
  return _activeOperations;
}

std::vector<Plant> PlantStorage::allPlants(bool includeDeleted) {
  return _operation([&] {
    const char* where = includeDeleted ? "" : " WHERE deleted=0";
    SQLite::Statement query(db(), std::string("SELECT * FROM plants") + where + " ORDER BY rowid");
    std::vector<Plant> plants = readPlants(query);
    releaseScanCache(db());
    sortByLatinNoCase(plants);
    return plants;
  });
}

std::optional<Plant> PlantStorage::byId(const std::string& id) {
  return _operation([&]() -> std::optional<Plant> {
    SQLite::Statement query(db(), "SELECT * FROM plants WHERE id=?");
    query.bind(1, id);
    if (!query.executeStep()) return std::nullopt;
    return Plant::fromRow(SqlRow::read(query));
  });
}

std::vector<Photo> PlantStorage::photos(const std::string& plantId) {
  return _operation([&] {
    SQLite::Statement query(db(), "SELECT * FROM photos WHERE plant_id=?");
    query.bind(1, plantId);
    return readAll<Photo>(query);
  });
}

std::vector<Photo> PlantStorage::everyPhoto() {
  return _operation([&] {
    SQLite::Statement query(db(), "SELECT * FROM photos");
    std::vector<Photo> photos = readAll<Photo>(query);
    releaseScanCache(db());
    return photos;
  });
}

bool PlantStorage::latinExists(const std::string& latin, const std::optional<std::string>& exceptId,
                               const std::string& kind) {
  return _operation([&] {
    // NOCASE folds exactly the ASCII letters that SQL lower() folds, so the
    // first term selects the same rows through plant_name_idx instead of a
    // scan of every entry; the second states the rule itself.
    SQLite::Statement query(db(),
                            "SELECT * FROM plants WHERE latin=?1 COLLATE NOCASE AND lower(latin)=lower(?1) "
                            "AND deleted=0");
    query.bind(1, text::trim(latin));
    while (query.executeStep()) {
      const Plant other = Plant::fromRow(SqlRow::read(query));
      if (exceptId && other.id == *exceptId) continue;
      if (EntryTypes::kind(other) == kind) return true;
    }
    return false;
  });
}

Presentations PlantStorage::readPhotoPresentation(const std::vector<Photo>& photos) {
  return _operation([&] {
    Presentations rows;
    SQLite::Statement table(db(), "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    table.bind(1, "photo_presentation");
    if (table.executeStep()) {
      SQLite::Statement query(db(), "SELECT * FROM photo_presentation");
      rows = readAll<PhotoPresentation>(query);
    }
    return PhotoPresentationTransfer::snapshot(rows, photos);
  });
}

void PlantStorage::writeAudit(const std::string& plantId, const std::string& event, int64_t at,
                              const std::string& details) {
  SQLite::Statement insert(db(), "INSERT INTO audit(plant_id,event,at,details) VALUES(?,?,?,?)");
  insert.bind(1, plantId);
  insert.bind(2, event);
  insert.bind(3, static_cast<int64_t>(at));
  insert.bind(4, details);
  insert.exec();
}

void PlantStorage::save(Plant& plant, const std::string& event) {
  requireWritable();
  _operation([&] {
    need(!text::trim(plant.latin).empty(), "A name is required.");
    // The name check and the write share one transaction and one guarded
    // operation, so no other writer can take the name in between.
    SQLite::Transaction transaction(db(), SQLite::TransactionBehavior::IMMEDIATE);
    need(!latinExists(plant.latin, plant.id, EntryTypes::kind(plant)),
         "This name already exists within the selected entry category.");
    plant.updated_at = _clock.now();
    plant.updated_by = deviceId();
    plant.fields.set("2", text::trim(plant.latin));
    plant.fields.set("4", text::trim(plant.common));
    const SqlRow row = plant.toRow();
    SQLite::Statement write(db(), insertStatementFor("INSERT OR REPLACE", "plants", row));
    bindRow(write, row);
    write.exec();
    Json details = Json::object();
    details["latin"] = plant.latin;
    writeAudit(plant.id, event, plant.updated_at, jsonText(details));
    transaction.commit();
  });
}

void PlantStorage::erase(Plant& plant) {
  requireWritable();
  _operation([&] {
    plant.deleted = true;
    save(plant, "delete");
  });
}

Photo PlantStorage::addPhoto(const Plant& plant, const std::string& category, std::string_view bytes,
                             const std::string& extension, const std::string& credit, const std::string& source) {
  requireWritable();
  return _operation([&] {
    const std::string ext = text::lower(extension);
    need(ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp", "Use JPG, PNG or WebP images.");
    need(!bytes.empty() && bytes.size() <= kMaxPhotoBytes, "Photograph must be between 1 byte and 25 MB.");
    need(isPhotoCategory(category), "Unsupported photograph category.");
    need(byId(plant.id).has_value(), "Save the plant before adding photographs.");
    const std::string id = newToken();
    const std::string fileName = id + "." + ext;
    const int64_t now = _clock.now();
    Photo photo(id, plant.id, category, fileName, now, credit, source);

    const fs::path file = photoDir() / fileName;
    auto removeWritten = [&] {
      std::error_code ignored;
      fs::remove(file, ignored);
    };
    try {
      // The file is written, flushed and its folder flushed; a failure of any
      // of these after the file exists removes it below.
      platform::createExclusive(file, bytes);
      SQLite::Transaction transaction(db(), SQLite::TransactionBehavior::IMMEDIATE);
      const SqlRow row = photo.toRow();
      SQLite::Statement insert(db(), insertStatementFor("INSERT", "photos", row));
      bindRow(insert, row);
      insert.exec();
      writeAudit(plant.id, "photo-add:" + category, now, fileName);
      transaction.commit();
    } catch (const FileSystemError& e) {
      // Exclusive creation refuses a name that is taken: that file is not ours.
      if (e.osError() != EEXIST) removeWritten();
      throw;
    } catch (...) {
      removeWritten();
      throw;
    }
    return photo;
  });
}

Photo PlantStorage::deletePhoto(const std::string& plantId, const std::string& category, const std::string& photoId) {
  requireWritable();
  return _operation([&] { return PhotoPresentationStore(db(), _clock).deletePhoto(plantId, category, photoId); });
}

Presentations PlantStorage::reorderPhotos(const std::string& plantId, const std::string& category,
                                          const std::vector<std::string>& orderedIds) {
  requireWritable();
  return _operation([&] { return PhotoPresentationStore(db(), _clock).reorder(plantId, category, orderedIds); });
}

Presentations PlantStorage::setPrimaryPhoto(const std::string& plantId, const std::string& category,
                                            const std::string& photoId) {
  requireWritable();
  return _operation([&] { return PhotoPresentationStore(db(), _clock).selectPrimary(plantId, category, photoId); });
}

fs::path PlantStorage::photoFile(const Photo& photo) const { return photoDir() / photo.file_name(); }

}  // namespace hvl
