/*
 * Keeps photograph deletions and replacements in a SQLite table from the request until the change
 * is confirmed as applied. enqueue inserts a pending row, rememberUpload ties an upload session to
 * it, acknowledge stores the checked server receipt, and reconcile or reconcileSuperseded closes
 * the row. The bytes of a replacement live outside the database, as a copy directly in the queue's
 * folder, which writeReplacementCopy can create and which must be there before enqueue, since its
 * size and digest are checked then. Repeating enqueue or acknowledge with identical content
 * succeeds without a change, while different content under the same request id is refused. The
 * schema must exist before the other methods run; openDatabase creates it.
 */
#include "app/publication/photo_mutation_queue.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <regex>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

// A new row leaves upload_id, receipt_json and error_code NULL; rememberUpload fills the first and
// acknowledge the second. The checks on operation and expected_revision repeat those in enqueue,
// so they hold for any writer of the table.
const char* kTable =
    "CREATE TABLE IF NOT EXISTS hvl_photo_mutation_queue("
    "request_id TEXT PRIMARY KEY NOT NULL,"
    "actor TEXT NOT NULL,"
    "photo_id TEXT NOT NULL,"
    "plant_id TEXT NOT NULL,"
    "operation TEXT NOT NULL CHECK(operation IN ('delete','replace')),"
    "expected_revision INTEGER NOT NULL CHECK(expected_revision >= 1),"
    "payload_json TEXT NOT NULL,"
    "media_path TEXT,"
    "state TEXT NOT NULL CHECK(state IN ('pending','acknowledged','conflict','reconciled')),"
    "upload_id TEXT,"
    "receipt_json TEXT,"
    "error_code TEXT,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)";

// Allows one unreconciled row per photograph. An acknowledged row still holds the place, so a
// second mutation must wait until the first is reconciled; reconciled rows are outside the index
// and may pile up for the same photograph.
const char* kIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS hvl_photo_mutation_one_active ON hvl_photo_mutation_queue(photo_id) "
    "WHERE state != 'reconciled'";

// These names become the JSON keys of the rows that rowOf builds, so a column left out here is
// missing for every reader of a row.
const char* kColumns =
    "request_id,actor,photo_id,plant_id,operation,expected_revision,payload_json,media_path,state,upload_id,"
    "receipt_json,error_code,created_at,updated_at";

// Every pattern here is for an id, a digest or a file name, none longer than
// 255 bytes; a longer text is refused before the matcher, which recurses once
// per character.
bool matches(const std::string& value, const std::regex& pattern) {
  return value.size() <= 255 && std::regex_match(value, pattern);
}

// No character U+0000 to U+001F (and U+007F when asked).
bool freeOfControls(const std::string& text, bool refuseDelete) {
  for (unsigned char c : text)
    if (c < 0x20 || (refuseDelete && c == 0x7f)) return false;
  return true;
}

// Each selected column gets a key, with NULL kept as JSON null. Integers stay numbers, so
// expected_revision can be compared directly with the number in the payload.
Json rowOf(SQLite::Statement& query) {
  Json row = Json::object();
  for (int i = 0; i < query.getColumnCount(); ++i) {
    SQLite::Column column = query.getColumn(i);
    if (column.isNull())
      row[column.getName()] = nullptr;
    else if (column.isInteger())
      row[column.getName()] = column.getInt64();
    else
      row[column.getName()] = column.getString();
  }
  return row;
}

// The column must be present in the row, as it is in rows selected with kColumns. NULL reads as
// empty text, which is how a missing upload id or receipt shows up.
std::string textOf(const Json& row, const char* column) {
  const Json& value = row[column];
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// The database is held by reference and must outlive the queue. The folder is made absolute and
// normal because _verifyMedia compares it with the parent of each media path. Without a clock,
// _now takes nowMicros().
PhotoMutationQueue::PhotoMutationQueue(SQLite::Database& db, fs::path folder, const Clock* clock)
    : _db(db), _folder(platform::absoluteNormal(folder)), _clock(clock) {}

// The folder is a sibling of the library root, not a child: /data/lib gives
// /data/lib_phase6_mutations.
fs::path PhotoMutationQueue::folderFor(const fs::path& libraryRoot) {
  return fs::path(platform::absoluteNormal(libraryRoot).string() + "_phase6_mutations");
}

// Opens the queue's database, creating the folder, file and schema where absent. Both kinds are
// checked before SQLite touches the path, so something else standing in the place of the folder or
// file is refused instead of opened.
std::unique_ptr<SQLite::Database> PhotoMutationQueue::openDatabase(const fs::path& libraryRoot) {
  const fs::path folder = folderFor(libraryRoot);
  const EntryKind kind = platform::kindOf(folder);
  need(kind == EntryKind::absent || kind == EntryKind::directory, "Invalid mutation recovery directory.");
  if (kind == EntryKind::absent) fs::create_directories(folder);
  const fs::path file = folder / "mutation_queue.sqlite";
  const EntryKind fileKind = platform::kindOf(file);
  need(fileKind == EntryKind::absent || fileKind == EntryKind::file, "Invalid mutation recovery database.");
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // This setting belongs to the connection and is not stored in the file, so it is made on each
  // open. With FULL, SQLite syncs to disk at the critical moments of a commit.
  db->exec("PRAGMA synchronous=FULL");
  createSchema(*db);
  return db;
}

// Returns null when the folder or the file is absent, so asking whether there is a queue does not
// create one. A store that exists goes through openDatabase, which also brings the schema up if it
// is missing.
std::unique_ptr<SQLite::Database> PhotoMutationQueue::openExisting(const fs::path& libraryRoot) {
  const fs::path folder = folderFor(libraryRoot);
  const EntryKind kind = platform::kindOf(folder);
  if (kind == EntryKind::absent) return nullptr;
  need(kind == EntryKind::directory, "Invalid mutation recovery directory.");
  const EntryKind fileKind = platform::kindOf(folder / "mutation_queue.sqlite");
  if (fileKind == EntryKind::absent) return nullptr;
  need(fileKind == EntryKind::file, "Invalid mutation recovery database.");
  return openDatabase(libraryRoot);
}

// The table comes first because the index refers to it. Both statements do nothing when their
// object exists, so this can run on each open.
void PhotoMutationQueue::createSchema(SQLite::Database& db) {
  db.exec(kTable);
  db.exec(kIndex);
}

// Exactly 32 lowercase hex digits. rememberUpload holds the server's upload ids to the same form.
bool PhotoMutationQueue::_validRequestId(const std::string& text) {
  static const std::regex pattern("^[a-f0-9]{32}$");
  return matches(text, pattern);
}

// Letters, digits, underscore and hyphen only, from 1 to 128 of them, so an id can contain no dot
// or path separator.
bool PhotoMutationQueue::_validId(const std::string& text) {
  static const std::regex pattern("^[A-Za-z0-9_-]{1,128}$");
  return matches(text, pattern);
}

Micros PhotoMutationQueue::_now() const { return _clock ? _clock->now() : nowMicros(); }

// Checks the request, then in one write transaction either finds the identical request already
// stored, which counts as success, or inserts it as pending. Media is hashed before the
// transaction begins, so the write lock is not held while a large file is read.
void PhotoMutationQueue::enqueue(const std::string& actor, int64_t expectedRevision, const std::string& operation,
                                 const std::string& photoId, const std::string& plantId, const std::string& requestId,
                                 const PhotoMutationMedia& media) {
  needFormat(_validRequestId(requestId) && _validId(photoId) && _validId(plantId) && !text::trim(actor).empty() &&
                 expectedRevision >= 1 && (operation == "delete" || operation == "replace"),
             "Invalid photograph mutation.");
  // A repeated request is recognized by comparing this text exactly with the stored one. A change
  // to the keys or to how values are normalized would turn a retry of an already queued request
  // into an identity conflict.
  Json payload = {{"request_id", requestId},
                  {"photo_id", photoId},
                  {"plant_id", plantId},
                  {"operation", operation},
                  {"expected_revision", expectedRevision}};
  if (operation == "replace") {
    // Case is ignored, so IMG_1.JPG passes; a.b.jpg does not, as only the dot before the extension
    // is allowed.
    static const std::regex fileName("^[A-Za-z0-9_-]+\\.(jpg|jpeg|png)$", std::regex::icase);
    static const std::regex digest("^[a-f0-9]{64}$");
    const std::string citation = text::trim(media.citation.value_or(""));
    const auto limitedText = [](const std::optional<std::string>& value) {
      return !value || (text::utf16Length(*value) <= 600 && freeOfControls(*value, false));
    };
    const std::string device = media.device.value_or("");
    // Lengths count UTF-16 units, so a character outside the basic plane takes two: 600 units hold
    // 300 such characters. Credit and source may be absent, while citation and device must hold
    // more than white space. The presence tests stand before the dereferences they protect.
    const bool valid = media.mediaPath && !media.mediaPath->empty() && media.fileName &&
                       matches(*media.fileName, fileName) && media.digest && matches(*media.digest, digest) &&
                       media.bytes && *media.bytes >= 1 && *media.bytes <= maxReplacementBytes && !citation.empty() &&
                       text::utf16Length(citation) <= 600 && limitedText(media.credit) && limitedText(media.source) &&
                       !text::trim(device).empty() && text::utf16Length(device) <= 120 && freeOfControls(device, true);
    needFormat(valid, "Invalid replacement metadata.");
    payload["file_name"] = *media.fileName;
    payload["sha256"] = *media.digest;
    payload["bytes"] = *media.bytes;
    payload["citation"] = citation;
    // An absent credit or source is kept as null, which the dispatcher reads back as no value; an
    // empty text stays an empty text.
    payload["credit"] = media.credit ? Json(*media.credit) : Json(nullptr);
    payload["source"] = media.source ? Json(*media.source) : Json(nullptr);
    payload["device"] = device;
    _verifyMedia(*media.mediaPath, *media.digest, *media.bytes);
  } else {
    needFormat(!media.mediaPath, "Deletion cannot contain replacement media.");
  }
  const std::string payloadText = jsonText(payload);
  const std::optional<std::string> mediaPath = operation == "replace" ? media.mediaPath : std::nullopt;

  // The write lock is taken before the lookups, so no other connection can insert the same request
  // or photograph between the checks and the insert.
  _db.exec("BEGIN IMMEDIATE");
  try {
    SQLite::Statement existing(_db,
                               "SELECT actor,payload_json,media_path FROM hvl_photo_mutation_queue "
                               "WHERE request_id=?");
    existing.bind(1, requestId);
    if (existing.executeStep()) {
      // The stored state is not part of the comparison: a retry also succeeds when the row has
      // since been acknowledged or reconciled. A NULL media path matches only a request without
      // media.
      const bool same =
          existing.getColumn(0).getString() == actor && existing.getColumn(1).getString() == payloadText &&
          (existing.getColumn(2).isNull() ? !mediaPath : mediaPath && existing.getColumn(2).getString() == *mediaPath);
      need(same, "Mutation request identity conflict.");
      // A statement still standing on a row would keep its read transaction open past the COMMIT,
      // so it is reset first.
      existing.reset();
      _db.exec("COMMIT");
      return;
    }
    // The unique index would refuse the insert as well; asking first gives the caller a clear
    // message instead of a constraint error.
    SQLite::Statement active(_db, "SELECT 1 FROM hvl_photo_mutation_queue WHERE photo_id=? AND state!='reconciled'");
    active.bind(1, photoId);
    need(!active.executeStep(), "Photograph already has an unresolved mutation.");
    active.reset();
    const Micros now = _now();
    SQLite::Statement insert(_db,
                             "INSERT INTO hvl_photo_mutation_queue(request_id,actor,photo_id,plant_id,operation,"
                             "expected_revision,payload_json,media_path,state,created_at,updated_at) "
                             "VALUES(?,?,?,?,?,?,?,?,'pending',?,?)");
    insert.bind(1, requestId);
    insert.bind(2, actor);
    insert.bind(3, photoId);
    insert.bind(4, plantId);
    insert.bind(5, operation);
    insert.bind(6, expectedRevision);
    insert.bind(7, payloadText);
    if (mediaPath)
      insert.bind(8, *mediaPath);
    else
      insert.bind(8);
    insert.bind(9, now);
    insert.bind(10, now);
    insert.exec();
    _db.exec("COMMIT");
  } catch (...) {
    // SQLite may already have rolled the transaction back, in which case ROLLBACK fails too. That
    // second error is dropped so the caller gets the first one.
    try {
      _db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  platform::faultPoint("mutation.queue.enqueued");
}

Json PhotoMutationQueue::_record(const std::string& requestId) const {
  SQLite::Statement query(_db, std::string("SELECT ") + kColumns + " FROM hvl_photo_mutation_queue WHERE request_id=?");
  query.bind(1, requestId);
  need(query.executeStep(), "Unknown photograph mutation.");
  // The row is copied before the second step, because the column values belong to the statement's
  // current row.
  Json row = rowOf(query);
  need(!query.executeStep(), "Unknown photograph mutation.");
  return row;
}

// The account check for the methods that take an actor: the name must equal the stored one
// exactly, with no trimming.
Json PhotoMutationQueue::record(const std::string& requestId, const std::string& actor) const {
  Json row = _record(requestId);
  need(textOf(row, "actor") == actor, "Mutation belongs to another account.");
  return row;
}

// Returns the rows that still hold their photograph, acknowledged ones included. The request id
// settles the order of rows created in the same microsecond, so the order is the same on each
// call.
Json PhotoMutationQueue::outstanding(const std::string& actor) const {
  SQLite::Statement query(_db, std::string("SELECT ") + kColumns +
                                   " FROM hvl_photo_mutation_queue WHERE actor=? AND state!='reconciled' "
                                   "ORDER BY created_at,request_id");
  query.bind(1, actor);
  Json rows = Json::array();
  while (query.executeStep()) rows.push_back(rowOf(query));
  return rows;
}

// Takes no actor: it returns the acknowledged rows of every account, oldest first, which are the
// ones ready for reconcile.
Json PhotoMutationQueue::acknowledged() const {
  SQLite::Statement query(_db, std::string("SELECT ") + kColumns +
                                   " FROM hvl_photo_mutation_queue WHERE state='acknowledged' "
                                   "ORDER BY created_at,request_id");
  Json rows = Json::array();
  while (query.executeStep()) rows.push_back(rowOf(query));
  return rows;
}

// Stores the session of a pending replacement. Storing the same id again is accepted, but a
// different id is refused, so a row cannot move to another session once one is remembered. A
// StateError from record is rethrown with this method's own message.
void PhotoMutationQueue::rememberUpload(const std::string& requestId, const std::string& actor,
                                        const std::string& uploadId) {
  std::optional<Json> row;
  try {
    row = record(requestId, actor);
  } catch (const StateError&) {
    throw StateError("Replacement upload identity conflict.");
  }
  const std::string stored = textOf(*row, "upload_id");
  need(_validRequestId(uploadId) && textOf(*row, "state") == "pending" && textOf(*row, "operation") == "replace" &&
           (stored.empty() || stored == uploadId),
       "Replacement upload identity conflict.");
  SQLite::Statement update(_db, "UPDATE hvl_photo_mutation_queue SET upload_id=?,updated_at=? WHERE request_id=?");
  update.bind(1, uploadId);
  update.bind(2, _now());
  update.bind(3, requestId);
  update.exec();
  platform::faultPoint("mutation.upload.remembered");
}

void PhotoMutationQueue::_verifyMedia(const std::string& path, const std::string& digest, int64_t bytes) const {
  // Only a copy the queue wrote is ever uploaded: directly in the mutation
  // folder, reached without a link, before its size and digest are read.
  const fs::path copy(path);
  // The parent must be the mutation folder itself, so a file in a subfolder of it is refused as
  // well.
  const bool contained = copy.is_absolute() &&
                         platform::samePath(platform::absoluteNormal(copy).parent_path(), _folder) &&
                         platform::kindOf(copy) == EntryKind::file && platform::resolvesToItself(copy);
  need(contained, "Replacement media missing or linked.");
  const auto size = platform::regularFileSize(copy);
  need(size.has_value(), "Replacement media missing or linked.");
  // The size is compared first, so a file of the wrong length is refused without being hashed.
  need(int64_t(*size) == bytes && sha256File(copy) == digest, "Replacement media changed.");
}

// Checks the copy against the digest and size stored at enqueue, not against values from the
// caller. The dispatcher calls it before it starts a session and again before it reads the bytes
// to send.
void PhotoMutationQueue::verifyReplacementMedia(const std::string& requestId, const std::string& actor) const {
  Json row = record(requestId, actor);
  need(textOf(row, "state") == "pending" && textOf(row, "operation") == "replace",
       "Mutation is not a pending replacement.");
  Json payload = parseJson(textOf(row, "payload_json"), "Invalid queued mutation payload.");
  needFormat(payload.is_object() && payload["sha256"].is_string() && payload["bytes"].is_number_integer(),
             "Invalid queued mutation payload.");
  _verifyMedia(textOf(row, "media_path"), payload["sha256"].get<std::string>(), payload["bytes"].get<int64_t>());
}

// Accepts a receipt only if it answers this very mutation: same photograph, plant and operation, a
// positive seq, and a revision exactly one above the expected one, so an expected revision of 4
// needs 5.
void PhotoMutationQueue::acknowledge(const std::string& requestId, const std::string& actor, const Json& receipt) {
  Json row = record(requestId, actor);
  const int64_t expected = row["expected_revision"].get<int64_t>();
  // An absent key, or a receipt that is not an object, yields a reference to a static null. It
  // must be static because the reference outlives the call, and null equals none of the values
  // compared below.
  const auto field = [&](const char* key) -> const Json& {
    static const Json missing;
    return receipt.is_object() && receipt.contains(key) ? receipt[key] : missing;
  };
  const bool matching = field("ok") == Json(true) && field("id") == row["photo_id"] &&
                        field("plant_id") == row["plant_id"] && field("operation") == row["operation"] &&
                        field("revision").is_number_integer() && field("revision").get<int64_t>() == expected + 1 &&
                        field("seq").is_number_integer() && field("seq").get<int64_t>() > 0;
  needFormat(matching, "Mutation acknowledgement differs.");
  // Only compared fields are kept, so extra fields in a repeated server answer do not make its
  // text differ from the stored one.
  Json stored = {{"ok", true},
                 {"id", row["photo_id"]},
                 {"plant_id", row["plant_id"]},
                 {"operation", row["operation"]},
                 {"revision", expected + 1},
                 {"seq", field("seq")}};
  if (textOf(row, "operation") == "replace") {
    Json payload = parseJson(textOf(row, "payload_json"), "Invalid queued mutation payload.");
    needFormat(payload.is_object(), "Invalid queued mutation payload.");
    needFormat(field("sha256").is_string() && field("sha256") == payload["sha256"] &&
                   field("bytes").is_number_integer() && field("bytes") == payload["bytes"],
               "Replacement acknowledgement differs.");
    // reconcile later compares these two with the media actually observed.
    stored["sha256"] = field("sha256");
    stored["bytes"] = field("bytes");
  }
  const std::string text = jsonText(stored);
  const std::string state = textOf(row, "state");
  // A repeat with the same receipt returns without touching updated_at; a different one is refused
  // and the stored receipt stays.
  if (state == "acknowledged" || state == "reconciled") {
    need(textOf(row, "receipt_json") == text, "Repeated acknowledgement differs.");
    return;
  }
  need(state == "pending", "Mutation requires conflict review.");
  SQLite::Statement update(
      _db, "UPDATE hvl_photo_mutation_queue SET state='acknowledged',receipt_json=?,updated_at=? WHERE request_id=?");
  update.bind(1, text);
  update.bind(2, _now());
  update.bind(3, requestId);
  update.exec();
}

// Returns the row with its parsed receipt added under "receipt", provided the observed change
// matches what the server acknowledged. Reconciled rows pass as well, so a reconciliation can be
// repeated.
Json PhotoMutationQueue::_acknowledgedRow(const std::string& requestId, const std::string& actor, int64_t appliedCursor,
                                          int64_t seq, const std::string& operation, int64_t revision,
                                          const std::string& photoId, const std::string& plantId) const {
  Json row = record(requestId, actor);
  const std::string state = textOf(row, "state");
  need(state == "acknowledged" || state == "reconciled", "Mutation has no accepted server acknowledgement.");
  Json receipt;
  try {
    receipt = parseJson(textOf(row, "receipt_json"));
  } catch (const Failure&) {
    throw StateError("Applied reconciliation evidence differs.");
  }
  const std::string rowOperation = textOf(row, "operation");
  // The applied cursor must have reached the receipt's seq: with seq 120, a cursor of 119 is
  // refused and 120 passes. An operation queued as "replace" is observed as "update", so the two
  // names are paired here.
  const bool evidence =
      receipt.is_object() && photoId == textOf(row, "photo_id") && plantId == textOf(row, "plant_id") &&
      receipt["revision"] == Json(revision) && receipt["seq"] == Json(seq) && appliedCursor >= seq &&
      ((rowOperation == "delete" && operation == "delete") || (rowOperation == "replace" && operation == "update"));
  need(evidence, "Applied reconciliation evidence differs.");
  row["receipt"] = receipt;
  return row;
}

// A row already reconciled keeps its updated_at. For others, the new state takes the row out of
// the unique index and frees the photograph for another mutation.
void PhotoMutationQueue::_markReconciled(const std::string& requestId, const Json& row) {
  if (textOf(row, "state") == "reconciled") return;
  SQLite::Statement update(_db,
                           "UPDATE hvl_photo_mutation_queue SET state='reconciled',updated_at=? WHERE request_id=?");
  update.bind(1, _now());
  update.bind(2, requestId);
  update.exec();
}

// Closes the row after comparing the observed result with the receipt: a deleted photograph must
// be absent, and a replaced one must be present with the acknowledged digest and size. On a
// mismatch it throws and the row stays as it was.
void PhotoMutationQueue::reconcile(const std::string& requestId, const std::string& actor, int64_t appliedCursor,
                                   int64_t seq, const std::string& operation, int64_t revision,
                                   const std::string& photoId, bool present, const std::string& plantId,
                                   const std::optional<std::string>& observedDigest,
                                   const std::optional<int64_t>& observedBytes) {
  Json row = _acknowledgedRow(requestId, actor, appliedCursor, seq, operation, revision, photoId, plantId);
  const Json& receipt = row["receipt"];
  if (textOf(row, "operation") == "delete") {
    need(!present, "Deleted photograph remains present.");
  } else {
    need(present && observedDigest && observedBytes && receipt["sha256"] == Json(*observedDigest) &&
             receipt["bytes"] == Json(*observedBytes),
         "Applied replacement media differs.");
  }
  _markReconciled(requestId, row);
}

// Closes the row on the revision, seq and cursor evidence alone. Unlike reconcile, it takes no
// observation of the photograph's presence or media, so the caller must know that these no longer
// apply.
void PhotoMutationQueue::reconcileSuperseded(const std::string& requestId, const std::string& actor,
                                             int64_t appliedCursor, int64_t seq, const std::string& operation,
                                             int64_t revision, const std::string& photoId, const std::string& plantId) {
  Json row = _acknowledgedRow(requestId, actor, appliedCursor, seq, operation, revision, photoId, plantId);
  _markReconciled(requestId, row);
}

// Names the copy by request id and extension, directly in the queue's folder, where _verifyMedia
// requires it; the returned path is what enqueue expects as the media path. The id check keeps
// path parts out of the name. The extension needs its dot and lowercase letters, so .JPG is
// refused here although enqueue accepts it in a file name.
fs::path PhotoMutationQueue::writeReplacementCopy(const std::string& requestId, const std::string& extension,
                                                  const std::string& bytes) const {
  needFormat(_validRequestId(requestId), "Invalid photograph mutation.");
  need(extension == ".jpg" || extension == ".jpeg" || extension == ".png", "Unsupported replacement image.");
  const fs::path copy = _folder / (requestId + extension);
  platform::createExclusive(copy, bytes);
  platform::faultPoint("mutation.copy.written");
  return copy;
}

}  // namespace hvl
