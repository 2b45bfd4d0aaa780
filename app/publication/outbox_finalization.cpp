/*
 * Turns a publication whose operations are done into accepted outbox state, in two steps around a
 * library swap. bindApplicationActivation stores one record, sealed with its own digest, that ties
 * the batch to the paths, digests, feed pages, snapshot and watermark. The swap must then have put
 * the candidate in place before finalizeActivatedApplication runs. That method reads the record
 * back through _readBinding, compares it with the library on disk as readActualSnapshot sees it,
 * and in one transaction advances the state, writes the acknowledgment and clears the pending
 * rows.
 */
#include "app/publication/outbox_finalization.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "app/core/sql_row.h"
#include "app/platform/fs.h"
#include "app/platform/stepwise_file.h"
#include "app/publication/archived_publication.h"
#include "app/publication/batch_builder.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_schema.h"
#include "app/publication/receipt_validation.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_photo_provenance.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {
namespace {

constexpr const char* kNotApproved = "Publication activation is not approved";
constexpr const char* kBindingDiffers = "Application activation binding differs";
constexpr const char* kMustRecover = "Existing application activation must be recovered";
// 1 MiB, the block size for the streamed read, so a photograph need not be held in memory whole.
constexpr int64_t kHashBlockBytes = 1048576;
// 50 MiB (50 * 1048576) and inclusive: a photograph of exactly 52428800 bytes passes, one byte
// more is refused.
constexpr int64_t kMaxPhotoBytes = 52428800;

// Receives the final digest of a streamed hash; empty until then.
struct ChunkDigestSink {
  std::string digest;
};

// Gives null both for a missing key and for a value that is not an object, so callers test a
// single pointer. The result points into the object passed in and is valid only while that object
// lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as an empty string. A caller that must tell
// absence from a value has to check further, as stuckBindingReplaceable does with isDigest.
std::string textMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Json pendingPayload(const PublicationBatch& batch) {
  const Json payload = parseJson(batch.payload(), "Expected publication JSON object");
  needFormat(payload.is_object(), "Expected publication JSON object");
  return payload;
}

// The binding members in their fixed order, without binding_sha256.
Json bindingObject(const std::string& batchSha256, const fs::path& library, const fs::path& candidate,
                   const std::string& sourceSha256, const std::string& candidateSha256,
                   const std::string& logicalSha256, const std::string& receiptSha256, const std::string& feedSha256,
                   const std::vector<Json>& feedPages, const Json& snapshot, int64_t watermark) {
  Json binding = Json::object();
  binding["format"] = OutboxFinalization::bindingFormat;
  binding["production_authorized"] = false;
  binding["batch_sha256"] = batchSha256;
  // Stored as absolute paths because finalizeActivatedApplication takes the library path from the
  // binding, and a relative one would depend on the working directory at that later time.
  binding["application_root"] = platform::absoluteNormal(library).string();
  binding["candidate_root"] = platform::absoluteNormal(candidate).string();
  binding["source_sha256"] = sourceSha256;
  binding["candidate_sha256"] = candidateSha256;
  binding["logical_sha256"] = logicalSha256;
  binding["receipt_sha256"] = receiptSha256;
  binding["feed_sha256"] = feedSha256;
  Json pages = Json::array();
  for (const Json& page : feedPages) pages.push_back(page);
  binding["feed_pages"] = std::move(pages);
  binding["snapshot"] = snapshot;
  binding["watermark"] = watermark;
  return binding;
}

// An existing binding may give way to a new one only when its swap never
// began: no transaction root, and the library still the generation it was
// copied from. Anything else is evidence the caller must recover first.
bool stuckBindingReplaceable(SQLite::Database& db, const fs::path& library) {
  SQLite::Statement rows(db, "SELECT binding FROM x18b6_activation");
  std::optional<std::string> text;
  int count = 0;
  while (rows.executeStep()) {
    ++count;
    if (rows.getColumn(0).isText()) text = rows.getColumn(0).getString();
  }
  // The query has no id filter, so a surplus row is counted too. Zero rows, two rows or a binding
  // that is not text leave no single source digest to compare, and the answer is no.
  if (count != 1 || !text) return false;
  Json stored;
  // Text that does not parse counts as not replaceable instead of raising its own error, so the
  // caller reports kMustRecover and the row stays as evidence.
  try {
    stored = parseJson(*text);
  } catch (const FormatError&) {
    return false;
  }
  const std::string source = textMember(stored, "source_sha256");
  if (!isDigest(source)) return false;
  if (!platform::isAbsent(GenerationSwap::applicationTransactionRoot(library))) return false;
  return GenerationActivation::generationFingerprint(library) == source;
}

bool validPhotoFileName(const std::string& name) {
  // The pattern admits no slash, backslash or empty name, so a name joined to the photos folder
  // cannot lead into another folder, and the dot names are refused as well. For example leaf_1.jpg
  // passes, while a/b.jpg and "leaf." fail. back() is reached only after the pattern has matched,
  // hence not on an empty string.
  static const std::regex pattern("^[A-Za-z0-9_.-]{1,255}$");
  return std::regex_match(name, pattern) && name != "." && name != ".." && name.back() != '.';
}

// The streamed digest and length of one committed photograph.
std::pair<std::string, int64_t> hashPhotograph(const fs::path& file) {
  outbox_sql::_plainFile(file);
  const std::optional<uint64_t> size = platform::regularFileSize(file);
  // Size limits are applied before any content is read, so an empty or oversized file costs no
  // hashing.
  needFormat(size && *size >= 1 && *size <= uint64_t(kMaxPhotoBytes), "Committed photograph size differs");
  Sha256 hash;
  ChunkDigestSink sink;
  const uint64_t read =
      platform::readInBlocks(file, kHashBlockBytes, [&](std::string_view block) { hash.update(block); });
  sink.digest = hash.finishHex();
  // The bytes read and a second size lookup must both equal the first size. A file that grows or
  // shrinks during hashing is therefore refused instead of yielding a digest and a length that do
  // not belong together.
  needFormat(read == *size && platform::regularFileSize(file) == size, "Committed photograph size differs");
  return {sink.digest, int64_t(*size)};
}

// A null pointer, as a column lookup may return, and a value of none of the types tested here both
// become JSON null.
Json sqlValueJson(const SqlValue* value) {
  if (!value) return Json();
  if (const auto* i = std::get_if<int64_t>(value)) return *i;
  if (const auto* d = std::get_if<double>(value)) return *d;
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  if (const auto* b = std::get_if<SqlBlob>(value)) return b->bytes;
  return Json();
}

std::string rowText(const SqlRow& row, const char* column) {
  const SqlValue* value = row.find(column);
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

// Lets readActualSnapshot treat the review table as optional: preparing a SELECT on a table that
// does not exist would throw.
bool hasTableNamed(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

}  // namespace

// Returns the target stored with the pending batch, not one rebuilt from the library. The
// payload's format is checked first, so a batch of another format fails before its target is
// looked at.
Json OutboxFinalization::pendingApplicationSnapshot(const OutboxStore& outbox) {
  auto db = outbox._open();
  const PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  const Json payload = pendingPayload(batch);
  const Json* format = member(payload, "format");
  needFormat(format && *format == BatchBuilder::fileBackedFormat, "File-backed publication required");
  SQLite::Statement row(*db, "SELECT target_snapshot FROM pending WHERE id=1");
  needFormat(row.executeStep() && row.getColumn(0).isText(), "Invalid JSON object");
  Json target = parseJson(row.getColumn(0).getString(), "Invalid JSON object");
  return outbox_sql::_map(target);
}

// Paths, digests and receipts are validated before the transaction opens, so bad input leaves the
// activation table untouched. The returned digest has to be handed to
// finalizeActivatedApplication, which needs nothing else besides the outbox because the binding
// carries the remaining inputs.
std::string OutboxFinalization::bindApplicationActivation(const OutboxStore& outbox, const fs::path& library,
                                                          const std::string& feedSha256,
                                                          const std::string& candidateSha256, const fs::path& candidate,
                                                          const std::vector<Json>& feedPages, const Json& snapshot,
                                                          const std::string& sourceSha256, int64_t watermark) {
  outbox_sql::_root(library, outbox_sql::kLibraryFolder);
  outbox_sql::_root(candidate.parent_path(), outbox_sql::kCandidateFolder);
  outbox_sql::_plainDirectory(candidate);
  needFormat(candidate.filename() == "candidate" && isDigest(sourceSha256) && isDigest(candidateSha256),
             "Invalid application activation inputs");
  const std::string logical = PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
  const std::string receipt = ReceiptValidation::validateFileBackedApplicationReceipts(outbox, feedSha256, logical,
                                                                                       feedPages, snapshot, watermark);

  auto db = outbox._open();
  std::string bindingSha256;
  OutboxStore::_transaction(*db, bindTransaction, [&] {
    const PublicationBatch batch = OutboxStore::_pendingBatch(*db);
    const Json progress = ArchivedPublication::_progress(*db, batch);
    const Json* phase = member(progress, "phase");
    needFormat(phase && *phase == "done", "Publication operations remain incomplete");
    // Has to run before the count, since SQLite rejects a query on a table that does not exist.
    db->exec(outbox_sql::kActivationTable);
    const int64_t existing = db->execAndGet("SELECT COUNT(*) FROM x18b6_activation").getInt64();
    // A leftover binding is deleted only if stuckBindingReplaceable agrees. It has to go before
    // the insert because _readBinding insists on exactly one row with id 1.
    if (existing != 0) {
      needFormat(stuckBindingReplaceable(*db, library), kMustRecover);
      db->exec("DELETE FROM x18b6_activation");
    }
    Json binding = bindingObject(batch.batchSha256(), library, candidate, sourceSha256, candidateSha256, logical,
                                 receipt, feedSha256, feedPages, snapshot, watermark);
    // The digest covers the binding without binding_sha256, which is added only afterwards.
    // _readBinding removes that member again before recomputing, so any other member added after
    // this line would be stored but would make that comparison fail.
    bindingSha256 = sha256Hex(outbox_sql::_compactJson(binding));
    binding["binding_sha256"] = bindingSha256;
    SQLite::Statement insert(*db, "INSERT INTO x18b6_activation VALUES(1,?)");
    insert.bind(1, jsonText(binding));
    insert.exec();
  });
  return bindingSha256;
}

Json OutboxFinalization::_readBinding(SQLite::Database& db) {
  const PublicationBatch batch = OutboxStore::_pendingBatch(db);
  needFormat(outbox_sql::hasTable(db, "x18b6_activation"), "No unique pending application activation");
  SQLite::Statement rows(db, "SELECT binding FROM x18b6_activation WHERE id=1");
  std::optional<std::string> text;
  int count = 0;
  while (rows.executeStep()) {
    ++count;
    text = rows.getColumn(0).getString();
  }
  needFormat(count == 1 && text, "No unique pending application activation");
  Json binding = parseJson(*text, "Invalid JSON object");
  outbox_sql::_map(binding);
  // The check works on a copy so that the returned binding keeps its digest, which the finalizing
  // step compares and archives.
  Json copy = binding;
  // A missing digest becomes JSON null, which cannot equal the recomputed hex string, so an
  // unsealed binding is refused below.
  const Json stored = copy.contains("binding_sha256") ? copy["binding_sha256"] : Json();
  // Erased before the member pointers below are taken, because removing an element could
  // invalidate them.
  copy.erase("binding_sha256");
  const Json* format = member(copy, "format");
  const Json* authorized = member(copy, "production_authorized");
  const Json* batchSha256 = member(copy, "batch_sha256");
  // Matching its own digest is not enough: the binding must also name the batch that is pending
  // now, so one made for an earlier batch cannot be finalized against a later one.
  const bool accepted = format && *format == bindingFormat && authorized && *authorized == false && batchSha256 &&
                        *batchSha256 == batch.batchSha256() && isDigest(stored) &&
                        stored == sha256Hex(outbox_sql::_compactJson(copy));
  needFormat(accepted, kBindingDiffers);
  return binding;
}

// All comparisons come before the first write to the outbox, and both happen inside the same
// transaction. The returned cursor is the watermark from the binding.
int64_t OutboxFinalization::finalizeActivatedApplication(const OutboxStore& outbox, const std::string& bindingSha256) {
  auto db = outbox._open();
  int64_t accepted = 0;
  OutboxStore::_transaction(*db, finalizeTransaction, [&] {
    const PublicationBatch batch = OutboxStore::_pendingBatch(*db);
    const Json binding = _readBinding(*db);
    const OutboxState state = OutboxStore::_state(*db);
    const Json progress = ArchivedPublication::_progress(*db, batch);
    const Json* phase = member(progress, "phase");
    // The caller must name the very binding that is stored. If a binding was replaced in the
    // meantime, the digest of the old one no longer matches here.
    needFormat(textMember(binding, "binding_sha256") == bindingSha256 && phase && *phase == "done", kNotApproved);

    const fs::path library(textMember(binding, "application_root"));
    outbox_sql::_root(library, outbox_sql::kLibraryFolder);

    const fs::path transactionRoot = GenerationSwap::applicationTransactionRoot(library);
    // An absent transaction root is what allows stuckBindingReplaceable to give a binding up; here
    // the root must exist, and its inspection must report the candidate as the generation in
    // place.
    needFormat(!platform::isAbsent(transactionRoot), "Committed application generation not established");
    needFormat(GenerationSwap(transactionRoot, library).inspectReadOnly() == SwapRecoveryResult::candidate,
               "Committed application generation not established");

    const fs::path completedFile = transactionRoot / std::string(kActivationCompletedName);
    outbox_sql::_plainFile(completedFile);
    const Json completed = parseJson(platform::readFile(completedFile), "Invalid JSON object");
    outbox_sql::_map(completed);
    // The completion marker must say true here, whereas _readBinding accepts a binding only with
    // false; the two flags are not interchangeable.
    const Json* authorized = member(completed, "production_authorized");
    // The marker's value has to be a digest before it is compared, so a member missing on both
    // sides does not count as equal. The names differ for one pair: manifest_sha256 in the marker
    // is held against receipt_sha256 in the binding.
    auto same = [&](const char* key, const char* boundKey) {
      const Json* value = member(completed, key);
      return value && isDigest(*value) && value->get<std::string>() == textMember(binding, boundKey);
    };
    needFormat(same("source_sha256", "source_sha256") && same("candidate_sha256", "candidate_sha256") &&
                   same("manifest_sha256", "receipt_sha256") && authorized && *authorized == true,
               "Completed application activation differs");

    const Json* pagesValue = member(binding, "feed_pages");
    needFormat(pagesValue && pagesValue->is_array(), "Invalid JSON object");
    std::vector<Json> pages;
    for (const Json& page : *pagesValue) pages.push_back(outbox_sql::_map(page));
    const Json* receipts = member(progress, "receipts");
    needFormat(receipts && receipts->is_array(), "Invalid JSON object");
    for (const Json& receipt : *receipts) outbox_sql::_map(receipt);
    const std::optional<int64_t> watermark = jsonInt64(member(binding, "watermark"));
    needFormat(watermark.has_value(), kBindingDiffers);
    const Json* boundSnapshot = member(binding, "snapshot");
    needFormat(boundSnapshot != nullptr, kBindingDiffers);
    // The state was loaded at the start of the transaction, so the cursor and snapshot passed here
    // are those from before this publication is accepted.
    ReceiptValidation::_validateReconciledRecords(textMember(binding, "feed_sha256"), state.snapshot, state.cursor,
                                                  batch, pages, *boundSnapshot, *receipts, *watermark);

    const Json actual = readActualSnapshot(library);
    const std::string actualSha256 = PublicationSnapshot::fileBackedSnapshotFingerprint(actual);
    // Three fingerprints have to agree: the library as read from disk, the logical_sha256 recorded
    // at bind time, and the snapshot kept in the binding, which is hashed afresh here.
    needFormat(actualSha256 == textMember(binding, "logical_sha256") &&
                   PublicationSnapshot::fileBackedSnapshotFingerprint(*boundSnapshot) == actualSha256,
               "Committed application records differ");

    {
      // The library's own sync cursor must equal the bound watermark. With a watermark of 120, a
      // library standing at 119 is refused; otherwise outbox and library would continue from
      // different positions. The braces close this connection before the outbox is written.
      SQLite::Database plants((library / std::string(HvlProductionStorage::databaseName)).string(),
                              SQLite::OPEN_READONLY);
      SQLite::Statement cursor(plants, "SELECT cursor FROM x13_sync_state WHERE id=1");
      needFormat(
          cursor.executeStep() && cursor.getColumn(0).isInteger() && cursor.getColumn(0).getInt64() == *watermark,
          "Committed application cursor differs");
    }

    // Cursor, snapshot and fingerprint move together, and the snapshot saved is the one read from
    // disk, so the fingerprint beside it describes exactly that content.
    SQLite::Statement moveState(*db, "UPDATE state SET cursor=?,snapshot=?,fingerprint=? WHERE id=1");
    moveState.bind(1, *watermark);
    moveState.bind(2, jsonText(actual));
    moveState.bind(3, actualSha256);
    moveState.exec();

    // The binding and the operation receipts are copied into the acknowledgment under the batch
    // digest, which carries them past the deletions below.
    Json receipt = Json::object();
    receipt["format"] = receiptFormat;
    receipt["production_authorized"] = false;
    receipt["accepted_cursor"] = *watermark;
    receipt["activation_binding"] = binding;
    receipt["operation_receipts"] = *receipts;
    SQLite::Statement acknowledge(*db, "INSERT INTO acknowledgments VALUES(?,?)");
    acknowledge.bind(1, batch.batchSha256());
    acknowledge.bind(2, jsonText(receipt));
    acknowledge.exec();

    // Clearing shares the transaction with the state update and the acknowledgment, so the pending
    // batch disappears only together with the record of its acceptance. A clearing step moved
    // outside could leave an accepted batch still pending.
    for (const char* clear : {"DELETE FROM archived_publication WHERE id=1", "DELETE FROM pending WHERE id=1",
                              "DELETE FROM x18b6_activation WHERE id=1", "DELETE FROM x18_chunk_binding WHERE id=1",
                              "DELETE FROM x18_chunks", "UPDATE x18_file_backed SET media_root='' WHERE id=1"})
      db->exec(clear);
    accepted = *watermark;
  });
  return accepted;
}

// Rebuilds the snapshot from the library's database and photo files, using nothing the outbox
// holds, which is what makes it usable as independent evidence. The database is opened read-only,
// and any check that fails ends the whole read instead of giving a partial snapshot.
Json readActualSnapshot(const fs::path& library) {
  outbox_sql::_plainDirectory(library);
  const fs::path database = library / std::string(HvlProductionStorage::databaseName);
  const fs::path photos = library / std::string(HvlProductionStorage::photosName);
  outbox_sql::_plainFile(database);
  outbox_sql::_plainDirectory(photos);

  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  bool sound = false;
  try {
    // integrity_check answers with a single row "ok" when it finds nothing and with other rows for
    // problems, hence the test that no second row follows. foreign_key_check returns one row per
    // violation, so there the good result is no row.
    SQLite::Statement integrity(db, "PRAGMA integrity_check");
    sound = integrity.executeStep() && integrity.getColumn(0).getString() == "ok" && !integrity.executeStep();
    SQLite::Statement foreignKeys(db, "PRAGMA foreign_key_check");
    sound = sound && !foreignKeys.executeStep();
    sound = sound && db.execAndGet("PRAGMA user_version").getInt64() == 3;
  } catch (const SQLite::Exception&) {
    // A file SQLite cannot read as a database is no sound generation either.
    sound = false;
  }
  needFormat(sound, "Actual application database integrity differs");

  // Indexed by plant id so that each plant below finds its revision by lookup. If an id occurred
  // twice, emplace would keep the first row.
  std::map<std::string, SqlRow> revisions;
  {
    SQLite::Statement query(db, "SELECT * FROM x13_server_revisions");
    while (query.executeStep()) {
      SqlRow row = SqlRow::read(query);
      std::string id = rowText(row, "plant_id");
      revisions.emplace(std::move(id), std::move(row));
    }
  }

  Json plants = Json::array();
  // Entries that are deleted locally: an unpublished tombstone (no server
  // revision) is not part of any snapshot, and no snapshot can hold a
  // photograph of a deleted entry, so their rows are left out.
  std::set<std::string> deletedEntries;
  {
    SQLite::Statement query(db, "SELECT * FROM plants ORDER BY id");
    while (query.executeStep()) {
      const Json row = rowJson(SqlRow::read(query));
      const std::string id = textMember(row, "id");
      const bool deleted = row.contains("deleted") && row["deleted"] == 1;
      if (deleted) deletedEntries.insert(id);
      auto revision = revisions.find(id);
      // A deleted entry without a revision is skipped, but a deleted one with a revision stays in
      // the snapshot as a tombstone. A live entry without a revision falls through to the check
      // below and fails.
      if (revision == revisions.end() && deleted) continue;
      // The digest recorded with the revision must match the row as it is now, so a plant changed
      // locally since then is refused and does not pass as accepted state.
      needFormat(revision != revisions.end() &&
                     rowText(revision->second, "record_sha256") == sha256Hex(outbox_sql::_compactJson(row)),
                 "Committed plant revision evidence differs");
      const Json revisionValue = sqlValueJson(revision->second.find("server_revision"));
      const std::optional<int64_t> serverRevision = jsonInt64(&revisionValue);
      needFormat(serverRevision.has_value(), "Committed plant revision evidence differs");
      plants.push_back(StageReconciliation::_plantDocumentOf(row, *serverRevision));
    }
  }

  std::map<std::string, Json> reviews;
  if (hasTableNamed(db, "x21b15_local_photo_review")) {
    SQLite::Statement query(db, "SELECT photo_id,record_json FROM x21b15_local_photo_review");
    while (query.executeStep()) {
      const Json record = parseJson(query.getColumn(1).getString(), "Invalid JSON object");
      reviews[query.getColumn(0).getString()] = outbox_sql::_map(record);
    }
  }

  Json photoRecords = Json::array();
  {
    SQLite::Statement query(db, "SELECT * FROM photos ORDER BY id");
    while (query.executeStep()) {
      const SqlRow row = SqlRow::read(query);
      const std::string plantId = rowText(row, "plant_id");
      if (deletedEntries.count(plantId) != 0) continue;
      const std::string fileName = rowText(row, "file_name");
      needFormat(validPhotoFileName(fileName), "Invalid committed photograph filename");
      // Digest and length come from the file itself, not from the photos row, so altered content
      // changes the record and with it the snapshot that is compared.
      const auto [sha256, bytes] = hashPhotograph(photos / fileName);
      Json record = Json::object();
      record["id"] = rowText(row, "id");
      record["plant_id"] = plantId;
      record["category"] = rowText(row, "category");
      record["sha256"] = sha256;
      record["bytes"] = bytes;
      record["metadata_available"] = true;
      record["attribution_review_required"] = false;
      Json metadata = Json::object();
      metadata["credit"] = sqlValueJson(row.find("credit"));
      metadata["source"] = sqlValueJson(row.find("source"));
      metadata["updated_at"] = sqlValueJson(row.find("updated_at"));
      record["metadata"] = std::move(metadata);
      auto review = reviews.find(record["id"].get<std::string>());
      // Without a stored review the record stands as built, with attribution_review_required
      // false. With one, the result of preservedLocalReviewRecord takes its place, made from both
      // the review and the fresh values.
      if (review != reviews.end()) record = RevisionPhotoProvenance::preservedLocalReviewRecord(review->second, record);
      photoRecords.push_back(std::move(record));
    }
  }

  Json snapshot = Json::object();
  snapshot["plants"] = std::move(plants);
  snapshot["photos"] = std::move(photoRecords);
  return snapshot;
}

}  // namespace hvl
