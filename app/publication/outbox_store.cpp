#include "app/publication/outbox_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <set>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/batch_builder.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_schema.h"
#include "app/sync/publication_snapshot.h"

namespace hvl {

using platform::EntryKind;

namespace {

fs::path sidecar(const fs::path& store, const char* suffix) { return fs::path(store.string() + suffix); }

// A rollback journal SQLite does not replay: empty, or its first byte zero
// (SQLite's own test). Under synchronous=FULL a journal's magic stays zeroed
// until it is synced at COMMIT, so a cut before that leaves such a journal
// beside an untouched store.
bool isInertJournal(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) return false;
  char first = 0;
  in.read(&first, 1);
  return in.gcount() == 0 || first == '\0';
}

// The tables the pending batch is rebuilt from (see batchRows).
bool isBatchTable(const char* name) {
  if (!name) return false;
  for (const char* table : {"state", "pending", "x18_file_backed", "x18_chunks", "x18_chunk_binding"})
    if (std::strcmp(name, table) == 0) return true;
  return false;
}

// Set by the authorizer while a transaction prepares a statement that may
// change the batch's rows or the schema they are listed from.
int flagBatchWrites(void* flag, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
      if (isBatchTable(first)) *static_cast<bool*>(flag) = true;
      break;
    default:
      (void)second;
      *static_cast<bool*>(flag) = true;
  }
  return SQLITE_OK;
}

// Every row of the tables the pending batch is rebuilt from, each value with
// its type and length, so equal text means equal rows.
std::string batchRows(SQLite::Database& db) {
  static constexpr const char* kTables[][2] = {{"state", "SELECT * FROM state ORDER BY rowid"},
                                               {"pending", "SELECT * FROM pending ORDER BY rowid"},
                                               {"x18_file_backed", "SELECT * FROM x18_file_backed ORDER BY rowid"},
                                               {"x18_chunks", "SELECT * FROM x18_chunks ORDER BY rowid"},
                                               {"x18_chunk_binding", "SELECT * FROM x18_chunk_binding ORDER BY rowid"}};
  // One listing of the tables instead of a lookup per table.
  std::set<std::string, std::less<>> present;
  {
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table'");
    while (tables.executeStep()) present.insert(tables.getColumn(0).getString());
  }
  std::string rows;
  for (const auto& [table, select] : kTables) {
    rows += table;
    if (!present.contains(std::string_view(table))) {
      rows += "-\n";
      continue;
    }
    rows += "+\n";
    // The raw statement: a column object per value costs more than the value.
    sqlite3_stmt* raw = nullptr;
    if (const int code = sqlite3_prepare_v2(db.getHandle(), select, -1, &raw, nullptr); code != SQLITE_OK)
      throw SQLite::Exception(db.getHandle(), code);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    const int columns = sqlite3_column_count(raw);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        const int type = sqlite3_column_type(raw, i);
        rows += char('0' + type);
        std::string_view value;
        std::string number;
        if (type == SQLITE_NULL) continue;
        if (type == SQLITE_INTEGER) {
          number = std::to_string(sqlite3_column_int64(raw, i));
          value = number;
        } else if (type == SQLITE_FLOAT) {
          const double real = sqlite3_column_double(raw, i);
          number.assign(reinterpret_cast<const char*>(&real), sizeof real);
          value = number;
        } else {
          const void* bytes = sqlite3_column_blob(raw, i);
          value = std::string_view(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(raw, i)));
        }
        rows += std::to_string(value.size());
        rows += ':';
        rows += value;
      }
      rows += '\n';
    }
    if (step != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), step);
  }
  return rows;
}

}  // namespace

std::optional<OutboxRunCache::StoreState> OutboxRunCache::stateOf(const fs::path& store) {
  const std::optional<FileIdentity> identity = platform::regularFileIdentity(store);
  if (!identity) return std::nullopt;
  const std::optional<uint32_t> counter = platform::sqliteChangeCounter(store);
  if (!counter) return std::nullopt;
  return StoreState{store.string(), *identity, *counter};
}

std::shared_ptr<const Json> OutboxRunCache::payloadOf(const PublicationBatch& batch, const char* message) {
  OutboxRunCache* cache = active();
  if (cache && cache->decoded && cache->decodedText == batch.payload()) return cache->decoded;
  auto decoded = std::make_shared<const Json>(parseJson(batch.payload(), message));
  if (cache) {
    cache->decodedText = batch.payload();
    cache->decoded = decoded;
  }
  return decoded;
}

void OutboxStore::_guard() const { outbox_sql::_root(_folder, outbox_sql::kOutboxFolder); }

OutboxRunCache::KeepConnections::KeepConnections(OutboxRunCache& cache)
    : _cache(cache), _before(cache.keepConnections) {
  _cache.keepConnections = true;
}

OutboxRunCache::KeepConnections::~KeepConnections() {
  _cache.keepConnections = _before;
  if (!_before) {
    _cache.idleConnection.reset();
    _cache.idleStore.reset();
  }
}

void OutboxConnectionRelease::operator()(SQLite::Database* db) const noexcept {
  std::unique_ptr<SQLite::Database> owned(db);
  OutboxRunCache* cache = OutboxRunCache::active();
  // What was guarded on this connection was guarded for this open only.
  if (cache) cache->mediaRootOpen = -1;
  if (!keep || !cache || !cache->keepConnections || std::uncaught_exceptions() > exceptions) return;
  // Only a connection at rest: no transaction, no statement left open.
  sqlite3* handle = db->getHandle();
  if (!sqlite3_get_autocommit(handle) || sqlite3_next_stmt(handle, nullptr)) return;
  try {
    std::optional<OutboxRunCache::StoreState> state = OutboxRunCache::stateOf(db->getFilename());
    if (!state) return;
    cache->idleConnection.reset();
    cache->idleStore = std::move(state);
    cache->idleConnection.reset(owned.release());
  } catch (...) {
    cache->idleStore.reset();
  }
}

OutboxConnection OutboxStore::_open() const {
  _guard();
  const fs::path store = _path(storeName);
  outbox_sql::_plainFile(store);
  const fs::path journal = sidecar(store, "-journal");
  for (const char* suffix : {"-wal", "-shm"})
    needFormat(platform::isAbsent(sidecar(store, suffix)), "Unexpected database sidecar");
  // A journal left by a crash inside a write transaction is hot: SQLite
  // replays it on the first read below, which brings back the state before
  // that transaction. Anything at that name but a plain file is refused.
  const bool hadJournal = !platform::isAbsent(journal);
  needFormat(!hadJournal || (platform::kindOf(journal) == EntryKind::file && platform::resolvesToItself(journal)),
             "Unexpected database sidecar");

  // Within a run the check is skipped while the store is as the run last
  // knew it sound; a journal at open is always checked in full.
  OutboxRunCache* cache = OutboxRunCache::active();
  const std::optional<OutboxRunCache::StoreState> before =
      cache && !hadJournal ? OutboxRunCache::stateOf(store) : std::nullopt;
  const bool known = before && cache->soundStore == before;

  OutboxConnection db(nullptr, OutboxConnectionRelease{std::uncaught_exceptions(), true});
  if (cache) {
    ++cache->opens;
    // The connection given back last is taken again only for this same file
    // in the state it was left in: same inode, times, size and change
    // counter, so neither SQLite's cached pages nor its schema can be stale.
    OutboxConnection idle = std::move(cache->idleConnection);
    cache->idleConnection = OutboxConnection(nullptr, OutboxConnectionRelease{0, false});
    const std::optional<OutboxRunCache::StoreState> left = std::move(cache->idleStore);
    cache->idleStore.reset();
    if (idle && before && left == before) db.reset(idle.release());
  }
  try {
    if (!db) {
      // SQLite's own per-call locking is not needed: a connection is used by
      // one operation at a time.
      db.reset(new SQLite::Database(store.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX));
      if (cache) ++cache->connectionsMade;
      db->exec("PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON");
    }
    if (!known) {
      if (cache) ++cache->integrityChecks;
      SQLite::Statement check(*db, "PRAGMA integrity_check");
      needFormat(check.executeStep() && check.getColumn(0).getString() == "ok",
                 "Publication database integrity failure");
    }
  } catch (const SQLite::Exception&) {
    if (cache) cache->soundStore.reset();
    throw FormatError("Publication database integrity failure");
  } catch (...) {
    if (cache) cache->soundStore.reset();
    throw;
  }
  if (cache) {
    // Remembered only when nothing wrote while the check read the store.
    if (!known) {
      if (before && OutboxRunCache::stateOf(store) == before)
        cache->soundStore = before;
      else
        cache->soundStore.reset();
    }
    cache->soundConnection = cache->soundStore ? db->getHandle() : nullptr;
  }
  if (!platform::isAbsent(journal)) {
    // SQLite left it, so it was not hot. It is a stale leftover only when no
    // other connection is writing (a live writer's journal looks the same
    // until its COMMIT); holding the write lock proves that.
    try {
      db->exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception&) {
      throw FormatError("Unexpected database sidecar");
    }
    std::error_code ec;
    const bool inert = isInertJournal(journal);
    if (inert) fs::remove(journal, ec);
    db->exec("ROLLBACK");
    needFormat(inert && !ec && platform::isAbsent(journal), "Unexpected database sidecar");
    platform::flushDirectory(_folder);
  }
  return db;
}

void OutboxStore::_transaction(SQLite::Database& db, std::string_view name, const std::function<void()>& action) {
  Transaction transaction(db, name);
  action();
  transaction.commit();
}

OutboxStore::Transaction::Transaction(SQLite::Database& db, std::string_view name)
    : _db(db), _point(name), _cache(OutboxRunCache::active()) {
  db.exec("BEGIN IMMEDIATE");
  // Holding the write lock on a store the run knows sound, this commit
  // leaves it sound too.
  OutboxRunCache* cache = _cache;
  _file = db.getFilename();
  _begun = cache ? OutboxRunCache::stateOf(_file) : std::nullopt;
  _fromSound = _begun && cache->soundStore && cache->soundConnection == db.getHandle() && _begun == cache->soundStore;
  if (cache) {
    sqlite3_set_authorizer(db.getHandle(), flagBatchWrites, &_batchWritten);
    // A kept connection counts the changes of its earlier transactions too.
    cache->transactionConnection = db.getHandle();
    cache->changesAtBegin = sqlite3_total_changes64(db.getHandle());
  }
}

OutboxStore::Transaction::~Transaction() {
  if (_open) rollBack();
}

void OutboxStore::Transaction::rollBack() noexcept {
  _open = false;
  OutboxRunCache* cache = _cache;
  if (cache) {
    sqlite3_set_authorizer(_db.getHandle(), nullptr, nullptr);
    cache->transactionConnection = nullptr;
  }
  try {
    _db.exec("ROLLBACK");
  } catch (const SQLite::Exception&) {
    // A failed COMMIT may already have ended the transaction.
  }
  if (cache) {
    cache->soundStore.reset();
    cache->batchStore.reset();
    cache->batch.reset();
  }
}

void OutboxStore::Transaction::commit() {
  try {
    faultPoint(_point + ".before-commit");
    _db.exec("COMMIT");
  } catch (...) {
    rollBack();
    throw;
  }
  _open = false;
  if (OutboxRunCache* cache = _cache) {
    sqlite3_set_authorizer(_db.getHandle(), nullptr, nullptr);
    cache->transactionConnection = nullptr;
    const std::optional<OutboxRunCache::StoreState> committed = OutboxRunCache::stateOf(_file);
    if (_fromSound)
      cache->soundStore = committed;
    else
      cache->soundStore.reset();
    // The batch's rows are as before when this commit wrote none of them.
    if (_begun && cache->batchStore == _begun && !_batchWritten)
      cache->batchStore = committed;
    else
      cache->batchStore.reset();
  }
  faultPoint(_point + ".committed");
}

OutboxState OutboxStore::_state(SQLite::Database& db) {
  need(outbox_sql::hasTable(db, "state"), "Missing persisted publication state");
  SQLite::Statement row(db, "SELECT cursor,snapshot,fingerprint FROM state WHERE id=1");
  need(row.executeStep(), "Missing persisted publication state");
  OutboxState state;
  const auto cursor = row.getColumn(0);
  const auto fingerprint = row.getColumn(2);
  // The baseline's fingerprint is a function of its text and the store's
  // mode alone; a run computes it once per text.
  OutboxRunCache* cache = OutboxRunCache::active();
  const std::string text = row.getColumn(1).getString();
  const bool fileBacked = outbox_sql::_fileBackedMode(db);
  std::string computed;
  if (cache && cache->stateSnapshot && cache->stateFileBacked == fileBacked && cache->stateText == text) {
    state.snapshot = *cache->stateSnapshot;
    computed = cache->stateFingerprint;
  } else {
    state.snapshot = parseJson(text, "Invalid JSON object");
    outbox_sql::_map(state.snapshot);
    computed = fileBacked ? PublicationSnapshot::fileBackedSnapshotFingerprint(state.snapshot)
                          : PublicationSnapshot::snapshotFingerprint(state.snapshot);
    if (cache) {
      cache->stateSnapshot.reset();
      cache->stateText = text;
      cache->stateFileBacked = fileBacked;
      cache->stateFingerprint = computed;
      cache->stateSnapshot = std::make_shared<const Json>(state.snapshot);
    }
  }
  const bool validCursor = cursor.isInteger() && cursor.getInt64() >= 0;
  needFormat(validCursor && fingerprint.isText() && fingerprint.getString() == computed,
             "Persisted state fingerprint differs");
  state.cursor = cursor.getInt64();
  state.fingerprint = fingerprint.getString();
  return state;
}

PublicationBatch OutboxStore::_pendingBatch(SQLite::Database& db) {
  OutboxRunCache* cache = OutboxRunCache::active();
  if (!cache) return _verifiedPendingBatch(db);
  // Outside a transaction, or inside one that has written nothing yet, the
  // file's state stands for the rows this connection reads.
  sqlite3* handle = db.getHandle();
  const bool unwritten = sqlite3_get_autocommit(handle) || (cache->transactionConnection == handle &&
                                                            sqlite3_total_changes64(handle) == cache->changesAtBegin);
  const std::optional<OutboxRunCache::StoreState> state =
      unwritten ? OutboxRunCache::stateOf(db.getFilename()) : std::nullopt;
  if (cache->batch && state && cache->batchStore == state) {
    // The ledger folder is not part of the rows: it is guarded again.
    if (cache->batchFileBacked) FileBackedOutbox::_mediaRootOf(db);
    return *cache->batch;
  }
  cache->batchStore.reset();
  ++cache->batchReads;
  std::string rows;
  try {
    rows = batchRows(db);
  } catch (const SQLite::Exception&) {
    // Tables of another shape: the full verification names what is wrong.
    cache->batch.reset();
    ++cache->batchRebuilds;
    return _verifiedPendingBatch(db);
  }
  const bool steady = state && OutboxRunCache::stateOf(db.getFilename()) == state;
  if (cache->batch && rows == cache->batchRows) {
    // The rows are the ones verified before; the ledger folder is not, so it
    // is guarded again.
    if (cache->batchFileBacked) FileBackedOutbox::_mediaRootOf(db);
    if (steady) cache->batchStore = state;
    return *cache->batch;
  }
  cache->batch.reset();
  ++cache->batchRebuilds;
  PublicationBatch batch = _verifiedPendingBatch(db);
  const Json payload = parseJson(batch.payload());
  const auto format = payload.find("format");
  cache->batchFileBacked = format != payload.end() && *format == BatchBuilder::fileBackedFormat;
  cache->batchRows = std::move(rows);
  cache->batch = batch;
  if (steady) cache->batchStore = state;
  return batch;
}

void OutboxStore::_rememberWrittenBatch(SQLite::Database& db, const PublicationBatch& batch) {
  OutboxRunCache* cache = OutboxRunCache::active();
  if (!cache) return;
  const auto payload = OutboxRunCache::payloadOf(batch, "Expected publication JSON object");
  const auto format = payload->find("format");
  cache->batchFileBacked = format != payload->end() && *format == BatchBuilder::fileBackedFormat;
  cache->batchRows = batchRows(db);
  cache->batch = batch;
  // The commit moves the store; the next read compares the rows.
  cache->batchStore.reset();
}

PublicationBatch OutboxStore::_verifiedPendingBatch(SQLite::Database& db) {
  OutboxState state = _state(db);
  SQLite::Statement query(db, "SELECT batch_sha256,payload,target_snapshot,media_json FROM pending WHERE id=1");
  needFormat(query.executeStep(), "No unique pending publication");
  Json row = Json::object();
  row["batch_sha256"] = query.getColumn(0).getString();
  row["payload"] = query.getColumn(1).getString();
  row["target_snapshot"] = query.getColumn(2).getString();
  row["media_json"] = query.getColumn(3).getString();
  query.reset();

  const Json payload = parseJson(row["payload"].get<std::string>(), "Invalid JSON object");
  outbox_sql::_map(payload);
  auto format = payload.find("format");
  if (format != payload.end() && *format == BatchBuilder::fileBackedFormat)
    return FileBackedOutbox::_readPending(db, state, row);

  // An inline store carries its photographs' bytes in the row itself.
  const Json media = parseJson(row["media_json"].get<std::string>(), "Invalid JSON object");
  outbox_sql::_map(media);
  Json mediaBytes = Json::object();
  for (const auto& item : media.items()) {
    needFormat(isDigest(item.key()) && item.value().is_string(), "Invalid persisted media record");
    auto bytes = base64Decode(item.value().get_ref<const std::string&>());
    needFormat(bytes.has_value(), "Invalid persisted media record");
    needFormat(sha256Hex(*bytes) == item.key(), "Persisted media checksum differs");
    Json values = Json::array();
    for (unsigned char c : *bytes) values.push_back(int(c));
    mediaBytes[item.key()] = std::move(values);
  }
  const Json target = parseJson(row["target_snapshot"].get<std::string>(), "Invalid JSON object");
  PublicationBatch rebuilt =
      BatchBuilder::prepare(state.fingerprint, mediaBytes, state.snapshot, state.cursor, outbox_sql::_map(target));
  const Json rebuiltPayload = parseJson(rebuilt.payload());
  needFormat(rebuilt.batchSha256() == row["batch_sha256"] && rebuilt.payload() == row["payload"] &&
                 jsonText(rebuiltPayload.at("media")) == jsonText(media),
             "Persisted publication payload differs");
  return rebuilt;
}

int64_t OutboxStore::clientCursor() const {
  auto db = _open();
  return _state(*db).cursor;
}

std::string OutboxStore::clientFingerprint() const {
  auto db = _open();
  return _state(*db).fingerprint;
}

bool OutboxStore::hasPending() const {
  auto db = _open();
  if (!outbox_sql::hasTable(*db, "pending")) return false;
  SQLite::Statement query(*db, "SELECT id FROM pending");
  return query.executeStep();
}

PublicationBatch OutboxStore::pendingBatch() const {
  auto db = _open();
  return _pendingBatch(*db);
}

namespace outbox_sql {

bool _fileBackedMode(SQLite::Database& db) {
  if (!hasTable(db, "x18_file_backed")) return false;
  SQLite::Statement mode(db, "SELECT id FROM x18_file_backed");
  int rows = 0;
  bool rowOne = false;
  while (mode.executeStep()) {
    ++rows;
    rowOne = mode.getColumn(0).getInt64() == 1;
  }
  needFormat(rows == 1 && rowOne, "Invalid file-backed publication mode");
  return true;
}

std::string _chunkInventoryFingerprint(SQLite::Database& db, const PublicationBatch& batch) {
  const Json payload = parseJson(batch.payload(), "Invalid JSON object");
  const Json& media = _map(payload.contains("media") ? payload.at("media") : _none());
  std::map<std::string, int64_t> lengths;
  for (const auto& item : media.items()) {
    const Json& entry = item.value();
    const Json* sha256 = entry.is_object() && entry.contains("sha256") ? &entry.at("sha256") : nullptr;
    const Json* bytes = entry.is_object() && entry.contains("bytes") ? &entry.at("bytes") : nullptr;
    const bool valid = sha256 && isDigest(*sha256) && bytes && bytes->is_number_integer() &&
                       bytes->get<int64_t>() >= 1 && bytes->get<int64_t>() <= FileBackedOutbox::maxPhotoBytes;
    needFormat(valid, "Invalid approved chunk inventory");
    auto [it, added] = lengths.emplace(sha256->get<std::string>(), bytes->get<int64_t>());
    needFormat(added || it->second == bytes->get<int64_t>(), "Invalid approved chunk inventory");
  }

  Json chunks = Json::array();
  for (const auto& [digest, length] : lengths) {
    SQLite::Statement rows(db, "SELECT offset,bytes,chunk_sha256 FROM x18_chunks WHERE digest=? ORDER BY offset");
    rows.bind(1, digest);
    int64_t total = 0;
    while (rows.executeStep()) {
      const int64_t expected = std::min<int64_t>(FileBackedOutbox::chunkBytes, length - total);
      const auto offset = rows.getColumn(0);
      const auto bytes = rows.getColumn(1);
      const auto chunkSha = rows.getColumn(2);
      const bool valid = expected > 0 && offset.isInteger() && offset.getInt64() == total && bytes.isInteger() &&
                         bytes.getInt64() == expected && chunkSha.isText() && isDigest(chunkSha.getString());
      needFormat(valid, "Incomplete or invalid chunk inventory");
      Json item = Json::object();
      item["digest"] = digest;
      item["offset"] = total;
      item["bytes"] = expected;
      item["chunk_sha256"] = chunkSha.getString();
      chunks.push_back(std::move(item));
      total += expected;
    }
    needFormat(total == length, "Approved media chunk inventory is incomplete");
  }
  const int64_t stored = db.execAndGet("SELECT COUNT(*) AS n FROM x18_chunks").getInt64();
  needFormat(stored == int64_t(chunks.size()), "Unexpected persisted chunk evidence");
  Json inventory = Json::object();
  inventory["batch_sha256"] = batch.batchSha256();
  inventory["chunks"] = std::move(chunks);
  return sha256Hex(_compactJson(inventory));
}

void _requireChunkBinding(SQLite::Database& db, const PublicationBatch& batch) {
  needFormat(hasTable(db, "x18_chunk_binding"), "Pending publication has no verified chunk binding");
  SQLite::Statement row(db, "SELECT batch_sha256,inventory_sha256 FROM x18_chunk_binding WHERE id=1");
  bool bound = row.executeStep() && row.getColumn(0).getString() == batch.batchSha256();
  bound = bound && row.getColumn(1).getString() == _chunkInventoryFingerprint(db, batch);
  needFormat(bound, "Persisted publication chunk binding differs");
}

}  // namespace outbox_sql

}  // namespace hvl
