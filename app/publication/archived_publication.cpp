/*
 * Turns a stored JSON progress record and the batch's plan into the next HTTP request, and an
 * accepted response into the next record. Reads go through _progress, which checks the record
 * against the batch before requestOf builds from it. A Recording rebuilds the pending request
 * inside a transaction, compares it with the one sent, and only then advances the record. A plant
 * takes a single start request, while a photograph goes through start, its chunks and commit, with
 * inspect as the way back in after an interruption. beginArchivedPublication must have stored the
 * row before a request can be built or a response recorded.
 */
#include "app/publication/archived_publication.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <regex>
#include <utility>

#include "app/base/errors.h"
#include "app/net/url.h"
#include "app/platform/fault.h"
#include "app/publication/batch_builder.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/outbox_schema.h"
#include "app/publication/publication_plan.h"
#include "app/sync/publication_transport.h"

namespace hvl {
namespace {

constexpr const char* kUploads = "/sync/v1/photo-uploads";

// Gives null both for a value that is not an object and for an absent key, so callers can test
// untrusted JSON without checking its type first. A key holding JSON null still gives a pointer.
const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer that fits int64 (reals such as 2.0 are not integers here).
std::optional<int64_t> integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // An unsigned value above the int64 maximum would turn negative in the conversion below, so it
  // counts as no integer.
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return value->get<int64_t>();
}
std::optional<int64_t> integer(const Json& object, const char* key) { return integer(field(object, key)); }

bool textIs(const Json& object, const char* key, const std::string& expected) {
  const Json* value = field(object, key);
  return value && value->is_string() && value->get<std::string>() == expected;
}

// An absent field never matches, even when the expected value is JSON null.
bool sameJson(const Json* value, const Json& expected) { return value && *value == expected; }

// Exactly 32 lowercase hex digits. requestOf puts the ID into the URL path without
// percent-encoding, so this check also keeps it a single path segment.
bool isUploadId(const Json* value) {
  static const std::regex pattern("^[0-9a-f]{32}$");
  return value && value->is_string() && std::regex_match(value->get<std::string>(), pattern);
}

bool isPhase(const Json* value) {
  if (!value || !value->is_string()) return false;
  const std::string& phase = value->get_ref<const std::string&>();
  return phase == "start" || phase == "chunk" || phase == "inspect" || phase == "commit" || phase == "done";
}

// Needs a string under "phase"; _progress has checked that with isPhase for records read from the
// store.
std::string phaseOf(const Json& progress) { return progress["phase"].get<std::string>(); }

// Index 0 with no receipts keeps the rule _progress enforces, that there are as many receipts as
// finished items.
Json initialProgress() {
  return Json{{"index", 0},           {"phase", "start"},  {"offset", 0},
              {"upload_id", nullptr}, {"resume", nullptr}, {"receipts", Json::array()}};
}

// The cursor the batch was built against. _validateReceipt accepts only receipts whose sequence
// lies above it.
int64_t expectedCursorOf(const PublicationBatch& batch) {
  const auto decoded = OutboxRunCache::payloadOf(batch, "Expected publication JSON object");
  const Json& payload = *decoded;
  needFormat(payload.is_object(), "Expected publication JSON object");
  auto cursor = integer(payload, "expected_cursor");
  needFormat(cursor.has_value(), "Invalid expected publication cursor");
  return *cursor;
}

// The limit applies to the serialized bytes, and a body of exactly that size still passes.
PublicationRequest jsonRequest(const std::string& method, const std::string& path, const Json& body, size_t limit,
                               const std::string& tooLarge) {
  std::string text = jsonText(body);
  needFormat(text.size() <= limit, tooLarge);
  return PublicationRequest(method, path, {{"Content-Type", "application/json"}}, std::move(text));
}

// Where the chunk at `offset` of a photograph item lies, read from the
// recorded media root as the staged file's path is made of it; none when the
// store names no root.
std::optional<ArchivedPublication::ChunkPlace> chunkPlace(SQLite::Database& db, const Json& item, int64_t offset) {
  const int64_t bytes = item["bytes"].get<int64_t>();
  const Json& digest = item["sha256"];
  // An offset at or past the end means no chunk is left, which is how the last chunk of a
  // photograph comes to have no following place.
  if (offset >= bytes || !digest.is_string() || !outbox_sql::hasTable(db, "x18_file_backed")) return std::nullopt;
  SQLite::Statement row(db, "SELECT media_root FROM x18_file_backed WHERE id=1");
  if (!row.executeStep() || !row.getColumn(0).isText()) return std::nullopt;
  const fs::path root = row.getColumn(0).getString();
  // The last chunk is cut to what remains: for 2500000 bytes at offset 2097152 the length is
  // 402848, not 1048576.
  return ArchivedPublication::ChunkPlace{root / "media" / digest.get<std::string>(), offset,
                                         std::min(ArchivedPublication::chunkBytes, bytes - offset)};
}

// The bytes of a photograph item's chunk; null when they cannot be had.
using ChunkBody = std::function<std::shared_ptr<const std::string>(const Json& item, int64_t offset, int64_t length)>;

// The offset travels in a header, so the body is the raw chunk alone. predictedNextChunk reads the
// offset back from these headers.
PublicationRequest chunkRequest(const std::string& path, int64_t offset, std::shared_ptr<const std::string> bytes) {
  return PublicationRequest("PATCH", path,
                            {{"Content-Type", "application/octet-stream"}, {"X-Upload-Offset", std::to_string(offset)}},
                            std::move(bytes));
}

// What the record asks for next, its chunk bytes from `body`; none once done
// or when `body` gives none.
std::optional<PublicationRequest> requestOf(const std::vector<Json>& plan, const Json& progress,
                                            const ChunkBody& body) {
  const std::string phase = phaseOf(progress);
  // Must come before the plan lookup, because a finished record has an index equal to the plan's
  // size and at() would throw.
  if (phase == "done") return std::nullopt;
  const Json& item = plan.at(size_t(progress["index"].get<int64_t>()));
  if (item["kind"] == "plant") {
    // Plants have no upload, so a record that puts one in any later phase is refused.
    needFormat(phase == "start", "Unexpected plant publication phase");
    Json request{{"expected_revision", item["expected_revision"]},
                 {"plant", item["plant"]},
                 {"device", ArchivedPublication::device},
                 {"request_id", item["request_id"]}};
    return jsonRequest("PUT", "/sync/v1/plants/" + net::percentEncode(item["id"].get<std::string>()), request,
                       ArchivedPublication::maxPlantBody, "Plant request exceeds archived server limit");
  }
  // The request_id is taken from the plan, not made here, so building the request again from the
  // same record gives the same body.
  if (phase == "start") {
    Json request{{"photo_id", item["id"]},          {"plant_id", item["plant_id"]},
                 {"category", item["category"]},    {"sha256", item["sha256"]},
                 {"bytes", item["bytes"]},          {"citation", item["citation"]},
                 {"file_name", item["file_name"]},  {"device", ArchivedPublication::device},
                 {"request_id", item["request_id"]}};
    // Optional fields are left out when the plan has none, rather than sent as null.
    for (const char* key : {"credit", "source"})
      if (item.contains(key)) request[key] = item[key];
    return jsonRequest("POST", kUploads, request, ArchivedPublication::maxUploadStartBody,
                       "Upload metadata exceeds archived server limit");
  }
  // Every phase from here on addresses an existing upload, so the ID is checked before it becomes
  // part of the path.
  needFormat(isUploadId(field(progress, "upload_id")), "Invalid persisted upload ID");
  const std::string path = std::string(kUploads) + "/" + progress["upload_id"].get<std::string>();
  const int64_t offset = progress["offset"].get<int64_t>();
  const int64_t bytes = item["bytes"].get<int64_t>();
  if (phase == "inspect") return PublicationRequest("GET", path);
  if (phase == "commit") {
    // A commit may only be asked for once the confirmed offset has reached the full size.
    needFormat(offset == bytes, "Upload is incomplete");
    return PublicationRequest("POST", path + "/commit");
  }
  needFormat(offset < bytes, "Invalid upload transfer state");
  // The same cut as in chunkPlace, so a chunk read ahead from that hint covers the same range as
  // the one requested here.
  const int64_t length = std::min(offset + ArchivedPublication::chunkBytes, bytes) - offset;
  auto chunk = body(item, offset, length);
  if (!chunk) return std::nullopt;
  return chunkRequest(path, offset, std::move(chunk));
}

// What the record asks for next; none once done. `following`, when given,
// gets the chunk asked for once this request's response is recorded.
std::optional<PublicationRequest> requestFor(SQLite::Database& db, const PublicationBatch& batch,
                                             const std::vector<Json>& plan, const Json& progress,
                                             std::optional<ArchivedPublication::ChunkPlace>* following = nullptr) {
  // On the operation's own connection, opened and checked for it.
  auto request = requestOf(plan, progress, [&](const Json& item, int64_t offset, int64_t length) {
    return FileBackedOutbox::_readChunk(db, batch, item, offset, length);
  });
  // Only start and chunk have a predictable successor. After an inspect the next offset depends on
  // what the server reports, and after a commit the photograph is finished, so `following` is left
  // as it was.
  if (request && following) {
    const Json& item = plan.at(size_t(progress["index"].get<int64_t>()));
    const std::string phase = phaseOf(progress);
    if (phase == "start" && item["kind"] == "photo") *following = chunkPlace(db, item, 0);
    // The next chunk begins where this body ends: offset 1048576 with a full body of 1048576 bytes
    // gives 2097152.
    if (phase == "chunk")
      *following = chunkPlace(db, item, progress["offset"].get<int64_t>() + int64_t(request->body().size()));
  }
  return request;
}

}  // namespace

// Compared directly, since hashing the Base64 form of a 1 MiB chunk twice per
// response costs more than the send itself.
bool ArchivedPublication::_sameRequest(const PublicationRequest& a, const PublicationRequest& b) {
  // A chunk rebuilt from the run's verified read shares the sent bytes.
  const bool sameBody = &a.body() == &b.body() || a.body() == b.body();
  if (a.method() != b.method() || a.path() != b.path() || !sameBody) return false;
  const auto& x = a.headers();
  const auto& y = b.headers();
  // Headers are compared by position, so the same headers in another order count as a different
  // request. Rebuilt requests pass because they come from the same builders.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].name != y[i].name || x[i].value != y[i].value) return false;
  return true;
}

namespace {

// Touches only row 1 and opens no transaction of its own; both callers already hold one, so the
// write is undone if a later step fails.
void writeProgress(SQLite::Database& db, const Json& progress) {
  SQLite::Statement update(db, "UPDATE archived_publication SET progress=? WHERE id=1");
  update.bind(1, jsonText(progress));
  update.exec();
}

// The item is finished with this receipt.
void finish(Json& progress, const std::vector<Json>& plan, const Json& item, const Json& receipt,
            int64_t expectedCursor) {
  // Validation comes before any change to the record, and it also guarantees the integer "seq"
  // that is dereferenced below.
  ArchivedPublication::_validateReceipt(item, receipt, expectedCursor);
  Json& receipts = progress["receipts"];
  if (!receipts.empty())
    needFormat(*integer(receipt, "seq") > *integer(receipts.back(), "seq"),
               "Operation receipt sequence did not advance");
  receipts.push_back(receipt);
  // Index and receipts grow together. In a plan of three items, finishing index 2 gives index 3
  // and three receipts, and the phase becomes "done".
  int64_t index = progress["index"].get<int64_t>() + 1;
  progress["index"] = index;
  progress["phase"] = index == int64_t(plan.size()) ? "done" : "start";
  // Clears the upload state so that the next photograph does not inherit the offset or upload ID
  // of this one.
  progress["offset"] = 0;
  progress["upload_id"] = nullptr;
  progress["resume"] = nullptr;
}

// Advances the record by one photograph step, or throws. The caller writes the record only after
// this returns, so a refused response leaves the stored one as it was.
void applyPhotoResponse(Json& progress, const std::vector<Json>& plan, const Json& item, const PublicationRequest& sent,
                        const Json& response, int status, int64_t expectedCursor) {
  const std::string phase = phaseOf(progress);
  const int64_t bytes = item["bytes"].get<int64_t>();
  const int64_t offset = progress["offset"].get<int64_t>();
  if (phase == "start") {
    // A missing or non-integer number gives an empty optional, which equals no value, so absent
    // fields fail here too. The server's chunk_max must equal chunkBytes because the chunk lengths
    // are computed from that constant.
    bool valid = isUploadId(field(response, "upload_id")) && sameJson(field(response, "photo_id"), item["id"]) &&
                 integer(response, "bytes") == bytes && textIs(response, "state", "open") &&
                 integer(response, "offset") == 0 && integer(response, "chunk_max") == ArchivedPublication::chunkBytes;
    needFormat(valid, "Invalid upload start response");
    progress["upload_id"] = response["upload_id"];
    progress["offset"] = 0;
    progress["phase"] = "chunk";
  } else if (phase == "chunk") {
    // The new offset is computed from the bytes sent, and the server must confirm exactly that.
    // With 2500000 bytes in all, offset 2097152 and a body of 402848, next is 2500000 and the
    // phase moves to "commit".
    const int64_t next = offset + int64_t(sent.body().size());
    bool valid = status == 200 && sameJson(field(response, "upload_id"), progress["upload_id"]) &&
                 integer(response, "bytes") == bytes && textIs(response, "state", "open") &&
                 integer(response, "offset") == next && next <= bytes;
    needFormat(valid, "Invalid confirmed upload offset");
    progress["offset"] = next;
    progress["phase"] = next == bytes ? "commit" : "chunk";
  } else if (phase == "inspect") {
    // Identity is checked first, for open and complete uploads alike; state and offset are judged
    // separately below.
    bool valid = status == 200 && sameJson(field(response, "upload_id"), progress["upload_id"]) &&
                 sameJson(field(response, "photo_id"), item["id"]) && integer(response, "bytes") == bytes &&
                 integer(response, "chunk_max") == ArchivedPublication::chunkBytes;
    needFormat(valid, "Invalid upload inspection identity");
    const Json& resume = progress["resume"];
    if (textIs(response, "state", "complete")) {
      // A completed upload is only plausible when the interrupted step was the commit. Its
      // response was then lost after the server had acted, and the receipt is taken from "result"
      // instead.
      needFormat(resume == "commit" && integer(response, "offset") == bytes, "Unexpected completed upload");
      const Json* result = field(response, "result");
      needFormat(result && result->is_object(), "Invalid JSON object");
      finish(progress, plan, item, *result, expectedCursor);
      return;
    }
    auto confirmed = integer(response, "offset");
    // Two offsets are possible after an interrupted chunk: the old one if it was not stored, or
    // the one after it if only the response was lost. At offset 1048576 of 2500000 bytes these are
    // 1048576 and 2097152. After an interrupted commit only the recorded offset is accepted.
    bool expected =
        confirmed && (*confirmed == offset ||
                      (resume == "chunk" && *confirmed == std::min(offset + ArchivedPublication::chunkBytes, bytes)));
    needFormat(textIs(response, "state", "open") && expected, "Unexpected server-confirmed offset");
    progress["offset"] = *confirmed;
    // At the full size the commit is asked for, again if need be; otherwise the transfer goes on
    // from the confirmed offset.
    progress["phase"] = *confirmed == bytes ? "commit" : "chunk";
    progress["resume"] = nullptr;
  } else {
    // Stricter than the check in record(), which also lets 201 through.
    needFormat(status == 200, "Invalid upload commit response");
    finish(progress, plan, item, response, expectedCursor);
  }
}

}  // namespace

std::vector<Json> ArchivedPublication::_plan(const PublicationBatch& batch) { return *_sharedPlan(batch); }

// Callers hold a shared pointer, so their plan stays alive when the cache moves on to another
// payload. Without an active run cache the plan is computed anew on each call.
std::shared_ptr<const std::vector<Json>> ArchivedPublication::_sharedPlan(const PublicationBatch& batch) {
  // The plan is a function of the payload text alone.
  OutboxRunCache* cache = OutboxRunCache::active();
  if (!cache) return std::make_shared<const std::vector<Json>>(PublicationPlan::plan(batch));
  if (!cache->plan || cache->planPayload != batch.payload()) {
    // Dropped before planning, so if planning throws the cache holds no plan and the next call
    // starts over, instead of finding an old plan.
    cache->plan.reset();
    cache->plan = std::make_shared<const std::vector<Json>>(PublicationPlan::plan(batch));
    cache->planPayload = batch.payload();
  }
  return cache->plan;
}

bool ArchivedPublication::_archivedMode(SQLite::Database& db) {
  // The table is created only when a publication begins, and selecting from an absent table would
  // throw.
  if (!outbox_sql::hasTable(db, "archived_publication")) return false;
  SQLite::Statement query(db, "SELECT id FROM archived_publication");
  return query.executeStep();
}

// Loads the record and checks it as a whole against the batch, so callers can index the plan and
// read fields without repeating the tests. It throws when no record exists.
Json ArchivedPublication::_progress(SQLite::Database& db, const PublicationBatch& batch) {
  needFormat(_archivedMode(db), "No archived publication");
  SQLite::Statement row(db, "SELECT batch_sha256,progress FROM archived_publication WHERE id=1");
  needFormat(row.executeStep(), "No archived publication");
  // Binds the record to one batch by digest, so progress made for another batch is never applied
  // to this plan.
  needFormat(row.getColumn(0).isText() && row.getColumn(0).getString() == batch.batchSha256(),
             "Archived publication batch identity differs");
  needFormat(row.getColumn(1).isText(), "Invalid JSON object");
  Json progress = parseJson(row.getColumn(1).getString(), "Invalid JSON object");
  needFormat(progress.is_object(), "Invalid JSON object");
  const auto shared = _sharedPlan(batch);
  const std::vector<Json>& plan = *shared;

  auto index = integer(progress, "index");
  const Json* receipts = field(progress, "receipts");
  auto offset = integer(progress, "offset");
  // The receipt count must equal the index, since each finished item leaves exactly one receipt.
  // Index 2 with one receipt is refused.
  bool valid = index && *index >= 0 && *index <= int64_t(plan.size()) && receipts && receipts->is_array() &&
               int64_t(receipts->size()) == *index && offset && *offset >= 0 && isPhase(field(progress, "phase"));
  needFormat(valid, "Invalid archived publication progress");
  // "done" and an index at the plan's end must occur together. For any other phase this guarantees
  // that the index names an existing item.
  needFormat((phaseOf(progress) == "done") == (*index == int64_t(plan.size())), "Archived completion state differs");
  const int64_t cursor = expectedCursorOf(batch);
  // Earlier receipts are validated again on each load, each against the plan item at its own
  // position.
  for (size_t i = 0; i < receipts->size(); ++i) {
    needFormat((*receipts)[i].is_object(), "Invalid JSON object");
    _validateReceipt(plan[i], (*receipts)[i], cursor);
  }
  return progress;
}

void ArchivedPublication::_validateReceipt(const Json& item, const Json& receipt, int64_t expectedCursor) {
  auto seq = integer(receipt, "seq");
  needFormat(sameJson(field(receipt, "ok"), true) && sameJson(field(receipt, "id"), item["id"]) && seq &&
                 *seq > expectedCursor,
             "Invalid operation receipt identity or sequence");
  // A photograph's receipt must repeat the plan's plant, digest and size, and its revision must be
  // 1.
  if (item["kind"] == "photo") {
    needFormat(sameJson(field(receipt, "plant_id"), item["plant_id"]) &&
                   sameJson(field(receipt, "sha256"), item["sha256"]) &&
                   integer(receipt, "bytes") == item["bytes"].get<int64_t>() && integer(receipt, "revision") == 1,
               "Invalid committed photograph receipt");
    return;
  }
  // The server must have raised the revision by exactly one: expected revision 0 needs revision 1
  // and "create", expected revision 4 needs revision 5 and "update".
  const int64_t expected = item["expected_revision"].get<int64_t>();
  needFormat(
      integer(receipt, "revision") == expected + 1 && textIs(receipt, "operation", expected == 0 ? "create" : "update"),
      "Invalid server-assigned plant revision");
}

bool ArchivedPublication::archivedOperationsComplete(const OutboxStore& outbox) {
  auto db = outbox._open();
  PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  return phaseOf(_progress(*db, batch)) == "done";
}

// Before completion this gives just the receipts gathered so far; use archivedOperationsComplete
// to learn whether the list is whole.
Json ArchivedPublication::archivedReceipts(const OutboxStore& outbox) {
  auto db = outbox._open();
  PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  return _progress(*db, batch)["receipts"];
}

void ArchivedPublication::resumeFileBackedPublication(const OutboxStore& outbox) {
  {
    auto db = outbox._open();
    PublicationBatch batch = OutboxStore::_pendingBatch(*db);
    Json payload = parseJson(batch.payload(), "Expected publication JSON object");
    needFormat(payload.is_object(), "Expected publication JSON object");
    needFormat(textIs(payload, "format", BatchBuilder::fileBackedFormat), "File-backed publication required");
    if (_archivedMode(*db)) {
      // Called for its checks alone; a record that does not fit the batch throws here.
      _progress(*db, batch);
      return;
    }
  }
  // Reached after the block above has let go of its connection, since beginArchivedPublication
  // opens its own.
  beginArchivedPublication(outbox);
}

void ArchivedPublication::beginArchivedPublication(const OutboxStore& outbox) {
  auto db = outbox._open();
  // The pending batch is read, the table made and the row inserted in one transaction, so a
  // failure does not leave the table without its record.
  OutboxStore::_transaction(*db, "archive.begin", [&] {
    PublicationBatch batch = OutboxStore::_pendingBatch(*db);
    needFormat(!_archivedMode(*db), "Archived publication already exists");
    // An empty plan could not be represented: index 0 would already be its end, yet the initial
    // phase is "start", and _progress refuses that pair.
    needFormat(!_sharedPlan(batch)->empty(), "Empty archived publication");
    db->exec(outbox_sql::kArchivedPublicationTable);
    SQLite::Statement insert(*db, "INSERT INTO archived_publication(id,batch_sha256,progress) VALUES(1,?,?)");
    insert.bind(1, batch.batchSha256());
    insert.bind(2, jsonText(initialProgress()));
    insert.exec();
  });
}

std::optional<PublicationRequest> ArchivedPublication::nextArchivedRequest(const OutboxStore& outbox) {
  auto db = outbox._open();
  PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  Json progress = _progress(*db, batch);
  return requestFor(*db, batch, *_sharedPlan(batch), progress);
}

std::optional<PublicationRequest> ArchivedPublication::nextPendingRequest(const OutboxStore& outbox,
                                                                          std::optional<ChunkPlace>& following) {
  // Cleared first, so a call that throws or has no next chunk does not leave the hint of an
  // earlier one.
  following.reset();
  auto db = outbox._open();
  // A store without the table is treated like one with an empty table, so both give the same
  // refusal rather than an SQL error.
  bool pending = outbox_sql::hasTable(*db, "pending");
  if (pending) {
    SQLite::Statement query(*db, "SELECT id FROM pending");
    pending = query.executeStep();
  }
  need(pending, "No pending publication");
  PublicationBatch batch = OutboxStore::_pendingBatch(*db);
  Json progress = _progress(*db, batch);
  return requestFor(*db, batch, *_sharedPlan(batch), progress, &following);
}

void ArchivedPublication::recordArchivedResponse(const OutboxStore& outbox, const PublicationRequest& sent,
                                                 const Json& response, int status, const BeforeCommit& beforeCommit) {
  // Begins and records in one go. A failure while beginning is held by the constructor and
  // surfaces from record().
  Recording(outbox, sent).record(response, status, beforeCommit);
}

// Keeps a reference to `sent`, which must therefore outlive the recording.
ArchivedPublication::Recording::Recording(const OutboxStore& outbox, const PublicationRequest& sent) : _sent(sent) {
  try {
    _db = outbox._open();
    _transaction.emplace(*_db, "archive.progress");
    _batch = OutboxStore::_pendingBatch(*_db);
    _record = ArchivedPublication::_progress(*_db, *_batch);
    _planned = _sharedPlan(*_batch);
    // Rebuilds the request from the stored record, chunk bytes included, so a response to an
    // outdated or different request is refused before it can change anything.
    auto pending = requestFor(*_db, *_batch, *_planned, _record);
    needFormat(pending && _sameRequest(*pending, sent), "Response is not bound to pending request");
    faultPoint("archive.progress.bound");
  } catch (...) {
    // Held for record() to raise. The transaction is then ended before its connection is released,
    // since rolling back needs the connection.
    _failure = std::current_exception();
    _transaction.reset();
    // Given back after a failure, as it would be while the failure unwinds.
    if (_db) _db.get_deleter().keep = false;
    _db.reset();
  }
}

void ArchivedPublication::Recording::record(const Json& response, int status, const BeforeCommit& beforeCommit) {
  // The exchange empties the slot, so the failure is raised once; a further call finds no
  // transaction and gets the refusal below.
  if (_failure) std::rethrow_exception(std::exchange(_failure, nullptr));
  need(_transaction.has_value(), "Response already recorded");
  // Thrown before the record is touched. The transaction is still uncommitted and is rolled back
  // with the recording.
  if (status == 409 || status == 412) throw StateError("Publication conflict; pending state retained");
  needFormat(status == 200 || status == 201, "Publication request was not accepted");
  const std::vector<Json>& plan = *_planned;
  const int64_t cursor = expectedCursorOf(*_batch);
  // The index is in range because the constructor found a pending request, which a finished record
  // does not have.
  const Json& item = plan[size_t(_record["index"].get<int64_t>())];
  if (item["kind"] == "plant") {
    finish(_record, plan, item, response, cursor);
  } else {
    applyPhotoResponse(_record, plan, item, _sent, response, status, cursor);
  }
  writeProgress(*_db, _record);
  // Runs after the write but before the commit, so an exception from the callback also discards
  // the progress step.
  if (beforeCommit) beforeCommit(plan, _record);
  _transaction->commit();
  // Emptying the transaction marks the response as recorded, and it must go before the connection
  // it works on.
  _transaction.reset();
  _db.reset();
}

// Does not check `progress` as _progress would, so pass a record that is already validated, such
// as the one beforeCommit receives. An empty `chunk` function still allows requests that carry no
// chunk.
std::optional<PublicationRequest> ArchivedPublication::predictedRequest(const std::vector<Json>& plan,
                                                                        const Json& progress,
                                                                        const PredictedChunk& chunk) {
  return requestOf(plan, progress, [&](const Json& item, int64_t offset, int64_t length) {
    return chunk ? chunk(item, offset, length) : nullptr;
  });
}

std::optional<PublicationRequest> ArchivedPublication::predictedNextChunk(const PublicationRequest& sent,
                                                                          int64_t offset,
                                                                          std::shared_ptr<const std::string> bytes) {
  const std::optional<int64_t> from = PublicationTransport::uploadOffset(sent.headers());
  // The offset must continue `sent` without gap or overlap: after a chunk of 1048576 bytes sent at
  // offset 0, only 1048576 is accepted. Empty or missing bytes also give none.
  if (sent.method() != "PATCH" || !from || !bytes || bytes->empty() || offset != *from + int64_t(sent.body().size()))
    return std::nullopt;
  return chunkRequest(sent.path(), offset, std::move(bytes));
}

void ArchivedPublication::recoverArchivedRequest(const OutboxStore& outbox) {
  auto db = outbox._open();
  OutboxStore::_transaction(*db, "archive.recover", [&] {
    PublicationBatch batch = OutboxStore::_pendingBatch(*db);
    Json progress = _progress(*db, batch);
    const std::string phase = phaseOf(progress);
    // The other phases need no inspection: a start is rebuilt with its same request_id, an inspect
    // only reads, and done asks for nothing.
    if (phase != "chunk" && phase != "commit") return;
    // The interrupted phase is kept because the inspection is judged by it: applyPhotoResponse
    // accepts an advanced offset only after "chunk" and a completed upload only after "commit".
    // Offset and upload ID stay as they were.
    progress["resume"] = phase;
    progress["phase"] = "inspect";
    writeProgress(*db, progress);
  });
}

}  // namespace hvl
