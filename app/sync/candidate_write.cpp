/*
 * Turns the decisions of a library reconciliation into a candidate generation: photograph files in
 * its photos folder and rewritten rows in its SQLite database. candidatePhotographRows goes first,
 * since it copies new media and returns the photo rows that writeReconciledCandidate stores. The
 * write then runs plants, deletions, photos, review records, presentation and revision bookkeeping
 * inside one transaction, with later stages reading what earlier ones wrote. validateCandidate
 * examines the database after the commit. A copied file gets its final name once its size and
 * digest have matched under a temporary one.
 */
#include "app/sync/candidate_write.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/photo_presentation.h"
#include "app/core/plant.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/platform/token.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_photo_provenance.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBlock = 1048576;

// Closes a descriptor on every path.
struct Descriptor {
  // -1 means nothing is open, so the destructor leaves it alone.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Reports a failed close, which the destructor would swallow. The field is cleared before the
  // throw, so unwinding does not close the same number again after it may have been reused.
  void close(const fs::path& path) {
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw FileSystemError("Cannot close file", path.string(), errno);
  }
};

// Reads until `size` bytes arrived or the file ended.
size_t readFully(int fd, char* into, size_t size, const fs::path& path) {
  // read may deliver less than asked, so the loop goes on until the request is filled or the file
  // ends. A result below `size` therefore means end of file, and callers rely on that to notice
  // truncation.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0) {
      // A signal arrived before any byte was transferred, so trying again loses nothing.
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read file", path.string(), errno);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

// write may accept part of the buffer; the pointer and the remaining size both advance by what was
// taken, and the loop sends the rest.
void writeFully(int fd, const char* from, size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, from, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot write file", path.string(), errno);
    }
    from += n;
    size -= size_t(n);
  }
}

// Comparing canonical text makes records equal when they hold the same members in a different
// order.
bool sameRecord(const Json& a, const Json& b) {
  return canonicalText(a, CanonicalForm::storage) == canonicalText(b, CanonicalForm::storage);
}

bool tableExists(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

// The reference points into `row` and is valid while that row lives unchanged. A missing column, a
// null and a non-text value all end in the same FormatError.
const std::string& text(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  needFormat(value && std::holds_alternative<std::string>(*value), "Expected record object");
  return std::get<std::string>(*value);
}

// Booleans, arrays and objects have no column form here and are refused.
SqlValue sqlValueOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_null()) return std::monostate{};
  throw FormatError("Unsupported record value");
}

// Statements by their text, each prepared once for the whole write.
using PreparedStatements = std::map<std::string, SQLite::Statement>;

// try_emplace prepares the statement when its text is new and otherwise finds the earlier one. Map
// nodes do not move, so a returned reference survives later additions. The reset is needed because
// SQLite refuses to bind to a statement that has been stepped and not reset; old bindings remain,
// so callers bind every parameter again.
SQLite::Statement& prepared(SQLite::Database& db, PreparedStatements& statements, const std::string& sql) {
  SQLite::Statement& statement = statements.try_emplace(sql, db, sql).first->second;
  statement.reset();
  return statement;
}

// Insert when `existed` is false, else update every column of the row by id.
void upsertRow(SQLite::Database& db, PreparedStatements& statements, const char* table, const SqlRow& row,
               bool existed) {
  std::string sql;
  if (!existed) {
    SQLite::Statement& insert = prepared(db, statements, insertStatementFor("INSERT", table, row));
    bindRow(insert, row);
    insert.exec();
    return;
  }
  sql = std::string("UPDATE ") + table + " SET ";
  bool first = true;
  // The id identifies the row and stays out of the SET list. Columns id, name, notes give "SET
  // name=?,notes=? WHERE id=?", with parameters 1 and 2 for the columns and 3 for the id.
  for (size_t i = 0; i < row.size(); ++i) {
    if (row.name(i) == "id") continue;
    if (!first) sql += ",";
    first = false;
    sql += row.name(i) + "=?";
  }
  sql += " WHERE id=?";
  SQLite::Statement& update = prepared(db, statements, sql);
  int index = 1;
  // Has to skip and visit columns exactly as the loop that built the SET list, or values land in
  // the wrong columns. Afterwards `index` is the number of the WHERE parameter, and the row must
  // contain an id for it.
  for (size_t i = 0; i < row.size(); ++i)
    if (row.name(i) != "id") bindValue(update, index++, row.value(i));
  bindValue(update, index, *row.find("id"));
  update.exec();
}

// Converts the JSON row into typed columns. An unsupported value throws here, before any SQL for
// that plant runs.
SqlRow plantRowOf(const Json& document) {
  const Json row = StageReconciliation::_plantRowOf(document);
  SqlRow out;
  for (const auto& [key, value] : row.items()) out.add(key, sqlValueOf(value));
  return out;
}

const std::set<std::string>& categories() {
  static const std::set<std::string> known = {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"};
  return known;
}

// The attribution a copied photograph carries into its row.
Json attributionOf(const Json& record) {
  // A confirmed record supplies its own metadata object; any other record gets the review fields
  // derived by RevisionPhotoProvenance.
  if (!needsAttributionReview(record)) {
    const Json* metadata = record.contains("metadata") ? &record["metadata"] : nullptr;
    needFormat(metadata && metadata->is_object(), "Expected record object");
    return *metadata;
  }
  return RevisionPhotoProvenance::localReviewFields(record);
}

// An empty string is accepted; a missing or non-string member is not.
std::string attributionText(const Json& attribution, const char* key) {
  const auto found = attribution.find(key);
  needFormat(found != attribution.end() && found->is_string(), "Unsupported photograph attribution contract");
  return found->get<std::string>();
}

// Brings photo_presentation in line with the photos table: drops placements without a photograph,
// lets the layout place each plant and category group, writes the differences, then verifies the
// result. It must run after the photo rows are final and inside the caller's transaction, so a
// failed check undoes the changes too.
void writePresentation(SQLite::Database& db, int64_t now) {
  std::vector<Photo> photos;
  {
    // Ordering by id fixes both the order within a group and the order in which groups first
    // appear.
    SQLite::Statement query(db, "SELECT * FROM photos ORDER BY id");
    while (query.executeStep()) photos.push_back(Photo::fromRow(SqlRow::read(query)));
  }
  std::map<std::string, PhotoPresentation> stored;
  {
    SQLite::Statement query(db, "SELECT * FROM photo_presentation");
    while (query.executeStep()) {
      PhotoPresentation row = PhotoPresentation::fromRow(SqlRow::read(query));
      stored.emplace(row.photo_id, row);
    }
  }
  // Groups in the order their first photograph was read.
  std::vector<std::pair<std::string, std::string>> order;
  // The map sorts by key, so `order` separately keeps first appearance. Photos a (p2, leaf), b
  // (p1, whole) and c (p2, leaf) give the groups (p2, leaf) with a and c, then (p1, whole) with b.
  std::map<std::pair<std::string, std::string>, Photos> groups;
  std::set<std::string> ids;
  for (const Photo& photo : photos) {
    auto key = std::make_pair(photo.plant_id(), photo.category());
    auto [it, added] = groups.try_emplace(key);
    if (added) order.push_back(key);
    it->second.push_back(photo);
    ids.insert(photo.id());
  }
  // Removes placements whose photograph is gone; left in place, they would make the inventory
  // comparison below fail.
  for (const auto& [id, row] : stored) {
    if (ids.count(id)) continue;
    SQLite::Statement erase(db, "DELETE FROM photo_presentation WHERE photo_id=?");
    erase.bind(1, id);
    erase.exec();
  }
  for (const auto& key : order) {
    const Photos& group = groups[key];
    // May be shorter than the group, because a newly added photograph has no stored placement yet.
    Presentations rows;
    for (const Photo& photo : group)
      if (auto it = stored.find(photo.id()); it != stored.end()) rows.push_back(it->second);
    for (const PhotoPresentation& placed : PhotoPresentationLayout::reconcile(rows, group, now)) {
      auto it = stored.find(placed.photo_id);
      // A placement equal in order, primary flag and timestamp is not rewritten.
      if (it != stored.end() && it->second.display_order == placed.display_order &&
          it->second.is_primary == placed.is_primary && it->second.updated_at == placed.updated_at)
        continue;
      SQLite::Statement write(db,
                              "INSERT OR REPLACE INTO photo_presentation(photo_id,display_order,is_primary,updated_at) "
                              "VALUES(?,?,?,?)");
      write.bind(1, placed.photo_id);
      write.bind(2, int64_t(placed.display_order));
      write.bind(3, placed.is_primary ? 1 : 0);
      write.bind(4, int64_t(placed.updated_at));
      write.exec();
    }
  }

  // Read back: one row per photograph, one primary and gap-free orders per group.
  std::map<std::string, PhotoPresentation> written;
  {
    SQLite::Statement query(db, "SELECT * FROM photo_presentation");
    while (query.executeStep()) {
      PhotoPresentation row = PhotoPresentation::fromRow(SqlRow::read(query));
      written.emplace(row.photo_id, row);
    }
  }
  std::set<std::string> writtenIds;
  for (const auto& [id, row] : written) writtenIds.insert(id);
  // Equality catches missing and surplus rows alike. It must come before the written.at lookups,
  // which would throw their own error for an absent id.
  need(writtenIds == ids, "Reconciled photo presentation inventory differs.");
  for (const auto& key : order) {
    Presentations rows;
    for (const Photo& photo : groups[key]) rows.push_back(written.at(photo.id()));
    // Once sorted, each order must equal its index, which rules out gaps and duplicates: 0,1,3
    // fails at index 2 and 0,0,1 fails at index 1.
    std::sort(rows.begin(), rows.end(),
              [](const PhotoPresentation& a, const PhotoPresentation& b) { return a.display_order < b.display_order; });
    const auto primaries =
        std::count_if(rows.begin(), rows.end(), [](const PhotoPresentation& row) { return row.is_primary; });
    need(primaries == 1, "Reconciled category must have one primary photo.");
    for (size_t i = 0; i < rows.size(); ++i)
      need(rows[i].display_order == int64_t(i), "Reconciled photograph ordering differs.");
  }
}

}  // namespace

bool needsAttributionReview(const Json& record) {
  const auto available = record.find("metadata_available");
  const auto review = record.find("attribution_review_required");
  // Both answers must be explicit. A missing or non-boolean field counts as unconfirmed, so a
  // record with metadata_available true but no attribution_review_required still needs review.
  const bool isAvailable = available != record.end() && available->is_boolean() && available->get<bool>();
  const bool reviewed = review != record.end() && review->is_boolean() && !review->get<bool>();
  return !(isAvailable && reviewed);
}

std::string StageReconciliation::_photoNamePrefix(const fs::path& file) {
  requirePlainFile(file);
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the check above.
  Descriptor in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) throw FileSystemError("Cannot open file", file.string(), errno);
  std::string prefix(32, '\0');
  // The read finishes before the resize, so the string shrinks to what arrived: a 10-byte file
  // gives 10 bytes, not 32 padded with zeros.
  prefix.resize(readFully(in.fd, prefix.data(), prefix.size(), file));
  in.close(file);
  return prefix;
}

// Copies one photograph through a temporary name, checking size and digest of the source, the
// temporary file and finally the target. The expected digest and byte count come from the caller;
// any mismatch throws.
void StageReconciliation::_copyVerified(const fs::path& source, const fs::path& target, const std::string& sha256,
                                        int64_t bytes) {
  requirePlainFile(source);
  requirePlainDirectory(target.parent_path());
  needFormat(isSafeFileName(target.filename().string()), "Unsafe candidate media filename");

  const char* differs = "Selected photograph differs from approved media";
  const std::optional<uint64_t> size = platform::regularFileSize(source);
  needFormat(size.has_value(), differs);
  const int64_t length = int64_t(*size);
  // The file must be non-empty, within the media limit and exactly as long as the record says. A
  // size too large for int64_t turns negative in the cast and fails the lower bound.
  needFormat(isDigest(sha256) && length >= 1 && length <= kMaxMediaBytes && bytes == length, differs);
  // Hashing comes before any file is created, so a wrong source leaves nothing in the target
  // folder.
  needFormat(sha256File(source) == sha256, differs);

  needFormat(platform::isAbsent(target), "Candidate photograph destination already exists");

  // Lies in the same folder as the target, so the final move does not cross volumes, and the token
  // keeps separate copies apart.
  const fs::path partial = target.string() + "." + newToken() + ".partial";
  {
    // O_EXCL refuses a name that already exists, so no other file is overwritten.
    Descriptor out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) throw FileSystemError("Cannot create file", partial.string(), errno);
    Descriptor in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) throw FileSystemError("Cannot open file", source.string(), errno);

    // Sized for the smaller of one block and the whole file. A file of 2500000 bytes is copied as
    // 1048576, 1048576 and 402848.
    std::string block(std::min<size_t>(kCopyBlock, size_t(length)), '\0');
    int64_t left = length;
    while (left > 0) {
      const size_t want = std::min<size_t>(kCopyBlock, size_t(left));
      needFormat(readFully(in.fd, block.data(), want, source) == want, "Selected media truncated");
      writeFully(out.fd, block.data(), want, partial);
      left -= int64_t(want);
      faultPoint("reconcile.media.block");
    }
    // The loop stops at the length measured earlier, so one more read has to hit end of file; a
    // byte here means the source grew.
    char extra = 0;
    needFormat(readFully(in.fd, &extra, 1, source) == 0, "Selected media grew during copying");
    // Flushing precedes the move, so the final name is not given to content still waiting to reach
    // the disk.
    if (::fsync(out.fd) != 0) throw FileSystemError("Cannot flush file", partial.string(), errno);
    out.close(partial);
    in.close(source);
  }

  const char* changed = "Selected media identity changed";
  const std::optional<uint64_t> copied = platform::regularFileSize(partial);
  needFormat(copied && int64_t(*copied) == length, changed);
  needFormat(sha256File(partial) == sha256, changed);
  // The source is hashed again because a change made during the copy could keep the length the
  // same.
  needFormat(sha256File(source) == sha256, changed);
  faultPoint("reconcile.media.copied");

  // Copying and hashing took time since the first check, so the name is checked again right before
  // the move.
  needFormat(platform::isAbsent(target), "Candidate media target changed");
  platform::moveNoReplace(partial, target);
  faultPoint("reconcile.media.renamed");

  const char* materialized = "Materialized photograph differs";
  // The checks on the temporary file do not cover the move, so kind, path, size and digest are
  // confirmed under the final name.
  needFormat(platform::kindOf(target) == platform::EntryKind::file && platform::resolvesToItself(target), materialized);
  const std::optional<uint64_t> final = platform::regularFileSize(target);
  needFormat(final && int64_t(*final) == length && sha256File(target) == sha256, materialized);
}

// Builds one row per merged photograph. An unchanged local photograph keeps its row and file name;
// the others are copied and get a new row.
std::vector<SqlRow> candidatePhotographRows(const CandidateWriteInputs& inputs) {
  using R = StageReconciliation;
  std::vector<SqlRow> rows;
  const char* invalid = "Invalid reconciled photograph reference";
  for (const auto& [id, record] : inputs.mergedPhotos.items()) {
    for (const char* key : {"id", "plant_id", "category", "sha256"})
      needFormat(record.contains(key) && record[key].is_string(), invalid);
    // Without this, a row could name a plant that the merged library does not hold.
    needFormat(inputs.mergedPlants.contains(record["plant_id"].get<std::string>()), invalid);
    needFormat(categories().count(record["category"].get<std::string>()) == 1, invalid);

    // Reuse needs the local row, its record and an equal merged record. Any difference, even in
    // category alone, leads to a fresh copy under a new name.
    const auto stored = inputs.localPhotoRows.find(id);
    if (stored != inputs.localPhotoRows.end() && inputs.localPhotoRecords.contains(id) &&
        sameRecord(record, inputs.localPhotoRecords[id])) {
      rows.push_back(stored->second);
      continue;
    }

    const std::string sha256 = record["sha256"].get<std::string>();
    needFormat(record.contains("bytes") && record["bytes"].is_number_integer(), invalid);
    const int64_t bytes = record["bytes"].get<int64_t>();
    // Media are found by digest, so two photographs with the same content share a source, yet each
    // gets its own copy.
    const auto source = inputs.media.find(sha256);
    needFormat(source != inputs.media.end(), "Selected photograph differs from approved media");
    // The extension follows from the file's first bytes, not from the name of the source.
    const std::string extension = R::_imageExtension(R::_photoNamePrefix(source->second));
    const fs::path target = inputs.candidate / "photos" / ("sync_" + newToken() + "." + extension);
    R::_copyVerified(source->second, target, sha256, bytes);
    const std::optional<uint64_t> length = platform::regularFileSize(target);
    needFormat(length && int64_t(*length) == bytes && sha256File(target) == sha256,
               "Copied photograph checksum differs");

    const Json attribution = attributionOf(record);
    // The row's timestamp comes from the attribution, not from the time of the copy.
    const auto updated = attribution.find("updated_at");
    needFormat(updated != attribution.end() && updated->is_number_integer(),
               "Unsupported photograph attribution contract");
    SqlRow row;
    row.add("id", id);
    row.add("plant_id", record["plant_id"].get<std::string>());
    row.add("category", record["category"].get<std::string>());
    row.add("file_name", target.filename().string());
    row.add("updated_at", updated->get<int64_t>());
    row.add("credit", attributionText(attribution, "credit"));
    row.add("source", attributionText(attribution, "source"));
    rows.push_back(std::move(row));
  }
  return rows;
}

void writeReconciledCandidate(SQLite::Database& db, const CandidateWriteInputs& inputs,
                              const std::vector<SqlRow>& photoRows, int64_t now) {
  SQLite::Transaction transaction(db);
  // Declared after the transaction, so during unwinding the cached statements are finalized before
  // the rollback.
  PreparedStatements statements;

  // Insert or update is chosen from localPlantRows, not by asking the table, so that map must
  // match the rows the candidate database starts with.
  for (const auto& [id, document] : inputs.mergedPlants.items())
    upsertRow(db, statements, "plants", plantRowOf(document), inputs.localPlantRows.count(id) == 1);

  const bool presentation = tableExists(db, "photo_presentation");
  // Dependent rows go before the photograph itself, so the result does not hinge on cascading
  // deletes, which SQLite performs when foreign key enforcement is on.
  for (const std::string& id : inputs.remoteDeleted) {
    if (presentation) {
      SQLite::Statement erase(db, "DELETE FROM photo_presentation WHERE photo_id=?");
      erase.bind(1, id);
      erase.exec();
    }
    if (inputs.reviewTableExisted) {
      SQLite::Statement erase(db, "DELETE FROM x21b15_local_photo_review WHERE photo_id=?");
      erase.bind(1, id);
      erase.exec();
    }
    SQLite::Statement erase(db, "DELETE FROM photos WHERE id=?");
    erase.bind(1, id);
    const int deleted = erase.exec();
    // An id with no local row must delete nothing. A repeated id fails on its second turn, when 0
    // rows are deleted but 1 is expected.
    const int expected = inputs.localPhotoRows.count(id) == 1 ? 1 : 0;
    needFormat(deleted == expected, "Verified photograph deletion differs");
  }

  for (const SqlRow& row : photoRows)
    upsertRow(db, statements, "photos", row, inputs.localPhotoRows.count(text(row, "id")) == 1);

  // An existing review table is kept up to date even with no reviews pending; otherwise it is
  // created when there is something to store. This follows the photo upserts because review rows
  // reference photos.
  if (inputs.reviewTableExisted || inputs.reviewCount > 0) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS x21b15_local_photo_review(photo_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, "
        "original_json TEXT NOT NULL, FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE)");
    for (const auto& [id, record] : inputs.remotePhotos.items()) {
      // The remote record is now confirmed, so an earlier review entry for it is obsolete.
      if (!needsAttributionReview(record)) {
        SQLite::Statement erase(db, "DELETE FROM x21b15_local_photo_review WHERE photo_id=?");
        erase.bind(1, id);
        erase.exec();
        continue;
      }
      // Checked first because the const subscript below cannot add a missing entry.
      needFormat(inputs.stagePhotos.contains(id), "Expected record object");
      SQLite::Statement write(
          db, "INSERT OR REPLACE INTO x21b15_local_photo_review(photo_id,record_json,original_json) VALUES(?,?,?)");
      write.bind(1, id);
      write.bind(2, jsonText(record));
      write.bind(3, jsonText(inputs.stagePhotos[id]));
      write.exec();
    }
  }

  if (presentation) writePresentation(db, now);

  // An ordered object finds a member by walking all of them: index it once.
  std::unordered_map<std::string_view, const Json*> mergedPlants;
  // The string_view keys borrow from the keys inside inputs.mergedPlants, which stays unchanged
  // while the index is in use.
  for (auto it = inputs.mergedPlants.begin(); it != inputs.mergedPlants.end(); ++it)
    mergedPlants.emplace(it.key(), &*it);
  SQLite::Statement query(db, "SELECT * FROM plants WHERE id=?");
  SQLite::Statement write(db,
                          "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                          "evidence_sha256) VALUES(?,?,?,?)");
  for (const auto& [id, document] : inputs.remotePlants.items()) {
    std::string recordSha;
    const auto merged = mergedPlants.find(id);
    // Where the merged plant equals the server's, the hash is taken from the row just stored;
    // otherwise it is computed from the server's document. A plant with surviving local edits is
    // thus recorded by the server's record, not by its local row.
    if (merged != mergedPlants.end() && sameRecord(*merged->second, document)) {
      query.reset();
      query.bind(1, id);
      std::vector<SqlRow> found;
      while (query.executeStep()) found.push_back(SqlRow::read(query));
      needFormat(found.size() == 1, "Reconciled application database failed validation");
      recordSha = LibrarySyncRecord::rowHash(found.front());
    } else {
      recordSha = LibrarySyncRecord::rowHash(StageReconciliation::_plantRowOf(document));
    }
    write.reset();
    write.bind(1, id);
    write.bind(2, int64_t(document["revision"].get<int64_t>()));
    write.bind(3, recordSha);
    write.bind(4, inputs.manifestSha256);
    write.exec();
  }

  // The fixed id 1 makes each write replace the previous state. Sharing the transaction with the
  // data keeps a new cursor from being committed without its rows.
  SQLite::Statement state(db, "INSERT OR REPLACE INTO x13_sync_state(id,cursor,evidence_sha256) VALUES(1,?,?)");
  state.bind(1, int64_t(inputs.remoteCursor));
  state.bind(2, inputs.manifestSha256);
  state.exec();

  faultPoint("reconcile.write.before_commit");
  // Leaving earlier by an exception lets the destructor roll back; after this line the rows stay.
  transaction.commit();
  faultPoint("reconcile.write.committed");
}

void validateCandidate(SQLite::Database& db) {
  const char* failed = "Reconciled application database failed validation";
  {
    // SQLite answers with the single row "ok" when all is well and with descriptions of problems
    // otherwise.
    SQLite::Statement check(db, "PRAGMA integrity_check");
    std::vector<std::string> results;
    while (check.executeStep()) results.push_back(check.getColumn(0).getString());
    needFormat(results.size() == 1 && results.front() == "ok", failed);
  }
  {
    SQLite::Statement check(db, "PRAGMA foreign_key_check");
    needFormat(!check.executeStep(), failed);
  }
  SQLite::Statement version(db, "PRAGMA user_version");
  std::vector<int64_t> versions;
  while (version.executeStep()) versions.push_back(version.getColumn(0).getInt64());
  needFormat(versions.size() == 1 && versions.front() == 3, failed);
}

}  // namespace hvl
