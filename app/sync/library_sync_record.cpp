#include "app/sync/library_sync_record.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/on_threads.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/platform/file_descriptor.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/sync/canonical_rows.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

struct Digest {
  std::string sha256;
  // The bytes were read (not taken from the run's cache).
  bool hashed = true;
  // The identity the digest belongs to, when the file held still for it.
  std::optional<InspectionCache::FileIdentity> identity;
};

// The file's digest, from the run's cache while the file is unchanged;
// `before` is the identity the caller has just read.
Digest digestOf(const fs::path& file, InspectionCache* cache,
                const std::optional<InspectionCache::FileIdentity>& before) {
  if (!cache) return Digest{sha256File(file), true, std::nullopt};
  if (before) {
    std::string known = cache->lookup(file.string(), *before);
    if (!known.empty()) return Digest{std::move(known), false, before};
  }
  std::string digest = sha256File(file);
  const std::optional<InspectionCache::FileIdentity> after = platform::regularFileIdentity(file);
  {
    std::lock_guard hold(cache->lock);
    cache->hashedBytes += after ? after->size : 0;
  }
  // A file written while it was hashed is not remembered.
  if (before && after && *before == *after) {
    cache->remember(file.string(), *after, digest);
    return Digest{std::move(digest), true, after};
  }
  return Digest{std::move(digest), true, std::nullopt};
}

void guard(PlantStorage& storage) {
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();
}

std::vector<SqlRow> readRows(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  std::shared_ptr<const SqlRow::Names> names;
  std::vector<SqlRow> rows;
  while (query.executeStep()) rows.push_back(SqlRow::read(query, names));
  return rows;
}

// The text of a column; what is not a text stands for no usable name.
std::string textOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value) return {};
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  if (const auto* integer = std::get_if<int64_t>(value)) return std::to_string(*integer);
  return {};
}

bool isText(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  return value && std::holds_alternative<std::string>(*value);
}

// Feeds a long canonical text to the hash in pieces instead of holding it whole.
class CanonicalSink {
 public:
  std::string& out() { return _out; }
  void flushIfLarge() {
    if (_out.size() >= (1u << 20)) flush();
  }
  // A long piece goes to the hash as it is, without a copy.
  void write(const std::string& piece) {
    if (piece.size() < 4096) {
      _out += piece;
      return;
    }
    flush();
    _hash.update(piece);
  }
  std::string finish() {
    flush();
    return _hash.finishHex();
  }

 private:
  void flush() {
    _hash.update(_out);
    _out.clear();
  }
  std::string _out;
  Sha256 _hash;
};

void appendRows(CanonicalSink& sink, const std::vector<SqlRow>& rows) {
  CanonicalRowWriter writer;
  sink.out() += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) sink.out() += ',';
    writer.append(sink.out(), rows[i]);
    sink.flushIfLarge();
  }
  sink.out() += ']';
}

void appendTexts(CanonicalSink& sink, const std::vector<std::string>& texts) {
  sink.out() += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) sink.out() += ',';
    sink.write(texts[i]);
    sink.flushIfLarge();
  }
  sink.out() += ']';
}

// The Unicode lower case; names of plain ASCII (every safe name) take the short way.
std::string lowerName(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return text::lower(name);
  return text::asciiLower(name);
}

struct RetainedFile {
  std::string filename;
  int64_t bytes;
  std::string sha256;
  bool operator==(const RetainedFile&) const = default;
};

struct PhotoFiles {
  std::vector<PhotoMapping> mappings;
  std::vector<RetainedFile> retained;
  // What a later check of the same rows needs: the identity each file's
  // digest belongs to (none when it did not hold still), the retained files
  // by name, and the referenced names in lower case.
  std::vector<std::optional<platform::FileIdentity>> mappedIdentities;
  struct Kept {
    RetainedFile file;
    std::optional<platform::FileIdentity> identity;
  };
  std::unordered_map<std::string, Kept> retainedByName;
  std::unordered_set<std::string> referenced;
};

void appendKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

// One core hashes slower than the disk reads; a few share the photographs
// without crowding the machine.
constexpr size_t kHashThreads = 4;

// Fills the run's cache with the digests of the rows' files on a few
// threads, so that the inspection below finds each file it reaches in row
// order already hashed under its identity. Only reads: whatever fails or
// changes here is met again, in its turn, by the inspection itself.
void hashAhead(const fs::path& dir, const std::vector<SqlRow>& photos, InspectionCache& cache) {
  std::vector<fs::path> files;
  for (const SqlRow& row : photos) {
    const std::string name = textOf(row, "file_name");
    if (isText(row, "file_name") && isSafeFileName(name)) files.push_back(dir / name);
  }
  onThreads(files.size(), kHashThreads, [&](size_t i) {
    const std::optional<platform::FileIdentity> identity = platform::regularFileIdentity(files[i]);
    if (!identity || identity->size < 1 || identity->size > LibrarySyncRecord::kMaxInspectedFileBytes) return;
    if (cache.lookup(files[i].string(), *identity).empty()) digestOf(files[i], &cache, identity);
  });
}

// Steps 3 to 5 of the inspection: the photograph folder, every referenced
// photograph and every other file in the folder, in the order of the rows.
PhotoFiles inspectPhotoFiles(const fs::path& dir, const std::vector<SqlRow>& photos,
                             const std::unordered_set<std::string>& plantIds, InspectionCache* cache) {
  PhotoFiles found;
  std::vector<PhotoMapping>& mappings = found.mappings;
  std::vector<RetainedFile>& retained = found.retained;
  needFormat(platform::kindOf(dir) == platform::EntryKind::directory, "Photograph directory is missing or linked");
  needFormat(platform::resolvesToItself(dir), "Photograph directory resolves elsewhere");

  if (cache) hashAhead(dir, photos, *cache);
  mappings.reserve(photos.size());
  std::unordered_set<std::string>& referenced = found.referenced;
  for (const SqlRow& row : photos) {
    const std::string name = textOf(row, "file_name");
    needFormat(isText(row, "file_name") && isSafeFileName(name), "Unsafe existing photograph filename");
    needFormat(isText(row, "plant_id") && plantIds.count(textOf(row, "plant_id")) > 0,
               "Photograph has no plant record");
    needFormat(referenced.insert(lowerName(name)).second, "Multiple records reference the same filename");
    const fs::path file = dir / name;
    // One lstat: an identity only for a regular file that is not a link.
    const std::optional<platform::FileIdentity> identity = platform::regularFileIdentity(file);
    needFormat(identity.has_value(), "Referenced photograph missing or linked");
    const uint64_t size = uint64_t(identity->size);
    needFormat(size >= 1 && size <= uint64_t(LibrarySyncRecord::kMaxInspectedFileBytes),
               "Invalid application photograph size");
    Digest digest = digestOf(file, cache, identity);
    // Bytes read are checked against the size; a digest the run already
    // holds for this very identity read none.
    if (digest.hashed) needFormat(platform::regularFileSize(file) == size, "Photograph changed during inspection");
    mappings.push_back(PhotoMapping{textOf(row, "id"), textOf(row, "plant_id"), textOf(row, "category"), name,
                                    std::move(digest.sha256), int64_t(size)});
    found.mappedIdentities.push_back(digest.identity);
  }

  for (const std::string& name : platform::listNames(dir)) {
    if (referenced.count(lowerName(name))) continue;
    const fs::path file = dir / name;
    const std::optional<platform::FileIdentity> identity = platform::regularFileIdentity(file);
    needFormat(isSafeFileName(name) && identity.has_value(), "Unexpected linked or non-file photo artifact");
    needFormat(uint64_t(identity->size) <= uint64_t(LibrarySyncRecord::kMaxInspectedFileBytes),
               "Retained file exceeds inspection limit");
    Digest digest = digestOf(file, cache, identity);
    retained.push_back(RetainedFile{name, identity->size, digest.sha256});
    found.retainedByName.emplace(name, PhotoFiles::Kept{retained.back(), digest.identity});
  }
  std::sort(retained.begin(), retained.end(), [](const RetainedFile& a, const RetainedFile& b) {
    return text::compareUtf16(a.filename, b.filename) < 0;
  });

  return found;
}

// Whether the photograph folder still holds exactly the files `last` found,
// with the same sizes and digests. Only the files can have changed: the rows
// are those `last` was made from, so their checks held. A file is hashed
// again only when its identity moved; anything that differs answers false,
// and the caller compares in full, which reports what is wrong.
bool sameFiles(const fs::path& dir, const PhotoFiles& last, InspectionCache* cache) {
  // Each file is looked at relative to the open folder (no link at its end
  // or along its path), which spares a walk of the whole path per file; the
  // names are the safe ones the rows held.
  const platform::FileDescriptor folder(platform::openFolder(dir));
  if (!folder.valid() || !platform::resolvesToItself(dir)) return false;
  auto same = [&](const std::string& name, const std::optional<platform::FileIdentity>& known, int64_t bytes,
                  const std::string& sha256) {
    const std::optional<platform::FileIdentity> now = platform::regularFileIdentityAt(folder.get(), name);
    if (!now || now->size != bytes) return false;
    if (known && *known == *now) return true;
    const fs::path file = dir / name;
    const Digest digest = digestOf(file, cache, now);
    return digest.sha256 == sha256 && (!digest.hashed || platform::regularFileSize(file) == uint64_t(bytes));
  };
  for (size_t i = 0; i < last.mappings.size(); ++i) {
    const PhotoMapping& mapping = last.mappings[i];
    if (!same(mapping.originalFilename, last.mappedIdentities[i], mapping.bytes, mapping.sha256)) return false;
  }
  size_t retained = 0;
  for (const std::string& name : platform::listNames(folder.get(), dir)) {
    if (last.referenced.count(lowerName(name))) continue;
    const auto kept = last.retainedByName.find(name);
    if (kept == last.retainedByName.end()) return false;
    const RetainedFile& file = kept->second.file;
    if (!same(name, kept->second.identity, file.bytes, file.sha256)) return false;
    ++retained;
  }
  return retained == last.retained.size();
}

}  // namespace

// What a full comparison found, kept for the run's next inspections.
struct InspectionCache::ComparedDatabase {
  DatabaseState state;
  std::vector<SqlRow> photos;
  std::unordered_set<std::string> plantIds;
  PhotoFiles files;
  LibraryInspection inspection{std::string(), {}, {}};
};

namespace {

// The database file's identity and the change counter of its header (four
// big-endian bytes at offset 24); none when either cannot be read.
std::optional<InspectionCache::DatabaseState> databaseState(const std::string& file) {
  const std::optional<platform::FileIdentity> identity = platform::regularFileIdentity(file);
  if (!identity) return std::nullopt;
  const std::optional<uint32_t> counter = platform::sqliteChangeCounter(file);
  if (!counter) return std::nullopt;
  return InspectionCache::DatabaseState{file, *identity, *counter};
}

// File times advance in coarse steps, so a file changed this recently could
// change again without its times moving: such a state is not remembered.
constexpr int64_t kSettledNs = 100'000'000;

bool settled(const platform::FileIdentity& identity, int64_t nowNs) {
  return nowNs - std::max(identity.modifiedNs, identity.changedNs) >= kSettledNs;
}

int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a rollback journal (write-ahead logging) a commit need not move the
// counter in the main file.
bool counterMovesOnCommit(SQLite::Database& db) {
  SQLite::Statement mode(db, "PRAGMA journal_mode");
  return mode.executeStep() && text::asciiLower(mode.getColumn(0).getString()) != "wal";
}

// The whole comparison: every row the fingerprint covers is read and written
// out again, and every file is checked.
InspectionCache::ComparedDatabase compareInFull(SQLite::Database& db, const fs::path& dir, InspectionCache* cache) {
  InspectionCache::ComparedDatabase compared;
  // Pages this connection kept from earlier reads are dropped, so bytes
  // written around it without moving the change counter are read afresh.
  sqlite3_db_release_memory(db.getHandle());
  compared.photos = readRows(db, "SELECT * FROM photos ORDER BY id");
  const std::vector<SqlRow> revisions = readRows(db, "SELECT * FROM x13_server_revisions ORDER BY plant_id");
  const std::vector<SqlRow> settings = readRows(db, "SELECT * FROM settings ORDER BY key");
  const std::vector<SqlRow> audit = readRows(db, "SELECT * FROM audit ORDER BY seq");

  std::unordered_map<std::string, std::string> recorded;
  for (const SqlRow& row : revisions) recorded.emplace(textOf(row, "plant_id"), textOf(row, "record_sha256"));
  std::unordered_set<std::string>& plantIds = compared.plantIds;
  const std::vector<SqlRow>& photos = compared.photos;
  {
    SQLite::Statement ids(db, "SELECT id FROM plants");
    std::shared_ptr<const SqlRow::Names> names;
    SqlRow row;
    while (ids.executeStep()) {
      SqlRow::readInto(ids, names, row);
      plantIds.insert(textOf(row, "id"));
    }
  }

  // The files are read on a second thread while this one writes the entry
  // rows' canonical text: the two share nothing but what was read above,
  // and a failure of the entry rows still comes before one of the files.
  std::future<PhotoFiles> pendingFiles =
      std::async(std::launch::async, [&] { return inspectPhotoFiles(dir, photos, plantIds, cache); });

  // Each entry row's canonical text serves its row hash and the fingerprint;
  // the rows themselves are not kept.
  std::vector<std::string> plantTexts;
  std::vector<std::string> changed;
  try {
    SQLite::Statement query(db, "SELECT * FROM plants ORDER BY id");
    std::shared_ptr<const SqlRow::Names> names;
    SqlRow row;
    CanonicalRowWriter writer;
    while (query.executeStep()) {
      SqlRow::readInto(query, names, row);
      const std::string id = textOf(row, "id");
      plantTexts.emplace_back();
      writer.append(plantTexts.back(), row);
      auto found = recorded.find(id);
      if (found == recorded.end() || found->second != sha256Hex(plantTexts.back())) changed.push_back(id);
    }
  } catch (...) {
    pendingFiles.wait();
    throw;
  }

  compared.files = pendingFiles.get();  // failures of steps 3 to 5
  const std::vector<PhotoMapping>& mappings = compared.files.mappings;
  const std::vector<RetainedFile>& retained = compared.files.retained;

  // The canonical text of {audit, photo_mapping, photographs, plants,
  // retained_files, revision_metadata, settings}: members in sorted order.
  CanonicalSink sink;
  std::string& out = sink.out();
  out += '{';
  appendKey(out, "audit");
  appendRows(sink, audit);
  out += ',';
  appendKey(out, "photo_mapping");
  out += '[';
  for (size_t i = 0; i < mappings.size(); ++i) {
    const PhotoMapping& m = mappings[i];
    if (i) out += ',';
    // bytes, category, id, original_filename, plant_id, sha256
    out += "{\"bytes\":" + std::to_string(m.bytes) + ",\"category\":";
    appendCanonicalValue(out, m.category);
    out += ",\"id\":";
    appendCanonicalValue(out, m.id);
    out += ",\"original_filename\":";
    appendCanonicalValue(out, m.originalFilename);
    out += ",\"plant_id\":";
    appendCanonicalValue(out, m.plantId);
    out += ",\"sha256\":\"" + m.sha256 + "\"}";
    sink.flushIfLarge();
  }
  out += "],";
  appendKey(out, "photographs");
  appendRows(sink, photos);
  out += ',';
  appendKey(out, "plants");
  appendTexts(sink, plantTexts);
  out += ',';
  appendKey(out, "retained_files");
  out += '[';
  for (size_t i = 0; i < retained.size(); ++i) {
    if (i) out += ',';
    out += "{\"bytes\":" + std::to_string(retained[i].bytes) +
           ",\"filename\":" + quoteJsonString(retained[i].filename) + ",\"sha256\":\"" + retained[i].sha256 + "\"}";
  }
  out += "],";
  appendKey(out, "revision_metadata");
  appendRows(sink, revisions);
  out += ',';
  appendKey(out, "settings");
  appendRows(sink, settings);
  out += '}';
  compared.inspection = LibraryInspection(sink.finish(), mappings, std::move(changed));
  return compared;
}

}  // namespace

std::string InspectionCache::lookup(const std::string& file, const FileIdentity& identity) {
  std::lock_guard hold(lock);
  const auto found = files.find(file);
  return found != files.end() && found->second.identity == identity ? found->second.sha256 : std::string();
}

std::optional<InspectionCache::DatabaseState> InspectionCache::comparableState(SQLite::Database& db) {
  const int64_t nowNs = wallClockNs();
  if (!sqlite3_get_autocommit(db.getHandle())) return std::nullopt;
  std::optional<DatabaseState> state = databaseState(db.getFilename());
  if (!state || !settled(state->identity, nowNs) || !counterMovesOnCommit(db)) return std::nullopt;
  return state;
}

std::optional<InspectionCache::DatabaseState> InspectionCache::stateOf(SQLite::Database& db) {
  return databaseState(db.getFilename());
}

std::string InspectionCache::digestInRun(InspectionCache* cache, const std::string& file) {
  if (!cache) return sha256File(file);
  return digestOf(file, cache, platform::regularFileIdentity(file)).sha256;
}

void InspectionCache::remember(const std::string& file, const FileIdentity& identity, const std::string& sha256) {
  std::lock_guard hold(lock);
  files[file] = Known{identity, sha256};
}

Json PhotoMapping::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["plant_id"] = plantId;
  json["category"] = category;
  json["original_filename"] = originalFilename;
  json["sha256"] = sha256;
  json["bytes"] = bytes;
  return json;
}

void LibrarySyncRecord::initializeDisposableSyncMetadata(PlantStorage& storage) {
  storage._operation([&] {
    guard(storage);
    SQLite::Database& db = storage.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(revisionsTable);
    db.exec(stateTable);
    tx.commit();
  });
}

std::string LibrarySyncRecord::revisionEvidenceFingerprint(int64_t cursor, const Revisions& revisions) {
  Json map = Json::object();
  for (const auto& [id, revision] : revisions) map[id] = revision;
  Json evidence = Json::object();
  evidence["cursor"] = cursor;
  evidence["revisions"] = std::move(map);
  return fingerprint(evidence, CanonicalForm::storage);
}

std::string LibrarySyncRecord::rowHash(const Json& row) { return fingerprint(row, CanonicalForm::storage); }

std::string LibrarySyncRecord::rowHash(const SqlRow& row) { return sha256Hex(canonicalRowText(row)); }

void LibrarySyncRecord::recordDisposableServerRevisions(PlantStorage& storage, const std::string& evidence,
                                                        int64_t cursor, const Revisions& revisions) {
  storage._operation([&] {
    guard(storage);
    needFormat(cursor >= 0, "Invalid server cursor");
    const Revisions copy = revisions;
    needFormat(isDigest(evidence) && evidence == revisionEvidenceFingerprint(cursor, copy),
               "Approved revision evidence differs");
    SQLite::Database& db = storage.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    {
      SQLite::Statement state(db, "SELECT cursor FROM x13_sync_state WHERE id=1");
      if (state.executeStep()) needFormat(cursor >= state.getColumn(0).getInt64(), "Server cursor regression");
    }
    std::unordered_map<std::string, SqlRow> plants;
    for (SqlRow& row : readRows(db, "SELECT * FROM plants")) {
      std::string id = textOf(row, "id");
      plants.emplace(std::move(id), std::move(row));
    }
    SQLite::Statement existing(db, "SELECT server_revision, record_sha256 FROM x13_server_revisions WHERE plant_id=?");
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                             "evidence_sha256) VALUES(?,?,?,?)");
    for (const auto& [id, revision] : copy) {
      auto plant = plants.find(id);
      needFormat(plant != plants.end() && revision >= 1, "Unknown plant or invalid server revision");
      const std::string hash = rowHash(plant->second);
      existing.reset();
      existing.bind(1, id);
      if (existing.executeStep()) {
        const int64_t recorded = existing.getColumn(0).getInt64();
        needFormat(revision >= recorded, "Plant revision regression");
        if (revision == recorded)
          needFormat(existing.getColumn(1).getString() == hash, "Changed plant cannot reuse same revision evidence");
      }
      insert.reset();
      insert.bind(1, id);
      insert.bind(2, revision);
      insert.bind(3, hash);
      insert.bind(4, evidence);
      insert.exec();
    }
    SQLite::Statement state(db, "INSERT OR REPLACE INTO x13_sync_state(id,cursor,evidence_sha256) VALUES(1,?,?)");
    state.bind(1, cursor);
    state.bind(2, evidence);
    state.exec();
    tx.commit();
  });
}

LibraryInspection LibrarySyncRecord::inspectDisposableSyncLibrary(PlantStorage& storage) {
  return storage._operation([&] {
    guard(storage);
    SQLite::Database& db = storage.db();
    const fs::path dir = storage.photoDir();
    InspectionCache* cache = InspectionCache::active();
    // Inside a transaction of its own the connection may see rows the file
    // does not hold yet.
    if (!cache || !sqlite3_get_autocommit(db.getHandle())) return compareInFull(db, dir, cache).inspection;

    const int64_t startNs = wallClockNs();
    const std::optional<InspectionCache::DatabaseState> before = databaseState(db.getFilename());
    std::shared_ptr<const InspectionCache::ComparedDatabase> last;
    {
      std::lock_guard hold(cache->lock);
      last = cache->database;
    }
    if (before && last && last->state == *before) {
      // The rows are as the last full comparison read them; the files are
      // checked again, and any change among them compares in full.
      if (sameFiles(dir, last->files, cache)) return last->inspection;
    }

    auto compared = std::make_shared<InspectionCache::ComparedDatabase>(compareInFull(db, dir, cache));
    const std::optional<InspectionCache::DatabaseState> after = databaseState(db.getFilename());
    const bool remember =
        before && after && *before == *after && settled(before->identity, startNs) && counterMovesOnCommit(db);
    std::lock_guard hold(cache->lock);
    ++cache->fullComparisons;
    if (remember) {
      compared->state = *before;
      cache->database = compared;
    } else {
      cache->database.reset();
    }
    return compared->inspection;
  });
}

}  // namespace hvl
